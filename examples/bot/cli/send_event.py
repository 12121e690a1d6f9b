"""send-event: signed Tribute events posted to the webhook, and what the bot's record says became of them."""
from __future__ import annotations

import argparse
import asyncio
import sys
import time
from typing import Any
from urllib.parse import urlsplit

import config
import tribute_events

from .common import EXIT_ANSWER, CliError, _unreachable, amount, currency, default_tribute_url, non_negative
from .common import positive, user_id, with_examples
from .target import Choice, _reason, choose, open_existing, own_choice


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

    def __init__(self, url: "str | Choice"):
        self.choice = url if isinstance(url, Choice) else own_choice(url)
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

        try:
            engine = open_existing(self.choice)
        except CliError as error:
            self.error = str(error)
            return None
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
        except (SQLAlchemyError, OSError, TimeoutError) as error:
            self.error = self.choice.scrub(f"cannot read {self.choice.shown} ({self.choice.source}): {_reason(error)}")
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
    # Several deliveries are summed up from the database of the bot they go to: refused before
    # any is sent when this command would read another one.
    parts = urlsplit(args.url)
    choice = await choose(args.database_url, f"{parts.scheme}://{parts.netloc}") if total > 1 else None
    ledger = Ledger(choice) if choice else None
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
            print(ledger.choice.line)
            for line in _summary(events, results, before, after, ledger.outcomes):
                print(line)
        latencies = [1000 * seconds for _, _, seconds, _ in results]
        print(f"latency ms: min {min(latencies):.1f}  p50 {_percentile(latencies, 0.5):.1f}  "
              f"p95 {_percentile(latencies, 0.95):.1f}  max {max(latencies):.1f}")
    return 0 if all(status == 200 for status, _, _, _ in results) else EXIT_ANSWER


def add_commands(commands: Any) -> None:
    send = commands.add_parser(
        "send-event", help="post a signed Tribute event to a webhook",
        **with_examples(
            "Build a Tribute event, sign it with the webhook key and post it; prints the answer (with "
            "--repeat or --resend, a summary of what was credited, read from the bot's database).",
            "scripts/cli send-event --user 123 --amount 150",
            "scripts/cli send-event --repeat 200 --concurrency 20 --distinct   # 200 payments of their own",
            "scripts/cli send-event --user 5 --resend 3                        # one event, retried 3 times"),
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
