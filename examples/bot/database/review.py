"""The operator's side of the record: what is still owed, the recorded events, crediting an
event by hand, and dismissing one that nobody will credit."""
from __future__ import annotations

from datetime import datetime
from decimal import Decimal
from typing import Any

from sqlalchemy import and_, func, or_, select, update

from . import sessions, unstorable
from .clock import moscow_now
from .payments import add_payment, update_balance
from .schema import OWED, TributeEvent, _events
from .sessions import _writing

# What `dismiss` takes: what may be owed (OWED), and what the database could not store.
DISMISSABLE = OWED
UNSTORABLE = "unstorable"


def _owed_where() -> Any:
    E = TributeEvent
    return and_(E.outcome.in_(OWED), E.credited_at.is_(None), E.dismissed_at.is_(None))


async def count_failed_uncredited(maker: Any = None) -> int:
    return (await count_uncredited(maker))["failed"]


async def count_uncredited(maker: Any = None) -> dict[str, int]:
    """What may be owed, by outcome: the records not credited and not dismissed (failed,
    duplicate, future, invalid), and the records the database refused (unstorable)."""
    E = TributeEvent
    counts = dict.fromkeys((*OWED, UNSTORABLE), 0)
    async with (maker or sessions.async_session_maker)() as session:
        found = await session.execute(select(E.outcome, func.count()).where(_owed_where()).group_by(E.outcome))
        for outcome, count in found:
            counts[str(outcome)] = int(count)
    counts[UNSTORABLE] = len(unstorable.rejected_records())
    return counts


async def list_owed_events(maker: Any = None) -> tuple[list[TributeEvent], Decimal]:
    """The recorded events that may be owed, the oldest first delivery first, and the sum of
    their amounts (major units; records without one add nothing)."""
    E = TributeEvent
    first = func.coalesce(E.first_delivery_at, E.recorded_at)
    async with (maker or sessions.async_session_maker)() as session:
        rows = list((await session.execute(select(E).where(_owed_where()).order_by(first, E.key))).scalars())
    total = sum((row.amount for row in rows if row.amount is not None and row.amount > 0), Decimal("0.00"))
    return rows, total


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


async def _row(session: Any, key: str) -> TributeEvent | None:
    return (await session.execute(select(TributeEvent).where(TributeEvent.key == key))).scalar_one_or_none()


async def _taken_in(key: str, maker: Any) -> None:
    """A record of `key` the database refused, written now in a form it takes (see
    unstorable) and merged with the key's row, so it can be credited or dismissed like any
    other and leaves the rejected file; nothing when there is none."""
    await unstorable.take_in(key, maker)


async def credit_tribute_event(key: str, maker: Any = None, by: str = "cli") -> tuple[bool, TributeEvent | None]:
    """Credits a recorded event that was not credited: a failed one whose key nobody claimed
    since, one skipped as a duplicate, one dated ahead (future), or one the webhook could not
    credit (invalid) that names a user and an amount the bot holds; also one the database
    refused (taken in from the rejected file first). Never a dismissed one. Claims the key,
    credits the balance and records the payment in one transaction, so it credits at most once
    however often it is run, and a later delivery of the event is a repeat. Gives (credited,
    the event's row as it is now)."""
    E = _events.c
    maker = maker or sessions.async_session_maker
    await _taken_in(key, maker)
    async with maker() as session:
        await _writing(session)
        taken = await session.execute(
            update(_events).where(
                E.key == key, E.credited_at.is_(None), E.dismissed_at.is_(None), E.tg_id.is_not(None),
                E.amount > 0,
                or_(and_(E.outcome == "failed", ~E.claimed), E.outcome.in_(("duplicate", "future", "invalid"))))
            .values(outcome="credited", claimed=True, credited_at=moscow_now(), credited_by=by)
            .returning(E.tg_id, E.amount))
        row = taken.first()
        if row is not None:
            await update_balance(session, row.tg_id, row.amount)
            await add_payment(session, row.tg_id, row.amount, "tribute")
        return row is not None, await _row(session, key)


async def dismiss_tribute_event(key: str, reason: str, by: str, maker: Any = None) -> tuple[bool, TributeEvent | None]:
    """Marks an event that may be owed (failed, duplicate, future, invalid, or refused by the
    database) as dismissed: who, when, why and the outcome it had are kept, its key is claimed
    so that a later delivery is a repeat, and it leaves the gauges and `events --owed`. A
    credited or already dismissed event is left as it is. Gives (dismissed, the row now)."""
    E = _events.c
    maker = maker or sessions.async_session_maker
    await _taken_in(key, maker)
    async with maker() as session:
        await _writing(session)
        taken = await session.execute(
            update(_events).where(E.key == key, E.credited_at.is_(None), E.dismissed_at.is_(None),
                                  E.outcome.in_(DISMISSABLE))
            .values(dismissed_outcome=E.outcome, outcome="dismissed", claimed=True, dismissed_at=moscow_now(),
                    dismissed_by=by, dismissed_reason=reason)
            .returning(E.key))
        return taken.first() is not None, await _row(session, key)
