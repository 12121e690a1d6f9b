"""Each Tribute event credits at most once, whatever its deliveries: the event key, the claim in
the crediting session, the reference bot's ledger table, and a bot that keeps no ledger."""

import asyncio
import hashlib
import json
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import database

import pytest

from webhook_helpers import (  # noqa: F401  (fixtures)
    clock,
    donation,
    error_line,
    hook,
    raising,
    sign,
    spy,
    success_line,
)

REPEAT = ("warning", "[Tribute] event already processed: tg_id=123, amount_major=1.50")


def reference_key(event: dict) -> str:
    """The key by its definition: the canonical JSON of the event less its top-level sent_at."""
    rest = {k: v for k, v in event.items() if k != "sent_at"}
    canonical = json.dumps(rest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def delivery(event: dict, sent_at: str) -> dict:
    return {**event, "sent_at": sent_at}


@pytest.fixture
def claims(tp, db, monkeypatch):
    """The reference bot's claim, recording every key it is asked about."""
    keys = []

    async def claim(session, key):
        keys.append(key)
        return await database.claim_tribute_event(session, key)

    monkeypatch.setattr(tp, "claim_tribute_event", claim)
    return keys


# --- the event key --------------------------------------------------------------------


@pytest.mark.parametrize(
    "body, event",
    [
        # Key order and whitespace of the body do not matter.
        (b'{"payload":{"amount":150,"telegram_user_id":123},"name":"new_donation","created_at":"c"}',
         {"name": "new_donation", "created_at": "c", "payload": {"telegram_user_id": 123, "amount": 150}}),
        (b'{ "name" : "new_donation",\n "payload" : { "telegram_user_id" : 123 , "amount" : 150 } }',
         {"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 150}}),
        # Only the top-level sent_at is left out.
        (b'{"name":"new_donation","sent_at":"x","payload":{"telegram_user_id":123,"amount":150,"sent_at":"y"}}',
         {"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 150, "sent_at": "y"}}),
        # Non-ASCII text as UTF-8 whether or not the body escaped it; escapes for the rest.
        (b'{"name":"new_donation","payload":{"telegram_user_id":123,"amount":150,"m":"\\u0444\\u20ac \\"q\\" \\\\ \\n\\t\\u0001\\u007f\xf0\x9f\x98\x80"}}',
         {"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 150, "m": "ф€ \"q\" \\ \n\t\x01\x7f😀"}}),
        # Numbers as the interpreter writes them back; keys sorted by code point.
        (b'{"name":"new_donation","payload":{"telegram_user_id":123,"amount":150,"f":[1.50,1E2,1e16,-0.0,1e-7,'
         b'123456789012345678901234567890,true,false,null,NaN,-Infinity]},"\xc3\xa9":1,"Z":2,"a":3}',
         {"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 150, "f": [
             1.5, 100.0, 1e16, -0.0, 1e-7, 123456789012345678901234567890, True, False, None,
             float("nan"), float("-inf")]}, "é": 1, "Z": 2, "a": 3}),
    ],
    ids=["key order", "whitespace", "only the top-level sent_at", "text", "numbers"],
)
async def test_the_key_is_the_hash_of_the_canonical_event(hook, claims, body, event):
    assert await hook.post(body) == (200, "ok")
    assert claims == [reference_key(event)]


async def test_a_lone_surrogate_is_written_as_its_escape(hook, claims):
    body = b'{"name":"new_donation","payload":{"telegram_user_id":123,"amount":150,"m":"a\\ud800b"}}'
    assert await hook.post(body) == (200, "ok")
    canonical = '{"name":"new_donation","payload":{"amount":150,"m":"a\\ud800b","telegram_user_id":123}}'
    assert claims == [hashlib.sha256(canonical.encode()).hexdigest()]


async def test_the_hash_is_right_across_block_boundaries(hook, claims):
    # Canonical lengths from 80 to 210 bytes: the padding cases around 55/56 bytes of a block.
    events = [{"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 150, "m": "x" * n}}
              for n in range(131)]
    for event in events:
        assert await hook.post(event) == (200, "ok")
    assert claims == [reference_key(e) for e in events]


async def test_deliveries_of_one_event_share_the_key_and_two_payments_do_not(hook, claims, clock):
    event = donation(tg_id=123, amount=150)
    other = donation(tg_id=123, amount=150)  # another payment of the same user and amount
    assert await hook.post(delivery(event, "2026-12-21T08:00:00.000Z")) == (200, "ok")
    clock.advance(120)
    assert await hook.post(delivery(event, "2026-12-21T08:05:00.000Z")) == (200, "ok")
    assert await hook.post(other) == (200, "ok")
    assert claims[0] == claims[1] != claims[2]


# --- retries, replays and failures on one process ------------------------------------


async def test_a_retry_with_a_new_sent_at_after_both_windows_is_not_credited_again(hook, db, log, clock, claims):
    event = donation(tg_id=123, amount=150)
    assert await hook.post(delivery(event, "2026-12-21T08:00:00.000Z")) == (200, "ok")
    for later, sent_at in ((61, "2026-12-21T08:05:00.000Z"), (3600, "2026-12-21T09:05:00.000Z")):
        log.clear()
        clock.advance(later)
        assert await hook.post(delivery(event, sent_at)) == (200, "ok")
        assert log.lines == [REPEAT]
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1


async def test_a_captured_body_replayed_after_the_replay_window_is_not_credited_again(hook, db, log, clock, claims):
    body = json.dumps(donation(tg_id=123, amount=150)).encode()
    assert await hook.post(body) == (200, "ok")
    for _ in range(3):
        clock.advance(61)
        log.clear()
        assert await hook.post(body) == (200, "ok")
        assert log.lines == [REPEAT]
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1


@pytest.mark.parametrize("failing", ["update_balance", "add_payment"])
async def test_a_failed_credit_rolls_the_claim_back_and_its_retry_credits_once(tp, hook, db, log, clock, claims,
                                                                                monkeypatch, failing):
    event = donation(tg_id=123, amount=150)
    monkeypatch.setattr(tp, failing, raising(RuntimeError("disk full"), after=getattr(database, failing)))
    assert await hook.post(delivery(event, "2026-12-21T08:00:00.000Z")) == (500, "error")
    assert log.lines == [error_line("disk full")]
    assert await db.payments() == []

    monkeypatch.setattr(tp, failing, getattr(database, failing))
    clock.advance(300)  # the service's first retry
    log.clear()
    assert await hook.post(delivery(event, "2026-12-21T08:05:00.000Z")) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    clock.advance(900)
    log.clear()
    assert await hook.post(delivery(event, "2026-12-21T08:20:00.000Z")) == (200, "ok")
    assert log.lines == [REPEAT]
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1


async def test_a_false_claim_credits_nothing_and_touches_no_payment(tp, hook, db, log, spy, tg, monkeypatch):
    async def already(session, key):
        return False

    monkeypatch.setattr(tp, "claim_tribute_event", already)
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    assert log.lines == [REPEAT]
    assert spy.payment_queries == 0  # the duplicate query is not run either
    assert spy.exits == [None]
    assert tg.requests == []
    assert await db.balance(123) is None


async def test_a_failing_claim_is_a_failed_delivery(tp, hook, db, log, spy, monkeypatch):
    monkeypatch.setattr(tp, "claim_tribute_event", raising(RuntimeError("ledger unavailable")))
    assert await hook.post(donation()) == (500, "error")
    assert log.lines == [error_line("ledger unavailable")]
    assert spy.exits == [RuntimeError]
    assert await db.payments() == []


@pytest.mark.parametrize("absent", ["unbound", "None"])
async def test_without_a_ledger_a_late_retry_credits_again_as_before(tp, hook, db, log, clock, monkeypatch, absent):
    # Neither a ledger nor a record of events: the module as it was before either existed.
    for name in ("claim_tribute_event", "record_tribute_event"):
        if absent == "unbound":
            monkeypatch.delattr(tp, name, raising=False)
        else:
            monkeypatch.setattr(tp, name, None)
    event = donation(tg_id=123, amount=150)
    assert await hook.post(delivery(event, "a")) == (200, "ok")
    clock.advance(120)
    assert await hook.post(delivery(event, "b")) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123)] * 2
    assert await db.balance(123) == 3.0
    assert await db.ledger_keys() == []


# --- the reference bot's ledger -------------------------------------------------------


async def test_the_ledger_records_a_key_once_and_only_with_its_transaction(db):
    async with db.maker() as session:
        assert await database.claim_tribute_event(session, "k1") is True
        assert await database.claim_tribute_event(session, "k1") is False
    with pytest.raises(ZeroDivisionError):
        async with db.maker() as session:
            assert await database.claim_tribute_event(session, "k2") is True
            1 / 0
    async with db.maker() as session:
        assert await database.claim_tribute_event(session, "k1") is False
        assert await database.claim_tribute_event(session, "k2") is True
    assert await db.ledger_keys() == ["k1", "k2"]


@pytest.mark.parametrize("first_ends", ["commit", "rollback"])
async def test_a_second_claim_waits_for_the_first_transaction(db, first_ends):
    if db.url.startswith("sqlite"):
        pytest.skip("SQLite has one writer at a time: the second claim cannot start before the first ends")
    claimed_first = asyncio.Event()
    release = asyncio.Event()

    async def first():
        async with db.maker() as session:
            assert await database.claim_tribute_event(session, "shared") is True
            claimed_first.set()
            await release.wait()
            if first_ends == "rollback":
                raise LookupError

    async def second():
        async with db.maker() as session:
            return await database.claim_tribute_event(session, "shared")

    holder = asyncio.ensure_future(first())
    await asyncio.wait_for(claimed_first.wait(), 30)
    waiter = asyncio.ensure_future(second())
    await asyncio.sleep(0.3)
    assert not waiter.done()  # held by the database until the first transaction ends
    release.set()
    if first_ends == "rollback":
        with pytest.raises(LookupError):
            await holder
    else:
        await holder
    assert await asyncio.wait_for(waiter, 30) is (first_ends == "rollback")
    assert await db.ledger_keys() == ["shared"]


async def test_keys_older_than_thirty_days_are_pruned(db, tp, monkeypatch):
    from webhook_helpers import Clock

    clock = Clock(1_800_000_000.0).install(monkeypatch, tp)
    for key, age in (("old", 31), ("edge", 29.9), ("new", 0)):
        clock.now = 1_800_000_000.0 - age * 86400
        async with db.maker() as session:
            await database.claim_tribute_event(session, key)
            await database.record_tribute_event(session, _record(key, datetime.fromtimestamp(clock.now, timezone.utc)))
    clock.now = 1_800_000_000.0
    assert await database.prune_tribute_events(db.maker) == 1
    assert await db.ledger_keys() == ["edge", "new"]


def _record(key: str, created_at: datetime | str | None, outcome: str = "credited") -> dict:
    shown = created_at.isoformat() if isinstance(created_at, datetime) else created_at
    return {"key": key, "name": "new_donation", "tg_id": 5, "amount": Decimal("1.00"), "currency": "RUB",
            "created_at": shown, "outcome": outcome, "error": None, "body": None}


@pytest.mark.parametrize(
    "created_days_ago, pruned",
    [(31, True), (10, False), (-1, False), (None, False), ("yesterday", False)],
    ids=["both past", "created within the retention", "created ahead", "no created_at", "unreadable created_at"],
)
async def test_a_key_is_pruned_only_when_its_created_at_and_first_delivery_are_both_past_the_retention(
        db, tp, monkeypatch, created_days_ago, pruned):
    """Else a captured body would pass the module's age check the day its key was forgotten."""
    from webhook_helpers import Clock

    clock = Clock(1_800_000_000.0).install(monkeypatch, tp)
    start = clock.now
    created = created_days_ago
    if isinstance(created_days_ago, int):
        # the first delivery is 31 days before the prune, whatever the event says of itself
        created = datetime.fromtimestamp(start + 31 * 86400 - created_days_ago * 86400, timezone.utc)
    async with db.maker() as session:
        assert await database.claim_tribute_event(session, "k")
        await database.record_tribute_event(session, _record("k", created))
    clock.advance(31 * 86400)
    assert await database.prune_tribute_events(db.maker) == (1 if pruned else 0)
    assert await db.ledger_keys() == ([] if pruned else ["k"])


async def test_pruning_runs_at_once_and_again_after_its_interval(db, tp, monkeypatch):
    rounds = []

    async def prune(maker=None):
        rounds.append(maker)
        if len(rounds) == 2:
            raise OSError("database gone")  # logged; the next round is still tried
        return 0

    monkeypatch.setattr(database, "prune_tribute_events", prune)
    task = asyncio.ensure_future(database.keep_tribute_events_pruned(every=0.01, maker=db.maker))
    try:
        await asyncio.wait_for(_until(lambda: len(rounds) >= 3), 30)
    finally:
        task.cancel()
    assert rounds[0] is db.maker


async def _until(condition):
    while not condition():
        await asyncio.sleep(0.001)


# --- a bot without a ledger -------------------------------------------------------------


def test_a_database_without_the_ledger_imports_and_leaves_the_name_unbound(tmp_path, tp):
    import os
    import subprocess
    import sys
    import textwrap
    from pathlib import Path

    bot = Path(__file__).resolve().parents[1] / "examples" / "bot"
    # The bot's own database package, under another name, less its ledger.
    package = bot / "database"
    (tmp_path / "database.py").write_text(
        "import importlib.util, sys\n"
        f"spec = importlib.util.spec_from_file_location('bot_database', {str(package / '__init__.py')!r}, "
        f"submodule_search_locations=[{str(package)!r}])\n"
        "real = sys.modules['bot_database'] = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(real)\n"
        "globals().update({k: v for k, v in vars(real).items() if not k.startswith('__')})\n"
        "del claim_tribute_event\n"
    )
    code = f"""
        import importlib
        tp = importlib.import_module({tp.__name__!r})
        assert not hasattr(tp, "claim_tribute_event")
        print("ok")
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), str(bot), str(bot.parents[1] / "bench")]))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
