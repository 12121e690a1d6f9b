"""How the bot stops on SIGTERM or SIGINT: it says what the stop waits for, lets the deliveries
in flight finish (aiohttp waits for their handlers), says when it is done; a second signal
stops it at once, after one line.

Stopping at once loses nothing that was answered: a credit commits before its 200, a spooled
record is synced before its answer, and a delivery cut off gets no answer, so Tribute sends it
again.
"""
from __future__ import annotations

import asyncio
import os
import signal
from typing import Callable

from logger import flush_logs, logger

SIGNALS = (signal.SIGINT, signal.SIGTERM)


def spooled_records() -> int:
    """Records waiting in the spool for the database: the spool file's and those of spools a
    drainer took and has not finished (a torn last line is no record)."""
    import database

    spool = database.SPOOL_FILE
    count = 0
    try:
        names = os.listdir(spool.parent)
    except OSError:
        return 0
    for name in names:
        if name == spool.name or name.startswith(spool.name + ".draining-"):
            try:
                count += (spool.parent / name).read_bytes().count(b"\n")
            except OSError:
                pass
    return count


class Stopper:
    """`requested` is set by the first signal; the second ends the process."""

    def __init__(self, in_flight: Callable[[], int]):
        self.requested = asyncio.Event()
        self._in_flight = in_flight

    def install(self, loop: asyncio.AbstractEventLoop) -> None:
        for sig in SIGNALS:
            try:
                loop.add_signal_handler(sig, self._signalled, sig)
            except (NotImplementedError, RuntimeError):
                pass

    def _signalled(self, sig: int) -> None:
        if not self.requested.is_set():
            logger.info(f"stopping: {self._in_flight()} deliveries in flight, spool {spooled_records()} records")
            self.requested.set()
            return
        logger.warning(f"{signal.Signals(sig).name} again: stopping at once; {self._in_flight()} deliveries in "
                       "flight get no answer, and Tribute sends them again")
        flush_logs()
        os._exit(128 + sig)
