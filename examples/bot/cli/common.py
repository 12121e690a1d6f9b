"""What every command shares: exit statuses, errors, argument types, the bot's addresses."""
from __future__ import annotations

import argparse
from datetime import datetime
from decimal import Decimal, InvalidOperation
from typing import Any

import config
import tribute_events


EXIT_ANSWER, EXIT_INPUT, EXIT_UNREACHABLE = 1, 2, 3
SECRET_HEADER = "X-Telegram-Bot-Api-Secret-Token"


def with_examples(description: str, *examples: str) -> dict[str, Any]:
    """add_parser's keywords for a command whose --help ends with `examples`, each a line that
    works as typed: the description filled to the terminal as argparse would, the examples
    kept as they are."""
    import shutil
    import textwrap

    width = max(40, min(shutil.get_terminal_size().columns, 100) - 2)
    return dict(description=textwrap.fill(description, width), formatter_class=argparse.RawDescriptionHelpFormatter,
                epilog="examples:\n" + "\n".join(f"  {example}" for example in examples))


class CliError(Exception):
    def __init__(self, message: str, code: int = EXIT_INPUT):
        super().__init__(message)
        self.code = code



# --- argument types (their messages are what the operator sees) -----------------------


def user_id(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"user id must be an integer, not {text!r}") from None


def amount(text: str) -> int | float:
    try:
        value = Decimal(text)
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"amount must be a number (minor units), not {text!r}") from None
    if not value.is_finite():
        raise argparse.ArgumentTypeError(f"amount must be a finite number, not {text!r}")
    return int(value) if value == value.to_integral_value() else float(value)


def currency(text: str) -> str:
    code = text.strip().upper()
    if code not in tribute_events.CURRENCY_SCALES:
        known = ", ".join(sorted(tribute_events.CURRENCY_SCALES))
        raise argparse.ArgumentTypeError(f"unknown currency {text!r} (known: {known})")
    return code


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 0, not {text!r}")
    return value


def _local_host() -> str:
    return "127.0.0.1" if config.WEB_HOST in ("", "0.0.0.0", "::") else config.WEB_HOST


def default_tribute_url() -> str:
    return f"http://{_local_host()}:{config.WEB_PORT}{config.TRIBUTE_WEBHOOK_PATH}"


def default_telegram_url() -> str:
    return f"http://{_local_host()}:{config.WEB_PORT}{config.TELEGRAM_WEBHOOK_PATH}"


def _unreachable(url: str, error: BaseException) -> CliError:
    reason = str(error) or type(error).__name__
    return CliError(f"cannot reach {url}: {reason} (is the bot running?)", EXIT_UNREACHABLE)


def moment(text: str) -> datetime:
    try:
        return datetime.fromisoformat(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"time must be ISO 8601 on the Moscow clock, e.g. 2026-12-21 or 2026-12-21T08:30, not {text!r}") from None


def event_key(text: str) -> str:
    key = text.strip().lower()
    if len(key) != 64 or any(c not in "0123456789abcdef" for c in key):
        raise argparse.ArgumentTypeError(f"an event key is 64 hexadecimal digits (see `events`), not {text!r}")
    return key



def _number(value: Any) -> str:
    """Money with two places, as the bot keeps it."""
    from handlers.texts import money

    return money(value)

