"""The binding's exceptions, and the argument checks that raise them before ctypes sees a
value: ctypes would cut an int to 32 bits, and the board sees only 16 of those."""

from __future__ import annotations

import ctypes
import math
import numbers
import operator
from typing import Optional, Union

INT_MIN = -2 ** 31
INT_MAX = 2 ** 31 - 1
FIELD_MAX = 0xFFFF  # wValue and wIndex are 16-bit fields of the setup packet
PORT_MAX = 3        # ports A..D

_DOCTOR_ADVICE = "run `kestrova doctor` to find out why"


class LibraryNotFoundError(OSError):
    """The KestrovaDAQ or KestrovaBoard library could not be found or loaded."""


def printable(text: str) -> str:
    """text for one line of a message: every character that is not printable (a line break,
    the escape that starts a terminal's control sequence) as its Python escape, and a byte
    that the file system's encoding could not decode (os.environ holds it as a lone
    surrogate) as \\xNN."""
    out = []
    for character in text:
        code = ord(character)
        if character.isprintable():
            out.append(character)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        else:
            out.append(ascii(character)[1:-1])
    return "".join(out)


class ArgumentTypeError(TypeError, ctypes.ArgumentError):
    """An argument of the wrong type (a float, a str, a bool where a number belongs); nothing
    was sent. Also a ctypes.ArgumentError, which the binding raised before it checked
    arguments itself."""


class BoardError(Exception):
    """An error code of KestrovaBoard: `code` (negative), `text` (the code's meaning) and
    `detail` (which board and step, with libusb's reason)."""

    code = 0

    def __init__(self, code: int, text: str, detail: str) -> None:
        super().__init__("%s (%d): %s" % (text, code, detail) if detail else
                         "%s (%d)" % (text, code))
        self.code, self.text, self.detail = code, text, detail


class BoardNotFound(BoardError, LookupError):
    """No board with these IDs, strings and serial number."""
    code = -1

    def __str__(self) -> str:
        return "%s; %s" % (super().__str__(), _DOCTOR_ADVICE)


class BoardAccessError(BoardError):
    """A board was found but cannot be opened or queried (permissions, a busy board)."""
    code = -2


class BoardIOError(BoardError, OSError):
    """The transfer failed."""
    code = -3


class BoardTimeout(BoardError, TimeoutError):
    """The board did not answer within the timeout."""
    code = -4


class BoardStalled(BoardError):
    """The board refused the request."""
    code = -5


class BoardDisconnected(BoardError, ConnectionError):
    """The board went away: close it and open it again."""
    code = -6


class BoardInvalidArgument(BoardError, ValueError):
    """An argument the wire cannot carry (a port outside 0-3, a field outside 0-65535);
    nothing was sent."""
    code = -7


class BoardOutOfMemory(BoardError):
    """No room for another open board."""
    code = -8


class ScanEnded(BoardError):
    """Scan.read once a scan has ended by itself (a limit of Board.scan reached) and every
    sample was read; iterating over the scan simply ends there."""
    code = -9


BOARD_ERRORS = {error.code: error for error in (
    BoardNotFound, BoardAccessError, BoardIOError, BoardTimeout, BoardStalled,
    BoardDisconnected, BoardInvalidArgument, BoardOutOfMemory, ScanEnded)}

# kestrova_strerror's text for the code, so that a refusal here reads like the library's.
_INVALID_TEXT = "invalid argument: nothing was sent"


def invalid(detail: str) -> BoardInvalidArgument:
    return BoardInvalidArgument(BoardInvalidArgument.code, _INVALID_TEXT, detail)


def is_bool(value: object) -> bool:
    """A bool of Python's or of numpy's: numpy's bool_ is no int, yet numpy 1.x still lets
    it pass as the index 0 or 1 (with a DeprecationWarning)."""
    return isinstance(value, bool) or getattr(getattr(value, "dtype", None), "kind", "") == "b"


def shown(number: object) -> str:
    """A number for a message: as str() writes it, an int or a Fraction of more than 20
    digits roughly (str() refuses an int of more than 4300 digits)."""
    if isinstance(number, numbers.Rational) and abs(number) >= 10 ** 20:
        whole = abs(int(number))
        exponent = int(math.log10(whole))
        mantissa = whole / 10 ** exponent
        if mantissa >= 10:  # log10 of a power of ten may come out just below it
            mantissa, exponent = mantissa / 10, exponent + 1
        return "about %s%.3ge+%d" % ("-" if number < 0 else "", mantissa, exponent)
    return str(number)


def integer(name: str, value: object, low: int, high: int) -> int:
    """value as an int in low..high, or ArgumentTypeError / BoardInvalidArgument naming it.
    Anything with __index__ counts (numpy's integers too), a bool (numpy's too) does not."""
    wrong = ArgumentTypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if is_bool(value) or not hasattr(type(value), "__index__"):
        raise wrong
    try:
        number = operator.index(value)  # type: ignore[call-overload]
    except TypeError:  # an __index__ that refuses, as a numpy array of several does
        raise wrong from None
    if not low <= number <= high:
        raise invalid("%s %s is out of range %d to %d" % (name, shown(number), low, high))
    return number


def truth(name: str, value: object, high: int) -> int:
    """A state: a bool, or an int in 0..high (0 is off, anything else on)."""
    if is_bool(value):
        return int(bool(value))
    return integer(name, value, 0, high)


def flag(name: str, value: object) -> bool:
    if not is_bool(value):
        raise ArgumentTypeError("%s must be a bool, not %s" % (name, type(value).__name__))
    return bool(value)


def real(name: str, value: object, low: float, high: float) -> float:
    """value as a float in low..high: any real number (an int or a float, numpy's, a
    Fraction, a Decimal: what has __index__ or __float__), not a bool, not NaN, not an array
    and not a complex number."""
    wrong = ArgumentTypeError("%s must be a number, not %s" % (name, type(value).__name__))
    kind = type(value)
    if (is_bool(value) or getattr(value, "ndim", 0) or
            not (hasattr(kind, "__index__") or hasattr(kind, "__float__")) or
            isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real)):
        raise wrong  # float() would also take a str
    too_large = False
    try:
        exact = operator.index(value) if hasattr(kind, "__index__") else value
        number = float(exact)  # type: ignore[arg-type]
    except TypeError:  # an __index__ or __float__ that refuses
        raise wrong from None
    except OverflowError:  # an int or a Fraction beyond a float
        number = math.inf if exact > 0 else -math.inf  # type: ignore[operator]
        too_large = True
    except ValueError:  # a signalling NaN
        exact, number = value, math.nan
    if math.isnan(number) or not low <= number <= high:
        raise invalid("%s %s is out of range %g to %g" % (name, shown(exact), low, high))
    if too_large:
        raise invalid("%s %s is more than a float holds" % (name, shown(exact)))
    return number


def seconds(name: str, value: object) -> Optional[float]:
    """A timeout in seconds: None (no limit) or a number of 0 or more."""
    if value is None:
        return None
    return real(name, value, 0.0, math.inf)


def serial_number(value: Union[str, bytes, None]) -> Optional[bytes]:
    """The serial number as the library takes it: Latin-1 bytes without a NUL, which would
    end the C string early and so choose another board."""
    if value is None:
        return None
    if isinstance(value, str):
        try:
            encoded = value.encode("latin-1")
        except UnicodeEncodeError:
            raise invalid("serial %r has a character outside Latin-1" % value) from None
    elif isinstance(value, bytes):
        encoded = value
    else:
        raise ArgumentTypeError("serial must be a str or None, not %s" % type(value).__name__)
    if b"\0" in encoded:
        raise invalid("serial %r holds a NUL character" % value)
    return encoded
