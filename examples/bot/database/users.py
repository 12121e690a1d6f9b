"""The bot's users as the dialogue knows them, their keys, and the purchase a user's chat is
waiting to be paid for (temporary data)."""
from __future__ import annotations

from datetime import datetime
from decimal import Decimal
from typing import Any

from sqlalchemy import func, select
from sqlalchemy.ext.asyncio import AsyncSession

from .schema import Key, TemporaryData, User
from .sessions import _writing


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
