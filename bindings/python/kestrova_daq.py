"""Python binding of KestrovaDAQ, the library that drives a Kestrova32 DAQ USB board.

Each function calls the library function of the same name: it finds and opens the board,
sends at most one request, closes the board and returns byte 0 of the board's reply as a
signed value (-128 to 127). Only the low 16 bits of each argument reach the board.

If the board cannot be found, the library ends the whole Python process with exit status 1
(after one line on stderr, except for avr and read_analog). Call avr() first, in a child
process if your program must survive a missing board.

The library is loaded on the first call, from the first of these that exists:
  1. the file named by the environment variable KESTROVA_DAQ_LIBRARY (then only that one);
  2. the library next to this file;
  3. installed under PREFIX/share/kestrova-daq/python: the library of the same install,
     in PREFIX/lib/<multiarch> or PREFIX/lib;
  4. the platform's library name, through the system's library search
     (libKestrovaDAQ.so.1 on Linux, KestrovaDAQ.dll on Windows).
LibraryNotFoundError lists each place tried and why it failed. On Windows the release has
two DLLs, x86/KestrovaDAQ.dll for a 32-bit Python and x64/KestrovaDAQ.dll for a 64-bit one:
put the one of your Python's width next to this file.
"""

import ctypes
import ctypes.util
import os
import sys
import sysconfig

__all__ = [
    "LibraryNotFoundError", "load_library",
    "avr", "read_analog",
    "on_off_all_port", "on_off_bit_porta", "on_off_bit_portb", "on_off_bit_portc",
    "on_off_bit_portd",
    "read_bit_porta", "read_bit_portb", "read_bit_portc", "read_bit_portd", "read_all_port",
    "write_eeprom", "read_eeprom",
]

LIBRARY_VARIABLE = "KESTROVA_DAQ_LIBRARY"

# The library's functions by the number of int arguments they take; all return int.
_ARITY = {
    "avr": 1, "read_analog": 1,
    "on_off_all_port": 2, "on_off_bit_porta": 2, "on_off_bit_portb": 2,
    "on_off_bit_portc": 2, "on_off_bit_portd": 2,
    "read_bit_porta": 1, "read_bit_portb": 1, "read_bit_portc": 1, "read_bit_portd": 1,
    "read_all_port": 1, "write_eeprom": 2, "read_eeprom": 1,
}

_library = None


class LibraryNotFoundError(OSError):
    """The KestrovaDAQ library could not be found or loaded."""


def _file_names():
    if sys.platform == "win32":
        return ["KestrovaDAQ.dll"]
    if sys.platform == "darwin":
        return ["libKestrovaDAQ.1.dylib", "libKestrovaDAQ.dylib"]
    return ["libKestrovaDAQ.so.1", "libKestrovaDAQ.so"]


# Where the install puts this file, below its prefix.
_INSTALLED_FOLDER = os.path.join("share", "kestrova-daq", "python")


def _install_prefix(here):
    """The install prefix when this file is in PREFIX/share/kestrova-daq/python, else None."""
    if os.path.normcase(here).endswith(os.path.normcase(os.sep + _INSTALLED_FOLDER)):
        return here[:-len(_INSTALLED_FOLDER) - 1]
    return None


def _candidates():
    """Where to look, in order, as (description, name to load) pairs."""
    chosen = os.environ.get(LIBRARY_VARIABLE)
    if chosen:
        # An explicit choice is the only one tried: falling back would hide a wrong path.
        return [("%s=%s" % (LIBRARY_VARIABLE, chosen), chosen)]
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [("next to %s" % __file__, here)]
    prefix = _install_prefix(here)
    if prefix is not None:
        multiarch = sysconfig.get_config_var("MULTIARCH")
        libraries = [os.path.join(prefix, "lib", multiarch)] if multiarch else []
        folders += [("in its install prefix", folder)
                    for folder in libraries + [os.path.join(prefix, "lib")]]
    candidates = [(description, os.path.join(folder, name))
                  for description, folder in folders for name in _file_names()]
    found = ctypes.util.find_library("KestrovaDAQ")
    names = ([found] if found else []) + _file_names()
    candidates += [("system library search", name)
                   for i, name in enumerate(names) if name not in names[:i]]
    return candidates


def _declare(library):
    for name, arity in _ARITY.items():
        function = getattr(library, name)
        function.argtypes = [ctypes.c_int] * arity
        function.restype = ctypes.c_int


def _path_argument(path):
    try:
        path = os.fspath(path)
    except TypeError:
        raise TypeError("load_library() path must be the library's file name (str or "
                        "os.PathLike), not %s" % type(path).__name__) from None
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not path:
        raise ValueError("load_library() path is empty")
    return path


def load_library(path=None):
    """Loads the library (from path, if given, else as described above) and returns it.

    Raises LibraryNotFoundError when no candidate can be loaded, TypeError when path is not
    a file name. The other functions call this on first use, so calling it yourself is only
    needed to choose the file or to find out early that the library is missing.
    """
    global _library
    if path is not None:
        candidates = [("path argument", _path_argument(path))]
    else:
        candidates = _candidates()
    failures = []
    for description, name in candidates:
        if os.path.sep in name and not os.path.exists(name):
            failures.append("%s: %s does not exist" % (description, name))
            continue
        try:
            library = ctypes.CDLL(name)
            _declare(library)
        except (OSError, AttributeError) as error:
            failures.append("%s: %s" % (description, error))
            continue
        _library = library
        return library
    advice = []
    if path is None and not os.environ.get(LIBRARY_VARIABLE):
        advice.append("set %s to the library's path" % LIBRARY_VARIABLE)
    if sys.platform == "win32":
        width = "x64" if ctypes.sizeof(ctypes.c_void_p) == 8 else "x86"
        advice.append("this %d-bit Python needs %s/KestrovaDAQ.dll"
                      % (8 * ctypes.sizeof(ctypes.c_void_p), width))
    raise LibraryNotFoundError(
        "KestrovaDAQ library not found. Tried:\n  %s%s"
        % ("\n  ".join(failures), "".join("\n" + line[0].upper() + line[1:] + "."
                                           for line in advice)))


def _call(name, *arguments):
    library = _library if _library is not None else load_library()
    return getattr(library, name)(*arguments)


def avr(a):
    """Presence check: opens and closes the board, sends nothing and returns a unchanged.

    Without the board it ends the process with status 1, printing nothing."""
    return _call("avr", a)


def read_analog(channel):
    """Reads analog input `channel` (request 6). Without the board it ends the process with
    status 1, printing nothing."""
    return _call("read_analog", channel)


def on_off_all_port(port, value):
    """Sets all eight bits of port `port` (0-3 for A-D) to `value` (request 1)."""
    return _call("on_off_all_port", port, value)


def on_off_bit_porta(bit, state):
    """Switches bit `bit` of port A off (state 0) or on (any other state) (request 2)."""
    return _call("on_off_bit_porta", bit, state)


def on_off_bit_portb(bit, state):
    """Switches bit `bit` of port B off (state 0) or on (any other state) (request 3)."""
    return _call("on_off_bit_portb", bit, state)


def on_off_bit_portc(bit, state):
    """Switches bit `bit` of port C off (state 0) or on (any other state) (request 4)."""
    return _call("on_off_bit_portc", bit, state)


def on_off_bit_portd(bit, state):
    """Switches bit `bit` of port D off (state 0) or on (any other state) (request 5)."""
    return _call("on_off_bit_portd", bit, state)


def read_bit_porta(bit):
    """Reads bit `bit` of port A (request 7)."""
    return _call("read_bit_porta", bit)


def read_bit_portb(bit):
    """Reads bit `bit` of port B (request 8)."""
    return _call("read_bit_portb", bit)


def read_bit_portc(bit):
    """Reads bit `bit` of port C (request 9)."""
    return _call("read_bit_portc", bit)


def read_bit_portd(bit):
    """Reads bit `bit` of port D (request 10)."""
    return _call("read_bit_portd", bit)


def read_all_port(port):
    """Reads all eight bits of port `port` (0-3 for A-D) (request 11)."""
    return _call("read_all_port", port)


def write_eeprom(address, value):
    """Writes the byte `value` to EEPROM address `address` (request 12: the library sends
    value as wValue and address as wIndex)."""
    return _call("write_eeprom", address, value)


def read_eeprom(address):
    """Reads the byte at EEPROM address `address` (request 13). The result is signed: a
    stored 200 reads as -56; use `& 0xFF` for the byte."""
    return _call("read_eeprom", address)
