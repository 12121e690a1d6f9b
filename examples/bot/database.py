"""The bot's database: users with balances, keys, payments, per-user temporary data, and the
ledger of Tribute events already processed.

SQLAlchemy 2 async on any async URL (SQLite through aiosqlite by default, PostgreSQL through
asyncpg). `async_session_maker()` gives a transaction: `async with async_session_maker() as
session:` commits when the block ends normally and rolls back when it raises, so a credit that
fails part-way leaves nothing behind.

The crediting path is the example to copy: each of its effects is one SQL statement (the
plug-in's duplicate query, `claim_tribute_event`, `update_balance`, `add_payment`), with no
flush or read-back of its own, so a credit costs four statements and the commit. Those
statements are built once, on the tables rather than the ORM classes, and executed with their
values: SQLAlchemy then reuses their compiled form and skips the ORM's bulk-insert machinery,
which costs more than the statement itself. `update_balance` returns the new balance in the
same statement, and the payment notification reads it from the session instead of asking
the database again.

On SQLite the bot's own writers take turns in the process (`_WriteTurn`) instead of meeting in
SQLite's lock: a writer that finds the file locked sleeps in SQLite's busy handler for up to
tens of milliseconds, long after the lock came free, and with dozens of deliveries at once
those sleeps were most of a credit's time. Other processes on the same file still meet in the
busy timeout.
"""
from __future__ import annotations

import asyncio
import os
import sqlite3
import threading
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any, cast

import aiosqlite
import pytz
from aiosqlite.context import contextmanager as aiosqlite_contextmanager
from sqlalchemy import JSON, BigInteger, Boolean, DateTime, Float, Integer, String, Table
from sqlalchemy import Text, bindparam, delete, event, func, insert, select, text, update
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.engine import CursorResult, make_url
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column

import config

MOSCOW = pytz.timezone("Europe/Moscow")


def moscow_now() -> datetime:
    """Moscow wall-clock time without a zone: the clock payments are recorded and compared on."""
    return datetime.now(MOSCOW).replace(tzinfo=None)


class Base(DeclarativeBase):
    pass


class User(Base):
    __tablename__ = "users"

    tg_id: Mapped[int] = mapped_column(BigInteger, primary_key=True, autoincrement=False)
    username: Mapped[str | None] = mapped_column(String(64))
    first_name: Mapped[str | None] = mapped_column(String(128))
    last_name: Mapped[str | None] = mapped_column(String(128))
    language_code: Mapped[str | None] = mapped_column(String(16))
    is_bot: Mapped[bool] = mapped_column(Boolean, default=False)
    balance: Mapped[float] = mapped_column(Float, default=0.0, nullable=False)
    created_at: Mapped[datetime] = mapped_column(DateTime, default=moscow_now)


class Key(Base):
    __tablename__ = "keys"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tg_id: Mapped[int] = mapped_column(BigInteger, index=True)
    name: Mapped[str] = mapped_column(String(128))
    created_at: Mapped[datetime] = mapped_column(DateTime, default=moscow_now)
    expires_at: Mapped[datetime | None] = mapped_column(DateTime)


class Payment(Base):
    __tablename__ = "payments"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tg_id: Mapped[int] = mapped_column(BigInteger, index=True)
    amount: Mapped[float] = mapped_column(Float, nullable=False)
    status: Mapped[str] = mapped_column(String(32), nullable=False)
    created_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
    payment_system: Mapped[str] = mapped_column(String(32), nullable=False)


class TributeEvent(Base):
    """One row per Tribute event processed (credited, or skipped as a duplicate of a recorded
    payment): its key (the plug-in's SHA-256 of the event) and when it was recorded, on the same
    Moscow wall clock as payments. Written in the crediting transaction, so a failed credit
    leaves no row."""

    __tablename__ = "tribute_events"

    key: Mapped[str] = mapped_column(String(64), primary_key=True)
    recorded_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)


class TemporaryData(Base):
    __tablename__ = "temporary_data"

    tg_id: Mapped[int] = mapped_column(BigInteger, primary_key=True, autoincrement=False)
    state: Mapped[str | None] = mapped_column(Text)
    data: Mapped[dict[str, Any] | None] = mapped_column(JSON)
    updated_at: Mapped[datetime] = mapped_column(DateTime, default=moscow_now, onupdate=moscow_now)


# --- engine and sessions -----------------------------------------------------------------


# PostgreSQL connections per process: enough for the webhook's concurrency, few enough that
# several processes stay under the server's default limit of 100. Opened as load needs them and
# then kept: overflow connections would be closed as soon as a burst ebbs and opened again at the
# next, and each opening costs a server process and several milliseconds of this one's time.
POOL_SIZE = 20
POOL_OVERFLOW = 0
# Seconds a writer waits for SQLite's lock held by another process (and for its turn in this one).
SQLITE_BUSY_TIMEOUT = 30.0
# When SQLite syncs the log: FULL at every commit (a credit survives a power cut), NORMAL only
# at checkpoints (it survives a crash of the process, which WAL keeps consistent).
SQLITE_SYNCHRONOUS = os.environ.get("SQLITE_SYNCHRONOUS", "NORMAL").strip().upper()
if SQLITE_SYNCHRONOUS not in ("OFF", "NORMAL", "FULL", "EXTRA"):
    raise ValueError(f"SQLITE_SYNCHRONOUS must be OFF, NORMAL, FULL or EXTRA, not {SQLITE_SYNCHRONOUS!r}")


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

    @aiosqlite_contextmanager
    async def cursor(self) -> aiosqlite.Cursor:
        return _SqliteCursor(self, self._conn.cursor())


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


def make_engine(url: str) -> AsyncEngine:
    parsed = make_url(url)
    kwargs: dict[str, Any] = {}
    folder: Path | None = None
    backend = parsed.get_backend_name()
    if backend == "sqlite":
        database = parsed.database
        # Writers in other processes on the same file wait for its lock (the busy timeout)
        # instead of failing at once. Within this process they take turns (_WriteTurn).
        if database and database != ":memory:" and not database.startswith("file:"):
            folder = Path(database).parent
            if parsed.get_driver_name() == "aiosqlite" and not parsed.query:
                kwargs["async_creator"] = _sqlite_connector(database, SQLITE_BUSY_TIMEOUT)
        if "async_creator" not in kwargs:
            kwargs["connect_args"] = {"timeout": SQLITE_BUSY_TIMEOUT}
    elif backend == "postgresql":
        kwargs.update(pool_size=POOL_SIZE, max_overflow=POOL_OVERFLOW)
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
            # of rewriting pages.
            cursor = dbapi_connection.cursor()
            cursor.execute("PRAGMA journal_mode=WAL")
            cursor.execute(f"PRAGMA synchronous={SQLITE_SYNCHRONOUS}")
            cursor.close()

    return engine


class _WriteTurn:
    """One writing transaction at a time per process and engine (SQLite only). Taken at a
    transaction's first write (by the write functions below) and given back when the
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
        self._maker = async_sessionmaker(engine, expire_on_commit=False)
        timeout = SQLITE_BUSY_TIMEOUT if write_timeout is None else write_timeout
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
    """Called by every write below before its statement. A session that did not come from
    a TransactionalSessionMaker has no turn to wait for, and meets others in SQLite's lock."""
    transaction = session.info.get(_TRANSACTION)
    if transaction is not None:
        await transaction.writing()


def make_session_maker(engine: AsyncEngine, write_timeout: float | None = None) -> TransactionalSessionMaker:
    return TransactionalSessionMaker(engine, write_timeout)


# Any fixed number, the same in every process of the bot.
_SCHEMA_LOCK = 0x7472_6962


async def create_schema(engine: AsyncEngine) -> None:
    async with engine.begin() as conn:
        # Processes started together would each see no tables and race to create them; on
        # PostgreSQL the losers fail on the catalogue's unique index. One at a time, the later
        # ones find the tables there. SQLite's single writer serialises this already.
        if conn.dialect.name == "postgresql":
            await conn.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": _SCHEMA_LOCK})
        await conn.run_sync(Base.metadata.create_all)


async def drop_schema(engine: AsyncEngine) -> None:
    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.drop_all)


engine = make_engine(config.DATABASE_URL)
async_session_maker = make_session_maker(engine)


# --- users -------------------------------------------------------------------------------


async def check_user_exists(session: AsyncSession, tg_id: int) -> bool:
    found = await session.execute(select(User.tg_id).where(User.tg_id == tg_id))
    return found.first() is not None


async def get_user(session: AsyncSession, tg_id: int) -> User | None:
    return await session.get(User, tg_id)


async def add_user(
    *,
    tg_id: int,
    username: str | None,
    first_name: str | None,
    last_name: str | None,
    language_code: str | None,
    is_bot: bool,
    session: AsyncSession,
) -> User:
    await _writing(session)
    user = await session.get(User, tg_id)
    if user is None:
        user = User(tg_id=tg_id, balance=0.0)
        session.add(user)
    user.username = username
    user.first_name = first_name
    user.last_name = last_name
    user.language_code = language_code
    user.is_bot = bool(is_bot)
    await session.flush()
    return user


async def get_balance(session: AsyncSession, tg_id: int) -> float:
    found = await session.execute(select(User.balance).where(User.tg_id == tg_id))
    balance = found.scalar_one_or_none()
    return float(balance) if balance is not None else 0.0


def _dialect(session: AsyncSession) -> str:
    return session.bind.dialect.name if session.bind is not None else ""


_UPSERTS: dict[str, Any] = {"postgresql": postgresql.insert, "sqlite": sqlite.insert}
_users, _payments, _events = (cast(Table, model.__table__) for model in (User, Payment, TributeEvent))


def _build_statements(dialect: str) -> dict[str, Any]:
    """The crediting path's statements for one dialect, built once: the values come as
    parameters at each execution. Without a known conflict clause, the portable forms."""
    upsert = _UPSERTS.get(dialect)
    made: dict[str, Any] = {
        "add_payment": insert(_payments).values(
            tg_id=bindparam("tg_id"), amount=bindparam("amount"), status="success",
            created_at=bindparam("created_at"), payment_system=bindparam("payment_system")),
        "add_balance": update(_users).where(_users.c.tg_id == bindparam("user"))
        .values(balance=_users.c.balance + bindparam("amount")),
        "new_user": insert(_users).values(tg_id=bindparam("tg_id"), balance=bindparam("balance"), is_bot=False),
        "claim": insert(_events).values(key=bindparam("key"), recorded_at=bindparam("recorded_at")),
    }
    if upsert is not None:
        # A payment can arrive for someone who never opened the bot: keep the money. The new
        # balance comes back in the same statement, for the notification.
        credit = upsert(_users).values(tg_id=bindparam("tg_id"), balance=bindparam("balance"), is_bot=False)
        made["credit"] = credit.on_conflict_do_update(
            index_elements=[_users.c.tg_id], set_={"balance": _users.c.balance + credit.excluded.balance}
        ).returning(_users.c.balance)
        made["claim"] = upsert(_events).values(key=bindparam("key"), recorded_at=bindparam("recorded_at")) \
            .on_conflict_do_nothing(index_elements=[_events.c.key])
    return made


_STATEMENTS: dict[str, dict[str, Any]] = {}


def _statements(session: AsyncSession) -> dict[str, Any]:
    dialect = _dialect(session)
    made = _STATEMENTS.get(dialect)
    if made is None:
        made = _STATEMENTS[dialect] = _build_statements(dialect)
    return made


_BALANCES = "balances"  # session.info: the balance each user was left with by update_balance


def balance_written(session: AsyncSession, tg_id: int) -> float | None:
    """The balance `update_balance` left `tg_id` with in this session, None if it did not
    credit them here (or could not tell)."""
    return session.info.get(_BALANCES, {}).get(tg_id)


async def update_balance(session: AsyncSession, tg_id: int, amount: float) -> None:
    # Added in SQL, not read-modify-write: two credits in separate sessions must not lose one.
    await _writing(session)
    statements = _statements(session)
    credit = statements.get("credit")
    if credit is not None:
        found = await session.execute(credit, {"tg_id": tg_id, "balance": float(amount)})
        session.info.setdefault(_BALANCES, {})[tg_id] = float(found.scalar_one())
        return
    session.info.get(_BALANCES, {}).pop(tg_id, None)
    changed = cast(CursorResult[Any], await session.execute(
        statements["add_balance"], {"user": tg_id, "amount": float(amount)}))
    if changed.rowcount == 0:
        await session.execute(statements["new_user"], {"tg_id": tg_id, "balance": float(amount)})


# --- keys --------------------------------------------------------------------------------


async def get_key_count(session: AsyncSession, tg_id: int) -> int:
    found = await session.execute(select(func.count(Key.id)).where(Key.tg_id == tg_id))
    return int(found.scalar_one())


async def create_key(
    session: AsyncSession, tg_id: int, name: str, expires_at: datetime | None = None
) -> Key:
    await _writing(session)
    key = Key(tg_id=tg_id, name=name, expires_at=expires_at)
    session.add(key)
    await session.flush()
    return key


# --- payments ----------------------------------------------------------------------------


async def add_payment(session: AsyncSession, tg_id: int, amount: float, payment_system: str) -> None:
    await _writing(session)
    await session.execute(_statements(session)["add_payment"], {
        "tg_id": tg_id,
        "amount": float(amount),
        "created_at": moscow_now(),
        "payment_system": payment_system,
    })


async def get_payments(session: AsyncSession, tg_id: int, limit: int = 10) -> list[Payment]:
    found = await session.execute(
        select(Payment)
        .where(Payment.tg_id == tg_id)
        .order_by(Payment.created_at.desc(), Payment.id.desc())
        .limit(limit)
    )
    return list(found.scalars())


# --- the ledger of processed Tribute events ----------------------------------------------

# Tribute retries an unanswered delivery for about a day; keys are kept well past that.
EVENT_KEEP = timedelta(days=30)
EVENT_PRUNE_EVERY = 3600.0


async def claim_tribute_event(session: AsyncSession, key: str) -> bool:
    """True the first time `key` is seen, recording it in the session's transaction; False when
    it is already recorded. Two sessions claiming one key at once are serialised by the
    database: the second waits for the first to commit (then sees the key) or roll back (then
    records it)."""
    await _writing(session)
    values = {"key": key, "recorded_at": moscow_now()}
    if _dialect(session) in _UPSERTS:
        # The count of rows inserted, 0 or 1: no RETURNING, so no rows to fetch.
        claimed = cast(CursorResult[Any], await session.execute(_statements(session)["claim"], values))
        return claimed.rowcount == 1
    try:
        async with session.begin_nested():
            await session.execute(_statements(session)["claim"], values)
    except IntegrityError:
        return False
    return True


async def prune_tribute_events(maker: Any = None) -> int:
    """Forgets event keys older than EVENT_KEEP; gives how many."""
    async with (maker or async_session_maker)() as session:
        await _writing(session)
        gone = cast(CursorResult[Any], await session.execute(
            delete(TributeEvent).where(TributeEvent.recorded_at < moscow_now() - EVENT_KEEP)))
        return int(gone.rowcount or 0)


async def keep_tribute_events_pruned(every: float = EVENT_PRUNE_EVERY, maker: Any = None) -> None:
    """Prunes now and then every `every` seconds, until cancelled; a failed round is logged
    and the next one tried."""
    from logger import logger

    while True:
        try:
            gone = await prune_tribute_events(maker)
            if gone:
                logger.info(f"event ledger: forgot {gone} keys older than {EVENT_KEEP.days} days")
        except Exception as error:
            logger.error(f"event ledger: pruning failed: {error!r}")
        await asyncio.sleep(every)


# --- temporary data (a pending purchase the bot is waiting to be paid for) ---------------


async def get_temporary_data(session: AsyncSession, tg_id: int) -> dict[str, Any] | None:
    row = await session.get(TemporaryData, tg_id)
    if row is None:
        return None
    return {"state": row.state, "data": dict(row.data or {})}


async def set_temporary_data(
    session: AsyncSession, tg_id: int, state: str | None, data: dict[str, Any] | None = None
) -> None:
    await _writing(session)
    row = await session.get(TemporaryData, tg_id)
    if row is None:
        session.add(TemporaryData(tg_id=tg_id, state=state, data=dict(data or {})))
    else:
        row.state = state
        row.data = dict(data or {})
    await session.flush()


async def clear_temporary_data(session: AsyncSession, tg_id: int) -> None:
    await _writing(session)
    row = await session.get(TemporaryData, tg_id)
    if row is not None:
        await session.delete(row)
        await session.flush()
