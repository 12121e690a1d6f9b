"""Exact money: amounts as Decimals with two places, and the column type that stores them."""
from __future__ import annotations

from decimal import ROUND_HALF_UP, Context, Decimal
from typing import Any

from sqlalchemy import BigInteger, Numeric
from sqlalchemy.types import TypeDecorator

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
