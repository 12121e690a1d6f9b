"""The bot's database: users with balances, keys, payments and per-user temporary data.

SQLAlchemy 2 async ORM on any async URL (SQLite through aiosqlite by default).
`async_session_maker()` gives a transaction: `async with async_session_maker() as session:`
commits when the block ends normally and rolls back when it raises, so a credit that fails
part-way leaves nothing behind. The functions below only flush; the block commits.
"""
from __future__ import annotations

from datetime import datetime
from pathlib import Path
from typing import Any, cast

import pytz
from sqlalchemy import JSON, BigInteger, Boolean, DateTime, Float, Integer, String
from sqlalchemy import Text, event, func, select, update
from sqlalchemy.engine import CursorResult, make_url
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


class TemporaryData(Base):
    __tablename__ = "temporary_data"

    tg_id: Mapped[int] = mapped_column(BigInteger, primary_key=True, autoincrement=False)
    state: Mapped[str | None] = mapped_column(Text)
    data: Mapped[dict[str, Any] | None] = mapped_column(JSON)
    updated_at: Mapped[datetime] = mapped_column(DateTime, default=moscow_now, onupdate=moscow_now)


# --- engine and sessions -----------------------------------------------------------------


def make_engine(url: str) -> AsyncEngine:
    parsed = make_url(url)
    kwargs: dict[str, Any] = {}
    folder: Path | None = None
    if parsed.get_backend_name() == "sqlite":
        database = parsed.database
        if database and database != ":memory:" and not database.startswith("file:"):
            folder = Path(database).parent
        # Concurrent webhook deliveries write from separate sessions: wait for the file
        # lock instead of failing at once.
        kwargs["connect_args"] = {"timeout": 30}
    engine = create_async_engine(url, **kwargs)
    if folder is not None:
        # Made on first connection, not at import: importing the bot's modules writes nothing.
        @event.listens_for(engine.sync_engine, "do_connect")
        def _make_folder(*args: Any) -> None:
            folder.mkdir(parents=True, exist_ok=True)

    return engine


class TransactionalSessionMaker:
    """Calling it gives `async with` a session whose block is one transaction."""

    def __init__(self, engine: AsyncEngine):
        self.engine = engine
        self._maker = async_sessionmaker(engine, expire_on_commit=False)

    def __call__(self) -> "_Transaction":
        return _Transaction(self._maker)


class _Transaction:
    __slots__ = ("_maker", "_session")

    def __init__(self, maker: async_sessionmaker[AsyncSession]):
        self._maker = maker
        self._session: AsyncSession | None = None

    async def __aenter__(self) -> AsyncSession:
        self._session = self._maker()
        return self._session

    async def __aexit__(self, exc_type, exc, tb) -> bool:
        session, self._session = self._session, None
        assert session is not None, "__aexit__ without __aenter__"
        try:
            if exc_type is None:
                await session.commit()
            else:
                await session.rollback()
        finally:
            await session.close()
        return False


def make_session_maker(engine: AsyncEngine) -> TransactionalSessionMaker:
    return TransactionalSessionMaker(engine)


async def create_schema(engine: AsyncEngine) -> None:
    async with engine.begin() as conn:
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


async def update_balance(session: AsyncSession, tg_id: int, amount: float) -> None:
    # Added in SQL, not read-modify-write: two credits in separate sessions must not lose one.
    changed = cast(CursorResult[Any], await session.execute(
        update(User).where(User.tg_id == tg_id).values(balance=User.balance + amount)
    ))
    if changed.rowcount == 0:
        # A payment can arrive for someone who never opened the bot: keep the money.
        session.add(User(tg_id=tg_id, balance=float(amount), is_bot=False))
    await session.flush()


# --- keys --------------------------------------------------------------------------------


async def get_key_count(session: AsyncSession, tg_id: int) -> int:
    found = await session.execute(select(func.count(Key.id)).where(Key.tg_id == tg_id))
    return int(found.scalar_one())


async def create_key(
    session: AsyncSession, tg_id: int, name: str, expires_at: datetime | None = None
) -> Key:
    key = Key(tg_id=tg_id, name=name, expires_at=expires_at)
    session.add(key)
    await session.flush()
    return key


# --- payments ----------------------------------------------------------------------------


async def add_payment(
    session: AsyncSession, tg_id: int, amount: float, payment_system: str
) -> Payment:
    payment = Payment(
        tg_id=tg_id,
        amount=float(amount),
        status="success",
        created_at=datetime.now(MOSCOW).replace(tzinfo=None),
        payment_system=payment_system,
    )
    session.add(payment)
    await session.flush()
    return payment


async def get_payments(session: AsyncSession, tg_id: int, limit: int = 10) -> list[Payment]:
    found = await session.execute(
        select(Payment)
        .where(Payment.tg_id == tg_id)
        .order_by(Payment.created_at.desc(), Payment.id.desc())
        .limit(limit)
    )
    return list(found.scalars())


# --- temporary data (a pending purchase the bot is waiting to be paid for) ---------------


async def get_temporary_data(session: AsyncSession, tg_id: int) -> dict[str, Any] | None:
    row = await session.get(TemporaryData, tg_id)
    if row is None:
        return None
    return {"state": row.state, "data": dict(row.data or {})}


async def set_temporary_data(
    session: AsyncSession, tg_id: int, state: str | None, data: dict[str, Any] | None = None
) -> None:
    row = await session.get(TemporaryData, tg_id)
    if row is None:
        session.add(TemporaryData(tg_id=tg_id, state=state, data=dict(data or {})))
    else:
        row.state = state
        row.data = dict(data or {})
    await session.flush()


async def clear_temporary_data(session: AsyncSession, tg_id: int) -> None:
    row = await session.get(TemporaryData, tg_id)
    if row is not None:
        await session.delete(row)
        await session.flush()
