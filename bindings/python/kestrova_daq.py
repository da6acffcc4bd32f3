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

import collections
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


def _file_names(stem="KestrovaDAQ"):
    """The file names of the library `stem` (KestrovaDAQ or KestrovaBoard) on this platform."""
    if sys.platform == "win32":
        return [stem + ".dll"]
    if sys.platform == "darwin":
        return ["lib%s.1.dylib" % stem, "lib%s.dylib" % stem]
    return ["lib%s.so.1" % stem, "lib%s.so" % stem]


# Where the install puts this file, below its prefix.
_INSTALLED_FOLDER = os.path.join("share", "kestrova-daq", "python")


def _install_prefix(here):
    """The install prefix when this file is in PREFIX/share/kestrova-daq/python, else None."""
    if os.path.normcase(here).endswith(os.path.normcase(os.sep + _INSTALLED_FOLDER)):
        return here[:-len(_INSTALLED_FOLDER) - 1]
    return None


def _candidates(variable=LIBRARY_VARIABLE, stem="KestrovaDAQ"):
    """Where to look for the library `stem`, in order, as (description, name to load)
    pairs; the environment variable `variable` names the one file to load instead."""
    chosen = os.environ.get(variable)
    if chosen:
        # An explicit choice is the only one tried: falling back would hide a wrong path.
        return [("%s=%s" % (variable, chosen), chosen)]
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [("next to %s" % __file__, here)]
    prefix = _install_prefix(here)
    if prefix is not None:
        multiarch = sysconfig.get_config_var("MULTIARCH")
        libraries = [os.path.join(prefix, "lib", multiarch)] if multiarch else []
        folders += [("in its install prefix", folder)
                    for folder in libraries + [os.path.join(prefix, "lib")]]
    candidates = [(description, os.path.join(folder, name))
                  for description, folder in folders for name in _file_names(stem)]
    found = ctypes.util.find_library(stem)
    names = ([found] if found else []) + _file_names(stem)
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


def _load(path, variable, stem, declare):
    """Loads path, if given, else the first of _candidates(variable, stem) that exists, can be
    loaded and has the functions declare(library) sets up. Returns (library, []) or, when
    none could be, (None, one line for each place tried)."""
    if path is not None:
        candidates = [("path argument", _path_argument(path))]
    else:
        candidates = _candidates(variable, stem)
    failures = []
    for description, name in candidates:
        if os.path.sep in name and not os.path.exists(name):
            failures.append("%s: %s does not exist" % (description, name))
            continue
        try:
            library = ctypes.CDLL(name)
            declare(library)
        except (OSError, AttributeError) as error:
            failures.append("%s: %s" % (description, error))
            continue
        return library, []
    return None, failures


def load_library(path=None):
    """Loads the library (from path, if given, else as described above) and returns it.

    Raises LibraryNotFoundError when no candidate can be loaded, TypeError when path is not
    a file name. The other functions call this on first use, so calling it yourself is only
    needed to choose the file or to find out early that the library is missing.
    """
    global _library
    library, failures = _load(path, LIBRARY_VARIABLE, "KestrovaDAQ", _declare)
    if library is not None:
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


# KestrovaBoard: boards opened once and kept open, errors raised instead of ending the
# process, several boards told apart by serial number. Loaded on first use, from the places
# load_library tries (libKestrovaBoard.so.1 on Linux, KestrovaBoard.dll on Windows), with
# KESTROVA_BOARD_LIBRARY naming the file instead.

__all__ += ["Board", "BoardInfo", "list_boards", "BoardError", "BoardNotFound",
            "BoardAccessError", "BoardIOError", "BoardTimeout", "BoardStalled",
            "BoardDisconnected", "BoardInvalidArgument", "BoardOutOfMemory"]

BOARD_LIBRARY_VARIABLE = "KESTROVA_BOARD_LIBRARY"
_TEXT_MAX = 256
_LOCATION_MAX = 32
_board_library = None


class BoardError(Exception):
    """An error code of KestrovaBoard: `code` (negative), `text` (the code's meaning) and
    `detail` (which board and step, with libusb's reason)."""

    code = 0

    def __init__(self, code, text, detail):
        super().__init__("%s (%d): %s" % (text, code, detail) if detail else
                         "%s (%d)" % (text, code))
        self.code, self.text, self.detail = code, text, detail


class BoardNotFound(BoardError):
    """No board with these IDs, strings and serial number."""
    code = -1


class BoardAccessError(BoardError):
    """A board was found but cannot be opened or queried (permissions, a busy board)."""
    code = -2


class BoardIOError(BoardError):
    """The transfer failed."""
    code = -3


class BoardTimeout(BoardError):
    """The board did not answer within the timeout."""
    code = -4


class BoardStalled(BoardError):
    """The board refused the request."""
    code = -5


class BoardDisconnected(BoardError):
    """The board went away: close it and open it again."""
    code = -6


class BoardInvalidArgument(BoardError, ValueError):
    """An argument the wire cannot carry (a port outside 0-3, a field outside 0-65535);
    nothing was sent."""
    code = -7


class BoardOutOfMemory(BoardError):
    """No room for another open board."""
    code = -8


_BOARD_ERRORS = {error.code: error for error in (
    BoardNotFound, BoardAccessError, BoardIOError, BoardTimeout, BoardStalled,
    BoardDisconnected, BoardInvalidArgument, BoardOutOfMemory)}


class _BoardInfo(ctypes.Structure):
    _fields_ = [("vendor_id", ctypes.c_int), ("product_id", ctypes.c_int),
                ("manufacturer", ctypes.c_char * _TEXT_MAX), ("product", ctypes.c_char * _TEXT_MAX),
                ("serial", ctypes.c_char * _TEXT_MAX), ("location", ctypes.c_char * _LOCATION_MAX)]


# One board as list_boards finds it.
BoardInfo = collections.namedtuple(
    "BoardInfo", "vendor_id product_id manufacturer product serial location")


_BOARD_SIGNATURES = {
    "kestrova_list": ([ctypes.POINTER(_BoardInfo), ctypes.c_int], ctypes.c_int),
    "kestrova_open": ([ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)], ctypes.c_int),
    "kestrova_close": ([ctypes.c_void_p], None),
    "kestrova_set_timeout": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
    "kestrova_read_analog": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
    "kestrova_set_bit": ([ctypes.c_void_p] + [ctypes.c_int] * 3, ctypes.c_int),
    "kestrova_read_bit": ([ctypes.c_void_p] + [ctypes.c_int] * 2, ctypes.c_int),
    "kestrova_set_port": ([ctypes.c_void_p] + [ctypes.c_int] * 2, ctypes.c_int),
    "kestrova_read_port": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
    "kestrova_write_eeprom": ([ctypes.c_void_p] + [ctypes.c_int] * 2, ctypes.c_int),
    "kestrova_read_eeprom": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
    "kestrova_request": ([ctypes.c_void_p] + [ctypes.c_int] * 3 + [ctypes.c_ubyte * 4],
                         ctypes.c_int),
    "kestrova_strerror": ([ctypes.c_int], ctypes.c_char_p),
    "kestrova_error_detail": ([], ctypes.c_char_p),
}


def _declare_board(library):
    for function, (arguments, result) in _BOARD_SIGNATURES.items():
        getattr(library, function).argtypes = arguments
        getattr(library, function).restype = result


def load_board_library(path=None):
    """Loads KestrovaBoard (from path, if given, else from the places load_library tries for
    KestrovaDAQ, with KESTROVA_BOARD_LIBRARY in place of KESTROVA_DAQ_LIBRARY) and returns
    it. Raises LibraryNotFoundError, listing each place tried, when none can be loaded."""
    global _board_library
    library, failures = _load(path, BOARD_LIBRARY_VARIABLE, "KestrovaBoard", _declare_board)
    if library is not None:
        _board_library = library
        return library
    raise LibraryNotFoundError("KestrovaBoard library not found (set %s to its path). Tried:\n  %s"
                               % (BOARD_LIBRARY_VARIABLE, "\n  ".join(failures)))


def _board_call(name, *arguments):
    library = _board_library if _board_library is not None else load_board_library()
    result = getattr(library, name)(*arguments)
    if result is not None and result < 0:
        text = library.kestrova_strerror(result).decode("ascii", "replace")
        detail = library.kestrova_error_detail().decode("latin-1")  # in this thread
        raise _BOARD_ERRORS.get(result, BoardError)(result, text, detail)
    return result


def _text(field):
    return field.decode("latin-1")


def list_boards():
    """The boards present, in bus order, as BoardInfo tuples (vendor_id, product_id,
    manufacturer, product, serial, location). Raises BoardAccessError when boards were seen
    but none could be opened."""
    while True:
        count = _board_call("kestrova_list", None, 0)
        infos = (_BoardInfo * max(count, 1))()
        listed = _board_call("kestrova_list", infos, count)
        if listed <= count:  # a board plugged in between the calls: ask again
            return [BoardInfo(info.vendor_id, info.product_id, _text(info.manufacturer),
                              _text(info.product), _text(info.serial), _text(info.location))
                    for info in infos[:listed]]


class Board:
    """An open board: `with Board(serial=None) as board: board.read_analog(3)`.

    serial chooses the board by its serial number; None takes the first in bus order. Every
    operation sends one request and returns byte 0 of the reply, 0 to 255, or raises a
    BoardError subclass. After BoardDisconnected, close the board and open it again."""

    def __init__(self, serial=None, timeout_ms=None):
        handle = ctypes.c_void_p()
        encoded = serial.encode("latin-1") if isinstance(serial, str) else serial
        _board_call("kestrova_open", encoded, ctypes.byref(handle))
        self._handle = handle
        if timeout_ms is not None:
            try:
                self.set_timeout(timeout_ms)
            except BoardError:
                self.close()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        self.close()

    @property
    def closed(self):
        return getattr(self, "_handle", None) is None

    def close(self):
        """Closes the board; closing twice is fine."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle is not None and _board_library is not None:
            _board_library.kestrova_close(handle)

    def _call(self, name, *arguments):
        # A closed board passes NULL, which the library refuses: BoardInvalidArgument.
        return _board_call(name, self._handle, *arguments)

    def set_timeout(self, milliseconds):
        """The timeout of each transfer, in milliseconds (more than 0; 5000 at first)."""
        self._call("kestrova_set_timeout", milliseconds)

    def read_analog(self, channel):
        """Reads analog input `channel` (request 6)."""
        return self._call("kestrova_read_analog", channel)

    def set_bit(self, port, bit, state):
        """Sets (state not 0) or clears bit `bit` of port `port` (0-3 for A-D; requests 2-5)."""
        return self._call("kestrova_set_bit", port, bit, state)

    def read_bit(self, port, bit):
        """Reads bit `bit` of port `port` (0-3 for A-D; requests 7-10)."""
        return self._call("kestrova_read_bit", port, bit)

    def set_port(self, port, value):
        """Sets all eight bits of port `port` (0-3) to `value` (request 1)."""
        return self._call("kestrova_set_port", port, value)

    def read_port(self, port):
        """Reads all eight bits of port `port` (0-3) (request 11)."""
        return self._call("kestrova_read_port", port)

    def write_eeprom(self, address, value):
        """Writes the byte `value` at EEPROM `address` (request 12)."""
        return self._call("kestrova_write_eeprom", address, value)

    def read_eeprom(self, address):
        """Reads the byte at EEPROM `address` (request 13)."""
        return self._call("kestrova_read_eeprom", address)

    def request(self, request, value=0, index=0):
        """Any vendor request (0-255) with wValue and wIndex; returns the reply's bytes."""
        reply = (ctypes.c_ubyte * 4)()
        received = self._call("kestrova_request", request, value, index, reply)
        return bytes(reply[:received])
