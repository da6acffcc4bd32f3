"""Checks the sdist and wheels of kestrova-daq that scripts/build-wheels.sh put in DIST:
exactly the promised files, the tags in the names and the WHEEL files, the metadata and the
license, each library's machine (objdump -f), the Linux libraries' run path, needed
libraries and glibc versions (objdump -p, -T); pip accepts each wheel for its platform; and
the Linux wheel, installed with pip into a fresh venv, opens a board of KESTROVA_SIM, reads
channel 3 and scans it with no PYTHONPATH or LD_LIBRARY_PATH, loading every library from the
venv.
Prints each wheel's file list. Usage: check_wheels.py DIST VERSION [KESTROVA_SIM]"""

import email.parser
import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

dist, version = sys.argv[1], sys.argv[2]
sim = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
failures = []

PACKAGE = ["kestrova_daq/__init__.py", "kestrova_daq/_errors.py", "kestrova_daq/_scan.py",
           "kestrova_daq/py.typed"]
INFO = "kestrova_daq-%s.dist-info/" % version
METADATA = [INFO + name for name in ("LICENSE", "METADATA", "RECORD", "WHEEL", "top_level.txt")]
LINUX = ["libKestrovaBoard.so.1", "libKestrovaDAQ.so.1", "libusb-0.1.so.4"]
WINDOWS = ["KestrovaBoard.dll", "KestrovaDAQ.dll"]
# Libraries a manylinux wheel may take from the system (glibc's own and the compiler's).
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                    "ld-linux-x86-64.so.2", "libgcc_s.so.1", "libstdc++.so.6"}
with open(os.path.join(os.path.dirname(__file__), "..", "..", "LICENSE")) as text:
    LICENSE = text.read()


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_wheel(path, tag, libraries, machine, folder):
    with zipfile.ZipFile(path) as wheel:
        names = sorted(wheel.namelist())
        expected = sorted(PACKAGE + ["kestrova_daq/" + name for name in libraries] + METADATA)
        if names != expected:
            fail("%s holds %s, expected %s" % (path, names, expected))
            return
        print("%s:\n  %s" % (os.path.basename(path), "\n  ".join(
            "%s  %d bytes" % (info.filename, info.file_size) for info in wheel.infolist())))
        fields = email.parser.Parser().parsestr(wheel.read(INFO + "WHEEL").decode())
        if (fields.get_all("Tag"), fields["Root-Is-Purelib"]) != (["py3-none-" + tag], "false"):
            fail("%s: WHEEL says %s" % (path, dict(fields)))
        metadata = email.parser.Parser().parsestr(wheel.read(INFO + "METADATA").decode())
        for field, value in (("Name", "kestrova-daq"), ("Version", version), ("License", "MIT"),
                             ("Requires-Python", ">=3.9"), ("Provides-Extra", "numpy")):
            if value not in (metadata.get_all(field) or []):
                fail("%s: METADATA %s is %s, not %s" % (path, field, metadata.get_all(field),
                                                         value))
        if wheel.read(INFO + "LICENSE").decode() != LICENSE:
            fail("%s: its LICENSE is not the project's" % path)
        os.makedirs(folder)
        wheel.extractall(folder, ["kestrova_daq/" + name for name in libraries])
    for name in libraries:
        file = os.path.join(folder, "kestrova_daq", name)
        objdump = "x86_64-w64-mingw32-objdump" if machine.startswith("pei") else "objdump"
        format_ = re.search(r"file format (\S+)", run(objdump, "-f", file)).group(1)
        if format_ != machine:
            fail("%s in %s is %s, not %s" % (name, path, format_, machine))


def check_linux_libraries(folder, tag):
    libraries = os.path.join(folder, "kestrova_daq")
    newest = 0
    for name in LINUX:
        headers = run("objdump", "-p", os.path.join(libraries, name))
        needed = set(re.findall(r"^\s*NEEDED\s+(\S+)", headers, re.M))
        outside = needed - set(LINUX) - SYSTEM_LIBRARIES
        if outside:
            fail("%s needs %s, which the wheel does not carry" % (name, sorted(outside)))
        if name.startswith("libKestrova") and not re.search(r"^\s*RUNPATH\s+\$ORIGIN$",
                                                            headers, re.M):
            fail("%s has no run path $ORIGIN" % name)
        symbols = run("objdump", "-T", os.path.join(libraries, name))
        newest = max([newest] + [int(minor) for minor in re.findall(r"GLIBC_2\.(\d+)", symbols)])
    if tag != "manylinux_2_%d_x86_64" % newest:
        fail("tagged %s, but the newest glibc version used is 2.%d" % (tag, newest))


def pip_accepts(path, platform, work):
    """pip's own tag check: the wheel installs for this platform, or with --platform."""
    result = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                             "--only-binary=:all:", "--platform", platform, "--target",
                             os.path.join(work, "pip-" + platform), path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail("pip refuses %s for %s: %s" % (path, platform, result.stderr.strip()))


def check_in_venv(path, work):
    venv = os.path.join(work, "venv")
    run(sys.executable, "-m", "venv", venv)
    run(os.path.join(venv, "bin", "pip"), "install", "--no-index", path)
    # A scan too: the engine's thread in the wheel's library, its blocks as lists (the venv
    # has no numpy).
    code = ("import json, kestrova_daq\n"
            "with kestrova_daq.Board() as board:\n"
            "    with board.scan(analog=[3], rate=100.0) as scan:\n"
            "        block = scan.read(timeout=2.0)\n"
            "    print(json.dumps([board.read_analog(3), kestrova_daq.library_paths(),\n"
            "                      block.analog[:1]]))\n")
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "LD_LIBRARY_PATH") and
                   not key.startswith("KESTROVA_")}
    result = subprocess.run([sim, "--", os.path.join(venv, "bin", "python"), "-c", code],
                            cwd=work, env=environment, capture_output=True, text=True)
    if result.returncode != 0:
        fail("the venv's Python under kestrova-sim: status %d, %s" % (result.returncode,
                                                                       result.stderr))
        return
    import json
    value, paths, scanned = json.loads(result.stdout)
    inside = {name: file.startswith(os.path.realpath(venv) + os.sep)
              for name, file in paths.items()}
    if (value != 112 or scanned != [[112]] or sorted(paths) != ["KestrovaBoard", "libusb"] or
            not all(inside.values())):
        fail("in the venv: channel 3 read %r, scanned %r, library_paths() %r"
             % (value, scanned, paths))
    else:
        print("in a venv under kestrova-sim: channel 3 reads 112, scanned too, from %s" % paths)


def main():
    sdists = glob.glob(os.path.join(dist, "kestrova[-_]daq-%s.tar.gz" % version))
    if len(sdists) != 1:
        fail("not one sdist: %s" % sdists)
    else:
        sdist = sdists[0]
        import tarfile
        with tarfile.open(sdist) as archive:
            names = archive.getnames()
        root = os.path.basename(sdist)[:-len(".tar.gz")] + "/"
        for name in PACKAGE + ["LICENSE", "pyproject.toml", "PKG-INFO"]:
            if root + name not in names:
                fail("%s lacks %s" % (sdist, name))
    with tempfile.TemporaryDirectory() as work:
        linux = glob.glob(os.path.join(dist, "kestrova_daq-%s-py3-none-manylinux_2_*_x86_64.whl"
                                       % version))
        if len(linux) != 1:
            fail("not one Linux wheel: %s" % linux)
        else:
            tag = re.search(r"-py3-none-(.*)\.whl$", linux[0]).group(1)
            check_wheel(linux[0], tag, LINUX, "elf64-x86-64", os.path.join(work, "linux"))
            check_linux_libraries(os.path.join(work, "linux"), tag)
            pip_accepts(linux[0], tag, work)
            if sim:
                check_in_venv(linux[0], work)
            else:
                print("SKIP the venv check: no kestrova-sim")
        for tag, machine in (("win32", "pei-i386"), ("win_amd64", "pei-x86-64")):
            path = os.path.join(dist, "kestrova_daq-%s-py3-none-%s.whl" % (version, tag))
            if not os.path.isfile(path):
                fail("no " + path)
                continue
            check_wheel(path, tag, WINDOWS, machine, os.path.join(work, tag))
            pip_accepts(path, tag, work)
    if failures:
        print("%d problems" % len(failures))
        return 1
    print("the sdist and the three wheels: as promised")
    return 0


sys.exit(main())
