"""Timed acquisition on an open board: the ctypes layout of kestrova_board.h's scan structs
(those of 1.1.0), and Scan, which runs one and hands out its samples in blocks."""

from __future__ import annotations

import contextlib
import ctypes
import math
import os
import sys
import threading
import time
from typing import (TYPE_CHECKING, Any, AsyncIterator, Callable, ContextManager, Dict, Iterator,
                    List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union)

from ._errors import (ArgumentTypeError, BoardError, BoardInvalidArgument, ScanEnded, integer,
                      invalid, real, seconds)

if TYPE_CHECKING:
    import datetime  # imported by started_utc, when it is first asked for

# numpy, once the first block needs it: importing it takes several times as long as the
# rest of the package. False once it was found missing (the blocks are lists then).
_numpy: Any = None

CHANNELS = 8  # KESTROVA_SCAN_CHANNELS
PORTS = 4     # KESTROVA_SCAN_PORTS
PORT_NAMES = "ABCD"
SAMPLE_LATE = 1
SAMPLE_AFTER_GAP = 2
LLONG_MAX = 2 ** 63 - 1
INT_MAX = 2 ** 31 - 1

# The longest one library call waits: a Ctrl-C is seen within this time (a stop() ends the
# call at once).
_WAIT_STEP_S = 0.1
_BUFFER_SCANS = 4096
# The ready threshold unless Board.scan is given one: about 10 ms of scans, at least one,
# so that a reader (an event loop above all) wakes at most about 100 times a second and
# waits at most 10 ms longer for a block than for its first scan.
_READY_SECONDS = 0.010
# stop() waits for the scanner to end (within one transfer) in sleeps of these lengths.
_END_POLL_S = (0.0002, 0.01)
_MAX_VREF = 1000.0  # as kestrova record's --vref


class ScanOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("analog_mask", ctypes.c_uint),
                ("port_mask", ctypes.c_uint), ("rate", ctypes.c_double),
                ("ring_scans", ctypes.c_int), ("reconnect", ctypes.c_int),
                ("stop_after_slots", ctypes.c_longlong), ("stop_after_scans", ctypes.c_longlong),
                ("stop_after_s", ctypes.c_double), ("ready_threshold", ctypes.c_int)]


class ScanSample(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_longlong), ("time_ns", ctypes.c_longlong),
                ("end_ns", ctypes.c_longlong), ("flags", ctypes.c_uint),
                ("analog", ctypes.c_ubyte * CHANNELS), ("ports", ctypes.c_ubyte * PORTS)]


class ScanReport(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("slots", ctypes.c_longlong),
                ("scans", ctypes.c_longlong), ("skipped", ctypes.c_longlong),
                ("dropped", ctypes.c_longlong), ("gaps", ctypes.c_longlong),
                ("unread", ctypes.c_longlong), ("failed", ctypes.c_longlong),
                ("last_error", ctypes.c_int), ("ended", ctypes.c_int), ("end_error", ctypes.c_int),
                ("rate", ctypes.c_double), ("elapsed_s", ctypes.c_double),
                ("achieved_rate", ctypes.c_double),
                ("late_p50_ns", ctypes.c_longlong), ("late_p99_ns", ctypes.c_longlong),
                ("late_p999_ns", ctypes.c_longlong), ("late_max_ns", ctypes.c_longlong),
                ("scan_p50_ns", ctypes.c_longlong), ("scan_p99_ns", ctypes.c_longlong),
                ("scan_max_ns", ctypes.c_longlong), ("rate_error_ppm", ctypes.c_double),
                ("anchors", ctypes.c_longlong)]


class Anchor(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("scan_ns", ctypes.c_longlong),
                ("utc_ns", ctypes.c_longlong), ("width_ns", ctypes.c_longlong)]


def sized(struct: Any) -> Any:
    """A new struct that begins with `size`, zeroed, its size set (KESTROVA_SIZED_INIT)."""
    made = struct()
    made.size = ctypes.sizeof(struct)
    return made


SIGNATURES: Dict[str, Tuple[List[Any], Any]] = {
    "kestrova_scan_start_ex": ([ctypes.c_void_p, ctypes.POINTER(ScanOptions),
                                ctypes.POINTER(ctypes.c_void_p)], ctypes.c_int),
    # The samples as an address: a read fills a buffer from any sample on.
    "kestrova_scan_read_ex": ([ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                               ctypes.c_int], ctypes.c_int),
    "kestrova_scan_get_report": ([ctypes.c_void_p, ctypes.POINTER(ScanReport)], ctypes.c_int),
    "kestrova_scan_get_anchor": ([ctypes.c_void_p, ctypes.c_longlong, ctypes.POINTER(Anchor)],
                                 ctypes.c_int),
    "kestrova_scan_end": ([ctypes.c_void_p], ctypes.c_int),
    "kestrova_scan_ready_handle": ([ctypes.c_void_p], ctypes.c_ssize_t),  # intptr_t
    # The 1.0.0 counters are not asked for: the report has them all.
    "kestrova_scan_stop": ([ctypes.c_void_p, ctypes.c_void_p], ctypes.c_int),
    "kestrova_scan_rate_bounds": ([ctypes.POINTER(ctypes.c_double),
                                   ctypes.POINTER(ctypes.c_double)], None),
}


class ScanStats(NamedTuple):
    """A scan's counters: every slot is a scan taken, a slot skipped or a scan dropped
    (scans + skipped + dropped == slots), and the timing the engine keeps."""
    scans: int          # scans taken into the ring
    skipped: int        # slots that could not start in time, or whose transfer failed
    dropped: int        # scans taken while the ring was full (the reader fell behind)
    gaps: int           # samples flagged after a gap
    unread: int         # samples in the ring (after stop(): left unread)
    max_late_ns: int    # the largest start after its slot's deadline
    elapsed_s: float    # slots / rate: from the start to the end of the last slot run
    achieved_rate: float  # scans taken (and dropped) per second of elapsed_s
    last_error: int     # 0, or the last error code of a transfer or a reconnection
    # Since 1.1.0:
    slots: int          # slots run, 0 .. slots - 1
    failed: int         # the skipped slots whose transfer failed
    ended: bool         # a limit was reached, the board lost without reconnect, or stopped
    end_error: int      # the error code that ended the scan, else 0
    rate: float         # scans per second asked
    late_p50_ns: int    # start after the slot's deadline: median, 99th, 99.9th percentile
    late_p99_ns: int
    late_p999_ns: int
    scan_p50_ns: int    # a scan's transfers, first start to last end: median, 99th, largest
    scan_p99_ns: int
    scan_max_ns: int
    rate_error_ppm: float  # the scans' rate against the one asked (a fit of starts on slots)
    anchors: int        # clock anchors taken: at the start, then every 10 s


def _stats(report: ScanReport) -> ScanStats:
    return ScanStats(report.scans, report.skipped, report.dropped, report.gaps, report.unread,
                     report.late_max_ns, report.elapsed_s, report.achieved_rate,
                     report.last_error, report.slots, report.failed, bool(report.ended),
                     report.end_error, report.rate, report.late_p50_ns, report.late_p99_ns,
                     report.late_p999_ns, report.scan_p50_ns, report.scan_p99_ns,
                     report.scan_max_ns, report.rate_error_ppm, report.anchors)


# What a child made by fork() gets from stop(): the counts are the parent's to give.
_NO_STATS = ScanStats(0, 0, 0, 0, 0, 0, 0.0, 0.0, 0, 0, 0, False, 0, 0.0, 0, 0, 0, 0, 0, 0,
                      0.0, 0)


class ClockAnchor(NamedTuple):
    """The wall clock and the scan's clock read together: a sample's time_ns is at
    utc_ns + (time_ns - scan_ns) nanoseconds since 1970-01-01 UTC. width_ns is how far apart
    the two monotonic reads around the wall clock's read were."""
    scan_ns: int
    utc_ns: int
    width_ns: int


class _Layout(NamedTuple):
    """The columns of a scan's blocks: analog channels, port letters, and each analog
    column's unit (None: raw counts)."""
    channels: Tuple[int, ...]
    ports: str
    units: Tuple[Optional[str], ...]


class _Columns:
    __slots__ = ("_layout",)  # a block's column names, shared by every block of its scan


class ScanBlock(_Columns):
    """Consecutive samples of a scan, oldest first, as numpy arrays when numpy is installed,
    else lists; len(block) is the number of scans. Row i of analog and ports is scan i; their
    columns are Scan.channels and Scan.ports, in that order.

    time: seconds since the scan started, when each scan's first transfer started; end: when
    its last transfer ended, on the same clock; scan: slot indices (slot k was due at
    k / rate); analog: scans x channels, raw 0..255, or floats where the scan has scales
    (units gives each column's unit, None for raw counts); ports: scans x ports, each port's
    eight bits; flags: SAMPLE_LATE | SAMPLE_AFTER_GAP."""

    __slots__ = ("time", "scan", "analog", "ports", "flags", "end")

    def __init__(self, time: Any, scan: Any, analog: Any, ports: Any, flags: Any,
                 end: Any = None, layout: Optional[_Layout] = None) -> None:
        self.time, self.scan, self.analog, self.ports, self.flags = time, scan, analog, ports, flags
        self.end = end
        self._layout = layout

    def __len__(self) -> int:
        return len(self.scan)

    def __repr__(self) -> str:
        return "ScanBlock(%d scans)" % len(self)

    @property
    def units(self) -> Tuple[Optional[str], ...]:
        """Each analog column's unit: the scale's, or None where the values are raw counts."""
        return self._layout.units if self._layout is not None else ()

    def to_pandas(self) -> Any:
        """The block as a pandas DataFrame with the columns of kestrova record's CSV:
        time_s, scan, a<channel>..., port_<letter>..., end_s. Needs pandas."""
        try:
            import pandas  # type: ignore[import]  # optional, and without stubs
        except ImportError:
            raise ImportError("ScanBlock.to_pandas needs pandas, which is not installed "
                              "(pip install pandas, or apt-get install python3-pandas)") from None
        if self._layout is None:
            raise ValueError("this block was made without its scan's columns")
        columns: Dict[str, Any] = {"time_s": self.time, "scan": self.scan}
        for i, channel in enumerate(self._layout.channels):
            columns["a%d" % channel] = _column(self.analog, i)
        for i, port in enumerate(self._layout.ports):
            columns["port_" + port.lower()] = _column(self.ports, i)
        columns["end_s"] = self.end
        return pandas.DataFrame(columns)


def _column(rows: Any, i: int) -> Any:
    """Column i of a 2-D numpy array or a list of rows."""
    return rows[:, i] if hasattr(rows, "shape") else [row[i] for row in rows]


def _numpy_module() -> Any:
    """numpy, imported on first use, or None when it is not installed."""
    global _numpy
    if _numpy is None:
        try:
            import numpy
            _numpy = numpy
        except ImportError:
            _numpy = False
    return _numpy or None


def _sample_dtype(numpy: Any) -> Any:
    fields = [("slot", "<i8"), ("time_ns", "<i8"), ("end_ns", "<i8"), ("flags", "<u4"),
              ("analog", ("u1", (CHANNELS,))), ("ports", ("u1", (PORTS,)))]
    return numpy.dtype({"names": [name for name, _ in fields],
                        "formats": [form for _, form in fields],
                        "offsets": [getattr(ScanSample, name).offset for name, _ in fields],
                        "itemsize": ctypes.sizeof(ScanSample)})


_rate_bounds: Optional[Tuple[float, float]] = None


def rate_bounds(library: Any) -> Tuple[float, float]:
    """The rates the library's scan engine accepts, in scans per second."""
    global _rate_bounds
    if _rate_bounds is None:
        low, high = ctypes.c_double(), ctypes.c_double()
        library.kestrova_scan_rate_bounds(ctypes.byref(low), ctypes.byref(high))
        _rate_bounds = (low.value, high.value)
    return _rate_bounds


Scale = Tuple[float, float, Optional[str]]  # gain, offset, unit of one analog column


def scales(channels: Sequence[int], scale: Optional[Mapping[int, Sequence[Any]]],
           vref: Optional[float]) -> Optional[List[Scale]]:
    """Each column's (gain, offset, unit), raw x gain + offset in unit, or None when no
    column is scaled. vref scales every channel as volts, raw x vref / 256; a channel's own
    scale, (gain[, offset[, unit]]), wins over it. Raw columns keep gain 1, offset 0, unit
    None."""
    if scale is None and vref is None:
        return None
    own: Dict[int, Scale] = {}
    if scale is not None:
        if not isinstance(scale, Mapping):
            raise ArgumentTypeError("scale must be a dict of channel: (gain, offset, unit), "
                                    "not %s" % type(scale).__name__)
        for key, value in scale.items():
            channel = integer("scale channel", key, 0, CHANNELS - 1)
            if channel not in channels:
                raise invalid("scale channel %d is not scanned" % channel)
            own[channel] = _scale(channel, value)
    raw: Scale = (1.0, 0.0, None)
    every = raw
    if vref is not None:
        volts = real("vref", vref, 0.0, _MAX_VREF)
        if volts == 0:
            raise invalid("vref 0 is out of range: volts above 0 (at most %g)" % _MAX_VREF)
        every = (volts / 256, 0.0, "V")
    return [own.get(channel, every) for channel in channels]


def _scale(channel: int, value: Any) -> Scale:
    name = "scale of channel %d" % channel
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or \
            not 1 <= len(value) <= 3:
        raise ArgumentTypeError("%s must be (gain[, offset[, unit]]), not %r" % (name, value))
    largest = sys.float_info.max
    gain = real("gain of channel %d" % channel, value[0], -largest, largest)
    if gain == 0:
        raise invalid("gain of channel %d is 0: a scale needs a gain" % channel)
    offset = real("offset of channel %d" % channel, value[1], -largest, largest) \
        if len(value) > 1 else 0.0
    unit = value[2] if len(value) > 2 else ""
    if not isinstance(unit, str):
        raise ArgumentTypeError("unit of channel %d must be a str, not %s"
                                % (channel, type(unit).__name__))
    return (gain, offset, unit)


def default_ready_threshold(rate: float) -> int:
    """About 10 ms of scans at `rate`, at least one."""
    return max(1, int(rate * _READY_SECONDS))


class _Unset:
    """read()'s defaults, which depend on the form: 1 s or no limit, 4096 scans."""

    def __repr__(self) -> str:
        return "<default>"


_UNSET = _Unset()


class Scan:
    """A running scan (Board.scan makes one): a context manager that stops it, an iterator of
    ScanBlock until it is stopped or ends, and an asynchronous one (`async for`) for asyncio.

    `channels` and `ports` give the blocks' columns, `units` each analog column's unit (None
    for raw counts), `rate` the scans per second, `ready_threshold` how many scans a waiting
    reader waits for, or the end (as asked: the library lowers one above the ring's size to
    that size)."""

    def __init__(self, library: Any, board: Any, handle: ctypes.c_void_p, options: ScanOptions,
                 channels: Sequence[int], ports: str, columns: Optional[List[Scale]],
                 check: Callable[[str, int], int]) -> None:
        self._library, self._check = library, check
        self._board = board  # keeps the board open while the scan runs
        self.channels = tuple(channels)
        self.ports = ports
        self.rate = options.rate
        self.ready_threshold = options.ready_threshold
        self._columns = columns
        self.units = tuple(column[2] for column in columns) if columns else \
            (None,) * len(self.channels)
        self._layout = _Layout(self.channels, ports, self.units)
        self._scaling: Any = None  # numpy's gains and offsets, at the first block
        self._channel_indices = list(self.channels)
        self._port_indices = [PORT_NAMES.index(port) for port in ports]
        self._lock = threading.Lock()  # one library call on the scan at a time
        self._process = os.getpid()  # a child made by fork() has a copy of the scan
        self._stopping = False
        self._ended: Optional[BoardError] = None
        self._final: Optional[ScanStats] = None
        self._final_anchors: Tuple[ClockAnchor, ...] = ()
        self._first_anchor: Optional[ClockAnchor] = None
        self._buffer = (ScanSample * _BUFFER_SCANS)()
        scan = ctypes.c_void_p()
        check("kestrova_scan_start_ex",
              library.kestrova_scan_start_ex(handle, ctypes.byref(options), ctypes.byref(scan)))
        self._scan: Optional[ctypes.c_void_p] = scan

    def __enter__(self) -> "Scan":
        return self

    def __exit__(self, *exception: object) -> None:
        self.stop()

    def __del__(self) -> None:
        if getattr(self, "_scan", None) is not None:
            self.stop()

    def __iter__(self) -> Iterator[ScanBlock]:
        """Blocks as they come, until stop() (from another thread, or in the loop's body) or
        a limit of Board.scan ends the scan; raises the error that ended the scan, e.g.
        BoardDisconnected, once every sample before it was handed out."""
        while True:
            try:
                block = self.read(timeout=None)
            except (_Stopped, ScanEnded):
                return
            yield block

    def __aiter__(self) -> AsyncIterator[ScanBlock]:
        """`async for block in scan` under asyncio: the blocks as __iter__ gives them, each
        once ready_threshold scans wait (or at the end), without blocking the event loop.
        On Linux the loop watches the scan's readiness descriptor; elsewhere a helper thread
        waits for each block and hands it to the loop."""
        from ._aio import AsyncBlocks  # asyncio is the caller's: not imported before
        return AsyncBlocks(self)

    @property
    def stopped(self) -> bool:
        return self._scan is None or self._stopping

    @property
    def stats(self) -> ScanStats:
        """The counters so far; after stop(), the final ones."""
        with self._guarded():
            if self._scan is None:
                assert self._final is not None
                return self._final
            return _stats(self._report(self._scan))

    @property
    def anchors(self) -> Tuple[ClockAnchor, ...]:
        """The clock anchors kept, oldest first: the one taken at the start (none before the
        scanner has started), then one every 10 s (the latest 63 of those)."""
        with self._guarded():
            if self._scan is None:
                return self._final_anchors
            return self._anchors(self._scan)

    @property
    def started_utc(self) -> "datetime.datetime":
        """When the scan's clock read 0 (time 0 of the blocks), as an aware datetime in UTC,
        from the anchor taken at the start (to the microsecond; the anchors have the
        nanoseconds). Waits for the scanner to take it, which it does first."""
        import datetime
        anchor = self._anchor_zero()
        micro = (anchor.utc_ns - anchor.scan_ns + 500) // 1000
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return epoch + datetime.timedelta(microseconds=micro)

    def read(self, timeout: Union[float, None, _Unset] = _UNSET,
             max_scans: Union[int, _Unset] = _UNSET, *, scans: Optional[int] = None) -> ScanBlock:
        """Without scans: the samples finished so far (at most max_scans, 4096 by default),
        waiting up to `timeout` seconds (1 by default; None: no limit) until ready_threshold
        of them wait; an empty block when none came in time.

        With scans=N: exactly N scans, waiting up to `timeout` seconds (no limit by default);
        fewer only when the timeout passes or the scan ends first.

        Raises the error that ended the scan once its samples were read: ScanEnded after a
        limit of Board.scan, e.g. BoardDisconnected when the board was lost; and
        BoardInvalidArgument once the scan is stopped."""
        if scans is None:
            wait = seconds("timeout", 1.0 if isinstance(timeout, _Unset) else timeout)
            most = _BUFFER_SCANS if isinstance(max_scans, _Unset) else \
                integer("max_scans", max_scans, 1, _BUFFER_SCANS)
            return self._read_some(wait, most)
        if not isinstance(max_scans, _Unset):
            raise invalid("scans and max_scans exclude each other: give one")
        wanted = integer("scans", scans, 1, INT_MAX)
        return self._read_exactly(wanted, seconds("timeout", None if isinstance(timeout, _Unset)
                                                  else timeout))

    def stop(self) -> ScanStats:
        """Stops the scan (within one transfer) and returns its final counters; samples
        not read by then are counted as unread. Stopping twice is fine."""
        self._stopping = True
        own = os.getpid() == self._process
        running = self._scan
        if running is not None and own:
            # Ends a read waiting in another thread at once; a handle stopped meanwhile is
            # refused by the library, harmlessly.
            self._library.kestrova_scan_end(running)
        board, result = None, 0
        with self._guarded():
            if self._scan is not None:
                scan, self._scan = self._scan, None
                try:
                    if own:
                        self._final = self._final_report(scan)
                        self._final_anchors = self._anchors(scan)
                    else:
                        self._final = _NO_STATS
                finally:
                    result = self._library.kestrova_scan_stop(scan, None)
                    board, self._board = self._board, None
        # Let go of the board after the lock: if this was the last reference, the board
        # closes, and its close stops this scan once more.
        del board
        self._check("kestrova_scan_stop", result)
        assert self._final is not None
        return self._final

    # The library calls, each with the lock held by the caller.

    def _report(self, scan: ctypes.c_void_p) -> ScanReport:
        report = sized(ScanReport)
        self._check("kestrova_scan_get_report",
                    self._library.kestrova_scan_get_report(scan, ctypes.byref(report)))
        return report

    def _final_report(self, scan: ctypes.c_void_p) -> ScanStats:
        """The report once the scanner has ended, which kestrova_scan_end makes it do within
        one transfer."""
        pause, longest = _END_POLL_S
        while True:
            report = self._report(scan)
            if report.ended:
                return _stats(report)
            time.sleep(pause)
            pause = min(pause * 2, longest)

    def _anchor(self, scan: ctypes.c_void_p, index: int) -> Optional[ClockAnchor]:
        anchor = sized(Anchor)
        if self._library.kestrova_scan_get_anchor(scan, index, ctypes.byref(anchor)) < 0:
            return None
        return ClockAnchor(anchor.scan_ns, anchor.utc_ns, anchor.width_ns)

    def _anchors(self, scan: ctypes.c_void_p) -> Tuple[ClockAnchor, ...]:
        count = self._report(scan).anchors
        indices = [0] * (count > 0) + list(range(max(1, count - 63), count))
        found = (self._anchor(scan, index) for index in indices)
        return tuple(anchor for anchor in found if anchor is not None)

    def _anchor_zero(self) -> ClockAnchor:
        pause, longest = _END_POLL_S
        while self._first_anchor is None:
            with self._guarded():
                if self._scan is None:
                    if not self._final_anchors:
                        raise invalid("the scan was stopped before it took a clock anchor")
                    self._first_anchor = self._final_anchors[0]
                else:
                    self._first_anchor = self._anchor(self._scan, 0)
                    if self._first_anchor is None:
                        self._report(self._scan)  # a forked child's copy raises here
            if self._first_anchor is None:
                time.sleep(pause)  # the scanner's thread has not started yet
                pause = min(pause * 2, longest)
        return self._first_anchor

    def _take(self, buffer: Any, offset: int, most: int, wait_s: float) -> int:
        """One kestrova_scan_read_ex into buffer[offset:], with the lock held: how many
        samples, or the end as an exception."""
        if self._scan is None or self._stopping:
            raise _Stopped(BoardInvalidArgument.code, invalid("").text, "the scan is stopped")
        if self._ended is not None:
            raise self._ended
        # Whole milliseconds, rounded up: the last fraction of a millisecond cut to a wait
        # of 0 would return at once, again and again until the deadline.
        received = self._library.kestrova_scan_read_ex(
            self._scan, ctypes.addressof(buffer) + offset * ctypes.sizeof(ScanSample),
            ctypes.sizeof(ScanSample), most, math.ceil(wait_s * 1000))
        if received < 0:
            try:
                self._check("kestrova_scan_read_ex", received)
            except BoardError as error:
                self._ended = error
                raise
        return received

    def _read_some(self, wait: Optional[float], most: int) -> ScanBlock:
        deadline = None if wait is None else time.monotonic() + wait
        while True:
            left = _WAIT_STEP_S if deadline is None else max(0.0, deadline - time.monotonic())
            with self._guarded():
                received = self._take(self._buffer, 0, most, min(left, _WAIT_STEP_S))
                if received > 0 or (deadline is not None and time.monotonic() >= deadline):
                    return self._block(self._buffer, received)

    def _read_now(self) -> ScanBlock:
        """The samples waiting, without waiting (an event loop's read)."""
        with self._guarded():
            return self._block(self._buffer, self._take(self._buffer, 0, _BUFFER_SCANS, 0))

    def _read_exactly(self, wanted: int, wait: Optional[float]) -> ScanBlock:
        deadline = None if wait is None else time.monotonic() + wait
        buffer = (ScanSample * wanted)()  # its own: another reader may use the scan's
        got = 0
        while got < wanted:
            left = _WAIT_STEP_S if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                with self._guarded():
                    got += self._take(buffer, got, wanted - got, min(left, _WAIT_STEP_S))
            except BoardError:
                if got == 0:
                    raise
                break  # the scans before the end now; the next read raises it
            if deadline is not None and time.monotonic() >= deadline:
                break
        return self._block(buffer, got)

    def _ready_descriptor(self) -> Optional[int]:
        """A duplicate of the scan's readiness descriptor (Linux), for an event loop to
        watch: it stays valid, and readable once the scan has ended, after stop() closes the
        scan's own. None when the scan is stopped."""
        with self._guarded():
            if self._scan is None or self._stopping:
                return None
            handle = self._library.kestrova_scan_ready_handle(self._scan)
            return os.dup(handle) if handle >= 0 else None

    def _guarded(self) -> ContextManager[Any]:
        """The lock, except in a child made by fork(): it runs one thread, and may have
        inherited the lock held by a thread of its parent."""
        return self._lock if os.getpid() == self._process else contextlib.nullcontext()

    def _block(self, buffer: Any, count: int) -> ScanBlock:
        numpy = _numpy_module()
        columns = self._columns
        if numpy is not None:
            samples = numpy.frombuffer(buffer, _sample_dtype(numpy), count)
            analog = samples["analog"][:, self._channel_indices]
            if columns:
                if self._scaling is None:
                    self._scaling = (numpy.array([gain for gain, _, _ in columns]),
                                     numpy.array([offset for _, offset, _ in columns]))
                analog = analog * self._scaling[0] + self._scaling[1]
            return ScanBlock(samples["time_ns"] / 1e9, samples["slot"].copy(), analog,
                             samples["ports"][:, self._port_indices], samples["flags"].copy(),
                             samples["end_ns"] / 1e9, self._layout)
        rows = buffer[:count]
        if columns:
            analog = [[sample.analog[channel] * gain + offset
                       for channel, (gain, offset, _) in zip(self.channels, columns)]
                      for sample in rows]
        else:
            analog = [[sample.analog[channel] for channel in self.channels] for sample in rows]
        return ScanBlock([sample.time_ns / 1e9 for sample in rows],
                         [sample.slot for sample in rows], analog,
                         [[sample.ports[port] for port in self._port_indices] for sample in rows],
                         [sample.flags for sample in rows],
                         [sample.end_ns / 1e9 for sample in rows], self._layout)


class _Stopped(BoardInvalidArgument):
    """read() on a stopped scan; ends an iteration."""


def masks(channels: List[int], ports: str) -> "tuple[int, int]":
    analog_mask = sum(1 << channel for channel in channels)
    port_mask = sum(1 << PORT_NAMES.index(port) for port in ports)
    if not analog_mask and not port_mask:
        raise invalid("analog and ports are both empty: a scan needs a channel or a port")
    return analog_mask, port_mask


def count_limit(name: str, value: Optional[int]) -> int:
    """A limit of scans or slots: None (0 to the library) or 1 and more."""
    return 0 if value is None else integer(name, value, 1, LLONG_MAX)


def duration_limit(value: Optional[float]) -> float:
    """A limit in seconds: None (0 to the library) or more than 0."""
    if value is None:
        return 0.0
    limit = real("duration", value, 0.0, math.inf)
    if limit == 0:
        raise invalid("duration 0 is out of range: more than 0 s (None: no limit)")
    return limit
