"""Python binding of KestrovaDAQ, the libraries that drive Kestrova32 DAQ USB boards.

Board (on the KestrovaBoard library) opens a board once, by serial number when there are
several, and raises an exception when something fails:

    with kestrova_daq.Board() as board:
        print(board.read_analog(3))

The fourteen functions (avr, read_analog, ...) call KestrovaDAQ's functions of the same name:
each finds and opens the board, sends at most one request, closes the board and returns
byte 0 of the board's reply as a signed value (-128 to 127). Only the low 16 bits of each
argument reach the board. If the board cannot be found, the library ends the whole Python
process with exit status 1 (after one line on stderr, except for avr and read_analog):
no finally block, no atexit handler and no buffered output of the script survives that.

Each library is loaded on first use, from the first of these that loads:
  1. the copy inside this package, next to this file (a wheel carries one);
  2. the file named by KESTROVA_DAQ_LIBRARY or KESTROVA_BOARD_LIBRARY (then nothing else);
  3. installed under PREFIX/share/kestrova-daq/python: the library of the same install,
     in PREFIX/lib/<multiarch> or PREFIX/lib;
  4. the platform's library name, through the system's library search
     (libKestrovaDAQ.so.1 on Linux, KestrovaDAQ.dll on Windows).
LibraryNotFoundError lists each place tried and why it failed; library_paths() names the
files loaded. Arguments are checked here before they reach the library: a wrong type is an
ArgumentTypeError (a TypeError), a value out of range a BoardInvalidArgument (a ValueError).
"""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
import weakref
from typing import (Any, Callable, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence,
                    Tuple, Union)

from ._errors import (
    ArgumentTypeError, BoardAccessError, BoardDisconnected, BoardError, BoardInvalidArgument,
    BoardIOError, BoardNotFound, BoardOutOfMemory, BoardStalled, BoardTimeout,
    LibraryNotFoundError, BOARD_ERRORS, FIELD_MAX, INT_MAX, INT_MIN, PORT_MAX, ScanEnded, flag,
    integer, invalid, is_bool, printable, real, serial_number, truth)
from . import _scan
from ._scan import SAMPLE_AFTER_GAP, SAMPLE_LATE, ClockAnchor, Scan, ScanBlock, ScanStats

__version__ = "1.1.0"

# Tracebacks and reprs name the classes as users import them.
for _public in (ArgumentTypeError, BoardAccessError, BoardDisconnected, BoardError,
                BoardInvalidArgument, BoardIOError, BoardNotFound, BoardOutOfMemory,
                BoardStalled, BoardTimeout, LibraryNotFoundError, ClockAnchor, Scan, ScanBlock,
                ScanEnded, ScanStats):
    _public.__module__ = __name__

__all__ = [
    "__version__", "LibraryNotFoundError", "ArgumentTypeError", "load_library",
    "load_board_library", "library_paths",
    "avr", "read_analog",
    "on_off_all_port", "on_off_bit_porta", "on_off_bit_portb", "on_off_bit_portc",
    "on_off_bit_portd",
    "read_bit_porta", "read_bit_portb", "read_bit_portc", "read_bit_portd", "read_all_port",
    "write_eeprom", "read_eeprom",
    "Board", "BoardInfo", "list_boards", "BoardError", "BoardNotFound",
    "BoardAccessError", "BoardIOError", "BoardTimeout", "BoardStalled",
    "BoardDisconnected", "BoardInvalidArgument", "BoardOutOfMemory",
    "Scan", "ScanBlock", "ScanStats", "SAMPLE_LATE", "SAMPLE_AFTER_GAP",
    "ScanEnded", "ClockAnchor",
]

LIBRARY_VARIABLE = "KESTROVA_DAQ_LIBRARY"
BOARD_LIBRARY_VARIABLE = "KESTROVA_BOARD_LIBRARY"
PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The library's functions by the number of int arguments they take; all return int.
_ARITY = {
    "avr": 1, "read_analog": 1,
    "on_off_all_port": 2, "on_off_bit_porta": 2, "on_off_bit_portb": 2,
    "on_off_bit_portc": 2, "on_off_bit_portd": 2,
    "read_bit_porta": 1, "read_bit_portb": 1, "read_bit_portc": 1, "read_bit_portd": 1,
    "read_all_port": 1, "write_eeprom": 2, "read_eeprom": 1,
}

_library: Any = None
_board_library: Any = None


def _file_names(stem: str = "KestrovaDAQ") -> List[str]:
    """The file names of the library `stem` (KestrovaDAQ or KestrovaBoard) on this platform."""
    if sys.platform == "win32":
        return [stem + ".dll"]
    if sys.platform == "darwin":
        return ["lib%s.1.dylib" % stem, "lib%s.dylib" % stem]
    return ["lib%s.so.1" % stem, "lib%s.so" % stem]


# Where the install puts this package, below its prefix.
_INSTALLED_FOLDER = os.path.join("share", "kestrova-daq", "python")


def _install_prefix(folder: str) -> Optional[str]:
    """The install prefix when folder is PREFIX/share/kestrova-daq/python, else None."""
    if os.path.normcase(folder).endswith(os.path.normcase(os.sep + _INSTALLED_FOLDER)):
        return folder[:-len(_INSTALLED_FOLDER) - 1]
    return None


def _candidates(variable: str = LIBRARY_VARIABLE,
                stem: str = "KestrovaDAQ") -> List[Tuple[str, str]]:
    """Where to look for the library `stem`, in order, as (description, name to load)
    pairs."""
    here = os.path.dirname(os.path.abspath(__file__))
    # The package's own copy first: a wheel's libraries are a matched set with this code.
    candidates = [("next to %s" % __file__, os.path.join(here, name))
                  for name in _file_names(stem)]
    chosen = os.environ.get(variable)
    if chosen:
        # An explicit choice ends the list: falling back would hide a wrong path.
        return candidates + [("%s=%s" % (variable, chosen), chosen)]
    folders = []
    if sys.platform == "win32":  # cmake --install puts the package beside the DLLs, in bin
        folders.append(("next to the folder %s" % here, os.path.dirname(here)))
    prefix = _install_prefix(os.path.dirname(here))
    if prefix is not None:
        multiarch = sysconfig.get_config_var("MULTIARCH")
        libraries = [os.path.join(prefix, "lib", multiarch)] if multiarch else []
        folders += [("in its install prefix", folder)
                    for folder in libraries + [os.path.join(prefix, "lib")]]
    candidates += [(description, os.path.join(folder, name))
                   for description, folder in folders for name in _file_names(stem)]
    import ctypes.util  # here: it imports subprocess and shutil, a third of the import time
    found = ctypes.util.find_library(stem)
    names = ([found] if found else []) + _file_names(stem)
    candidates += [("system library search", name)
                   for i, name in enumerate(names) if name not in names[:i]]
    return candidates


def _declare(library: Any) -> None:
    for name, arity in _ARITY.items():
        function = getattr(library, name)
        function.argtypes = [ctypes.c_int] * arity
        function.restype = ctypes.c_int


def _path_argument(path: object) -> str:
    try:
        path = os.fspath(path)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("load_library() path must be the library's file name (str or "
                        "os.PathLike), not %s" % type(path).__name__) from None
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not path:
        raise ValueError("load_library() path is empty")
    return path


def _load(path: Optional[PathArgument], variable: str, stem: str,
          declare: Callable[[Any], None]) -> Tuple[Any, List[str]]:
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


def _windows_advice(stem: str) -> List[str]:
    if sys.platform != "win32":
        return []
    bits = 8 * ctypes.sizeof(ctypes.c_void_p)
    return ["this %d-bit Python needs %s/%s.dll" % (bits, "x64" if bits == 64 else "x86", stem),
            "%s.dll needs libusb0.dll of the same width, which the libusb-win32 driver "
            "installs (see libusb-win32-driver.txt)" % stem]


def _not_found(stem: str, variable: str, path: object, failures: List[str],
               variable_in_heading: bool) -> LibraryNotFoundError:
    heading = "%s library not found" % stem
    advice = _windows_advice(stem)
    if variable_in_heading:
        heading += " (set %s to its path)" % variable
    elif path is None and not os.environ.get(variable):
        advice.insert(0, "set %s to the library's path" % variable)
    # A path comes from the caller or the environment: it may hold a line break or a
    # terminal's escape, and each failure line quotes it (as the loader's reason does).
    return LibraryNotFoundError("%s. Tried:\n  %s%s" % (
        heading, "\n  ".join(printable(line) for line in failures),
        "".join("\n" + line[0].upper() + line[1:] + "." for line in advice)))


def load_library(path: Optional[PathArgument] = None) -> Any:
    """Loads KestrovaDAQ (from path, if given, else as described above) and returns it.

    Raises LibraryNotFoundError when no candidate can be loaded, TypeError when path is not
    a file name. The other functions call this on first use, so calling it yourself is only
    needed to choose the file or to find out early that the library is missing.
    """
    global _library
    library, failures = _load(path, LIBRARY_VARIABLE, "KestrovaDAQ", _declare)
    if library is None:
        raise _not_found("KestrovaDAQ", LIBRARY_VARIABLE, path, failures, False)
    _library = library
    return library


def _loaded_file(library: Any, symbol: str) -> Optional[str]:
    """The file the system loaded `library` from, found from one of its functions."""
    if sys.platform == "win32":
        buffer = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p,
                                                ctypes.c_uint]
        length = kernel32.GetModuleFileNameW(library._handle, buffer, len(buffer))
        return buffer.value if length else None

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (OSError, AttributeError):
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    info = DlInfo()
    address = ctypes.cast(getattr(library, symbol), ctypes.c_void_p)
    if not dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return None
    return os.path.realpath(os.fsdecode(info.dli_fname))


def _libusb_file() -> Optional[str]:
    """The libusb the loaded libraries use: asked for by its name, the loader hands back the
    copy already loaded."""
    name = "libusb0.dll" if sys.platform == "win32" else "libusb-0.1.so.4"
    try:
        libusb = ctypes.CDLL(name)
    except OSError:
        return None
    return _loaded_file(libusb, "usb_init")


def library_paths() -> Dict[str, str]:
    """The files loaded so far, by library: "KestrovaDAQ", "KestrovaBoard" and "libusb"
    (the libusb 0.1 they use), each the real path of the file. Loads nothing itself."""
    paths = {}
    for name, library, symbol in (("KestrovaDAQ", _library, "avr"),
                                  ("KestrovaBoard", _board_library, "kestrova_open")):
        if library is not None:
            paths[name] = _loaded_file(library, symbol) or library._name
    if paths:
        libusb = _libusb_file()
        if libusb is not None:
            paths["libusb"] = libusb
    return paths


def _call(name: str, *arguments: object) -> int:
    # Every argument is a C int; a state may also be a bool (numpy's too).
    values = [int(bool(value)) if argument == "state" and is_bool(value) else
              integer(argument, value, INT_MIN, INT_MAX)
              for argument, value in arguments]  # type: ignore[misc]
    library = _library if _library is not None else load_library()
    return getattr(library, name)(*values)


def avr(a: int) -> int:
    """Presence check: opens and closes the board, sends nothing and returns a unchanged.

    Without the board it ends the process with status 1, printing nothing."""
    return _call("avr", ("a", a))


def read_analog(channel: int) -> int:
    """Reads analog input `channel` (request 6). Without the board it ends the process with
    status 1, printing nothing."""
    return _call("read_analog", ("channel", channel))


def on_off_all_port(port: int, value: int) -> int:
    """Sets all eight bits of port `port` (0-3 for A-D) to `value` (request 1)."""
    return _call("on_off_all_port", ("port", port), ("value", value))


def on_off_bit_porta(bit: int, state: Union[int, bool]) -> int:
    """Switches bit `bit` of port A off (state 0) or on (any other state) (request 2)."""
    return _call("on_off_bit_porta", ("bit", bit), ("state", state))


def on_off_bit_portb(bit: int, state: Union[int, bool]) -> int:
    """Switches bit `bit` of port B off (state 0) or on (any other state) (request 3)."""
    return _call("on_off_bit_portb", ("bit", bit), ("state", state))


def on_off_bit_portc(bit: int, state: Union[int, bool]) -> int:
    """Switches bit `bit` of port C off (state 0) or on (any other state) (request 4)."""
    return _call("on_off_bit_portc", ("bit", bit), ("state", state))


def on_off_bit_portd(bit: int, state: Union[int, bool]) -> int:
    """Switches bit `bit` of port D off (state 0) or on (any other state) (request 5)."""
    return _call("on_off_bit_portd", ("bit", bit), ("state", state))


def read_bit_porta(bit: int) -> int:
    """Reads bit `bit` of port A (request 7)."""
    return _call("read_bit_porta", ("bit", bit))


def read_bit_portb(bit: int) -> int:
    """Reads bit `bit` of port B (request 8)."""
    return _call("read_bit_portb", ("bit", bit))


def read_bit_portc(bit: int) -> int:
    """Reads bit `bit` of port C (request 9)."""
    return _call("read_bit_portc", ("bit", bit))


def read_bit_portd(bit: int) -> int:
    """Reads bit `bit` of port D (request 10)."""
    return _call("read_bit_portd", ("bit", bit))


def read_all_port(port: int) -> int:
    """Reads all eight bits of port `port` (0-3 for A-D) (request 11)."""
    return _call("read_all_port", ("port", port))


def write_eeprom(address: int, value: int) -> int:
    """Writes the byte `value` to EEPROM address `address` (request 12: the library sends
    value as wValue and address as wIndex)."""
    return _call("write_eeprom", ("address", address), ("value", value))


def read_eeprom(address: int) -> int:
    """Reads the byte at EEPROM address `address` (request 13). The result is signed: a
    stored 200 reads as -56; use `& 0xFF` for the byte."""
    return _call("read_eeprom", ("address", address))


# KestrovaBoard: boards opened once and kept open, errors raised instead of ending the
# process, several boards told apart by serial number. Loaded on first use, from the places
# load_library tries (libKestrovaBoard.so.1 on Linux, KestrovaBoard.dll on Windows), with
# KESTROVA_BOARD_LIBRARY naming the file instead.

_TEXT_MAX = 256
_LOCATION_MAX = 32


class _BoardInfo(ctypes.Structure):
    _fields_ = [("vendor_id", ctypes.c_int), ("product_id", ctypes.c_int),
                ("manufacturer", ctypes.c_char * _TEXT_MAX), ("product", ctypes.c_char * _TEXT_MAX),
                ("serial", ctypes.c_char * _TEXT_MAX), ("location", ctypes.c_char * _LOCATION_MAX)]


class _BoardDetails(ctypes.Structure):  # since 1.1.0: the whole location
    _fields_ = [("size", ctypes.c_size_t), ("vendor_id", ctypes.c_int),
                ("product_id", ctypes.c_int), ("manufacturer", ctypes.c_char * _TEXT_MAX),
                ("product", ctypes.c_char * _TEXT_MAX), ("serial", ctypes.c_char * _TEXT_MAX),
                ("location", ctypes.c_char * _TEXT_MAX)]


def _escaped(text: str, quote: str = '"') -> str:
    """Device text as kestrova list prints it: printable ASCII, every other character (the
    strings are Latin-1) as \\xNN, a backslash and the quote escaped, so that the text can
    neither break a line nor end its quoted field early."""
    out = []
    for character in text:
        code = ord(character)
        if character in ("\\", quote):
            out.append("\\" + character)
        elif 0x20 <= code < 0x7F:
            out.append(character)
        else:
            out.append("\\x%02x" % (code & 0xFF))
    return "".join(out)


class BoardInfo(NamedTuple):
    """One board as list_boards finds it; str() gives kestrova list's line for it, with the
    device's strings escaped."""
    vendor_id: int
    product_id: int
    manufacturer: str
    product: str
    serial: str
    location: str

    def __str__(self) -> str:
        line = 'VID=0x%04x PID=0x%04x vendor="%s" product="%s"' % (
            self.vendor_id, self.product_id, _escaped(self.manufacturer), _escaped(self.product))
        if self.serial:
            line += ' serial="%s"' % _escaped(self.serial)
        return line + " location=%s" % _escaped(self.location)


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


# Added in 1.1.0: an older library serves everything else.
_LATER_SIGNATURES: Dict[str, Tuple[List[Any], Any]] = dict(
    _scan.SIGNATURES,
    kestrova_get_details=([ctypes.c_void_p, ctypes.POINTER(_BoardDetails)], ctypes.c_int))


def _declare_board(library: Any) -> None:
    for function, (arguments, result) in _BOARD_SIGNATURES.items():
        getattr(library, function).argtypes = arguments
        getattr(library, function).restype = result
    for function, (arguments, result) in _LATER_SIGNATURES.items():
        if hasattr(library, function):
            getattr(library, function).argtypes = arguments
            getattr(library, function).restype = result


def load_board_library(path: Optional[PathArgument] = None) -> Any:
    """Loads KestrovaBoard (from path, if given, else from the places load_library tries for
    KestrovaDAQ, with KESTROVA_BOARD_LIBRARY in place of KESTROVA_DAQ_LIBRARY) and returns
    it. Raises LibraryNotFoundError, listing each place tried, when none can be loaded."""
    global _board_library
    library, failures = _load(path, BOARD_LIBRARY_VARIABLE, "KestrovaBoard", _declare_board)
    if library is None:
        raise _not_found("KestrovaBoard", BOARD_LIBRARY_VARIABLE, path, failures, True)
    _board_library = library
    return library


def _raise_for(library: Any, result: int) -> int:
    """result, or the BoardError subclass of its code with this thread's detail text."""
    if result is not None and result < 0:
        text = library.kestrova_strerror(result).decode("ascii", "replace")
        detail = library.kestrova_error_detail().decode("latin-1")  # in this thread
        raise BOARD_ERRORS.get(result, BoardError)(result, text, detail)
    return result


def _board_call(name: str, *arguments: object) -> int:
    library = _board_library if _board_library is not None else load_board_library()
    return _raise_for(library, getattr(library, name)(*arguments))


def _text(field: bytes) -> str:
    return field.decode("latin-1")


def list_boards() -> List[BoardInfo]:
    """The boards present, in bus order, as BoardInfo tuples (vendor_id, product_id,
    manufacturer, product, serial, location); print(info) shows kestrova list's line.
    Raises BoardAccessError when boards were seen but none could be opened."""
    while True:
        count = _board_call("kestrova_list", None, 0)
        infos = (_BoardInfo * max(count, 1))()
        listed = _board_call("kestrova_list", infos, count)
        if listed <= count:  # a board plugged in between the calls: ask again
            return [BoardInfo(info.vendor_id, info.product_id, _text(info.manufacturer),
                              _text(info.product), _text(info.serial), _text(info.location))
                    for info in infos[:listed]]


def _port(port: object) -> int:
    return integer("port", port, 0, PORT_MAX)


def _field(name: str, value: object) -> int:
    return integer(name, value, 0, FIELD_MAX)


class Board:
    """An open board: `with Board(serial=None) as board: board.read_analog(3)`.

    serial chooses the board by its serial number; None takes the first in bus order. Every
    operation sends one request and returns byte 0 of the reply, 0 to 255, or raises a
    BoardError subclass. After BoardDisconnected, close the board and open it again.

    `info` (a BoardInfo), `serial` and `location` describe the board as it was opened; repr()
    shows them: <Board KD-0001 at 001/004>."""

    def __init__(self, serial: Union[str, bytes, None] = None,
                 timeout_ms: Optional[int] = None) -> None:
        encoded = serial_number(serial)
        if timeout_ms is not None:
            integer("timeout_ms", timeout_ms, 1, INT_MAX)
        self._scans: "weakref.WeakSet[Scan]" = weakref.WeakSet()
        handle = ctypes.c_void_p()
        _board_call("kestrova_open", encoded, ctypes.byref(handle))
        self._handle: Optional[ctypes.c_void_p] = handle
        try:
            self._info = self._details()
            if timeout_ms is not None:
                self.set_timeout(timeout_ms)
        except BoardError:
            self.close()
            raise

    def __repr__(self) -> str:
        info = getattr(self, "_info", None)
        words = ["Board"]
        if info is not None and info.serial:
            words.append(_escaped(info.serial, ">"))
        if info is not None:
            words.append("at " + _escaped(info.location, ">"))
        return "<%s%s>" % (" ".join(words), ", closed" if self.closed else "")

    def _details(self) -> Optional[BoardInfo]:
        """The board's IDs, strings and location as it was opened (no request is sent); None
        from a KestrovaBoard older than 1.1.0."""
        library = _board_library
        if not hasattr(library, "kestrova_get_details"):
            return None
        details = _scan.sized(_BoardDetails)
        self._call("kestrova_get_details", ctypes.byref(details))
        return BoardInfo(details.vendor_id, details.product_id, _text(details.manufacturer),
                         _text(details.product), _text(details.serial), _text(details.location))

    @property
    def info(self) -> Optional[BoardInfo]:
        """The board as list_boards describes it, from when it was opened (None with a
        KestrovaBoard older than 1.1.0)."""
        return self._info

    @property
    def serial(self) -> Optional[str]:
        """The board's serial number ("" when it has none)."""
        return self._info.serial if self._info is not None else None

    @property
    def location(self) -> Optional[str]:
        """Where the board is: bus and device, e.g. "001/004"."""
        return self._info.location if self._info is not None else None

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return getattr(self, "_handle", None) is None

    def close(self) -> None:
        """Stops the board's scans and closes it; closing twice is fine."""
        for scan in list(getattr(self, "_scans", ())):
            scan.stop()
        handle, self._handle = getattr(self, "_handle", None), None
        if handle is not None and _board_library is not None:
            _board_library.kestrova_close(handle)

    def _call(self, name: str, *arguments: object) -> int:
        # A closed board passes NULL, which the library refuses: BoardInvalidArgument.
        return _board_call(name, self._handle, *arguments)

    def set_timeout(self, milliseconds: int) -> None:
        """The timeout of each transfer, in milliseconds (more than 0; 5000 at first)."""
        self._call("kestrova_set_timeout", integer("milliseconds", milliseconds, 1, INT_MAX))

    def read_analog(self, channel: int) -> int:
        """Reads analog input `channel` (request 6)."""
        return self._call("kestrova_read_analog", _field("channel", channel))

    def set_bit(self, port: int, bit: int, state: Union[int, bool]) -> int:
        """Sets (state true or not 0) or clears bit `bit` of port `port` (0-3 for A-D;
        requests 2-5)."""
        return self._call("kestrova_set_bit", _port(port), _field("bit", bit),
                          truth("state", state, FIELD_MAX))

    def read_bit(self, port: int, bit: int) -> int:
        """Reads bit `bit` of port `port` (0-3 for A-D; requests 7-10)."""
        return self._call("kestrova_read_bit", _port(port), _field("bit", bit))

    def set_port(self, port: int, value: int) -> int:
        """Sets all eight bits of port `port` (0-3) to `value` (request 1)."""
        return self._call("kestrova_set_port", _port(port), _field("value", value))

    def read_port(self, port: int) -> int:
        """Reads all eight bits of port `port` (0-3) (request 11)."""
        return self._call("kestrova_read_port", _port(port))

    def write_eeprom(self, address: int, value: int) -> int:
        """Writes the byte `value` at EEPROM `address` (request 12)."""
        return self._call("kestrova_write_eeprom", _field("address", address),
                          _field("value", value))

    def read_eeprom(self, address: int) -> int:
        """Reads the byte at EEPROM `address` (request 13)."""
        return self._call("kestrova_read_eeprom", _field("address", address))

    def request(self, request: int, value: int = 0, index: int = 0) -> bytes:
        """Any vendor request (0-255) with wValue and wIndex; returns the reply's bytes."""
        arguments = (integer("request", request, 0, 255), _field("value", value),
                     _field("index", index))
        reply = (ctypes.c_ubyte * 4)()
        received = self._call("kestrova_request", *arguments, reply)
        return bytes(reply[:received])

    def scan(self, analog: Iterable[int] = range(8), ports: str = "", rate: float = 100.0,
             reconnect: bool = False, ring_scans: int = 0, *, duration: Optional[float] = None,
             scans: Optional[int] = None, slots: Optional[int] = None,
             scale: Optional[Mapping[int, Sequence[Any]]] = None, vref: Optional[float] = None,
             ready_threshold: Optional[int] = None) -> Scan:
        """Starts timed acquisition: `rate` scans per second (0.1 to 10000), each reading
        the `analog` channels (0-7) and then the `ports` (letters of "ABCD"), on a thread
        of the library. The blocks' columns follow the order given here. ring_scans is the
        ring's size (0: 10 s of scans); with reconnect a lost board is reopened (same
        serial) and the scan goes on. Use it as a context manager, or call stop().

        Limits end the scan by itself, the first one reached: `duration` seconds (the slots
        due within them: 2 s at 100 Hz are slots 0 to 199), `scans` scans taken, `slots`
        slots run (0 to slots - 1). Iterating then ends once every scan was handed out.

        scale={channel: (gain, offset, unit)} makes that channel's values floats, raw x gain
        + offset (offset and unit may be left out); vref=VOLTS does so for every channel, raw
        x VOLTS / 256 in "V" (a channel's scale wins over it). Without either the values are
        the raw counts 0-255.

        ready_threshold: how many scans a waiting reader (read, iteration, async for) waits
        for before it wakes, or the end; by default about 10 ms of scans, at least 1."""
        library = _board_library if _board_library is not None else load_board_library()
        if not hasattr(library, "kestrova_scan_start_ex"):
            raise LibraryNotFoundError("this KestrovaBoard library has no timed acquisition of "
                                       "1.1.0 (kestrova_scan_start_ex): %s"
                                       % printable(library._name))
        if isinstance(analog, (str, bytes)) or not hasattr(analog, "__iter__"):
            raise ArgumentTypeError("analog must be an iterable of channels, not %s"
                                    % type(analog).__name__)
        channels = [integer("analog channel", channel, 0, _scan.CHANNELS - 1)
                    for channel in analog]
        if not isinstance(ports, str):
            raise ArgumentTypeError("ports must be a str of port letters, not %s"
                                    % type(ports).__name__)
        letters = ports.upper()
        if any(letter not in _scan.PORT_NAMES for letter in letters):
            raise invalid("ports %r: each port is a letter A to D" % ports)
        for name, chosen in (("analog channel", channels), ("port", list(letters))):
            twice = [item for i, item in enumerate(chosen) if item in chosen[:i]]
            if twice:
                raise invalid("%s %s is chosen twice" % (name, twice[0]))
        options = _scan.sized(_scan.ScanOptions)
        options.analog_mask, options.port_mask = _scan.masks(channels, letters)
        options.rate = real("rate", rate, *_scan.rate_bounds(library))
        options.ring_scans = integer("ring_scans", ring_scans, 0, INT_MAX)
        options.reconnect = int(flag("reconnect", reconnect))
        options.stop_after_s = _scan.duration_limit(duration)
        options.stop_after_scans = _scan.count_limit("scans", scans)
        options.stop_after_slots = _scan.count_limit("slots", slots)
        options.ready_threshold = (_scan.default_ready_threshold(options.rate)
                                   if ready_threshold is None else
                                   integer("ready_threshold", ready_threshold, 1, INT_MAX))
        columns = _scan.scales(channels, scale, vref)
        started = Scan(library, self, self._handle, options, channels, letters, columns,
                       lambda name, result: _raise_for(library, result))
        self._scans.add(started)
        return started
