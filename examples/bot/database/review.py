"""The operator's side of the record: what is still owed, the recorded events, and crediting
an event by hand."""
from __future__ import annotations

from datetime import datetime
from typing import Any

from sqlalchemy import and_, func, or_, select, update

from . import sessions
from .clock import moscow_now
from .payments import add_payment, update_balance
from .schema import TributeEvent, _events
from .sessions import _writing


async def count_failed_uncredited(maker: Any = None) -> int:
    E = TributeEvent
    async with (maker or sessions.async_session_maker)() as session:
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
    async with (maker or sessions.async_session_maker)() as session:
        return list((await session.execute(query)).scalars())


async def credit_tribute_event(key: str, maker: Any = None, by: str = "cli") -> tuple[bool, TributeEvent | None]:
    """Credits a recorded event that was not credited: a failed one whose key nobody claimed
    since, or one skipped as a duplicate. Claims the key, credits the balance and records the
    payment in one transaction, so it credits at most once however often it is run, and a
    later delivery of the event is a repeat. Gives (credited, the event's row as it is now)."""
    E = _events.c
    async with (maker or sessions.async_session_maker)() as session:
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
