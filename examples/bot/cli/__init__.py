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
credit); `common` holds what they share, `target` which database they open (the running
bot's, or they refuse) and how, without ever making one.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import sys

import tribute_events  # noqa: F401
import updates  # noqa: F401

from . import balance, chat, events, send_event
from .common import EXIT_ANSWER, EXIT_INPUT, EXIT_UNREACHABLE, SECRET_HEADER, CliError, with_examples  # noqa: F401
from .send_event import CLAIMED, PROCESSED, Ledger, Progress, _summary  # noqa: F401


EXAMPLES = (
    "scripts/cli send-event --user 123 --amount 150",
    "scripts/cli balance 123",
    "scripts/cli events --outcome failed",
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="cli.py", **with_examples("Operator's tool for the reference bot and its Tribute webhook.", *EXAMPLES))
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for group in (send_event, chat, balance, events):
        group.add_commands(commands)
    return parser


def _run(argv: list[str] | None) -> int:
    try:
        args = build_parser().parse_args(argv)
        return asyncio.run(args.run(args))
    except CliError as error:
        print(f"error: {error}", file=sys.stderr)
        return error.code
    except KeyboardInterrupt:
        return 130
    except SystemExit as done:  # argparse's --help and usage errors: flushed below like the rest
        return done.code if isinstance(done.code, int) else 0 if done.code is None else EXIT_INPUT


def main(argv: list[str] | None = None) -> int:
    try:
        code = _run(argv)
        # Piped output is buffered: a reader gone early (`| head -1`) shows here, not at exit.
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        # The reader has what it wanted; what is left in the buffer goes nowhere, quietly, and
        # the exit status is that of a command that said what was asked of it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        for stream in (sys.stdout, sys.stderr):
            try:
                os.dup2(devnull, stream.fileno())
            except (OSError, ValueError):
                pass
        os.close(devnull)
        return 0
