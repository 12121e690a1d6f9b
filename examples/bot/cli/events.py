"""events, credit and dismiss: the bot's record of Tribute events, what may be owed, crediting
one by hand and dismissing one that nobody will credit."""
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
        "amount": _amount(row.amount, row.amount_read), "currency": row.currency,
        "created_at": row.created_at, "first_delivery_at": _when(row.first_delivery_at),
        "last_delivery_at": _when(row.last_delivery_at), "deliveries": row.deliveries,
        "claimed": bool(row.claimed), "recorded_at": _when(row.recorded_at),
        "credited_at": _when(row.credited_at), "credited_by": row.credited_by, "error": row.error,
        "dismissed_at": _when(row.dismissed_at), "dismissed_by": row.dismissed_by,
        "dismissed_reason": row.dismissed_reason, "dismissed_outcome": row.dismissed_outcome,
        "body": None if row.body is None else base64.b64encode(row.body).decode("ascii"),
    }


def _amount(amount: Any, read: Any) -> str | None:
    """Two places as the bot keeps money; the amount as read when no column could hold it."""
    if amount is not None:
        return _number(amount)
    return None if read is None else str(read)


def _rejected_fields(params: dict[str, Any]) -> dict[str, Any]:
    import base64

    body = params.get("body")
    now = params.get("now")
    return {
        "key": params.get("key"), "outcome": params.get("outcome"), "name": params.get("name"),
        "tg_id": params.get("tg_id"), "amount": _amount(params.get("amount"), params.get("amount_read")),
        "currency": params.get("currency"), "created_at": params.get("created_at"),
        "first_delivery_at": _when(now), "last_delivery_at": _when(now), "deliveries": 1, "claimed": False,
        "recorded_at": _when(now), "credited_at": None, "credited_by": None, "error": params.get("error"),
        "dismissed_at": None, "dismissed_by": None, "dismissed_reason": None, "dismissed_outcome": None,
        "body": None if body is None else base64.b64encode(body).decode("ascii"),
    }


def _events_table(rows: list[dict[str, Any]], first: str = "LAST DELIVERY") -> list[str]:
    columns = [(first, "last_delivery_at" if first == "LAST DELIVERY" else "first_delivery_at"), ("OUTCOME", "outcome"), ("USER", "tg_id"),
               ("AMOUNT", "amount"), ("CUR", "currency"), ("N", "deliveries"), ("CREDITED", "credited"),
               ("KEY", "key"), ("ERROR", "error")]
    cells = []
    for row in rows:
        outcome = row["outcome"] or "claimed"
        if row.get("dismissed_at"):
            outcome = f"dismissed ({row['dismissed_outcome']})"
        error = row["error"]
        if row.get("dismissed_at"):
            error = f"{row['dismissed_at']} by {row['dismissed_by']}: {row['dismissed_reason']}"
        shown = dict(row, last_delivery_at=row["last_delivery_at"] or row["recorded_at"],
                     first_delivery_at=row["first_delivery_at"] or row["recorded_at"], outcome=outcome, error=error,
                     credited=f"{row['credited_at']} {row['credited_by']}" if row["credited_at"] else "")
        cells.append(["" if shown[name] is None else str(shown[name]).replace("\n", " ") for _, name in columns])
    widths = [max([len(title)] + [len(c[i]) for c in cells]) for i, (title, _) in enumerate(columns)]
    right = {"USER", "AMOUNT", "N"}

    def line(values: list[str]) -> str:
        return "  ".join(v.rjust(w) if columns[i][0] in right else v.ljust(w)
                         for i, (v, w) in enumerate(zip(values, widths))).rstrip()

    return [line([title for title, _ in columns])] + [line(c) for c in cells]


async def _events(args: argparse.Namespace) -> int:
    if args.unstorable:
        return _unstorable(args)
    total = None
    async with bot_database(args, ("tribute_events",)) as (choice, maker):
        import database  # once the URL is checked: its engine is made at import

        if args.owed:
            rows, total = await database.list_owed_events(maker)
        else:
            rows = await database.list_tribute_events(
                maker, outcomes=args.outcome, tg_id=args.user, since=args.since, until=args.until, limit=args.limit)
    fields = [_event_fields(row) for row in rows]
    # JSON stays one document on stdout for whatever reads it; the line goes beside it.
    print(choice.line, file=sys.stderr if args.json else sys.stdout)
    if args.owed:
        return _print_owed(args, fields, total, len(database.rejected_records()))
    if args.json:
        print(json.dumps(fields, ensure_ascii=False, indent=2))
    elif not fields:
        print("no recorded events match")
    else:
        print("\n".join(_events_table(fields)))
        print(f"({len(fields)} event{'s' if len(fields) != 1 else ''}, latest delivery first, Moscow time"
              f"{'; more with --limit' if len(fields) == args.limit else ''})")
    return 0


def _plural(n: int, what: str) -> str:
    return f"{n} {what}{'s' if n != 1 else ''}"


def _print_owed(args: argparse.Namespace, fields: list[dict[str, Any]], total: Any, refused: int) -> int:
    also = (f"; and {_plural(refused, 'record')} the database refused: see `scripts/cli events --unstorable`"
            if refused else "")
    if args.json:
        print(json.dumps({"events": fields, "total": _number(total), "unstorable": refused}, ensure_ascii=False,
                         indent=2))
    elif not fields:
        print(f"nothing recorded may be owed{also}")
    else:
        print("\n".join(_events_table(fields, first="FIRST DELIVERY")))
        print(f"({_plural(len(fields), 'event')} that may be owed, oldest first, Moscow time; "
              f"{_number(total)} owed in total{also})")
    return 0


def _unstorable(args: argparse.Namespace) -> int:
    import database

    fields = [_rejected_fields(p) for p in database.rejected_records()]
    if args.json:
        print(json.dumps(fields, ensure_ascii=False, indent=2))
    elif not fields:
        print(f"no record was refused by the database ({database.rejected_file()} holds none)")
    else:
        print("\n".join(_events_table(fields, first="FIRST DELIVERY")))
        print(f"({_plural(len(fields), 'record')} the database refused, from {database.rejected_file()}; "
              "`credit KEY` or `dismiss KEY --reason TEXT` writes one to the database)")
    return 0


def _dismissed_line(row: Any) -> str:
    return (f"dismissed at {_when(row.dismissed_at)} by {row.dismissed_by} (it was {row.dismissed_outcome}): "
            f"{row.dismissed_reason}")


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
    if row.dismissed_at is not None:
        reason = _dismissed_line(row)
    elif row.credited_at is not None:
        reason = f"already credited at {_when(row.credited_at)} by {row.credited_by}"
    elif row.claimed and row.outcome not in ("duplicate", "future", "invalid"):
        reason = f"already processed ({row.outcome or 'claimed'}) by the webhook"
    elif row.tg_id is None or row.amount is None or row.amount <= 0:
        reason = f"the record names no user and positive amount ({row.outcome}: {row.error or 'no error'})"
    else:
        reason = (f"its outcome is {row.outcome}: only failed, duplicate, future and invalid events are credited "
                  "by hand")
    print(f"nothing credited: event {row.key}: {reason}")
    return EXIT_ANSWER


async def _dismiss(args: argparse.Namespace) -> int:
    import getpass

    reason = args.reason.strip()
    if not reason:
        raise CliError("--reason must say why the event is not credited")
    by = args.by or getpass.getuser()
    async with bot_database(args, ("tribute_events",), doing="write to") as (choice, maker):
        import database  # once the URL is checked: its engine is made at import

        dismissed, row = await database.dismiss_tribute_event(args.key, reason, by, maker)
    print(choice.line)
    if row is None:
        raise CliError(f"no recorded event {args.key} (see `events --owed` and `events --unstorable`)")
    if dismissed:
        what = f"{_amount(row.amount, row.amount_read)} {row.currency or ''}".rstrip() if row.amount_read else "no amount"
        who = "no user" if row.tg_id is None else f"user {row.tg_id}"
        print(f"dismissed event {row.key} ({row.dismissed_outcome}, {what}, {who}) by {by}: {reason}")
        return 0
    if row.dismissed_at is not None:
        why = f"already {_dismissed_line(row)}"
    elif row.credited_at is not None:
        why = f"it was credited at {_when(row.credited_at)} by {row.credited_by}"
    else:
        why = f"its outcome is {row.outcome or 'claimed'}: only failed, duplicate, future and invalid events are dismissed"
    print(f"nothing dismissed: event {row.key}: {why}")
    return EXIT_ANSWER


def add_commands(commands: Any) -> None:
    events = commands.add_parser(
        "events", help="list the recorded Tribute events",
        **with_examples(
            "List the bot's record of verified Tribute events, the latest delivery first: what became of "
            "each (credited, duplicate, processed, ignored, invalid, stale, future, failed, dismissed), with "
            "the key that `credit` and `dismiss` take; with --owed, what may be owed, oldest first, and the "
            "total. A table, or JSON with --json (the body base64). Read from the database of the "
            "bot on WEB_PORT (or, with no bot running, from DATABASE_URL or --database-url); the first "
            "line says which.",
            "scripts/cli events --owed",
            "scripts/cli events --outcome failed --user 123 --since 2026-12-21",
            "scripts/cli events --unstorable --json"),
    )
    events.add_argument("--outcome", action="append",
                        choices=(*tribute_events.RECORD_OUTCOMES, tribute_events.DISMISSED),
                        help="only events with this outcome (repeat for several)")
    events.add_argument("--owed", action="store_true",
                        help="only what may be owed (failed, duplicate, future, invalid; not credited nor dismissed), "
                             "oldest first, with the total")
    events.add_argument("--unstorable", action="store_true",
                        help="the records the database refused (read from the spool's rejected file)")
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
            "retries did not credit it), one skipped as a duplicate, one dated more than an hour ahead "
            "(future), one the webhook refused (invalid) that names a user and an amount, or one the "
            "database refused (`events --unstorable`). Never a dismissed one. The key is claimed in the "
            "same transaction as the balance and the payment, so a second `credit` of it, or a later "
            "delivery, credits nothing. The user is not notified.",
            "scripts/cli events --owed             # the KEY column",
            "scripts/cli credit KEY                # the full 64 hexadecimal digits"),
    )
    credit.add_argument("key", type=event_key, metavar="KEY", help="the event key, as `events` shows it")
    credit.add_argument("--database-url", help=DATABASE_URL_HELP)
    credit.set_defaults(run=_credit)

    dismiss = commands.add_parser(
        "dismiss", help="mark an event that may be owed as one nobody will credit",
        **with_examples(
            "Mark a failed, duplicate, future or invalid event (or one the database refused) as "
            "dismissed: who, when and why are recorded, it leaves `events --owed` and the uncredited "
            "gauges at once, `credit` refuses it, and a later delivery of it is answered as a repeat. A "
            "credited event cannot be dismissed.",
            'scripts/cli dismiss KEY --reason "Tribute sent one payment twice"',
            'scripts/cli dismiss KEY --reason "not JSON; no payment behind it" --by alice',
            "scripts/cli events --outcome dismissed"),
    )
    dismiss.add_argument("key", type=event_key, metavar="KEY", help="the event key, as `events` shows it")
    dismiss.add_argument("--reason", required=True, help="why it is not credited (kept with the event)")
    dismiss.add_argument("--by", help="who dismisses it (default: the OS user)")
    dismiss.add_argument("--database-url", help=DATABASE_URL_HELP)
    dismiss.set_defaults(run=_dismiss)
