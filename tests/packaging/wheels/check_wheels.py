"""Checks the sdist and wheels of kestrova-daq that scripts/build-wheels.sh put in DIST:
the sdist's name and folder (PEP 625: kestrova_daq-VERSION), exactly the promised files,
the tags in the names and the WHEEL files, the metadata (its description the package's
README, its project URLs), the license and the command `kestrova`, each binary's machine
(objdump -f), the Linux files' run path, needed libraries and glibc versions (objdump -p,
-T); pip accepts each wheel for its platform; and the Linux wheel, installed with pip into a
fresh venv, opens a board of KESTROVA_SIM, reads channel 3 and scans it with no PYTHONPATH
or LD_LIBRARY_PATH, loading every library from the venv, and its command `kestrova` lists
the board; in a venv that sees the system's numpy, the extra [numpy] installs without a
package index and the blocks are numpy arrays.
With --linux, only the sdist and the Linux wheel are expected.
Prints each wheel's file list. Usage: check_wheels.py [--linux] DIST VERSION [KESTROVA_SIM]"""

import email.parser
import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

arguments = sys.argv[1:]
linux_only = arguments[:1] == ["--linux"]
if linux_only:
    arguments = arguments[1:]
dist, version = arguments[0], arguments[1]
sim = os.path.abspath(arguments[2]) if len(arguments) > 2 else ""
failures = []

PACKAGE = ["kestrova_daq/__init__.py", "kestrova_daq/_aio.py", "kestrova_daq/_command.py",
           "kestrova_daq/_errors.py", "kestrova_daq/_scan.py", "kestrova_daq/py.typed"]
INFO = "kestrova_daq-%s.dist-info/" % version
METADATA = [INFO + name for name in ("LICENSE", "METADATA", "RECORD", "WHEEL", "entry_points.txt",
                                     "top_level.txt")]
LINUX = ["kestrova", "libKestrovaBoard.so.1", "libKestrovaDAQ.so.1", "libusb-0.1.so.4"]
WINDOWS = ["KestrovaBoard.dll", "KestrovaDAQ.dll", "kestrova.exe"]
# Libraries a manylinux wheel may take from the system: glibc's own and the compiler's
# libgcc_s. Not libstdc++: a system with glibc 2.N may have an older one than the compiler
# that built the program, which therefore carries its own.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                    "ld-linux-x86-64.so.2", "libgcc_s.so.1"}
ENTRY_POINTS = "[console_scripts]\nkestrova = kestrova_daq._command:main\n"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
with open(os.path.join(SOURCE, "LICENSE")) as text:
    LICENSE = text.read()
with open(os.path.join(SOURCE, "bindings", "python", "README.md")) as text:
    README = text.read()


BOARD_LINE = ('VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ" '
              'serial="KD-0001"')


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_metadata(path, text):
    """METADATA (or an sdist's PKG-INFO): the fields, the package's README as the
    description, and the project's URLs."""
    metadata = email.parser.Parser().parsestr(text)
    for field, value in (("Name", "kestrova-daq"), ("Version", version), ("License", "MIT"),
                         ("Requires-Python", ">=3.9"), ("Provides-Extra", "numpy"),
                         ("Description-Content-Type", "text/markdown")):
        if value not in (metadata.get_all(field) or []):
            fail("%s: METADATA %s is %s, not %s" % (path, field, metadata.get_all(field), value))
    if metadata.get_payload().strip() != README.strip():
        fail("%s: its description is not bindings/python/README.md" % path)
    urls = [url.split(", ", 1)[0] for url in metadata.get_all("Project-URL") or []]
    if sorted(urls) != ["Documentation", "Homepage", "Source"]:
        fail("%s: its project URLs are %s" % (path, metadata.get_all("Project-URL")))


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
        check_metadata(path, wheel.read(INFO + "METADATA").decode())
        if wheel.read(INFO + "LICENSE").decode() != LICENSE:
            fail("%s: its LICENSE is not the project's" % path)
        if wheel.read(INFO + "entry_points.txt").decode() != ENTRY_POINTS:
            fail("%s: entry_points.txt does not declare the command kestrova" % path)
        # pip installs a file with the mode the wheel gives it: the program must be executable.
        if "kestrova" in libraries and not (
                wheel.getinfo("kestrova_daq/kestrova").external_attr >> 16 & 0o100):
            fail("%s: kestrova_daq/kestrova is not executable" % path)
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
        if name != "libusb-0.1.so.4" and not re.search(r"^\s*RUNPATH\s+\$ORIGIN$",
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


def environment_without_build():
    """This environment without what points a Python or the library at the build tree: what
    runs in a venv finds only what the wheel installed."""
    return {key: value for key, value in os.environ.items()
            if key not in ("PYTHONPATH", "LD_LIBRARY_PATH") and not key.startswith("KESTROVA_")}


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
    environment = environment_without_build()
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
    # The command pip installed runs the wheel's program, which finds the wheel's libraries
    # (kestrova doctor names the files mapped).
    command = os.path.join(venv, "bin", "kestrova")
    listing, doctor = [subprocess.run([sim, "--", command, subcommand], cwd=work,
                                      env=environment, capture_output=True, text=True)
                       for subcommand in ("list", "doctor")]
    if (listing.returncode, listing.stderr) != (0, "") or BOARD_LINE not in listing.stdout:
        fail("the venv's kestrova list under kestrova-sim: status %d, %r, %r"
             % (listing.returncode, listing.stdout, listing.stderr))
    elif doctor.returncode != 0 or not all(
            '%s: "%s' % (library, os.path.realpath(venv)) in doctor.stdout
            for library in ("libKestrovaBoard", "libKestrovaDAQ", "libusb-0.1")):
        fail("the venv's kestrova doctor: status %d, %r" % (doctor.returncode, doctor.stdout))
    else:
        print("in the venv: kestrova list shows the simulated board, kestrova doctor finds "
              "it usable on the wheel's libraries")


def check_numpy_extra(path, work):
    """In a venv made with --system-site-packages, the extra [numpy] installs without a
    package index (the system's numpy satisfies it) and a scan's blocks are numpy arrays."""
    if subprocess.run([sys.executable, "-c", "import numpy"], capture_output=True).returncode:
        print("SKIP the extra [numpy]: %s has no numpy" % sys.executable)
        return
    venv = os.path.join(work, "venv-system-site")
    run(sys.executable, "-m", "venv", "--system-site-packages", venv)
    run(os.path.join(venv, "bin", "pip"), "install", "--no-index", path + "[numpy]")
    code = ("import kestrova_daq\n"
            "with kestrova_daq.Board() as board, board.scan(analog=[3], rate=100.0) as scan:\n"
            "    block = scan.read(timeout=2.0)\n"
            "print(type(block.analog).__name__, block.analog[:1].tolist())\n")
    environment = environment_without_build()
    result = subprocess.run([sim, "--", os.path.join(venv, "bin", "python"), "-c", code],
                            cwd=work, env=environment, capture_output=True, text=True)
    if (result.returncode, result.stdout) != (0, "ndarray [[112]]\n"):
        fail("with the system's numpy: status %d, %r, %r" % (result.returncode, result.stdout,
                                                            result.stderr))
    else:
        print("in a venv with the system's numpy: [numpy] installed, the blocks are arrays")


def check_sdist():
    """The sdist as PEP 625 names it, all in one folder of the same name."""
    sdists = sorted(os.path.basename(path) for path in glob.glob(os.path.join(dist, "*.tar.gz"))
                    if re.match(r"kestrova[-_.]daq-", os.path.basename(path), re.I))
    root = "kestrova_daq-%s" % version
    if sdists != [root + ".tar.gz"]:
        fail("the sdists are %s, not %s.tar.gz alone" % (sdists, root))
        return
    sdist = os.path.join(dist, sdists[0])
    import tarfile
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
        outside = [name for name in names if name != root and not name.startswith(root + "/")]
        if outside:
            fail("%s holds %s outside %s/" % (sdist, outside, root))
        for name in PACKAGE + ["LICENSE", "README.md", "pyproject.toml", "PKG-INFO"]:
            if root + "/" + name not in names:
                fail("%s lacks %s" % (sdist, name))
        if root + "/PKG-INFO" in names:
            check_metadata(sdist, archive.extractfile(root + "/PKG-INFO").read().decode())


def main():
    check_sdist()
    expected = {"manylinux"} | (set() if linux_only else {"win32", "win_amd64"})
    wheels = [os.path.basename(path) for path in glob.glob(os.path.join(dist, "*.whl"))]
    tags = {re.sub(r"_2_\d+_x86_64$", "", re.search(r"-py3-none-(.*)\.whl$", name).group(1))
            for name in wheels if name.startswith("kestrova_daq-%s-" % version)}
    if tags != expected:
        fail("the wheels in %s are %s, expected one each for %s" % (dist, sorted(wheels),
                                                                     sorted(expected)))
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
                check_numpy_extra(linux[0], work)
            else:
                print("SKIP the venv checks: no kestrova-sim")
        for tag, machine in (("win32", "pei-i386"), ("win_amd64", "pei-x86-64")):
            if linux_only:
                break
            path = os.path.join(dist, "kestrova_daq-%s-py3-none-%s.whl" % (version, tag))
            if not os.path.isfile(path):
                fail("no " + path)
                continue
            check_wheel(path, tag, WINDOWS, machine, os.path.join(work, tag))
            pip_accepts(path, tag, work)
    if failures:
        print("%d problems" % len(failures))
        return 1
    print("the sdist and the %s: as promised" % ("Linux wheel" if linux_only else
                                                 "three wheels"))
    return 0


sys.exit(main())
