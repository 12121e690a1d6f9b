"""The engine: which databases the bot runs on, how it connects to them, and their settings.

Only SQLite and PostgreSQL: the crediting path's statements are upserts written for those
two, and any other DATABASE_URL is refused when the engine is made.
"""
from __future__ import annotations

import os
import sqlite3
import threading
from pathlib import Path
from typing import Any, Callable

import aiosqlite
from aiosqlite.context import contextmanager as aiosqlite_contextmanager
from sqlalchemy import event
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.engine import make_url
from sqlalchemy.ext.asyncio import AsyncEngine, create_async_engine

import config

# PostgreSQL connections per process: enough for the webhook's concurrency, few enough that
# several processes stay under the server's default limit of 100. Opened as load needs them and
# then kept: overflow connections would be closed as soon as a burst ebbs and opened again at the
# next, and each opening costs a server process and several milliseconds of this one's time.
POOL_SIZE = 20
POOL_OVERFLOW = 0
# Seconds a writer waits for SQLite's lock held by another process (and for its turn in this one).
SQLITE_BUSY_TIMEOUT = 30.0

# INSERT ... ON CONFLICT of each dialect the bot runs on.
UPSERTS: dict[str, Any] = {"postgresql": postgresql.insert, "sqlite": sqlite.insert}


class _SqliteCursor(aiosqlite.Cursor):
    async def close(self) -> None:
        try:
            self._cursor.close()
        except sqlite3.ProgrammingError:
            # Still in use on the connection's thread (a statement interrupted by a
            # cancellation): closed there once it is done.
            await super().close()


class _SqliteConnection(aiosqlite.Connection):
    """aiosqlite runs every call on the connection's own thread, making and closing a cursor
    too, though sqlite3 only allocates or frees an object for them. SQLAlchemy makes and closes
    one per statement, so an insert cost three trips to that thread and back where one does the
    work; each trip wakes two threads and hands the GIL over twice. These two run in place."""

    # Set by the webhook's group writer while it holds SQLite's write lock: its statements run
    # in place too, since none can wait for the lock or for the disk; the commit does not.
    in_place = False

    @aiosqlite_contextmanager
    async def cursor(self) -> aiosqlite.Cursor:
        return _SqliteCursor(self, self._conn.cursor())

    async def _execute(self, fn, *args, **kwargs):
        if self.in_place:
            return fn(*args, **kwargs)
        return await super()._execute(fn, *args, **kwargs)


def _sqlite_connector(path: str, busy_timeout: float):
    """SQLAlchemy's `async_creator` for a SQLite file given by a plain path: connections as
    aiosqlite makes them (the file made absolute, as SQLAlchemy does), with cursors made and
    closed in place, on the event loop's thread; hence check_same_thread=False, which is safe
    because SQLAlchemy runs one statement at a time on a connection."""
    path = os.path.abspath(path)

    def open_file() -> sqlite3.Connection:
        # Made on first connection, not at import: importing the bot's modules writes nothing.
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        return sqlite3.connect(path, timeout=busy_timeout, check_same_thread=False)

    async def connect() -> aiosqlite.Connection:
        connection = _SqliteConnection(open_file, 64)
        # As SQLAlchemy sets it: an open connection must not hold up the exit. Before 0.22
        # aiosqlite's connection is itself the thread; since then it holds one.
        worker = connection if isinstance(connection, threading.Thread) else connection._thread
        worker.daemon = True
        return await connection

    return connect


# The connection record's info key of the SQLite file a connection opened: (path, st_dev,
# st_ino) at open, so a health check can tell that the path now names another file or none.
SQLITE_FILE = "tribute_sqlite_file"


SQLITE_SYNCHRONOUS_LEVELS = ("OFF", "NORMAL", "FULL", "EXTRA")


def sqlite_synchronous() -> str:
    level = str(getattr(config, "SQLITE_SYNCHRONOUS", "FULL")).strip().upper()
    if level not in SQLITE_SYNCHRONOUS_LEVELS:
        raise ValueError(f"SQLITE_SYNCHRONOUS must be one of {', '.join(SQLITE_SYNCHRONOUS_LEVELS)}, not {level!r}")
    return level


def make_engine(url: str) -> AsyncEngine:
    parsed = make_url(url)
    kwargs: dict[str, Any] = {}
    folder: Path | None = None
    file_path: str | None = None
    backend = parsed.get_backend_name()
    if (refusal := config.database_backend_error(backend)) is not None:
        raise ValueError(refusal)
    if backend == "sqlite":
        database = parsed.database
        # Writers in other processes on the same file wait for its lock (the busy timeout)
        # instead of failing at once. Within this process they take turns (sessions._WriteTurn).
        if database and database != ":memory:" and not database.startswith("file:"):
            folder = Path(database).parent
            file_path = os.path.abspath(database)
            if parsed.get_driver_name() == "aiosqlite" and not parsed.query:
                kwargs["async_creator"] = _sqlite_connector(database, SQLITE_BUSY_TIMEOUT)
        if "async_creator" not in kwargs:
            kwargs["connect_args"] = {"timeout": SQLITE_BUSY_TIMEOUT}
    else:
        # No pre-ping: a check at every checkout is a round trip per transaction. After a
        # server restart the first statement on a dead connection fails instead; the pool then
        # drops every connection older than that failure, and the webhook's session runs
        # that statement again on a fresh one (webhook.py).
        kwargs.update(pool_size=POOL_SIZE, max_overflow=POOL_OVERFLOW)
    synchronous = sqlite_synchronous() if backend == "sqlite" else ""
    engine = create_async_engine(url, **kwargs)
    if folder is not None and "async_creator" not in kwargs:
        # Made on first connection, not at import: importing the bot's modules writes nothing.
        @event.listens_for(engine.sync_engine, "do_connect")
        def _make_folder(*args: Any) -> None:
            folder.mkdir(parents=True, exist_ok=True)

    if backend == "sqlite":
        @event.listens_for(engine.sync_engine, "connect")
        def _tune(dbapi_connection: Any, record: Any) -> None:
            # WAL: readers do not wait for the writer, and a commit appends to the log instead
            # of rewriting pages. FULL syncs the log at each commit, so a credit answered 200
            # survives a power cut; NORMAL syncs only at checkpoints (safe against a crash of
            # the process, not of the machine) and is faster (config.SQLITE_SYNCHRONOUS).
            cursor = dbapi_connection.cursor()
            cursor.execute("PRAGMA journal_mode=WAL")
            cursor.execute(f"PRAGMA synchronous={synchronous}")
            cursor.close()
            if file_path is not None:
                opened = os.stat(file_path)
                record.info[SQLITE_FILE] = (file_path, opened.st_dev, opened.st_ino)

    return engine


class Statements:
    """Statements built once per dialect by `build(upsert)` (given the dialect's INSERT ... ON
    CONFLICT), as a dict by name: the values come as parameters at each execution, so
    SQLAlchemy reuses their compiled form."""

    def __init__(self, build: Callable[[Any], dict[str, Any]]):
        self.build = build
        self._made: dict[str, dict[str, Any]] = {}

    def of(self, dialect: str) -> dict[str, Any]:
        made = self._made.get(dialect)
        if made is None:
            made = self._made[dialect] = self.build(UPSERTS[dialect])
        return made

    def __call__(self, session: Any) -> dict[str, Any]:
        return self.of(session.bind.dialect.name)
