"""The record of every verified Tribute event: one row per event key, and what each delivery
of the event changes in it.

Which outcome a row keeps when its key is delivered again (the precedence) is written once,
in `_outcome_after`, and applied by the database in the record's one upsert.
"""
from __future__ import annotations

from datetime import datetime
from typing import Any, Callable

from sqlalchemy import and_, bindparam, case, func, or_
from sqlalchemy.ext.asyncio import AsyncSession

from tribute_events import RECORD_OUTCOMES

from .engines import Statements
from .limits import amount_problem, storable, user_id_problem
from .money import to_money
from .schema import _events
from .sessions import _writing

OUTCOMES = RECORD_OUTCOMES
# Outcomes of a delivery after which the event's key is claimed in the ledger.
_CLAIMING = ("credited", "duplicate", "processed")
# Seconds a record written in a transaction of its own may take before it goes to the spool.
RECORD_TIMEOUT = 10.0
# Called with each outcome recorded (ops.py counts them for /metrics).
RECORD_OBSERVERS: list[Callable[[str], None]] = []


def _outcome_after(old: Any, new: Any) -> Any:
    """The outcome a row keeps when a delivery of outcome `new.outcome` meets the row `old`:
    an operator's dismissal stands over anything (its key is claimed, so no delivery credits
    it), a credit over anything else, a duplicate skip over anything but a credit (its money
    may still be credited by hand; a failure that turns duplicate stays owed, as a duplicate),
    a claimed key's other deliveries are repeats ("processed"), and a later stale delivery
    does not hide a failure. Otherwise the latest delivery's."""
    return case(
        (old.outcome == "dismissed", old.outcome),
        (new.outcome == "credited", new.outcome),
        (or_(old.outcome == "credited", old.outcome == "duplicate"), old.outcome),
        (and_(old.claimed, new.outcome != "duplicate"), "processed"),
        (and_(old.outcome == "failed", new.outcome == "stale"), old.outcome),
        else_=new.outcome)


def _build(upsert: Any) -> dict[str, Any]:
    """One upsert per delivery, so that a credit's record is one statement in its transaction.
    The event's fields fill in what an earlier delivery did not reach; the error and body are
    the last failure's."""
    t = _events.c
    stmt = upsert(_events).values(
        key=bindparam("key"), recorded_at=bindparam("now"), claimed=bindparam("claimed"),
        name=bindparam("name"), tg_id=bindparam("tg_id"), amount=bindparam("amount"),
        amount_read=bindparam("amount_read"), currency=bindparam("currency"), created_at=bindparam("created_at"),
        first_delivery_at=bindparam("now"), last_delivery_at=bindparam("now"), deliveries=1,
        outcome=bindparam("outcome"), error=bindparam("error"), body=bindparam("body"),
        credited_at=bindparam("credited_at"), credited_by=bindparam("credited_by"))
    new = stmt.excluded
    keep = {name: func.coalesce(new[name], t[name])
            for name in ("name", "tg_id", "amount", "amount_read", "currency", "created_at", "error", "body")}
    return {"record": stmt.on_conflict_do_update(index_elements=[t.key], set_={
        **keep,
        "outcome": _outcome_after(t, new),
        "claimed": or_(t.claimed, new.claimed),
        "deliveries": t.deliveries + 1,
        "first_delivery_at": func.coalesce(t.first_delivery_at, new.first_delivery_at),
        "last_delivery_at": new.last_delivery_at,
        "credited_at": func.coalesce(t.credited_at, new.credited_at),
        "credited_by": func.coalesce(t.credited_by, new.credited_by),
    })}


_statements = Statements(_build)


def _record_params(record: dict[str, Any], at: datetime) -> dict[str, Any]:
    """The record's values as its columns hold them. Whatever a column cannot hold is left out
    of it, kept exact in the text beside it (the amount) or in the body; text is made storable.
    A failed delivery whose user id or amount is beyond the columns is `invalid`: no retry of
    it can ever be credited here."""
    outcome = record["outcome"]
    if outcome not in OUTCOMES:
        raise ValueError(f"unknown event outcome {outcome!r}")
    error = _text(record.get("error"))
    tg_id = record.get("tg_id")
    beyond = None if tg_id is None else user_id_problem(tg_id)
    if beyond is not None:
        tg_id = None  # the failed body keeps what it was
    amount = record.get("amount")
    amount_read = None if amount is None else str(amount)
    if amount is not None:
        problem = amount_problem(amount)
        if problem is None:
            amount = to_money(amount)
        else:
            amount = None
            beyond = beyond or problem
    if outcome == "failed" and beyond is not None:
        outcome, error = "invalid", beyond if error is None else f"{beyond}; {error}"
    body = record.get("body")
    credited = outcome == "credited"
    return {
        "key": str(record["key"]), "name": _text(record.get("name")), "tg_id": tg_id, "amount": amount,
        "amount_read": amount_read, "currency": _text(record.get("currency")),
        "created_at": _text(record.get("created_at")), "now": at,
        "outcome": outcome, "error": error, "body": None if body is None else bytes(body),
        "credited_at": at if credited else None, "credited_by": "webhook" if credited else None,
        "claimed": outcome in _CLAIMING,
    }


def _text(value: Any) -> str | None:
    return None if value is None else storable(str(value))


async def _write_record(session: AsyncSession, params: dict[str, Any]) -> None:
    await _writing(session)
    await session.execute(_statements(session)["record"], params)
