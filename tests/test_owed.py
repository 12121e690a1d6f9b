"""Bad input never moves money wrongly, and nothing that may be owed hides from the operator:
amounts the float handed to the bot cannot give back, text the database refuses, bodies dated
ahead or never dated, failures that turn duplicate, bodies no retry can credit, and the
operator's way out of each (`events --owed`, the uncredited gauges, `credit`, `dismiss`)."""
from __future__ import annotations

import json
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path

import pytest
from sqlalchemy import select

import database
import tribute_events
from test_ops import post_event, scrape, served  # noqa: F401  (fixture)
from webhook_helpers import clock, donation, encode, hook, spy, success_line  # noqa: F401  (fixtures)

BOT = Path(__file__).resolve().parents[1] / "examples" / "bot"


async def row(db, key: str) -> database.TributeEvent | None:
    async with db.maker() as session:
        return (await session.execute(select(database.TributeEvent).where(
            database.TributeEvent.key == key))).scalar_one_or_none()


async def only_row(db) -> database.TributeEvent:
    async with db.maker() as session:
        rows = list((await session.execute(select(database.TributeEvent))).scalars())
    assert len(rows) == 1, [(r.key, r.outcome) for r in rows]
    return rows[0]


def resent(event: dict, n: int) -> dict:
    """A retry of the event as Tribute sends it: only sent_at differs."""
    return {**event, "sent_at": f"2026-12-21T08:{n:02d}:00.000Z"}


def at(clock, **delta) -> str:
    return (datetime.fromtimestamp(clock.now, tz=timezone.utc) + timedelta(**delta)).isoformat()


# --- no inexact credit ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "minor, credited",
    [
        (7036874417766400, True),    # 2^46 major units: the float holds it exactly
        (7036874417766401, False),   # .01 more: the nearest float is 2^46 again
        (12578187928951262, False),  # the float's exact value rounds to .63; its repr still reads .62
        (60347028809782225, False),  # the float's exact value rounds to .25; its repr reads .2
    ],
    ids=["2^46", "2^46 and a cent", "exact value off", "repr off"],
)
async def test_an_amount_the_float_cannot_give_back_to_the_cent_is_answered_400_and_recorded_invalid(
        hook, db, log, minor, credited):
    major = Decimal(minor).scaleb(-2)
    event = donation(tg_id=123, amount=minor)
    answer = await hook.post(event)
    found = await only_row(db)
    assert found.amount == major and found.amount_read == str(major)  # exact, never NULL
    if credited:
        assert answer == (200, "ok")
        assert await db.balance(123) == major and [p.amount for p in await db.payments()] == [major]
        assert found.outcome == "credited"
        return
    assert answer == (400, "bad payload")
    assert await db.balance(123) is None and await db.payments() == []
    assert (found.outcome, found.body) == ("invalid", encode(event))
    assert found.error.startswith(f"the amount {major} has no float that gives it back to the cent")
    assert log.lines == [("error", f"[Tribute] inexact amount not credited: tg_id=123, amount_major={major}: "
                                   f"{found.error}")]
    # The record holds the exact sum: crediting it by hand credits that, not the float's.
    assert (await database.credit_tribute_event(found.key, db.maker))[0] is True
    assert await db.balance(123) == major


@pytest.mark.parametrize(
    "tg_id, minor, problem",
    [(2**63, 150, "user id 9223372036854775808 is beyond"), (123, 10**19, "amount 100000000000000000.00 is beyond")],
    ids=["user id 2^63", "amount 10^17"],
)
async def test_values_beyond_the_bots_columns_are_refused_cleanly_and_recorded_invalid(hook, db, tg_id, minor,
                                                                                       problem):
    event = donation(tg_id=tg_id, amount=minor)
    for n in range(2):  # Tribute retries a 500: the retry lands on the same record
        assert await hook.post(resent(event, n)) == (500, "error")
    found = await only_row(db)
    assert (found.outcome, found.deliveries, found.credited_at) == ("invalid", 2, None)
    assert problem in found.error
    assert found.amount_read == str(Decimal(minor).scaleb(-2))
    assert await db.payments() == []
    with pytest.raises(ValueError, match="beyond what the bot's"):
        async with db.maker() as session:
            await database.update_balance(session, tg_id, float(Decimal(minor).scaleb(-2)))


# --- every record storable ------------------------------------------------------------------


async def test_text_the_database_refuses_is_escaped_and_the_payment_credited(hook, db, log):
    event = donation(tg_id=123, amount=150, currency="rub\x00\ud800\\")
    event["created_at"] = "2026-12-21\x00"  # unreadable as a time: not judged by its age
    assert await hook.post(encode_loosely(event)) == (200, "ok"), log.lines
    assert await db.balance(123) == Decimal("1.50")
    found = await only_row(db)
    assert (found.outcome, found.currency, found.created_at) == ("credited", "RUB\\u0000\\ud800\\\\",
                                                                "2026-12-21\\u0000")


def encode_loosely(event: dict) -> bytes:
    """The event's JSON with a lone surrogate written as its escape, as JSON allows."""
    return json.dumps(event, ensure_ascii=True).encode("ascii")


async def test_a_body_with_nul_bytes_is_kept_byte_exact(hook, db):
    body = b"\x00\xff not json \x00"
    assert await hook.post(body) == (500, "error")
    found = await only_row(db)
    assert (found.outcome, found.body) == ("invalid", body)


# --- a captured body never credits twice ----------------------------------------------------


@pytest.mark.parametrize(
    "created_at, first",
    [(None, "credited"), ("yesterday", "credited"), (lambda c: at(c, hours=2), "future")],
    ids=["no created_at", "unreadable created_at", "two hours ahead"],
)
async def test_a_body_replayed_after_the_prune_does_not_credit_again(tp, hook, db, log, clock, created_at, first):
    event = donation(tg_id=123, amount=150)
    value = created_at(clock) if callable(created_at) else created_at
    if value is None:
        del event["created_at"]
    else:
        event["created_at"] = value
    body = encode(event)
    assert await hook.post(body) == (200, "ok")
    assert (await only_row(db)).outcome == first
    clock.advance(31 * 86400)
    assert await database.prune_tribute_events(db.maker) == 0  # kept: unknown age, or owed
    clock.advance(120)  # past the replay guard
    assert await hook.post(body) == (200, "ok")
    assert len(await db.payments()) == (1 if first == "credited" else 0)


async def test_a_body_dated_more_than_an_hour_ahead_is_recorded_future_and_credited_by_hand(hook, db, log, clock):
    event = {**donation(tg_id=123, amount=150), "created_at": at(clock, hours=1, seconds=1)}
    assert await hook.post(event) == (200, "ok")
    assert log.lines == [("warning", f"[Tribute] future event not credited: created_at={event['created_at']}, "
                                     "tg_id=123, amount_major=1.50")]
    found = await only_row(db)
    assert (found.outcome, found.error) == ("future", f"created_at {event['created_at']} is more than 1:00:00 ahead")
    assert await db.balance(123) is None
    assert (await database.count_uncredited(db.maker))["future"] == 1
    assert (await database.credit_tribute_event(found.key, db.maker))[0] is True
    assert await db.balance(123) == Decimal("1.50")
    assert await hook.post(resent(event, 1)) == (200, "ok")  # a repeat now
    assert await db.balance(123) == Decimal("1.50")
    assert (await database.count_uncredited(db.maker))["future"] == 0


# --- what may be owed stays visible ---------------------------------------------------------


async def test_a_failed_payment_that_turns_duplicate_stays_owed(tp, hook, db, monkeypatch):
    """The user pays 100 twice: A fails while the database is down, B is credited, A's retry
    comes within the minute of B and is skipped as a duplicate. The user paid 200 and holds 100."""
    real = tp.update_balance

    async def down(session, tg_id, amount):
        raise ConnectionError("the database is down")

    a, b = donation(tg_id=7, amount=10000), donation(tg_id=7, amount=10000)
    monkeypatch.setattr(tp, "update_balance", down)
    assert await hook.post(a) == (500, "error")
    monkeypatch.setattr(tp, "update_balance", real)
    assert await hook.post(b) == (200, "ok")
    assert await hook.post(resent(a, 5)) == (200, "ok")
    assert await db.balance(7) == Decimal("100.00")

    owed, total = await database.list_owed_events(db.maker)
    assert [(e.key, e.outcome) for e in owed] == [(tribute_events.event_key(a), "duplicate")]
    assert total == Decimal("100.00")
    counts = await database.count_uncredited(db.maker)
    assert (counts["failed"], counts["duplicate"]) == (0, 1)


# --- bodies that can never be credited ------------------------------------------------------


def _nested(depth: int) -> bytes:
    return b'{"a":' * depth + b"1" + b"}" * depth


INVALID_BODIES = {
    "not JSON": (b"<html>", 500),
    "Latin-1": (json.dumps({"name": "new_donation", "payload": {"currency": "r\u00fcb"}},
                           ensure_ascii=False).encode("latin-1"), 500),
    "BOM": (b"\xef\xbb\xbf" + encode(donation()), 500),
    "nested too deep": (_nested(100_000), 500),
    "amount NaN": (encode(donation(amount="NaN")), 500),
    "amount Infinity": (encode(donation(amount="Infinity")), 500),
    "amount true": (encode(donation(amount=True)), 500),
    "no user": (encode(donation(tg_id=0)), 400),
}


@pytest.mark.parametrize("body, status", INVALID_BODIES.values(), ids=INVALID_BODIES.keys())
async def test_a_body_no_retry_can_credit_gets_one_invalid_record_that_stays_owed(hook, db, clock, body, status):
    for _ in range(3):  # its retries, past the replay guard
        assert (await hook.post(body))[0] == status
        clock.advance(61)
    found = await only_row(db)
    assert (found.outcome, found.deliveries) == ("invalid", 3)
    owed, _ = await database.list_owed_events(db.maker)
    assert [e.key for e in owed] == [found.key]
    assert (await database.count_uncredited(db.maker))["invalid"] == 1
    assert (await database.dismiss_tribute_event(found.key, "the body's fault", "ops", db.maker))[0] is True
    assert (await database.list_owed_events(db.maker))[0] == []


# --- dismissing -----------------------------------------------------------------------------


@pytest.mark.parametrize("outcome", ["failed", "duplicate", "future", "invalid"])
async def test_a_dismissed_event_leaves_the_gauges_is_never_credited_and_its_delivery_is_a_repeat(
        tp, hook, db, log, clock, outcome):
    event = donation(tg_id=9, amount=250)
    key = tribute_events.event_key(event)
    await database.record_tribute_event(None, {
        "key": key, "name": "new_donation", "tg_id": 9, "amount": Decimal("2.50"), "currency": "RUB",
        "created_at": event["created_at"], "outcome": outcome, "error": "why", "body": encode(event)})
    assert (await database.count_uncredited(db.maker))[outcome] == 1

    assert (await database.dismiss_tribute_event(key, "refunded by Tribute", "alice", db.maker))[0] is True
    assert set((await database.count_uncredited(db.maker)).values()) == {0}
    found = await row(db, key)
    assert (found.outcome, found.dismissed_outcome, found.dismissed_by, found.dismissed_reason) == (
        "dismissed", outcome, "alice", "refunded by Tribute")
    assert (await database.credit_tribute_event(key, db.maker))[0] is False
    assert (await database.dismiss_tribute_event(key, "again", "bob", db.maker))[0] is False

    log.clear()
    assert await hook.post(resent(event, 9)) == (200, "ok")
    assert log.lines == [("warning", "[Tribute] event already processed: tg_id=9, amount_major=2.50")]
    found = await row(db, key)
    assert (found.outcome, found.deliveries, found.dismissed_by) == ("dismissed", 2, "alice")
    assert await db.balance(9) is None


async def test_a_credited_event_cannot_be_dismissed(hook, db):
    assert await hook.post(donation(tg_id=3, amount=100)) == (200, "ok")
    found = await only_row(db)
    assert (await database.dismiss_tribute_event(found.key, "no", "alice", db.maker))[0] is False
    assert (await only_row(db)).outcome == "credited"


# --- the operator's view: the CLI and the gauge ---------------------------------------------


def _kinds() -> dict[str, dict]:
    """One record of each kind that may be owed, and one that is not."""
    base = {"name": "new_donation", "tg_id": 5, "currency": "RUB", "created_at": "2026-12-21T08:00:00Z",
            "error": "why", "body": b"{}"}
    return {
        "failed": {**base, "amount": Decimal("1.00")},
        "duplicate": {**base, "amount": Decimal("2.00")},
        "future": {**base, "amount": Decimal("4.00")},
        "invalid": {**base, "tg_id": None, "amount": None, "body": b"not json"},
        "credited": {**base, "amount": Decimal("8.00")},
    }


async def _one_of_each(db, spool_file: Path) -> dict[str, str]:
    keys = {}
    for n, (outcome, fields) in enumerate(_kinds().items()):
        key = keys[outcome] = f"{n + 1:x}" * 64
        record = {**fields, "key": key, "outcome": outcome}
        if outcome in ("duplicate", "credited"):
            async with db.maker() as session:
                await database.claim_tribute_event(session, key)
                await database.record_tribute_event(session, record)
        else:
            await database.record_tribute_event(None, record)
    # and one the database refused, as the drain leaves it
    refused = database.record._record_params({**_kinds()["failed"], "key": "f" * 64, "outcome": "failed",
                                              "amount": Decimal("16.00")}, datetime(2026, 12, 21, 8))
    spool_file.parent.mkdir(parents=True, exist_ok=True)
    database.rejected_file().write_bytes(database._spool_line(refused))
    keys["unstorable"] = "f" * 64
    return keys


async def test_events_owed_and_the_gauge_agree_on_one_record_of_each_kind(db, served, tmp_path, monkeypatch):
    spool_file = tmp_path / "spool" / "tribute_events.spool"
    monkeypatch.setattr(database, "SPOOL_FILE", spool_file)
    keys = await _one_of_each(db, spool_file)
    client = await served()
    samples = await scrape(client)
    gauge = {o: samples[("tribute_events_uncredited", (("outcome", o),))]
             for o in ("failed", "duplicate", "future", "invalid", "unstorable")}
    assert gauge == dict.fromkeys(gauge, 1)
    assert samples[("tribute_events_failed_uncredited", ())] == gauge["failed"]

    env_db = ["--database-url", db.url]
    owed = json.loads((await _cli(spool_file, "events", "--owed", "--json", *env_db)).stdout)
    by_outcome = {}
    for e in owed["events"]:
        by_outcome[e["outcome"]] = by_outcome.get(e["outcome"], 0) + 1
    by_outcome["unstorable"] = owed["unstorable"]
    assert by_outcome == {o: int(v) for o, v in gauge.items()}
    assert owed["total"] == "7.00"  # 1 + 2 + 4; the invalid one names no amount
    assert [e["key"] for e in owed["events"]] == [keys[o] for o in ("failed", "duplicate", "future", "invalid")]

    listed = json.loads((await _cli(spool_file, "events", "--unstorable", "--json")).stdout)
    assert [(e["key"], e["amount"]) for e in listed] == [("f" * 64, "16.00")]
    credited = await _cli(spool_file, "credit", "f" * 64, *env_db)
    assert credited.stdout.startswith("credited 16.00 RUB to user 5")
    for outcome in ("failed", "duplicate", "future", "invalid"):
        done = await _cli(spool_file, "dismiss", keys[outcome], "--reason", "settled with Tribute", *env_db)
        assert done.stdout.startswith(f"dismissed event {keys[outcome]} ({outcome}, ")
        assert done.stdout.rstrip().endswith(": settled with Tribute")
    samples = await scrape(client)
    assert {o: samples[("tribute_events_uncredited", (("outcome", o),))] for o in gauge} == dict.fromkeys(gauge, 0)
    assert (await _cli(spool_file, "events", "--owed", *env_db)).stdout.startswith("nothing recorded may be owed")

    refused = await _cli(spool_file, "credit", keys["failed"], *env_db, check=False)
    assert refused.returncode == 1
    assert refused.stdout.startswith(f"nothing credited: event {keys['failed']}: dismissed at ")
    assert " by " in refused.stdout and refused.stdout.count("\n") == 1
    again = await _cli(spool_file, "dismiss", keys["credited"], "--reason", "x", *env_db, check=False)
    assert again.returncode == 1 and "it was credited at" in again.stdout
    shown = json.loads((await _cli(spool_file, "events", "--outcome", "dismissed", "--json", *env_db)).stdout)
    assert sorted(e["dismissed_outcome"] for e in shown) == ["duplicate", "failed", "future", "invalid"]


async def _cli(spool_file: Path, *args: str, check: bool = True) -> subprocess.CompletedProcess:
    """scripts/cli as the operator runs it, with the bot's data folder (and so its spool) at
    the test's; in a thread, so that the test's own server answers meanwhile."""
    import asyncio
    import os

    env = {**os.environ, "BOT_DATA_DIR": str(spool_file.parent)}
    done = await asyncio.to_thread(subprocess.run, [sys.executable, str(BOT / "cli.py"), *args],
                                   capture_output=True, text=True, timeout=120, env=env)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    # The first line says which database was read (on stderr beside JSON): the rest is the answer.
    if done.stdout.startswith("database: "):
        done.stdout = done.stdout.split("\n", 1)[1]
    return done


async def test_dismiss_clears_a_non_json_record_and_the_gauges_read_0(db, served, webhook_key, tmp_path):
    client = await served()
    assert await post_event(client, webhook_key, body=b"not json") == (500, "error")
    samples = await scrape(client)
    assert samples[("tribute_events_uncredited", (("outcome", "invalid"),))] == 1
    assert samples[("tribute_events_failed_uncredited", ())] == 0  # the body's fault, not a failure
    key = (await only_row(db)).key
    spool_file = tmp_path / "cli" / "tribute_events.spool"
    done = await _cli(spool_file, "dismiss", key, "--reason", "not JSON; no payment", "--by", "alice",
                      "--database-url", db.url)
    assert done.stdout == f"dismissed event {key} (invalid, no amount, no user) by alice: not JSON; no payment\n"
    samples = await scrape(client)
    assert samples[("tribute_events_uncredited", (("outcome", "invalid"),))] == 0
    assert samples[("tribute_events_failed_uncredited", ())] == 0
    table = (await _cli(spool_file, "events", "--outcome", "dismissed", "--database-url", db.url)).stdout
    assert "dismissed (invalid)" in table and "by alice: not JSON; no payment" in table
