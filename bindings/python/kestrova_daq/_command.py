"""The `kestrova` command of the platform wheels: the wheel carries the kestrova program
beside its libraries, and the command that pip installs runs it with the arguments given."""

from __future__ import annotations

import os
import signal
import subprocess
import sys


def program() -> str:
    """The kestrova program inside the package (which only the platform wheels carry)."""
    name = "kestrova.exe" if sys.platform == "win32" else "kestrova"
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), name)


def main() -> None:
    path = program()
    if not os.path.isfile(path):
        sys.exit("kestrova: this copy of kestrova_daq carries no kestrova program (%s does "
                 "not exist); the platform wheels have one" % path)
    arguments = ["kestrova"] + sys.argv[1:]
    if sys.platform != "win32":
        os.execv(path, arguments)  # the program takes this process over: its status, signals
    # Windows has no exec: the program runs as a child, which gets Ctrl-C itself, and its
    # status is passed on.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(subprocess.call(arguments, executable=path))
