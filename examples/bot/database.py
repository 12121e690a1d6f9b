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
import base64
import json
import os
import sqlite3
import threading
import time
from datetime import datetime, timedelta
from decimal import ROUND_HALF_UP, Context, Decimal
from pathlib import Path
from typing import Any, Callable, cast

import aiosqlite
import pytz
from aiosqlite.context import contextmanager as aiosqlite_contextmanager
from sqlalchemy import JSON, BigInteger, Boolean, DateTime, Float, Index, Integer, LargeBinary, Numeric, String, Table
from sqlalchemy import Text, and_, bindparam, case, column, delete, event, func, insert, or_, select, text, true, update
from sqlalchemy import table as sql_table
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.engine import CursorResult, make_url
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column
from sqlalchemy.types import TypeDecorator

import config
from tribute_events import RECORD_OUTCOMES

MOSCOW = pytz.timezone("Europe/Moscow")


def moscow_now() -> datetime:
    """Moscow wall-clock time without a zone: the clock payments are recorded and compared on."""
    return datetime.now(MOSCOW).replace(tzinfo=None)


class Base(DeclarativeBase):
    pass


_CENT = Decimal("0.01")
# Its own context: the process-wide one may have been changed by anyone.
_MONEY_CONTEXT = Context(prec=40, rounding=ROUND_HALF_UP)


def to_money(value: Any) -> Decimal:
    """An amount as exact major units with two places. A float is taken as the text it prints
    as (0.1 is 0.10, not 0.1000000000000000055...), then rounded half-up: what the plug-in's
    two-place float stands for."""
    if not isinstance(value, Decimal):
        value = Decimal(value) if isinstance(value, int) else Decimal(repr(float(value)))
    return value.quantize(_CENT, context=_MONEY_CONTEXT)


class Money(TypeDecorator):
    """Exact amounts: NUMERIC(20, 2) where the database has an exact decimal type, and whole
    hundredths in an INTEGER on SQLite, whose NUMERIC is a binary float (ten credits of 0.10
    made 0.9999999999999999). Either way Python sees a Decimal with two places, and sums
    done in SQL (`balance + :amount`) stay exact. Values bound against it, floats included,
    are rounded to two places first, so `Payment.amount == 1.5` finds a payment of 1.50."""

    impl = Numeric(20, 2)
    cache_ok = True

    def load_dialect_impl(self, dialect: Any) -> Any:
        if dialect.name == "sqlite":
            return dialect.type_descriptor(BigInteger())
        return dialect.type_descriptor(Numeric(20, 2, asdecimal=True))

    def process_bind_param(self, value: Any, dialect: Any) -> Any:
        if value is None:
            return None
        exact = to_money(value)
        return int(exact.scaleb(2, _MONEY_CONTEXT)) if dialect.name == "sqlite" else exact

    def process_result_value(self, value: Any, dialect: Any) -> Decimal | None:
        if value is None:
            return None
        if dialect.name == "sqlite":
            if isinstance(value, int):
                return Decimal(value).scaleb(-2, _MONEY_CONTEXT)
            return to_money(Decimal(repr(float(value))).scaleb(-2, _MONEY_CONTEXT))
        return to_money(value)

    @property
    def python_type(self) -> type:
        return Decimal


class User(Base):
    __tablename__ = "users"

    tg_id: Mapped[int] = mapped_column(BigInteger, primary_key=True, autoincrement=False)
    username: Mapped[str | None] = mapped_column(String(64))
    first_name: Mapped[str | None] = mapped_column(String(128))
    last_name: Mapped[str | None] = mapped_column(String(128))
    language_code: Mapped[str | None] = mapped_column(String(16))
    is_bot: Mapped[bool] = mapped_column(Boolean, default=False)
    balance: Mapped[Decimal] = mapped_column(Money, default=Decimal("0.00"), nullable=False)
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
    amount: Mapped[Decimal] = mapped_column(Money, nullable=False)
    status: Mapped[str] = mapped_column(String(32), nullable=False)
    created_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
    payment_system: Mapped[str] = mapped_column(String(32), nullable=False)


class TributeEvent(Base):
    """One row per Tribute event key (the plug-in's SHA-256 of the event): the ledger of events
    processed, and the record of every verified delivery of them.

    `claimed` is the ledger: set by `claim_tribute_event` in the crediting transaction (so a
    failed credit leaves it unset) and by `scripts/cli credit`; `recorded_at` is when, on the
    same Moscow wall clock as payments. The rest is the record (`record_tribute_event`): what
    the event was, what became of its deliveries, and for a failed one the error and the body,
    so that nobody has to dig the money out of the logs. Rows from before the record have only
    the ledger's columns (and count as claimed)."""

    __tablename__ = "tribute_events"

    key: Mapped[str] = mapped_column(String(64), primary_key=True)
    recorded_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
    claimed: Mapped[bool] = mapped_column(Boolean, nullable=False, server_default=true())
    # Text: what the (signed) body says, of any length.
    name: Mapped[str | None] = mapped_column(Text)
    tg_id: Mapped[int | None] = mapped_column(BigInteger)
    amount: Mapped[Decimal | None] = mapped_column(Money)
    currency: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[str | None] = mapped_column(Text)
    first_delivery_at: Mapped[datetime | None] = mapped_column(DateTime)
    last_delivery_at: Mapped[datetime | None] = mapped_column(DateTime)
    deliveries: Mapped[int] = mapped_column(Integer, nullable=False, server_default=text("0"))
    outcome: Mapped[str | None] = mapped_column(String(16))
    error: Mapped[str | None] = mapped_column(Text)
    body: Mapped[bytes | None] = mapped_column(LargeBinary)
    credited_at: Mapped[datetime | None] = mapped_column(DateTime)
    credited_by: Mapped[str | None] = mapped_column(String(16))

    __table_args__ = (
        # The failed events nobody credited yet: what /metrics and an operator ask for, among
        # a month of credited ones. Only those rows are in it, so a credit never writes to it.
        Index("ix_tribute_events_failed", "recorded_at",
              postgresql_where=text("outcome = 'failed'"), sqlite_where=text("outcome = 'failed'")),
    )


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
    if backend == "sqlite":
        database = parsed.database
        # Writers in other processes on the same file wait for its lock (the busy timeout)
        # instead of failing at once. Within this process they take turns (_WriteTurn).
        if database and database != ":memory:" and not database.startswith("file:"):
            folder = Path(database).parent
            file_path = os.path.abspath(database)
            if parsed.get_driver_name() == "aiosqlite" and not parsed.query:
                kwargs["async_creator"] = _sqlite_connector(database, SQLITE_BUSY_TIMEOUT)
        if "async_creator" not in kwargs:
            kwargs["connect_args"] = {"timeout": SQLITE_BUSY_TIMEOUT}
    elif backend == "postgresql":
        # pool_pre_ping: after a server restart every pooled connection is dead, and without
        # a check at checkout each one failed a request (500, and /healthz 503) before it was
        # replaced. The check is one round trip per checkout.
        kwargs.update(pool_size=POOL_SIZE, max_overflow=POOL_OVERFLOW, pool_pre_ping=True)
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
        await conn.run_sync(_migrate)
        await conn.run_sync(Base.metadata.create_all)


# The columns that hold money, by table: binary floats in databases made before they were exact.
_MONEY_COLUMNS = {"users": ("balance",), "payments": ("amount",)}


def _migrate(conn: Any) -> None:
    """Brings a database made by an earlier version of the bot to the current tables, in place
    and in the schema transaction: float money columns become exact (each value rounded to two
    places as it prints, so 1747.5000000000007 becomes 1747.50), and the ledger gains the
    record's columns (its rows stay claimed). A fresh or current database is left alone."""
    from sqlalchemy import inspect

    inspector = inspect(conn)
    tables = set(inspector.get_table_names())
    for name, columns in _MONEY_COLUMNS.items():
        if name not in tables:
            continue
        types = {c["name"]: c["type"] for c in inspector.get_columns(name)}
        floats = [c for c in columns if isinstance(types.get(c), Float)]
        if floats:
            _exact_money(conn, Base.metadata.tables[name], floats)
    if _events.name in tables:
        present = {c["name"] for c in inspector.get_columns(_events.name)}
        for added in _events.columns:
            if added.name not in present:
                ddl = added.type.compile(conn.dialect)
                clause = ""
                if added.server_default is not None:
                    default = cast(Any, added.server_default).arg
                    clause = f" NOT NULL DEFAULT {default.compile(dialect=conn.dialect)}"
                conn.execute(text(f"ALTER TABLE {_events.name} ADD COLUMN {added.name} {ddl}{clause}"))
        for index in _events.indexes:
            index.create(conn, checkfirst=True)


def _exact_money(conn: Any, table: Table, columns: list[str]) -> None:
    if conn.dialect.name == "postgresql":
        for name in columns:
            # float8 to numeric keeps 15 significant digits: the float as it prints.
            conn.execute(text(f"ALTER TABLE {table.name} ALTER COLUMN {name} TYPE NUMERIC(20, 2) "
                              f"USING round({name}::numeric, 2)"))
        return
    if conn.dialect.name != "sqlite":
        raise RuntimeError(f"cannot make the money columns of {table.name} exact on {conn.dialect.name}")
    # SQLite cannot change a column's type: the table is made anew and the rows copied over,
    # each amount rounded as to_money rounds it, in Python rather than with SQLite's ROUND.
    legacy = f"_{table.name}_before_exact_money"
    for (index_name,) in conn.execute(text(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = :t AND sql IS NOT NULL"),
            {"t": table.name}):
        conn.execute(text(f'DROP INDEX "{index_name}"'))
    conn.execute(text(f'ALTER TABLE "{table.name}" RENAME TO "{legacy}"'))
    table.create(conn)
    names = [c.name for c in table.columns]
    old_names = {row[1] for row in conn.execute(text(f'PRAGMA table_info("{legacy}")'))}
    kept = [n for n in names if n in old_names]
    # Read with the columns' own types (datetimes as datetimes), the money as the floats it was.
    typed = [column(n, type_=Float() if n in columns else table.c[n].type) for n in kept]
    rows = conn.execute(select(*typed).select_from(sql_table(legacy))).mappings().all()
    if rows:
        converted = []
        for row in rows:
            values = dict(row)
            for name in columns:
                if values.get(name) is not None:
                    values[name] = to_money(values[name])
            converted.append(values)
        conn.execute(insert(table), converted)
    conn.execute(text(f'DROP TABLE "{legacy}"'))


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
        user = User(tg_id=tg_id, balance=Decimal("0.00"))
        session.add(user)
    user.username = username
    user.first_name = first_name
    user.last_name = last_name
    user.language_code = language_code
    user.is_bot = bool(is_bot)
    await session.flush()
    return user


async def get_balance(session: AsyncSession, tg_id: int) -> Decimal:
    found = await session.execute(select(User.balance).where(User.tg_id == tg_id))
    balance = found.scalar_one_or_none()
    return balance if balance is not None else Decimal("0.00")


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
        "claim": insert(_events).values(key=bindparam("key"), recorded_at=bindparam("recorded_at"), claimed=True,
                                        deliveries=0),
        "reclaim": update(_events).where(_events.c.key == bindparam("event"), ~_events.c.claimed)
        .values(claimed=True, recorded_at=bindparam("recorded_at")),
    }
    if upsert is not None:
        # A payment can arrive for someone who never opened the bot: keep the money. The new
        # balance comes back in the same statement, for the notification.
        credit = upsert(_users).values(tg_id=bindparam("tg_id"), balance=bindparam("balance"), is_bot=False)
        made["credit"] = credit.on_conflict_do_update(
            index_elements=[_users.c.tg_id], set_={"balance": _users.c.balance + credit.excluded.balance}
        ).returning(_users.c.balance)
        # A key with only a record that credited nothing (a failed delivery, say) is claimed
        # now: only a claimed key is processed. The conflict clause makes a second claim of one
        # key wait for the first transaction, as a plain insert would.
        claim = upsert(_events).values(key=bindparam("key"), recorded_at=bindparam("recorded_at"), claimed=True,
                                       deliveries=0)
        made["claim"] = claim.on_conflict_do_update(
            index_elements=[_events.c.key], set_={"claimed": True, "recorded_at": claim.excluded.recorded_at},
            where=~_events.c.claimed)
        made["record"] = _record_statement(upsert)
    return made


_STATEMENTS: dict[str, dict[str, Any]] = {}


def _statements(session: AsyncSession) -> dict[str, Any]:
    dialect = _dialect(session)
    made = _STATEMENTS.get(dialect)
    if made is None:
        made = _STATEMENTS[dialect] = _build_statements(dialect)
    return made


_BALANCES = "balances"  # session.info: the balance each user was left with by update_balance


def balance_written(session: AsyncSession, tg_id: int) -> Decimal | None:
    """The balance `update_balance` left `tg_id` with in this session, None if it did not
    credit them here (or could not tell)."""
    return session.info.get(_BALANCES, {}).get(tg_id)


async def update_balance(session: AsyncSession, tg_id: int, amount: float) -> None:
    # Added in SQL, not read-modify-write: two credits in separate sessions must not lose one.
    await _writing(session)
    statements = _statements(session)
    credit = statements.get("credit")
    # The plug-in gives a float in major units: exact from here on.
    exact = to_money(amount)
    if credit is not None:
        found = await session.execute(credit, {"tg_id": tg_id, "balance": exact})
        session.info.setdefault(_BALANCES, {})[tg_id] = found.scalar_one()
        return
    session.info.get(_BALANCES, {}).pop(tg_id, None)
    changed = cast(CursorResult[Any], await session.execute(
        statements["add_balance"], {"user": tg_id, "amount": exact}))
    if changed.rowcount == 0:
        await session.execute(statements["new_user"], {"tg_id": tg_id, "balance": exact})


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
        "amount": to_money(amount),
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
    """True the first time `key` is claimed, claiming it in the session's transaction; False when
    it is already claimed. A key that only has a record of deliveries that credited nothing
    (failed, ignored, ...) is not claimed yet. Two sessions claiming one key at once are
    serialised by the database: the second waits for the first to commit (then sees the key
    claimed) or roll back (then claims it)."""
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
        taken = cast(CursorResult[Any], await session.execute(
            _statements(session)["reclaim"], {"event": key, "recorded_at": values["recorded_at"]}))
        return taken.rowcount == 1
    return True


async def prune_tribute_events(maker: Any = None) -> int:
    """Forgets event keys older than EVENT_KEEP, except failed events nobody credited (money
    still owed, however old); gives how many."""
    E = TributeEvent
    async with (maker or async_session_maker)() as session:
        await _writing(session)
        gone = cast(CursorResult[Any], await session.execute(
            delete(E).where(E.recorded_at < moscow_now() - EVENT_KEEP,
                            or_(E.outcome.is_(None), E.outcome != "failed", E.credited_at.is_not(None)))))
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


# --- the record of every verified Tribute event ------------------------------------------

OUTCOMES = RECORD_OUTCOMES
# Outcomes of a delivery after which the event's key is claimed in the ledger.
_CLAIMING = ("credited", "duplicate", "processed")
# Seconds a record written in a transaction of its own may take before it goes to the spool.
RECORD_TIMEOUT = 10.0
SPOOL_DRAIN_EVERY = 30.0
# A failed record is spooled here when the database cannot take it (one JSON line each).
SPOOL_FILE = config.DATA_DIR / "tribute_events.spool"
# Called with each outcome recorded (ops.py counts them for /metrics).
RECORD_OBSERVERS: list[Callable[[str], None]] = []

_INT64 = 2**63
_MONEY_LIMIT = Decimal(10) ** 16  # what both stores hold: NUMERIC(20, 2), and hundredths in 64 bits


def _record_statement(upsert: Any) -> Any:
    """One upsert per delivery, so that a credit's record is one statement in its transaction.
    What a later delivery may change: a credit stands over anything, a duplicate skip over
    anything but a credit (its money may still be credited by hand), a claimed key's other
    deliveries are repeats ("processed"), and a later stale delivery does not hide a failure.
    The event's fields fill in what an earlier delivery did not reach; the error and body are
    the last failure's."""
    t = _events.c
    stmt = upsert(_events).values(
        key=bindparam("key"), recorded_at=bindparam("now"), claimed=bindparam("claimed"),
        name=bindparam("name"), tg_id=bindparam("tg_id"), amount=bindparam("amount"),
        currency=bindparam("currency"), created_at=bindparam("created_at"),
        first_delivery_at=bindparam("now"), last_delivery_at=bindparam("now"), deliveries=1,
        outcome=bindparam("outcome"), error=bindparam("error"), body=bindparam("body"),
        credited_at=bindparam("credited_at"), credited_by=bindparam("credited_by"))
    new = stmt.excluded
    outcome = case(
        (new.outcome == "credited", new.outcome),
        (or_(t.outcome == "credited", t.outcome == "duplicate"), t.outcome),
        (and_(t.claimed, new.outcome != "duplicate"), "processed"),
        (and_(t.outcome == "failed", new.outcome == "stale"), t.outcome),
        else_=new.outcome)
    keep = {name: func.coalesce(new[name], t[name])
            for name in ("name", "tg_id", "amount", "currency", "created_at", "error", "body")}
    return stmt.on_conflict_do_update(index_elements=[t.key], set_={
        **keep,
        "outcome": outcome,
        "claimed": or_(t.claimed, new.claimed),
        "deliveries": t.deliveries + 1,
        "first_delivery_at": func.coalesce(t.first_delivery_at, new.first_delivery_at),
        "last_delivery_at": new.last_delivery_at,
        "credited_at": func.coalesce(t.credited_at, new.credited_at),
        "credited_by": func.coalesce(t.credited_by, new.credited_by),
    })


def _record_params(record: dict[str, Any], at: datetime) -> dict[str, Any]:
    outcome = record["outcome"]
    if outcome not in OUTCOMES:
        raise ValueError(f"unknown event outcome {outcome!r}")
    tg_id = record.get("tg_id")
    if not isinstance(tg_id, int) or not -_INT64 <= tg_id < _INT64:
        tg_id = None  # not a user this database can hold; the failed body keeps what it was
    amount = record.get("amount")
    if isinstance(amount, Decimal) and not amount.is_finite():
        amount = None  # NaN reaches an ignored event's record: no amount to keep
    if amount is not None:
        amount = to_money(amount)
        if abs(amount) >= _MONEY_LIMIT:
            amount = None
    body = record.get("body")
    credited = outcome == "credited"
    return {
        "key": str(record["key"]), "name": _text(record.get("name")), "tg_id": tg_id, "amount": amount,
        "currency": _text(record.get("currency")), "created_at": _text(record.get("created_at")), "now": at,
        "outcome": outcome, "error": _text(record.get("error")), "body": None if body is None else bytes(body),
        "credited_at": at if credited else None, "credited_by": "webhook" if credited else None,
        "claimed": outcome in _CLAIMING,
    }


def _text(value: Any) -> str | None:
    return None if value is None else str(value)


async def _write_record(session: AsyncSession, params: dict[str, Any]) -> None:
    await _writing(session)
    statement = _statements(session).get("record")
    if statement is not None:
        await session.execute(statement, params)
        return
    # Without a conflict clause: the same rules, in Python, on the row read for update.
    row = (await session.execute(select(TributeEvent).where(TributeEvent.key == params["key"])
                                 .with_for_update())).scalar_one_or_none()
    if row is None:
        session.add(TributeEvent(
            key=params["key"], recorded_at=params["now"], claimed=params["claimed"], deliveries=1,
            first_delivery_at=params["now"], last_delivery_at=params["now"],
            **{k: params[k] for k in ("name", "tg_id", "amount", "currency", "created_at", "outcome", "error",
                                      "body", "credited_at", "credited_by")}))
        await session.flush()
        return
    new = params["outcome"]
    if new == "credited":
        row.outcome = new
    elif row.outcome in ("credited", "duplicate"):
        pass
    elif row.claimed and new != "duplicate":
        row.outcome = "processed"
    elif not (row.outcome == "failed" and new == "stale"):
        row.outcome = new
    for name in ("name", "tg_id", "amount", "currency", "created_at", "error", "body"):
        if params[name] is not None:
            setattr(row, name, params[name])
    row.claimed = bool(row.claimed or params["claimed"])
    row.deliveries = (row.deliveries or 0) + 1
    row.first_delivery_at = row.first_delivery_at or params["now"]
    row.last_delivery_at = params["now"]
    row.credited_at = row.credited_at or params["credited_at"]
    row.credited_by = row.credited_by or params["credited_by"]
    await session.flush()


async def record_tribute_event(session: AsyncSession | None, record: dict[str, Any]) -> None:
    """Records a verified delivery of a Tribute event and what became of it (`record` as the
    plug-in gives it: key, name, tg_id, amount, currency, created_at, outcome, error, body).

    With a session (credited, duplicate, processed): one statement in that transaction, so a
    credit and its record commit or roll back together. Without one: a transaction of its
    own; when the database cannot take it, the record is appended to SPOOL_FILE and synced
    before this returns, and written to the database later (drain_tribute_spool)."""
    at = moscow_now()
    params = _record_params(record, at)
    if session is not None:
        await _write_record(session, params)
    else:
        try:
            async with asyncio.timeout(RECORD_TIMEOUT):
                async with async_session_maker() as own:
                    await _write_record(own, params)
        except Exception as error:
            from logger import logger

            spool_tribute_record(params)
            reason = "no answer in time" if isinstance(error, TimeoutError) else f"{type(error).__name__}: {error}"
            logger.warning(f"event record: the database did not take the {params['outcome']} record of "
                           f"{params['key']}, kept in {SPOOL_FILE} until it does: {reason}")
        else:
            _drain_soon()
    for observer in RECORD_OBSERVERS:
        observer(params["outcome"])


# --- the spool: records the database could not take ---------------------------------------

_DRAINING = ".draining-"  # SPOOL_FILE + this + "<pid>-<n>": a spool taken by a drainer


def _spool_line(params: dict[str, Any]) -> bytes:
    data = dict(params)
    for name in ("now", "credited_at"):
        if data[name] is not None:
            data[name] = data[name].isoformat()
    if data["amount"] is not None:
        data["amount"] = str(data["amount"])
    if data["body"] is not None:
        data["body"] = base64.b64encode(data["body"]).decode("ascii")
    return (json.dumps(data, ensure_ascii=True, separators=(",", ":")) + "\n").encode("ascii")


def _spooled_params(line: bytes) -> dict[str, Any]:
    data = json.loads(line)
    for name in ("now", "credited_at"):
        if data[name] is not None:
            data[name] = datetime.fromisoformat(data[name])
    if data["amount"] is not None:
        data["amount"] = Decimal(data["amount"])
    if data["body"] is not None:
        data["body"] = base64.b64decode(data["body"])
    return data


def _append_synced(path: Path, data: bytes) -> None:
    """Appends `data` to `path` in one write and syncs it (and the folder, for a new file).
    Under an exclusive lock, on the file still at `path`: a drainer renames the spool away
    under the same lock, and a line written to the renamed file after it was read would be
    lost."""
    import fcntl

    path.parent.mkdir(parents=True, exist_ok=True)
    while True:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                current = os.stat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                current = False
            if not current:
                continue
            new = os.fstat(fd).st_size == 0
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        if new:
            folder = os.open(path.parent, os.O_RDONLY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        return


def spool_tribute_record(params: dict[str, Any]) -> None:
    _append_synced(SPOOL_FILE, _spool_line(params))


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


_taken = 0


def _take_spools() -> list[Path]:
    """The spool files this process may drain: the spool itself, renamed away (new records go
    to a new one), and spools taken earlier by this process or by one that died since."""
    import fcntl

    global _taken
    folder, prefix = SPOOL_FILE.parent, SPOOL_FILE.name + _DRAINING
    mine: list[Path] = []
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return []
    for name in sorted(names):
        if name.startswith(prefix):
            pid = name[len(prefix):].split("-", 1)[0]
            if pid.isdigit() and (int(pid) == os.getpid() or not _alive(int(pid))):
                mine.append(folder / name)
    try:
        fd = os.open(SPOOL_FILE, os.O_RDONLY)
    except FileNotFoundError:
        return mine
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.stat(SPOOL_FILE).st_ino != os.fstat(fd).st_ino:
                return mine  # another drainer took it a moment ago
        except FileNotFoundError:
            return mine
        _taken += 1
        taken = folder / f"{prefix}{os.getpid()}-{time.time_ns()}-{_taken}"
        os.rename(SPOOL_FILE, taken)
        mine.append(taken)
    finally:
        os.close(fd)
    return mine


def _replace_synced(path: Path, lines: list[bytes]) -> None:
    """`path` now holds `lines` instead, atomically: a crash leaves the old or the new file."""
    staging = path.with_name(path.name + ".new")
    fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, b"".join(lines))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(staging, path)


async def drain_tribute_spool(maker: Any = None) -> int:
    """Writes the spooled records to the database, each in its own transaction, and gives how
    many. A spool file goes only once all its lines are in the database; when the database
    fails again, the lines not yet written stay (a crash in between may write a line twice,
    which counts one delivery twice and changes nothing else). A line the database refuses
    while it answers goes to SPOOL_FILE.rejected, with an error in the log."""
    global _draining
    from logger import logger

    if _draining:  # the periodic round and one after a record may meet: one drains
        return 0
    _draining = True
    try:
        return await _drain(maker or async_session_maker, logger)
    finally:
        _draining = False


_draining = False


async def _drain(maker: Any, logger: Any) -> int:
    written = 0
    for path in _take_spools():
        lines = path.read_bytes().splitlines(keepends=True)
        for index, line in enumerate(lines):
            if not line.endswith(b"\n"):
                # Torn by a crash mid-write: its delivery was never answered as recorded.
                logger.error(f"event record: dropped a torn last line of {path}")
                continue
            try:
                params = _spooled_params(line)
                async with maker() as session:
                    await _write_record(session, params)
            except Exception as error:
                if await _reachable(maker):
                    logger.error(f"event record: the database refused a spooled record, kept in "
                                 f"{SPOOL_FILE}.rejected: {type(error).__name__}: {error}")
                    _append_synced(SPOOL_FILE.with_name(SPOOL_FILE.name + ".rejected"), line)
                    continue
                _replace_synced(path, lines[index:])
                raise
            written += 1
        path.unlink()
    return written


async def _reachable(maker: Any) -> bool:
    try:
        async with asyncio.timeout(RECORD_TIMEOUT):
            async with maker() as session:
                await session.execute(text("SELECT 1"))
    except Exception:
        return False
    return True


def _spool_waiting() -> bool:
    try:
        return SPOOL_FILE.exists() or any(n.startswith(SPOOL_FILE.name + _DRAINING)
                                          for n in os.listdir(SPOOL_FILE.parent))
    except OSError:
        return False


_drain_task: asyncio.Task | None = None


def _drain_soon() -> None:
    """After a record reached the database: the spool too, in the background."""
    global _drain_task
    if (_drain_task is None or _drain_task.done()) and _spool_waiting():
        _drain_task = asyncio.ensure_future(_drain_logged())


async def _drain_logged(maker: Any = None) -> None:
    from logger import logger

    try:
        written = await drain_tribute_spool(maker)
    except Exception as error:
        logger.warning(f"event record: the spool waits for the database: {type(error).__name__}: {error}")
        return
    if written:
        logger.info(f"event record: wrote {written} spooled records to the database")


async def keep_tribute_spool_drained(every: float = SPOOL_DRAIN_EVERY, maker: Any = None) -> None:
    """Drains the spool now and then every `every` seconds, until cancelled."""
    while True:
        if _spool_waiting():
            await _drain_logged(maker)
        await asyncio.sleep(every)


# --- reading the record, and crediting by hand ---------------------------------------------


async def count_failed_uncredited(maker: Any = None) -> int:
    E = TributeEvent
    async with (maker or async_session_maker)() as session:
        found = await session.execute(select(func.count()).select_from(E).where(
            E.outcome == "failed", E.credited_at.is_(None)))
        return int(found.scalar_one())


async def list_tribute_events(maker: Any = None, *, outcomes: list[str] | None = None, tg_id: int | None = None,
                              since: datetime | None = None, until: datetime | None = None,
                              limit: int = 100) -> list[TributeEvent]:
    """Recorded events, the latest delivery first (times on the Moscow wall clock)."""
    E = TributeEvent
    when = func.coalesce(E.last_delivery_at, E.recorded_at)
    query = select(E).order_by(when.desc(), E.key).limit(limit)
    if outcomes:
        query = query.where(E.outcome.in_(outcomes))
    if tg_id is not None:
        query = query.where(E.tg_id == tg_id)
    if since is not None:
        query = query.where(when >= since)
    if until is not None:
        query = query.where(when < until)
    async with (maker or async_session_maker)() as session:
        return list((await session.execute(query)).scalars())


async def credit_tribute_event(key: str, maker: Any = None, by: str = "cli") -> tuple[bool, TributeEvent | None]:
    """Credits a recorded event that was not credited: a failed one whose key nobody claimed
    since, or one skipped as a duplicate. Claims the key, credits the balance and records the
    payment in one transaction, so it credits at most once however often it is run, and a
    later delivery of the event is a repeat. Gives (credited, the event's row as it is now)."""
    E = _events.c
    async with (maker or async_session_maker)() as session:
        await _writing(session)
        taken = await session.execute(
            update(_events).where(
                E.key == key, E.credited_at.is_(None), E.tg_id.is_not(None), E.amount > 0,
                or_(and_(E.outcome == "failed", ~E.claimed), E.outcome == "duplicate"))
            .values(outcome="credited", claimed=True, credited_at=moscow_now(), credited_by=by)
            .returning(E.tg_id, E.amount))
        row = taken.first()
        if row is not None:
            await update_balance(session, row.tg_id, row.amount)
            await add_payment(session, row.tg_id, row.amount, "tribute")
        found = (await session.execute(select(TributeEvent).where(TributeEvent.key == key))).scalar_one_or_none()
        return row is not None, found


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
