"""Checks the version resource of Windows binaries, as Explorer shows it under Details.

    check_version_resource.py VERSION FILE...

Each FILE must hold one VS_VERSIONINFO whose fixed file and product version are VERSION.0,
with FileVersion and ProductVersion VERSION, ProductName "KestrovaDAQ", a FileDescription
and the OriginalFilename of the file itself. Prints one line per file; exits 1 on a problem.
"""

import os
import struct
import sys

FIXED_INFO_SIGNATURE = struct.pack("<I", 0xFEEF04BD)


def string_value(data, key):
    """The value of a String entry of the StringFileInfo block, or None."""
    encoded = (key + "\0").encode("utf-16-le")
    start = data.find(encoded)
    if start < 0:
        return None
    at = start + len(encoded)
    while at % 4 != 0 and data[at:at + 2] == b"\0\0":  # padding up to 32 bits
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def problems_of(path, version):
    with open(path, "rb") as binary:
        data = binary.read()
    problems = []
    if data.count(FIXED_INFO_SIGNATURE) != 1:
        return ["%d fixed version blocks, expected 1" % data.count(FIXED_INFO_SIGNATURE)]
    at = data.find(FIXED_INFO_SIGNATURE)
    _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<5I", data, at + 4)
    expected = [int(part) for part in version.split(".")] + [0]
    for name, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if got != expected:
            problems.append("fixed %s version %s, expected %s" % (
                name, ".".join(map(str, got)), ".".join(map(str, expected))))
    wanted = {"FileVersion": version, "ProductVersion": version, "ProductName": "KestrovaDAQ",
              "OriginalFilename": os.path.basename(path)}
    for key, value in wanted.items():
        got = string_value(data, key)
        if got != value:
            problems.append("%s is %r, expected %r" % (key, got, value))
    if not string_value(data, "FileDescription"):
        problems.append("no FileDescription")
    return problems


def main(version, paths):
    failed = False
    for path in paths:
        problems = problems_of(path, version)
        failed = failed or bool(problems)
        if problems:
            print("FAIL: %s: %s" % (path, "; ".join(problems)))
        else:
            print("%s: version %s, %r" % (path, version,
                                          string_value(open(path, "rb").read(), "FileDescription")))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
