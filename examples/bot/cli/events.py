"""events and credit: the bot's record of Tribute events, and crediting one by hand."""
from __future__ import annotations

import argparse
import json
import sys
from typing import Any

import tribute_events

from .common import EXIT_ANSWER, CliError, _number, event_key, moment, positive, user_id, with_examples
from .target import DATABASE_URL_HELP, bot_database


def _when(value: Any) -> str | None:
    return None if value is None else f"{value:%Y-%m-%d %H:%M:%S}"


def _event_fields(row: Any) -> dict[str, Any]:
    import base64

    return {
        "key": row.key, "outcome": row.outcome, "name": row.name, "tg_id": row.tg_id,
        "amount": None if row.amount is None else _number(row.amount), "currency": row.currency,
        "created_at": row.created_at, "first_delivery_at": _when(row.first_delivery_at),
        "last_delivery_at": _when(row.last_delivery_at), "deliveries": row.deliveries,
        "claimed": bool(row.claimed), "recorded_at": _when(row.recorded_at),
        "credited_at": _when(row.credited_at), "credited_by": row.credited_by, "error": row.error,
        "body": None if row.body is None else base64.b64encode(row.body).decode("ascii"),
    }


def _events_table(rows: list[dict[str, Any]]) -> list[str]:
    columns = [("LAST DELIVERY", "last_delivery_at"), ("OUTCOME", "outcome"), ("USER", "tg_id"),
               ("AMOUNT", "amount"), ("CUR", "currency"), ("N", "deliveries"), ("CREDITED", "credited"),
               ("KEY", "key"), ("ERROR", "error")]
    cells = []
    for row in rows:
        shown = dict(row, last_delivery_at=row["last_delivery_at"] or row["recorded_at"],
                     outcome=row["outcome"] or "claimed",
                     credited=f"{row['credited_at']} {row['credited_by']}" if row["credited_at"] else "")
        cells.append(["" if shown[name] is None else str(shown[name]).replace("\n", " ") for _, name in columns])
    widths = [max([len(title)] + [len(c[i]) for c in cells]) for i, (title, _) in enumerate(columns)]
    right = {"USER", "AMOUNT", "N"}

    def line(values: list[str]) -> str:
        return "  ".join(v.rjust(w) if columns[i][0] in right else v.ljust(w)
                         for i, (v, w) in enumerate(zip(values, widths))).rstrip()

    return [line([title for title, _ in columns])] + [line(c) for c in cells]


async def _events(args: argparse.Namespace) -> int:
    async with bot_database(args, ("tribute_events",)) as (choice, maker):
        import database  # once the URL is checked: its engine is made at import

        rows = await database.list_tribute_events(
            maker, outcomes=args.outcome, tg_id=args.user, since=args.since, until=args.until, limit=args.limit)
    fields = [_event_fields(row) for row in rows]
    # JSON stays one document on stdout for whatever reads it; the line goes beside it.
    print(choice.line, file=sys.stderr if args.json else sys.stdout)
    if args.json:
        print(json.dumps(fields, ensure_ascii=False, indent=2))
    elif not fields:
        print("no recorded events match")
    else:
        print("\n".join(_events_table(fields)))
        print(f"({len(fields)} event{'s' if len(fields) != 1 else ''}, latest delivery first, Moscow time"
              f"{'; more with --limit' if len(fields) == args.limit else ''})")
    return 0


async def _credit(args: argparse.Namespace) -> int:
    async with bot_database(args, ("tribute_events", "users", "payments"), doing="write to") as (choice, maker):
        import database  # once the URL is checked: its engine is made at import

        credited, row = await database.credit_tribute_event(args.key, maker)
    print(choice.line)
    if row is None:
        raise CliError(f"no recorded event {args.key} (see `events`)")
    what = f"{_number(row.amount)} {row.currency or ''}".rstrip() if row.amount is not None else "no amount"
    if credited:
        print(f"credited {what} to user {row.tg_id} (event {row.key}); the user was not notified")
        return 0
    if row.credited_at is not None:
        reason = f"already credited at {_when(row.credited_at)} by {row.credited_by}"
    elif row.claimed and row.outcome not in ("duplicate",):
        reason = f"already processed ({row.outcome or 'claimed'}) by the webhook"
    elif row.tg_id is None or row.amount is None or row.amount <= 0:
        reason = f"the record names no user and positive amount ({row.outcome}: {row.error or 'no error'})"
    else:
        reason = f"its outcome is {row.outcome}: only failed events and duplicate skips are credited by hand"
    print(f"nothing credited: event {row.key}: {reason}")
    return EXIT_ANSWER


def add_commands(commands: Any) -> None:
    events = commands.add_parser(
        "events", help="list the recorded Tribute events",
        **with_examples(
            "List the bot's record of verified Tribute events, the latest delivery first: what became of "
            "each (credited, duplicate, processed, ignored, invalid, stale, failed), with the key that "
            "`credit` takes. A table, or JSON with --json (the body base64). Read from the database of the "
            "bot on WEB_PORT (or, with no bot running, from DATABASE_URL or --database-url); the first "
            "line says which.",
            "scripts/cli events --outcome failed",
            "scripts/cli events --user 123 --since 2026-12-21",
            "scripts/cli events --json --limit 5"),
    )
    events.add_argument("--outcome", action="append", choices=tribute_events.RECORD_OUTCOMES,
                        help="only events with this outcome (repeat for several)")
    events.add_argument("--user", type=user_id, help="only events for this Telegram user id")
    events.add_argument("--since", type=moment, help="latest delivery at or after this time (Moscow clock)")
    events.add_argument("--until", type=moment, help="latest delivery before this time (Moscow clock)")
    events.add_argument("--limit", type=positive, default=50, help="events to list (default: %(default)s)")
    events.add_argument("--json", action="store_true", help="print JSON instead of a table")
    events.add_argument("--database-url", help=DATABASE_URL_HELP)
    events.set_defaults(run=_events)

    credit = commands.add_parser(
        "credit", help="credit a recorded event that was not credited",
        **with_examples(
            "Credit the balance for a recorded event that was not credited: one that failed (and whose "
            "retries did not credit it), or one skipped as a duplicate. The key is claimed in the same "
            "transaction as the balance and the payment, so a second `credit` of it, or a later delivery, "
            "credits nothing. The user is not notified.",
            "scripts/cli events --outcome failed   # the KEY column",
            "scripts/cli credit KEY                # the full 64 hexadecimal digits"),
    )
    credit.add_argument("key", type=event_key, metavar="KEY", help="the event key, as `events` shows it")
    credit.add_argument("--database-url", help=DATABASE_URL_HELP)
    credit.set_defaults(run=_credit)
