"""What the bot's columns can hold, and text made storable: a value beyond them is refused
with a reason before any SQL (the record calls such an event `invalid`), and text the
database refuses is escaped rather than failing the statement it is in."""
from __future__ import annotations

from decimal import Decimal
from typing import Any

_INT64 = 2**63
_MONEY_LIMIT = Decimal(10) ** 16  # what both stores hold: NUMERIC(20, 2), and hundredths in 64 bits


def user_id_problem(tg_id: Any) -> str | None:
    """Why `tg_id` is no user the users table can hold, None when it is one."""
    if isinstance(tg_id, int) and not isinstance(tg_id, bool) and -_INT64 <= tg_id < _INT64:
        return None
    return f"user id {tg_id} is beyond what the bot's user ids hold (64-bit integers)"


def amount_problem(amount: Any) -> str | None:
    """Why `amount` (major units) is no sum a balance or payment can hold, None when it is one."""
    exact = Decimal(repr(amount)) if isinstance(amount, float) else amount
    if isinstance(exact, (Decimal, int)) and not isinstance(exact, bool):
        value = Decimal(exact)
        if value.is_finite() and abs(value) < _MONEY_LIMIT:
            return None
    return f"amount {amount} is beyond what the bot's balances hold (less than 10^16)"


def refuse_beyond(tg_id: Any, amount: Any) -> None:
    """Raises ValueError, naming what, when either value is beyond its column."""
    problem = user_id_problem(tg_id) or amount_problem(amount)
    if problem is not None:
        raise ValueError(problem)


# What PostgreSQL's text refuses: U+0000, and the lone surrogates that have no UTF-8 form (no
# driver can send them to SQLite either). The backslash is escaped too, so that the escaped
# text reads back unambiguously.
_ESCAPED = {0: "\\u0000", ord("\\"): "\\\\"}


def storable(text: str) -> str:
    """`text` with what the database refuses written as \\uXXXX (and \\ as \\\\), unchanged
    (the same object) when it has none of it."""
    if "\x00" not in text:
        try:
            text.encode("utf-8")
            return text
        except UnicodeEncodeError:
            pass
    out = []
    for ch in text:
        code = ord(ch)
        if code in _ESCAPED:
            out.append(_ESCAPED[code])
        elif 0xD800 <= code < 0xE000:
            out.append(f"\\u{code:04x}")
        else:
            out.append(ch)
    return "".join(out)
