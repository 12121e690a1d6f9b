"""The ledger of processed Tribute events: a key claimed in the crediting transaction makes
every later delivery of its event a repeat; keys are forgotten after EVENT_KEEP (by both the
first delivery and the event's own created_at)."""
from __future__ import annotations

import asyncio
from datetime import datetime, timedelta, timezone
from typing import Any, cast

from sqlalchemy import delete, or_, select
from sqlalchemy.engine import CursorResult
from sqlalchemy.ext.asyncio import AsyncSession

from . import sessions
from .clock import MOSCOW, moscow_now
from .record import _claim
from .schema import OWED, SpoolApplied, TributeEvent
from .sessions import _writing

# Tribute retries an unanswered delivery for about a day; keys are kept well past that.
EVENT_KEEP = timedelta(days=30)
EVENT_PRUNE_EVERY = 3600.0


async def claim_tribute_event(session: AsyncSession, key: str) -> bool:
    """True the first time `key` is claimed, claiming it in the session's transaction; False when
    it is already claimed. A key that only has a record of deliveries that credited nothing
    (failed, ignored, ...) is not claimed yet. Two sessions claiming one key at once are
    serialised by the database: the second waits for the first to commit (then sees the key
    claimed) or roll back (then claims it). The claim writes the delivery's record too (see
    record._claim): the record call that follows in the same transaction completes it."""
    return await _claim(session, key, moscow_now())


def _created_before(created_at: str | None, cutoff: datetime) -> bool:
    """Whether the event's own created_at (as the plug-in reads it: ISO 8601, a naive time
    UTC) is before `cutoff` (aware). An event with none, or one that cannot be read, never is:
    the plug-in does not judge its age, so a captured body of it would credit again the day
    its key was forgotten."""
    if created_at is None:
        return False
    try:
        created = datetime.fromisoformat(created_at)
    except (ValueError, TypeError):
        return False
    if created.tzinfo is None:
        created = created.replace(tzinfo=timezone.utc)
    return created < cutoff


_PRUNE_BATCH = 500


async def prune_tribute_events(maker: Any = None) -> int:
    """Forgets event keys past EVENT_KEEP by both their first delivery and their own
    created_at, except those that may be owed (failed, duplicate, future or invalid and
    neither credited nor dismissed, however old) and those whose created_at is unknown (a row
    from before the record included); gives how many. Also forgets which spooled lines were
    applied, after as long."""
    E = TributeEvent
    cutoff = moscow_now() - EVENT_KEEP
    event_cutoff = MOSCOW.localize(cutoff).astimezone(timezone.utc)
    gone = 0
    async with (maker or sessions.async_session_maker)() as session:
        await _writing(session)
        found = await session.execute(
            select(E.key, E.created_at).where(
                E.recorded_at < cutoff, E.first_delivery_at < cutoff, E.created_at.is_not(None),
                or_(E.outcome.is_(None), E.outcome.not_in(OWED), E.credited_at.is_not(None))))
        keys = [key for key, created_at in found if _created_before(created_at, event_cutoff)]
        for start in range(0, len(keys), _PRUNE_BATCH):
            deleted = cast(CursorResult[Any], await session.execute(
                delete(E).where(E.key.in_(keys[start:start + _PRUNE_BATCH]))))
            gone += int(deleted.rowcount or 0)
        await session.execute(delete(SpoolApplied).where(SpoolApplied.applied_at < cutoff))
    return gone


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
