"""Sessions: the bot's engine and its maker of transactions, which the webhook and the
dialogue are handed (`async with async_session_maker() as session:` is one transaction).

On SQLite the bot's own writers take turns in the process (`_WriteTurn`) instead of meeting in
SQLite's lock: a writer that finds the file locked sleeps in SQLite's busy handler for up to
tens of milliseconds, long after the lock came free, and with dozens of deliveries at once
those sleeps were most of a credit's time. Other processes on the same file still meet in the
busy timeout.
"""
from __future__ import annotations

import asyncio
from typing import Any, Callable

from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker

import config

from . import engines


class _WriteTurn:
    """One writing transaction at a time per process and engine (SQLite only). Taken at a
    transaction's first write (by the bot's write functions) and given back when the
    transaction ends, so sessions that only read never wait for it. Waiting is bounded like
    SQLite's own busy timeout, so two writing sessions held by one task fail as they would
    without it, instead of waiting for ever."""

    def __init__(self, timeout: float):
        self.timeout = timeout
        self._lock: asyncio.Lock | None = None
        self._loop: asyncio.AbstractEventLoop | None = None

    def _current(self) -> asyncio.Lock:
        # A lock belongs to the event loop it first waited in: a new loop (a test's, or a
        # restarted runner's) gets a new one.
        loop = asyncio.get_running_loop()
        if self._lock is None or self._loop is not loop:
            self._lock, self._loop = asyncio.Lock(), loop
        return self._lock

    async def acquire(self) -> asyncio.Lock:
        lock = self._current()
        try:
            async with asyncio.timeout(self.timeout):
                await lock.acquire()
        except TimeoutError:
            raise TimeoutError(f"no turn to write within {self.timeout:.0f} s: another session of this "
                               "process holds a write transaction open") from None
        return lock


class TransactionalSessionMaker:
    """Calling it gives `async with` a session whose block is one transaction."""

    def __init__(self, engine: AsyncEngine, write_timeout: float | None = None):
        self.engine = engine
        self._maker: Callable[[], Any] = async_sessionmaker(engine, expire_on_commit=False)
        timeout = engines.SQLITE_BUSY_TIMEOUT if write_timeout is None else write_timeout
        self.write_turn = _WriteTurn(timeout) if engine.dialect.name == "sqlite" else None

    def __call__(self) -> "_Transaction":
        return _Transaction(self)


_TRANSACTION = "transaction"  # the session.info key of the _Transaction a session belongs to


class _Transaction:
    __slots__ = ("_owner", "_session", "_turn")

    def __init__(self, owner: TransactionalSessionMaker):
        self._owner = owner
        self._session: AsyncSession | None = None
        self._turn: asyncio.Lock | None = None

    async def __aenter__(self) -> AsyncSession:
        self._session = self._owner._maker()
        self._session.info[_TRANSACTION] = self
        return self._session

    async def writing(self) -> None:
        """Before the transaction's first write: wait for this process's turn to write."""
        turn = self._owner.write_turn
        if turn is not None and self._turn is None:
            self._turn = await turn.acquire()

    async def __aexit__(self, exc_type, exc, tb) -> bool:
        session, self._session = self._session, None
        assert session is not None, "__aexit__ without __aenter__"
        try:
            if exc_type is None:
                await session.commit()
            else:
                await session.rollback()
        finally:
            try:
                await session.close()
            finally:
                turn, self._turn = self._turn, None
                if turn is not None:
                    turn.release()
        return False


async def _writing(session: AsyncSession) -> None:
    """Called by every write of the bot before its statement. A session that did not come from
    a TransactionalSessionMaker has no turn to wait for, and meets others in SQLite's lock."""
    transaction = session.info.get(_TRANSACTION)
    if transaction is not None:
        await transaction.writing()


def make_session_maker(engine: AsyncEngine, write_timeout: float | None = None) -> TransactionalSessionMaker:
    return TransactionalSessionMaker(engine, write_timeout)


# The bot's own: opened lazily, so importing the bot's modules connects to nothing. The other
# parts of this package read these as `sessions.engine` and `sessions.async_session_maker` at
# each call, so a maker bound in their place (by a test, say) is the one used.
engine = engines.make_engine(config.DATABASE_URL)
async_session_maker = make_session_maker(engine)
