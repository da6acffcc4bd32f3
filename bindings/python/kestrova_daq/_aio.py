"""A scan's blocks under asyncio (`async for block in scan`), imported by the first such loop.

Linux: the event loop watches a duplicate of the scan's readiness descriptor (an eventfd that
the engine makes readable once the ready threshold's samples wait, or at the end) and reads
what waits without waiting: no thread, no polling. The duplicate stays valid when the scan is
stopped and its own descriptor closed; the engine left it readable at the end, so a loop
waiting on it then wakes and finds the scan stopped.

Elsewhere (Windows: the handle is an event, which a selector cannot watch) a helper thread
makes each blocking read and hands its block, or its end, to the loop. A wait cancelled on
the way leaves the block to the next one: no block is lost to a timeout around the loop."""

from __future__ import annotations

import asyncio
import os
import sys
import threading
from typing import Any, Callable, Optional

from ._errors import ScanEnded
from ._scan import Scan, ScanBlock, _Stopped


def watches_descriptor() -> bool:
    """Whether the scan's readiness handle is a file descriptor that the loop can watch."""
    return sys.platform != "win32"


class AsyncBlocks:
    """The asynchronous iterator of one `async for` over a scan."""

    def __init__(self, scan: Scan) -> None:
        self._scan = scan
        self._descriptor = scan._ready_descriptor() if watches_descriptor() else None
        self._reading: Optional[asyncio.Future[ScanBlock]] = None  # the helper thread's read

    def __aiter__(self) -> "AsyncBlocks":
        return self

    def __del__(self) -> None:
        self._close()

    async def __anext__(self) -> ScanBlock:
        try:
            if self._descriptor is not None:
                try:
                    return await self._next_when_ready()
                except NotImplementedError:  # a loop without add_reader
                    self._close()
            return await self._next_from_thread()
        except (_Stopped, ScanEnded):
            self._close()
            raise StopAsyncIteration from None
        except Exception:  # the error that ended the scan ends the loop too
            self._close()
            raise

    async def _next_when_ready(self) -> ScanBlock:
        loop = asyncio.get_running_loop()
        while True:
            await self._readable(loop)
            block = self._scan._read_now()
            if len(block):
                return block  # else another reader took them first

    async def _readable(self, loop: asyncio.AbstractEventLoop) -> None:
        # Watched only while waiting: a level-triggered descriptor left in the loop while the
        # body of `async for` runs would call back on every turn of the loop.
        assert self._descriptor is not None
        ready = loop.create_future()
        loop.add_reader(self._descriptor, _settle, ready, ready.set_result, None)
        try:
            await ready
        finally:
            loop.remove_reader(self._descriptor)

    async def _next_from_thread(self) -> ScanBlock:
        loop = asyncio.get_running_loop()
        if self._reading is None:
            self._reading = loop.create_future()
            threading.Thread(target=self._read_for, args=(loop, self._reading), daemon=True,
                             name="kestrova-scan-reader").start()
        reading = self._reading
        try:
            block = await asyncio.shield(reading)
        except asyncio.CancelledError:
            # A timeout around the loop: the read goes on, and its block, even one that came
            # in this very turn of the loop, is the next call's.
            raise
        except BaseException:
            self._reading = None
            raise
        self._reading = None
        return block

    def _read_for(self, loop: asyncio.AbstractEventLoop, reading: "asyncio.Future[Any]") -> None:
        """In the helper thread: one blocking read, its block or its end handed to the loop."""
        try:
            outcome: Any = self._scan.read(timeout=None)
            settle: Callable[[Any], None] = reading.set_result
        except BaseException as error:
            outcome, settle = error, reading.set_exception
        try:
            loop.call_soon_threadsafe(_settle, reading, settle, outcome)
        except RuntimeError:  # the loop was closed: nobody waits for the block
            pass

    def _close(self) -> None:
        descriptor, self._descriptor = getattr(self, "_descriptor", None), None
        if descriptor is not None:
            os.close(descriptor)


def _settle(future: "asyncio.Future[Any]", settle: Callable[[Any], None], value: Any) -> None:
    if not future.done():
        settle(value)
