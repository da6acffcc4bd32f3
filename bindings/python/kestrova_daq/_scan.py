"""Timed acquisition on an open board: the ctypes layout of kestrova_board.h's scan structs,
and Scan, which runs one and hands out its samples in blocks."""

from __future__ import annotations

import contextlib
import ctypes
import math
import os
import threading
import time
from typing import (Any, Callable, ContextManager, Iterator, List, NamedTuple, Optional,
                    Sequence)

from ._errors import BoardError, BoardInvalidArgument, integer, invalid, seconds

# numpy, once the first block needs it: importing it takes several times as long as the
# rest of the package. False once it was found missing (the blocks are lists then).
_numpy: Any = None

CHANNELS = 8  # KESTROVA_SCAN_CHANNELS
PORTS = 4     # KESTROVA_SCAN_PORTS
PORT_NAMES = "ABCD"
SAMPLE_LATE = 1
SAMPLE_AFTER_GAP = 2

# The longest one library call waits: a stop from another thread, or Ctrl-C, is seen
# within this time.
_WAIT_STEP_S = 0.1
_BUFFER_SCANS = 4096


class ScanConfig(ctypes.Structure):
    _fields_ = [("analog_mask", ctypes.c_uint), ("port_mask", ctypes.c_uint),
                ("rate", ctypes.c_double), ("ring_scans", ctypes.c_int),
                ("reconnect", ctypes.c_int)]


class Sample(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_longlong), ("time_ns", ctypes.c_longlong),
                ("flags", ctypes.c_uint), ("analog", ctypes.c_ubyte * CHANNELS),
                ("ports", ctypes.c_ubyte * PORTS)]


class Stats(ctypes.Structure):
    _fields_ = [("scans", ctypes.c_longlong), ("skipped", ctypes.c_longlong),
                ("dropped", ctypes.c_longlong), ("gaps", ctypes.c_longlong),
                ("unread", ctypes.c_longlong), ("max_late_ns", ctypes.c_longlong),
                ("elapsed_s", ctypes.c_double), ("achieved_rate", ctypes.c_double),
                ("last_error", ctypes.c_int)]


SIGNATURES = {
    "kestrova_scan_start": ([ctypes.c_void_p, ctypes.POINTER(ScanConfig),
                             ctypes.POINTER(ctypes.c_void_p)], ctypes.c_int),
    "kestrova_scan_read": ([ctypes.c_void_p, ctypes.POINTER(Sample), ctypes.c_int,
                            ctypes.c_int], ctypes.c_int),
    "kestrova_scan_get_stats": ([ctypes.c_void_p, ctypes.POINTER(Stats)], ctypes.c_int),
    "kestrova_scan_stop": ([ctypes.c_void_p, ctypes.POINTER(Stats)], ctypes.c_int),
}


class ScanStats(NamedTuple):
    """A scan's counters: every slot is a scan taken, a slot skipped or a scan dropped."""
    scans: int          # scans taken into the ring
    skipped: int        # slots that could not start in time
    dropped: int        # scans taken while the ring was full (the reader fell behind)
    gaps: int           # samples flagged after a gap
    unread: int         # samples still in the ring when the scan was stopped
    max_late_ns: int    # the largest start after its slot's deadline
    elapsed_s: float    # from the start to the last slot run (or to now)
    achieved_rate: float  # scans taken (and dropped) per second of elapsed_s
    last_error: int     # 0, or the last error code of a transfer or a reconnection


class ScanBlock:
    """Consecutive samples of a scan, oldest first, as numpy arrays when numpy is installed,
    else lists; len(block) is the number of scans. Row i of analog and ports is scan i; their
    columns are Scan.channels and Scan.ports, in that order.

    time: seconds since the scan started, when each scan's first transfer started;
    scan: slot indices (slot k was due at k / rate); analog: scans x channels, raw 0..255;
    ports: scans x ports, each port's eight bits; flags: SAMPLE_LATE | SAMPLE_AFTER_GAP."""

    __slots__ = ("time", "scan", "analog", "ports", "flags")

    def __init__(self, time: Any, scan: Any, analog: Any, ports: Any, flags: Any) -> None:
        self.time, self.scan, self.analog, self.ports, self.flags = time, scan, analog, ports, flags

    def __len__(self) -> int:
        return len(self.scan)

    def __repr__(self) -> str:
        return "ScanBlock(%d scans)" % len(self)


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
    fields = [("slot", "<i8"), ("time_ns", "<i8"), ("flags", "<u4"),
              ("analog", ("u1", (CHANNELS,))), ("ports", ("u1", (PORTS,)))]
    return numpy.dtype({"names": [name for name, _ in fields],
                        "formats": [form for _, form in fields],
                        "offsets": [getattr(Sample, name).offset for name, _ in fields],
                        "itemsize": ctypes.sizeof(Sample)})


class Scan:
    """A running scan (Board.scan makes one): a context manager that stops it, and an
    iterator of ScanBlock until it is stopped or ends.

    `channels` and `ports` give the blocks' columns, `rate` the scans per second."""

    def __init__(self, library: Any, board: Any, handle: ctypes.c_void_p, config: ScanConfig,
                 channels: Sequence[int], ports: str, check: Callable[[str, int], int]) -> None:
        self._library, self._check = library, check
        self._board = board  # keeps the board open while the scan runs
        self.channels = tuple(channels)
        self.ports = ports
        self.rate = config.rate
        self._port_indices = [PORT_NAMES.index(port) for port in ports]
        self._lock = threading.Lock()  # one library call on the scan at a time
        self._process = os.getpid()  # a child made by fork() has a copy of the scan
        self._stopping = False
        self._ended: Optional[BoardError] = None
        self._final: Optional[ScanStats] = None
        self._buffer = (Sample * _BUFFER_SCANS)()
        scan = ctypes.c_void_p()
        check("kestrova_scan_start",
              library.kestrova_scan_start(handle, ctypes.byref(config), ctypes.byref(scan)))
        self._scan: Optional[ctypes.c_void_p] = scan

    def __enter__(self) -> "Scan":
        return self

    def __exit__(self, *exception: object) -> None:
        self.stop()

    def __del__(self) -> None:
        if getattr(self, "_scan", None) is not None:
            self.stop()

    def __iter__(self) -> Iterator[ScanBlock]:
        """Blocks as they come, until stop() (from another thread, or in the loop's body);
        raises the error that ended the scan, e.g. BoardDisconnected, once every sample
        before it was handed out."""
        while True:
            try:
                block = self.read(timeout=None)
            except _Stopped:
                return
            yield block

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
            stats = Stats()
            self._check("kestrova_scan_get_stats",
                        self._library.kestrova_scan_get_stats(self._scan, ctypes.byref(stats)))
            return _stats(stats)

    def read(self, timeout: Optional[float] = 1.0, max_scans: int = _BUFFER_SCANS) -> ScanBlock:
        """The samples finished so far (at most max_scans), waiting up to `timeout` seconds
        (None: no limit) for the first; an empty block when none came in time. Raises the
        error that ended the scan once its samples were read, and BoardInvalidArgument
        once the scan is stopped."""
        timeout = seconds("timeout", timeout)
        count = integer("max_scans", max_scans, 1, _BUFFER_SCANS)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = _WAIT_STEP_S if deadline is None else max(0.0, deadline - time.monotonic())
            with self._guarded():
                if self._scan is None or self._stopping:
                    raise _Stopped(BoardInvalidArgument.code, invalid("").text,
                                   "the scan is stopped")
                if self._ended is not None:
                    raise self._ended
                # Whole milliseconds, rounded up: the last fraction of a millisecond cut
                # to a wait of 0 would return at once, again and again until the deadline.
                received = self._library.kestrova_scan_read(
                    self._scan, self._buffer, count, math.ceil(min(left, _WAIT_STEP_S) * 1000))
                if received < 0:
                    try:
                        self._check("kestrova_scan_read", received)
                    except BoardError as error:
                        self._ended = error
                        raise
            if received > 0 or (deadline is not None and time.monotonic() >= deadline):
                return self._block(received)

    def stop(self) -> ScanStats:
        """Stops the scan (within one transfer) and returns its final counters; samples
        not read by then are counted as unread. Stopping twice is fine."""
        self._stopping = True  # a read in another thread gives up within one wait step
        board, result = None, 0
        with self._guarded():
            if self._scan is not None:
                stats = Stats()
                scan, self._scan = self._scan, None
                result = self._library.kestrova_scan_stop(scan, ctypes.byref(stats))
                self._final = _stats(stats)
                board, self._board = self._board, None
        # Let go of the board after the lock: if this was the last reference, the board
        # closes, and its close stops this scan once more.
        del board
        self._check("kestrova_scan_stop", result)
        assert self._final is not None
        return self._final

    def _guarded(self) -> ContextManager[Any]:
        """The lock, except in a child made by fork(): it runs one thread, and may have
        inherited the lock held by a thread of its parent."""
        return self._lock if os.getpid() == self._process else contextlib.nullcontext()

    def _block(self, count: int) -> ScanBlock:
        numpy = _numpy_module()
        if numpy is not None:
            samples = numpy.frombuffer(self._buffer, _sample_dtype(numpy), count)
            return ScanBlock(samples["time_ns"] / 1e9, samples["slot"].copy(),
                             samples["analog"][:, list(self.channels)],
                             samples["ports"][:, self._port_indices], samples["flags"].copy())
        samples = self._buffer[:count]
        return ScanBlock([sample.time_ns / 1e9 for sample in samples],
                         [sample.slot for sample in samples],
                         [[sample.analog[channel] for channel in self.channels]
                          for sample in samples],
                         [[sample.ports[port] for port in self._port_indices]
                          for sample in samples],
                         [sample.flags for sample in samples])


class _Stopped(BoardInvalidArgument):
    """read() on a stopped scan; ends an iteration."""


def _stats(stats: Stats) -> ScanStats:
    return ScanStats(*(getattr(stats, name) for name, _ in Stats._fields_))


def masks(channels: List[int], ports: str) -> "tuple[int, int]":
    analog_mask = sum(1 << channel for channel in channels)
    port_mask = sum(1 << PORT_NAMES.index(port) for port in ports)
    if not analog_mask and not port_mask:
        raise invalid("analog and ports are both empty: a scan needs a channel or a port")
    return analog_mask, port_mask
