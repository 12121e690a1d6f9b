"""Operator's tool for the reference bot: fire signed Tribute events, walk the chat, read balances.

    python examples/bot/cli.py send-event --user 123 --amount 150 --currency RUB
    python examples/bot/cli.py press 123 pay_trubute
    python examples/bot/cli.py say 123 500
    python examples/bot/cli.py balance 123
    python examples/bot/cli.py events --outcome failed
    python examples/bot/cli.py credit KEY

Every command has --help. Exit status: 0 done (every answer 200), 1 the server answered
otherwise (or `credit` credited nothing), 2 bad input or missing key (or an unknown event),
3 the server or the database could not be reached.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import sys
import time
from datetime import datetime
from decimal import Decimal, InvalidOperation
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit


def _wrong_interpreter() -> str | None:
    """One line naming the command to run instead, when this interpreter lacks what the CLI
    needs (it is run with `python cli.py` from some other environment than the bot's)."""
    import importlib.util
    import os
    import shlex

    missing = [m for m in ("aiohttp", "sqlalchemy", "aiosqlite", "pytz") if importlib.util.find_spec(m) is None]
    if not missing:
        return None
    wrapper = Path(__file__).resolve().parents[2] / "scripts" / "cli"
    shown = os.path.relpath(wrapper) if wrapper.is_relative_to(Path.cwd()) else str(wrapper)
    return (f"error: {sys.executable} has no {', '.join(missing)}; "
            f"run {shlex.join([shown, *sys.argv[1:]])} instead (it uses the bot's environment)")


if __name__ == "__main__" and (_advice := _wrong_interpreter()):
    print(_advice, file=sys.stderr)
    sys.exit(2)

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent))

import config  # noqa: E402
import tribute_events  # noqa: E402
import updates  # noqa: E402

EXIT_ANSWER, EXIT_INPUT, EXIT_UNREACHABLE = 1, 2, 3
SECRET_HEADER = "X-Telegram-Bot-Api-Secret-Token"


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


# --- send-event -------------------------------------------------------------------------


def _resolve_key(given: str | None) -> str:
    key = given or config.TRIBUTE_API_KEY or config.load_demo_key()
    if not key:
        raise CliError(
            "no webhook key: set TRIBUTE_API_KEY or pass --key "
            f"(an offline bot keeps its demo key in {config.DEMO_KEY_FILE})"
        )
    return key


def _percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Progress:
    def __init__(self, total: int, stream=sys.stderr, enabled: bool | None = None):
        self.total, self.done, self.stream = total, 0, stream
        self.enabled = stream.isatty() if enabled is None else enabled

    def step(self) -> None:
        self.done += 1
        if self.enabled:
            width = 30
            filled = width * self.done // self.total
            self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}")
            if self.done == self.total:
                self.stream.write("\n")
            self.stream.flush()

    def close(self) -> None:
        """Ends a bar that stopped short, so that what is printed next starts on its own line."""
        if self.enabled and 0 < self.done < self.total:
            self.stream.write("\n")
            self.stream.flush()
            self.done = self.total


class Ledger:
    """What the bot's event table says of this run's own event keys, and nothing else: other
    senders (another run, Tribute itself) may credit the same users at the same time, so a
    count of payments or balances would report their work as this run's."""

    def __init__(self, url: str):
        self.url = url
        self.error = ""
        # Whether the table keeps each event's outcome; an older one only knows processed keys.
        self.outcomes = False

    async def read(self, keys: set[str]) -> dict[str, str] | None | bool:
        """Each of `keys` the table holds, with its outcome ("credited", "duplicate", "failed",
        ...; CLAIMED for a processed key whose outcome is not recorded); True when the database
        keeps no ledger; None when it cannot be read (`error` says why: the deliveries are sent
        all the same)."""
        import database
        from sqlalchemy import inspect, select
        from sqlalchemy.exc import SQLAlchemyError

        engine = database.make_engine(self.url)
        try:
            async with engine.connect() as conn:
                ledger_columns = await conn.run_sync(lambda sync: {
                    c["name"] for c in inspect(sync).get_columns(database.TributeEvent.__tablename__)}
                    if inspect(sync).has_table(database.TributeEvent.__tablename__) else set())
                if not ledger_columns:
                    return True
                E = database.TributeEvent
                claimed = E.claimed if "claimed" in ledger_columns else None
                self.outcomes = "outcome" in ledger_columns
                columns = [E.key, E.outcome if self.outcomes else None, claimed]
                found: dict[str, str] = {}
                ordered = sorted(keys)
                for i in range(0, len(ordered), 500):  # a bounded IN list per statement
                    query = select(*(c for c in columns if c is not None)).where(E.key.in_(ordered[i:i + 500]))
                    for row in await conn.execute(query):
                        outcome = row.outcome if self.outcomes else None
                        is_claimed = True if claimed is None else bool(row.claimed)
                        if outcome:
                            found[row.key] = outcome
                        elif is_claimed:  # a key with only a failed delivery is not processed
                            found[row.key] = CLAIMED
            return found
        except (SQLAlchemyError, OSError) as error:
            self.error = f"cannot read the bot's database {self.url}: {error}"
            return None
        finally:
            await engine.dispose()


# A processed key without a recorded outcome (a row from before the record, or a bot without it).
CLAIMED = "claimed"
# What leaves an event's key processed: a later delivery of it is a repeat.
PROCESSED = (CLAIMED, "credited", "duplicate", "processed")
FAILED_HINT = "scripts/cli events --outcome failed"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}{'s' if n != 1 else ''}"


def _summary(events: list[dict[str, Any]], results: list[tuple[int, str, float, int]],
             before: dict[str, str] | bool, after: dict[str, str] | bool, outcomes: bool = True) -> list[str]:
    """What this run's deliveries did: their answers, and what the bot's event table says
    became of each of this run's events (read before and after them)."""
    ok_per_event = [0] * len(events)
    for status, text, _, index in results:
        if (status, text) == (200, "ok"):
            ok_per_event[index] += 1
    if before is True or after is True:
        return [f"answered ok: {sum(ok_per_event)} (the database keeps no ledger of processed events, "
                "so credits and repeats are not told apart)"]
    assert isinstance(before, dict) and isinstance(after, dict)
    keys = [tribute_events.event_key(e) for e in events]
    earlier = {k for k, state in before.items() if state in PROCESSED}
    done = {k for k, state in after.items() if state in PROCESSED}
    newly = done - earlier
    lines: list[str] = []
    if outcomes:
        counts: dict[str, int] = {}
        for k in keys:
            if k not in earlier and k in after:
                counts[after[k]] = counts.get(after[k], 0) + 1
        lines.append(f"credited: {counts.pop('credited', 0)} of this run's {_plural(len(events), 'event')}")
        lines.append(f"skipped as a duplicate (a payment of the same user and amount within a minute): "
                     f"{counts.pop('duplicate', 0)}")
        failed = counts.pop("failed", 0)
        lines.append(f"failed: {failed}" + (f" (see {FAILED_HINT})" if failed else ""))
        if unrecorded := counts.pop("processed", 0) + counts.pop(CLAIMED, 0):
            lines.append(f"processed, outcome not recorded: {unrecorded}")
        for outcome in ("ignored", "invalid", "stale"):
            if n := counts.pop(outcome, 0):
                what = {"ignored": "not a balance event", "invalid": "refused as invalid",
                        "stale": "too old to credit"}[outcome]
                lines.append(f"{outcome} ({what}): {n}")
        for outcome, n in sorted(counts.items()):
            lines.append(f"{outcome}: {n}")
    else:
        # An older table records only that an event was processed: credited, or skipped by
        # the one-minute window, it cannot tell which.
        lines.append(f"processed: {sum(1 for k in keys if k in newly)} of this run's "
                     f"{_plural(len(events), 'event')} (credited, or skipped as a duplicate of a payment of "
                     "the same user and amount within a minute; the bot's event ledger)")
    if n := sum(1 for k in keys if k in earlier):
        lines.append(f"processed before this run: {n}")
    repeats = sum(ok - 1 if k in newly else ok for k, ok in zip(keys, ok_per_event) if ok and k in done)
    lines.append(f"recognised as repeats of a processed event: {repeats}")
    if unprocessed := sum(ok for k, ok in zip(keys, ok_per_event) if k not in after):
        lines.append(f"answered ok without a record of the event: {unprocessed}" if outcomes
                     else f"answered ok without processing (not a balance event): {unprocessed}")
    return lines


async def _send_events(args: argparse.Namespace) -> int:
    import aiohttp

    key = _resolve_key(args.key)
    # Each event, then its deliveries: the event itself and its re-sends with a later sent_at.
    events: list[dict[str, Any]] = []
    for i in range(1 if args.same_body else args.repeat):
        amount = args.amount + i if args.distinct else args.amount
        events.append(tribute_events.build_event(args.name, args.user, amount, args.currency))
    deliveries: list[tuple[int, bytes]] = []
    copies = args.repeat if args.same_body else 1
    for index, event in enumerate(events):
        body = tribute_events.encode(event)
        deliveries += [(index, body)] * copies
        deliveries += [(index, tribute_events.encode(tribute_events.resent(event, n))) for n in range(1, args.resend + 1)]

    total = len(deliveries)
    ledger = Ledger(args.database_url or config.DATABASE_URL) if total > 1 else None
    keys = {tribute_events.event_key(e) for e in events}
    before = await ledger.read(keys) if ledger else None

    results: list[tuple[int, str, float, int]] = []
    progress = Progress(total) if total > 1 else None
    limit = asyncio.Semaphore(args.concurrency)
    timeout = aiohttp.ClientTimeout(total=args.timeout)

    async def one(client: aiohttp.ClientSession, index: int, body: bytes) -> None:
        headers = {"Content-Type": "application/json", tribute_events.SIGNATURE_HEADER: tribute_events.sign(body, key)}
        async with limit:
            started = time.perf_counter()
            try:
                async with client.post(args.url, data=body, headers=headers) as response:
                    text = await response.text()
                    results.append((response.status, text, time.perf_counter() - started, index))
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError, OSError) as error:
                raise _unreachable(args.url, error) from None
        if progress:
            progress.step()

    started = time.perf_counter()
    connector = aiohttp.TCPConnector(limit=args.concurrency)
    try:
        async with aiohttp.ClientSession(timeout=timeout, connector=connector) as client:
            try:
                await asyncio.gather(*(one(client, i, b) for i, b in deliveries))
            except aiohttp.InvalidURL as error:
                raise CliError(f"not a URL: {error}") from None
    finally:
        if progress:
            progress.close()
    elapsed = time.perf_counter() - started

    if total == 1:
        status, text, _, _ = results[0]
        print(status, text)
    else:
        counts: dict[tuple[int, str], int] = {}
        for status, text, _, _ in results:
            counts[(status, text)] = counts.get((status, text), 0) + 1
        print(f"sent {len(results)} deliveries of {len(events)} event{'s' if len(events) != 1 else ''} "
              f"to {args.url} in {elapsed:.2f} s ({len(results) / elapsed:.1f}/s, concurrency {args.concurrency})")
        for (status, text), count in sorted(counts.items()):
            print(f"  {status} {text:<16} {count}")
        assert ledger is not None
        after = await ledger.read(keys) if before is not None else None
        if before is None or after is None:
            print(f"credits not checked: {ledger.error}")
        else:
            for line in _summary(events, results, before, after, ledger.outcomes):
                print(line)
        latencies = [1000 * seconds for _, _, seconds, _ in results]
        print(f"latency ms: min {min(latencies):.1f}  p50 {_percentile(latencies, 0.5):.1f}  "
              f"p95 {_percentile(latencies, 0.95):.1f}  max {max(latencies):.1f}")
    return 0 if all(status == 200 for status, _, _, _ in results) else EXIT_ANSWER


# --- press / say ------------------------------------------------------------------------


def _bot_id() -> int:
    head = config.BOT_TOKEN.partition(":")[0]
    return int(head) if head.isdigit() else 1000001


async def _offline_chat(client, url: str, chat_id: int) -> dict[str, Any] | None:
    """What the offline bot knows of the chat (its last message id), or None elsewhere."""
    parts = urlsplit(url)
    try:
        async with client.get(f"{parts.scheme}://{parts.netloc}/offline/chats/{chat_id}") as response:
            if response.status == 200:
                return await response.json()
    except Exception:  # not the offline bot, or not reachable: the POST will tell
        return None
    return None


async def _feed(args: argparse.Namespace, build) -> int:
    import aiohttp

    timeout = aiohttp.ClientTimeout(total=args.timeout)
    async with aiohttp.ClientSession(timeout=timeout) as client:
        chat = await _offline_chat(client, args.url, args.user)
        update = build(chat or {})
        headers = {SECRET_HEADER: args.secret} if args.secret else {}
        try:
            async with client.post(args.url, json=update, headers=headers) as response:
                status = response.status
                text = await response.text()
        except (aiohttp.ClientConnectionError, asyncio.TimeoutError, OSError) as error:
            raise _unreachable(args.url, error) from None
        except aiohttp.InvalidURL as error:
            raise CliError(f"not a URL: {error}") from None
    try:
        answer = json.loads(text) if text else None
    except ValueError:
        answer = None
    if isinstance(answer, dict) and "transcript" in answer:
        for line in answer["transcript"]:
            print(line)
    else:
        print(status, text)
    return 0 if status == 200 else EXIT_ANSWER


async def _press(args: argparse.Namespace) -> int:
    def build(chat: dict[str, Any]) -> dict[str, Any]:
        message_id = args.message_id or chat.get("last_bot_message_id") or 1
        return updates.callback_update(
            args.data, user_id=args.user, message_id=message_id, bot_id=_bot_id(),
            first_name=args.first_name, username=args.username,
        )

    return await _feed(args, build)


async def _say(args: argparse.Namespace) -> int:
    if args.text is None and not args.sticker:
        raise CliError("say needs a TEXT, or --sticker for a message without text")

    def build(chat: dict[str, Any]) -> dict[str, Any]:
        message_id = args.message_id or chat.get("next_message_id") or int(time.time()) % 1_000_000
        return updates.message_update(
            args.text, user_id=args.user, message_id=message_id, sticker=args.sticker,
            first_name=args.first_name, username=args.username,
        )

    return await _feed(args, build)


# --- balance ----------------------------------------------------------------------------


def _number(value: Any) -> str:
    """Money with two places, as the bot keeps it."""
    from handlers.texts import money

    return money(value)


def _bot_engine(url: str):
    """An engine on the bot's existing database at `url` (a SQLite file must exist: a
    mistyped setting would otherwise make an empty database and report nothing)."""
    import database
    from sqlalchemy.engine import make_url

    try:
        parsed = make_url(url)
    except Exception as error:
        raise CliError(f"bad database URL {url!r}: {error}") from None
    if parsed.get_backend_name() == "sqlite" and parsed.database and parsed.database != ":memory:":
        if not Path(parsed.database).is_file():
            raise CliError(f"no bot database at {parsed.database} (has the bot run with this setting?)",
                           EXIT_UNREACHABLE)
    try:
        return database.make_engine(url)
    except Exception as error:
        raise CliError(f"bad database URL {url!r}: {error}") from None


async def _balance(args: argparse.Namespace) -> int:
    import database
    from sqlalchemy.exc import SQLAlchemyError

    url = args.database_url or config.DATABASE_URL
    engine = _bot_engine(url)
    maker = database.make_session_maker(engine)
    try:
        async with maker() as session:
            user = await database.get_user(session, args.user)
            payments = await database.get_payments(session, args.user, limit=args.limit)
    except (SQLAlchemyError, OSError) as error:
        raise CliError(f"cannot read the bot's database {url}: {error}", EXIT_UNREACHABLE) from None
    finally:
        await engine.dispose()

    if user is None:
        print(f"user {args.user}: not registered, balance 0.00")
    else:
        print(f"user {args.user}: balance {_number(user.balance)}")
    if payments:
        print("recent payments (newest first, Moscow time):")
        for payment in payments:
            print(f"  {payment.created_at:%Y-%m-%d %H:%M:%S}  {_number(payment.amount):>10}  "
                  f"{payment.payment_system}  {payment.status}")
    else:
        print("no payments")
    return 0


# --- events and credit ------------------------------------------------------------------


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
    import database
    from sqlalchemy.exc import SQLAlchemyError

    url = args.database_url or config.DATABASE_URL
    engine = _bot_engine(url)
    try:
        rows = await database.list_tribute_events(
            database.make_session_maker(engine), outcomes=args.outcome, tg_id=args.user,
            since=args.since, until=args.until, limit=args.limit)
    except (SQLAlchemyError, OSError) as error:
        raise CliError(f"cannot read the bot's database {url}: {error}", EXIT_UNREACHABLE) from None
    finally:
        await engine.dispose()
    fields = [_event_fields(row) for row in rows]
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
    import database
    from sqlalchemy.exc import SQLAlchemyError

    url = args.database_url or config.DATABASE_URL
    engine = _bot_engine(url)
    try:
        credited, row = await database.credit_tribute_event(args.key, database.make_session_maker(engine))
    except (SQLAlchemyError, OSError) as error:
        raise CliError(f"cannot write to the bot's database {url}: {error}", EXIT_UNREACHABLE) from None
    finally:
        await engine.dispose()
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


# --- parser -----------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="cli.py",
        description="Operator's tool for the reference bot and its Tribute webhook.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    send = commands.add_parser(
        "send-event", help="post a signed Tribute event to a webhook",
        description="Build a Tribute event, sign it with the webhook key and post it; "
                    "prints the answer (with --repeat or --resend, a summary of what was credited).",
    )
    send.add_argument("--url", default=default_tribute_url(), help="webhook URL (default: %(default)s)")
    send.add_argument("--key", help="signing key (default: TRIBUTE_API_KEY, else the offline bot's demo key)")
    send.add_argument("--name", default="new_donation", help="event name (default: %(default)s)")
    send.add_argument("--user", type=user_id, default=123, help="telegram_user_id to credit (default: %(default)s)")
    send.add_argument("--amount", type=amount, default=10000,
                      help="amount in minor units, e.g. 150 RUB = 1.50 ₽ (default: %(default)s)")
    send.add_argument("--currency", type=currency, default=config.TRIBUTE_CURRENCY.upper(),
                      help="currency code (default: %(default)s)")
    send.add_argument("--repeat", type=positive, default=1, metavar="N", help="send N events (default: 1)")
    send.add_argument("--concurrency", type=positive, default=1, metavar="C",
                      help="at most C requests at a time (default: 1)")
    send.add_argument("--same-body", action="store_true",
                      help="send one identical body every time (a replayed delivery) instead of distinct events")
    send.add_argument("--resend", type=non_negative, default=0, metavar="N",
                      help="deliver each event N more times, each with a later sent_at and so its own "
                           "signature, as the service retries (default: 0)")
    send.add_argument("--distinct", action="store_true",
                      help="with --repeat, make each event a payment of its own: event i pays AMOUNT + i "
                           "minor units, so none falls in the one-minute same-user-same-amount window")
    send.add_argument("--database-url",
                      help="the bot's database, read before and after several deliveries to report what "
                           "was credited (default: DATABASE_URL of the bot)")
    send.add_argument("--timeout", type=float, default=30.0, help="seconds per request (default: %(default)s)")
    send.set_defaults(run=_send_events)

    def chat_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--url", default=default_telegram_url(),
                         help="the bot's Telegram update endpoint (default: %(default)s)")
        sub.add_argument("--secret", default=config.TELEGRAM_WEBHOOK_SECRET or None,
                         help="Telegram secret token, if the bot checks one (default: TELEGRAM_WEBHOOK_SECRET)")
        sub.add_argument("--message-id", type=positive, help="message id to use (default: from the offline bot)")
        sub.add_argument("--first-name", help="the user's first name")
        sub.add_argument("--username", help="the user's @username (without @)")
        sub.add_argument("--timeout", type=float, default=30.0, help="seconds (default: %(default)s)")

    press = commands.add_parser(
        "press", help="press an inline button as a user",
        description="Feed a button press (callback data) for USER into the running bot; "
                    "prints the bot's answer from the offline transcript.",
    )
    press.add_argument("user", type=user_id, metavar="USER", help="Telegram user id (also the chat id)")
    press.add_argument("data", metavar="DATA", help="callback data, e.g. pay_trubute or trubute_amount|amount|500")
    chat_options(press)
    press.set_defaults(run=_press)

    say = commands.add_parser(
        "say", help="send a message as a user",
        description="Feed a message from USER into the running bot; prints the bot's answer.",
    )
    say.add_argument("user", type=user_id, metavar="USER", help="Telegram user id (also the chat id)")
    say.add_argument("text", nargs="?", metavar="TEXT", help="the message text, e.g. 500 or /start")
    say.add_argument("--sticker", action="store_true", help="send a sticker (a message without text)")
    chat_options(say)
    say.set_defaults(run=_say)

    balance = commands.add_parser(
        "balance", help="show a user's balance and recent payments",
        description="Read USER's balance and recent payments from the bot's database.",
    )
    balance.add_argument("user", type=user_id, metavar="USER", help="Telegram user id")
    balance.add_argument("--database-url", help="SQLAlchemy async URL (default: DATABASE_URL of the bot)")
    balance.add_argument("--limit", type=positive, default=10, help="payments to list (default: %(default)s)")
    balance.set_defaults(run=_balance)

    events = commands.add_parser(
        "events", help="list the recorded Tribute events",
        description="List the bot's record of verified Tribute events, the latest delivery first: what "
                    "became of each (credited, duplicate, processed, ignored, invalid, stale, failed), "
                    "with the key that `credit` takes. A table, or JSON with --json (the body base64).",
    )
    events.add_argument("--outcome", action="append", choices=tribute_events.RECORD_OUTCOMES,
                        help="only events with this outcome (repeat for several)")
    events.add_argument("--user", type=user_id, help="only events for this Telegram user id")
    events.add_argument("--since", type=moment, help="latest delivery at or after this time (Moscow clock)")
    events.add_argument("--until", type=moment, help="latest delivery before this time (Moscow clock)")
    events.add_argument("--limit", type=positive, default=50, help="events to list (default: %(default)s)")
    events.add_argument("--json", action="store_true", help="print JSON instead of a table")
    events.add_argument("--database-url", help="SQLAlchemy async URL (default: DATABASE_URL of the bot)")
    events.set_defaults(run=_events)

    credit = commands.add_parser(
        "credit", help="credit a recorded event that was not credited",
        description="Credit the balance for a recorded event that was not credited: one that failed "
                    "(and whose retries did not credit it), or one skipped as a duplicate. The key is "
                    "claimed in the same transaction as the balance and the payment, so a second "
                    "`credit` of it, or a later delivery, credits nothing. The user is not notified.",
    )
    credit.add_argument("key", type=event_key, metavar="KEY", help="the event key, as `events` shows it")
    credit.add_argument("--database-url", help="SQLAlchemy async URL (default: DATABASE_URL of the bot)")
    credit.set_defaults(run=_credit)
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


if __name__ == "__main__":
    sys.exit(main())
