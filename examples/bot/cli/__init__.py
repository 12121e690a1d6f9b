"""Operator's tool for the reference bot: fire signed Tribute events, walk the chat, read balances.

    python examples/bot/cli.py send-event --user 123 --amount 150 --currency RUB
    python examples/bot/cli.py press 123 pay_trubute
    python examples/bot/cli.py say 123 500
    python examples/bot/cli.py balance 123
    python examples/bot/cli.py events --outcome failed
    python examples/bot/cli.py credit KEY
    python examples/bot/cli.py events --owed
    python examples/bot/cli.py dismiss KEY --reason "paid twice, refunded by Tribute"

Every command has --help. Exit status: 0 done (every answer 200), 1 the server answered
otherwise (or `credit` credited nothing), 2 bad input or missing key (or an unknown event),
3 the server or the database could not be reached.

One module per command group: `send_event`, `chat` (press, say), `balance`, `events` (events,
credit); `common` holds what they share and `bot_database` how they open the bot's database.
"""
from __future__ import annotations

import argparse
import asyncio
import sys

import tribute_events  # noqa: F401
import updates  # noqa: F401

from . import balance, chat, events, send_event
from .common import EXIT_ANSWER, EXIT_INPUT, EXIT_UNREACHABLE, SECRET_HEADER, CliError  # noqa: F401
from .send_event import CLAIMED, PROCESSED, Ledger, Progress, _summary  # noqa: F401


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="cli.py",
        description="Operator's tool for the reference bot and its Tribute webhook.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for group in (send_event, chat, balance, events):
        group.add_commands(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return asyncio.run(args.run(args))
    except CliError as error:
        print(f"error: {error}", file=sys.stderr)
        return error.code
    except KeyboardInterrupt:
        return 130
