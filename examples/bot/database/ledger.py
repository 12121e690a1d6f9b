"""The ledger of processed Tribute events: a key claimed in the crediting transaction makes
every later delivery of its event a repeat; keys are forgotten after EVENT_KEEP."""
from __future__ import annotations

import asyncio
from datetime import timedelta
from typing import Any, cast

from sqlalchemy import delete, or_
from sqlalchemy.engine import CursorResult
from sqlalchemy.ext.asyncio import AsyncSession

from . import sessions
from .clock import moscow_now
from .record import _claim
from .schema import TributeEvent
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


async def prune_tribute_events(maker: Any = None) -> int:
    """Forgets event keys older than EVENT_KEEP, except failed events nobody credited (money
    still owed, however old); gives how many."""
    E = TributeEvent
    async with (maker or sessions.async_session_maker)() as session:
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
