"""src/core/ is a layer of its own: every quoted include of its files names a header of
src/core/ or of the public include/, and an angle-bracket include names a system header or
libusb's (usb.h, lusb0_usb.h). Usage: check_core_layer.py SOURCE_DIR"""
import os
import re
import sys

root = sys.argv[1]
core = os.path.join(root, "src", "core")
public = os.path.join(root, "include")
problems = []
for name in sorted(os.listdir(core)):
    path = os.path.join(core, name)
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            match = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
            if not match:
                continue
            kind, header = match.groups()
            if kind == '"':
                if not any(os.path.isfile(os.path.join(folder, header)) for folder in (core, public)):
                    problems.append("%s:%d includes \"%s\" from outside src/core/ and include/"
                                    % (name, number, header))
            elif "/" in header and not header.startswith("sys/"):
                problems.append("%s:%d includes <%s>" % (name, number, header))
for problem in problems:
    print(problem)
print("src/core/: %d problems" % len(problems))
sys.exit(1 if problems else 0)
