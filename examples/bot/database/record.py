"""The record of every verified Tribute event: one row per event key, and what each delivery
of the event changes in it.

Which outcome a row keeps when its key is delivered again (the precedence) is written once,
in `_outcome_after`, and applied by the database in the record's one upsert.
"""
from __future__ import annotations

import json
from contextvars import ContextVar
from datetime import datetime
from decimal import Decimal
from typing import Any, Callable, cast

from sqlalchemy import and_, bindparam, case, func, or_, update
from sqlalchemy.engine import CursorResult
from sqlalchemy.ext.asyncio import AsyncSession

import config
from tribute_events import CURRENCY_SCALES, RECORD_OUTCOMES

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
    changes = {
        **keep,
        "outcome": _outcome_after(t, new),
        "claimed": or_(t.claimed, new.claimed),
        "deliveries": t.deliveries + 1,
        "first_delivery_at": func.coalesce(t.first_delivery_at, new.first_delivery_at),
        "last_delivery_at": new.last_delivery_at,
        "credited_at": func.coalesce(t.credited_at, new.credited_at),
        "credited_by": func.coalesce(t.credited_by, new.credited_by),
    }
    # Bound as "new_<column>": an UPDATE reserves the columns' own names.
    corrected = {name: func.coalesce(bindparam(f"new_{name}", type_=t[name].type), t[name]) for name in keep}
    return {
        "record": stmt.on_conflict_do_update(index_elements=[t.key], set_=changes),
        # The ledger's claim: the record of a credited delivery, written only where the key is
        # not claimed yet (no row changed: a repeat). The conflict clause makes a second claim
        # of one key wait for the first transaction, as a plain insert would.
        "claim": stmt.on_conflict_do_update(index_elements=[t.key], set_=changes, where=~t.claimed),
        # What the claim could not know yet: the event's fields, and another outcome than
        # the credit it wrote (see _correct_claim).
        "complete": update(_events).where(t.key == bindparam("new_key")).values(**corrected),
        "correct": update(_events).where(t.key == bindparam("new_key")).values(
            **corrected, outcome=bindparam("new_outcome"), credited_at=None, credited_by=None),
    }


_statements = Statements(_build)


def _record_params(record: dict[str, Any], at: datetime) -> dict[str, Any]:
    """The record's values as its columns hold them. Whatever a column cannot hold is left out
    of it, kept exact in the text beside it (the amount as read) or in the body; text is made
    storable. A failed delivery whose user id or amount is beyond the columns is `invalid`: no
    retry of it can ever be credited here."""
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
            amount_read = str(amount)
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


# session.info: the keys this transaction claimed, with the event's fields their claim wrote.
_CLAIMED_HERE = "claimed_keys"
_FIELDS = ("name", "tg_id", "amount", "amount_read", "currency", "created_at", "error", "body")

# The aiohttp request of the Tribute delivery the running task handles, set by the bot's route
# (run.py): its body tells the claim the event's fields before the record call brings them.
DELIVERY: ContextVar[Any] = ContextVar("tribute_delivery", default=None)


async def _expected_fields() -> dict[str, Any]:
    """The fields the plug-in will record for the balance event being delivered, read from its
    body (already read and kept by aiohttp) the way the plug-in reads them, for the common
    form only: a JSON object whose user id and amount are integers and whose currency is one
    the plug-in knows. Empty otherwise. Only a guess: the record call checks it."""
    request = DELIVERY.get()
    if request is None:
        return {}
    try:
        data = json.loads(await request.read())
    except (ValueError, OSError):
        return {}
    payload = data.get("payload") if isinstance(data, dict) else None
    name = data.get("name") if isinstance(data, dict) else None
    if not isinstance(payload, dict) or not isinstance(name, str):
        return {}
    tg_id, minor = payload.get("telegram_user_id"), payload.get("amount")
    currency = payload.get("currency", config.TRIBUTE_CURRENCY)
    if type(tg_id) is not int or type(minor) is not int or not isinstance(currency, str):
        return {}
    scale = CURRENCY_SCALES.get(currency.upper())
    if scale is None:
        return {}
    created_at = data.get("created_at")
    return {"name": name.strip(), "tg_id": tg_id, "amount": Decimal(minor) / scale,
            "currency": currency.upper(), "created_at": None if created_at is None else str(created_at)}


async def _claim(session: AsyncSession, key: str, at: datetime) -> bool:
    """Claims `key` in the session's transaction, writing the record of its delivery as the
    credit it most often turns out to be, with the event's fields when the body tells them:
    one statement where a claim and a record were two. True when claimed now; False when it
    was claimed already (nothing written)."""
    await _writing(session)
    params = _record_params({"key": key, "outcome": "credited", **await _expected_fields()}, at)
    claimed = cast(CursorResult[Any], await session.execute(_statements(session)["claim"], params))
    if claimed.rowcount != 1:
        return False
    session.info.setdefault(_CLAIMED_HERE, {})[params["key"]] = {name: params[name] for name in _FIELDS}
    return True


async def _write_record(session: AsyncSession, params: dict[str, Any]) -> None:
    await _writing(session)
    claimed_here = session.info.get(_CLAIMED_HERE)
    written = claimed_here.pop(params["key"], None) if claimed_here else None
    if written is not None:
        await _correct_claim(session, params, written)
        return
    await session.execute(_statements(session)["record"], params)


async def _correct_claim(session: AsyncSession, params: dict[str, Any], written: dict[str, Any]) -> None:
    """The record of a delivery whose claim in this transaction already wrote it as credited
    (its delivery counted, with the fields `written`): nothing more for a credit whose fields
    the claim got right, the event's fields for one it did not, and for another outcome (a
    duplicate skip) that outcome instead of the credit. The key was unclaimed before the
    claim, so by the precedence the delivery's own outcome stands."""
    statements = _statements(session)
    values = {f"new_{name}": params[name] for name in ("key", "outcome", *_FIELDS)}
    if params["outcome"] != "credited":
        await session.execute(statements["correct"], values)
    elif any(params[name] is not None and params[name] != written[name] for name in _FIELDS):
        del values["new_outcome"]
        await session.execute(statements["complete"], values)
