"""Balances and payments: the two writes of a credit, and reading them back.

Each write is one statement built once per dialect on the tables rather than the ORM classes
and executed with its values: SQLAlchemy then reuses its compiled form and skips the ORM's
bulk-insert machinery, which costs more than the statement itself.
"""
from __future__ import annotations

from decimal import Decimal
from typing import Any

from sqlalchemy import bindparam, insert, select
from sqlalchemy.ext.asyncio import AsyncSession

from .clock import moscow_now
from .engines import Statements
from .limits import refuse_beyond
from .money import to_money
from .schema import Payment, User, _payments, _users
from .sessions import _writing


def _build(upsert: Any) -> dict[str, Any]:
    # A payment can arrive for someone who never opened the bot: keep the money. The new
    # balance comes back in the same statement, for the notification.
    credit = upsert(_users).values(tg_id=bindparam("tg_id"), balance=bindparam("balance"), is_bot=False)
    return {
        "add_payment": insert(_payments).values(
            tg_id=bindparam("tg_id"), amount=bindparam("amount"), status="success",
            created_at=bindparam("created_at"), payment_system=bindparam("payment_system")),
        "credit": credit.on_conflict_do_update(
            index_elements=[_users.c.tg_id], set_={"balance": _users.c.balance + credit.excluded.balance}
        ).returning(_users.c.balance),
    }


_statements = Statements(_build)

_BALANCES = "balances"  # session.info: the balance each user was left with by update_balance


def balance_written(session: AsyncSession, tg_id: int) -> Decimal | None:
    """The balance `update_balance` left `tg_id` with in this session, None if it did not
    credit them here (or could not tell)."""
    return session.info.get(_BALANCES, {}).get(tg_id)


async def update_balance(session: AsyncSession, tg_id: int, amount: float) -> None:
    # Added in SQL, not read-modify-write: two credits in separate sessions must not lose one.
    # A user id or sum beyond the columns is refused before any SQL, naming which.
    refuse_beyond(tg_id, amount)
    await _writing(session)
    # The plug-in gives a float in major units: exact from here on.
    found = await session.execute(_statements(session)["credit"], {"tg_id": tg_id, "balance": to_money(amount)})
    session.info.setdefault(_BALANCES, {})[tg_id] = found.scalar_one()


async def add_payment(session: AsyncSession, tg_id: int, amount: float, payment_system: str) -> None:
    refuse_beyond(tg_id, amount)
    await _writing(session)
    await session.execute(_statements(session)["add_payment"], {
        "tg_id": tg_id,
        "amount": to_money(amount),
        "created_at": moscow_now(),
        "payment_system": payment_system,
    })


async def get_balance(session: AsyncSession, tg_id: int) -> Decimal:
    found = await session.execute(select(User.balance).where(User.tg_id == tg_id))
    balance = found.scalar_one_or_none()
    return balance if balance is not None else Decimal("0.00")


async def get_payments(session: AsyncSession, tg_id: int, limit: int = 10) -> list[Payment]:
    found = await session.execute(
        select(Payment)
        .where(Payment.tg_id == tg_id)
        .order_by(Payment.created_at.desc(), Payment.id.desc())
        .limit(limit)
    )
    return list(found.scalars())
