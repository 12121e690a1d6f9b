"""The reference bot's money and its record of Tribute events: exact balances (and databases made
with float ones, migrated at start-up), the record of every verified delivery, the spool for
when the database cannot take a record, crediting a recorded event by hand, and SQLite's
durability setting.

The plug-in calls `database.record_tribute_event(session, record)` with the crediting session
for "credited", "duplicate" and "processed", and with None otherwise; these tests call it the
same way."""
from __future__ import annotations

import asyncio
import base64
import json
import os
import socket
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pytest
from sqlalchemy import and_, select, text

import config
import database
import tribute_events
from webhook_helpers import clock, donation, hook, spy, success_line  # noqa: F401  (fixtures)

BOT = Path(__file__).resolve().parents[1] / "examples" / "bot"
REPEAT = ("warning", "[Tribute] event already processed: tg_id=123, amount_major=1.50")


def record(key: str = "a" * 64, outcome: str = "failed", **fields) -> dict:
    made = {"key": key, "name": "new_donation", "tg_id": 5, "amount": Decimal("2.50"), "currency": "RUB",
            "created_at": "2026-12-21T08:00:00.000Z", "outcome": outcome, "error": None, "body": None}
    if outcome == "failed":
        made.update(error="OperationalError: the database is gone", body=b'{"name":"new_donation"}')
    made.update(fields)
    return made


async def deliver(db, outcome: str, key: str = "a" * 64) -> None:
    """One delivery's record, the way the plug-in makes it: claim first in the crediting
    session for the outcomes decided there, a transaction of the record's own otherwise."""
    if outcome in ("credited", "duplicate", "processed"):
        async with db.maker() as session:
            assert await database.claim_tribute_event(session, key) is (outcome != "processed")
            await database.record_tribute_event(session, record(key, outcome))
    else:
        await database.record_tribute_event(None, record(key, outcome))


async def row(db, key: str = "a" * 64) -> database.TributeEvent | None:
    async with db.maker() as session:
        return (await session.execute(select(database.TributeEvent).where(
            database.TributeEvent.key == key))).scalar_one_or_none()


@pytest.fixture
def spool(tmp_path, monkeypatch) -> Path:
    path = tmp_path / "spool" / "tribute_events.spool"
    monkeypatch.setattr(database, "SPOOL_FILE", path)
    return path


@pytest.fixture
def no_module_record(tp, monkeypatch):
    """The module's own record call off, so that what a test records is all there is."""
    monkeypatch.setattr(tp, "record_tribute_event", None, raising=False)


def unreachable_maker():
    pytest.importorskip("asyncpg")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return database.make_session_maker(database.make_engine(f"postgresql+asyncpg://nobody@127.0.0.1:{port}/none"))


# --- exact money ----------------------------------------------------------------------------


async def test_ten_credits_of_ten_kopecks_make_one_rouble(db):
    for _ in range(10):
        async with db.maker() as session:
            await database.update_balance(session, 1, 0.1)
    assert await db.balance(1) == Decimal("1.00")
    async with db.maker() as session:
        assert await database.get_balance(session, 1) == Decimal("1.00")


@pytest.mark.parametrize("amount", [0.1, 0.29, 1.005, 1747.5, 123456789012.34])
async def test_the_duplicate_query_finds_the_payment_recorded_for_a_float(db, amount):
    async with db.maker() as session:
        await database.add_payment(session, 9, amount, "tribute")
    async with db.maker() as session:
        found = (await session.execute(select(database.Payment).where(and_(
            database.Payment.tg_id == 9, database.Payment.amount == float(amount))))).scalars().all()
    assert [p.amount for p in found] == [database.to_money(amount)]
    assert found[0].amount == Decimal(repr(amount)).quantize(Decimal("0.01"), "ROUND_HALF_UP")


# The tables as earlier versions of the bot made them: money in binary floats.
OLD_DDL = {
    "sqlite": [
        "CREATE TABLE users (tg_id BIGINT NOT NULL, username VARCHAR(64), first_name VARCHAR(128), "
        "last_name VARCHAR(128), language_code VARCHAR(16), is_bot BOOLEAN NOT NULL, balance FLOAT NOT NULL, "
        "created_at DATETIME NOT NULL, PRIMARY KEY (tg_id))",
        "CREATE TABLE payments (id INTEGER NOT NULL, tg_id BIGINT NOT NULL, amount FLOAT NOT NULL, "
        "status VARCHAR(32) NOT NULL, created_at DATETIME NOT NULL, payment_system VARCHAR(32) NOT NULL, "
        "PRIMARY KEY (id))",
        "CREATE INDEX ix_payments_tg_id ON payments (tg_id)",
        "CREATE INDEX ix_payments_created_at ON payments (created_at)",
        "CREATE TABLE tribute_events (key VARCHAR(64) NOT NULL, recorded_at DATETIME NOT NULL, PRIMARY KEY (key))",
        "CREATE INDEX ix_tribute_events_recorded_at ON tribute_events (recorded_at)",
    ],
    "postgresql": [
        "CREATE TABLE users (tg_id BIGINT NOT NULL, username VARCHAR(64), first_name VARCHAR(128), "
        "last_name VARCHAR(128), language_code VARCHAR(16), is_bot BOOLEAN NOT NULL, "
        "balance DOUBLE PRECISION NOT NULL, created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL, PRIMARY KEY (tg_id))",
        "CREATE TABLE payments (id SERIAL NOT NULL, tg_id BIGINT NOT NULL, amount DOUBLE PRECISION NOT NULL, "
        "status VARCHAR(32) NOT NULL, created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL, "
        "payment_system VARCHAR(32) NOT NULL, PRIMARY KEY (id))",
        "CREATE INDEX ix_payments_tg_id ON payments (tg_id)",
        "CREATE INDEX ix_payments_created_at ON payments (created_at)",
        "CREATE TABLE tribute_events (key VARCHAR(64) NOT NULL, recorded_at TIMESTAMP WITHOUT TIME ZONE NOT NULL, "
        "PRIMARY KEY (key))",
        "CREATE INDEX ix_tribute_events_recorded_at ON tribute_events (recorded_at)",
    ],
}


async def test_a_database_with_float_money_is_migrated_in_place_at_start(db):
    await database.drop_schema(db.engine)
    async with db.engine.begin() as conn:
        for statement in OLD_DDL[conn.dialect.name]:
            await conn.execute(text(statement))
        await conn.execute(text(
            "INSERT INTO users (tg_id, username, first_name, is_bot, balance, created_at) "
            "VALUES (123, 'ann', 'Ann', false, 1747.5000000000007, '2026-12-01 10:00:00'), "
            "(124, NULL, NULL, false, 0.30000000000000004, '2026-12-01 10:00:00')"))
        await conn.execute(text(
            "INSERT INTO payments (tg_id, amount, status, created_at, payment_system) VALUES "
            "(123, 0.1, 'success', '2026-12-01 10:00:00', 'tribute'), "
            "(123, 1747.4, 'success', '2026-12-01 10:01:00', 'tribute')"))
        await conn.execute(text("INSERT INTO tribute_events (key, recorded_at) VALUES ('old', '2026-12-01 10:00:00')"))

    for _ in range(2):  # a second start finds it done
        await database.create_schema(db.engine)

    user = await db.user(123)
    assert (user.username, user.first_name, user.balance) == ("ann", "Ann", Decimal("1747.50"))
    assert await db.balance(124) == Decimal("0.30")
    assert [(p.tg_id, p.amount, f"{p.created_at:%H:%M}") for p in await db.payments()] == [
        (123, Decimal("0.10"), "10:00"), (123, Decimal("1747.40"), "10:01")]
    async with db.maker() as session:
        await database.update_balance(session, 123, 0.1)
        await database.add_payment(session, 123, 0.1, "tribute")
        assert await database.claim_tribute_event(session, "old") is False  # still processed
        found = (await session.execute(select(database.Payment.id).where(database.Payment.amount == 0.1))).all()
    assert len(found) == 2
    assert await db.balance(123) == Decimal("1747.60")
    await deliver(db, "failed", key="b" * 64)
    assert (await row(db, "b" * 64)).outcome == "failed"
    assert await database.count_failed_uncredited(db.maker) == 1


# --- the record -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "outcomes, outcome, claimed",
    [
        (["failed"], "failed", False),
        (["ignored", "ignored"], "ignored", False),
        (["failed", "failed", "credited"], "credited", True),
        (["credited", "processed", "failed"], "credited", True),
        (["duplicate", "processed", "failed"], "duplicate", True),
        (["failed", "duplicate"], "duplicate", True),
        (["failed", "stale"], "failed", False),
    ],
    ids=lambda v: "-".join(v) if isinstance(v, list) else None,
)
async def test_one_row_per_event_keeps_what_matters_of_its_deliveries(db, spool, outcomes, outcome, claimed):
    for each in outcomes:
        await deliver(db, each)
    found = await row(db)
    assert (found.outcome, found.claimed, found.deliveries) == (outcome, claimed, len(outcomes))
    assert (found.tg_id, found.amount, found.currency, found.name) == (5, Decimal("2.50"), "RUB", "new_donation")
    assert found.first_delivery_at <= found.last_delivery_at
    assert (found.credited_by is not None) == (outcome == "credited")
    if "failed" in outcomes:
        assert (found.error, found.body) == ("OperationalError: the database is gone", b'{"name":"new_donation"}')
    assert not spool.exists()


async def test_a_credited_record_rolls_back_with_its_credit(db):
    with pytest.raises(LookupError):
        async with db.maker() as session:
            assert await database.claim_tribute_event(session, "c" * 64) is True
            await database.update_balance(session, 5, 2.5)
            await database.record_tribute_event(session, record("c" * 64, "credited"))
            raise LookupError
    assert await row(db, "c" * 64) is None
    assert await db.balance(5) is None


async def test_a_failed_events_retry_is_processed_and_credited_once(hook, db, log, clock, spool, no_module_record):
    event = donation(tg_id=123, amount=150)
    key = tribute_events.event_key(event)
    await database.record_tribute_event(None, record(key, "failed", tg_id=123, amount=Decimal("1.50")))

    assert await hook.post(dict(event, sent_at="2026-12-21T08:05:00.000Z")) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    clock.advance(900)
    log.clear()
    assert await hook.post(dict(event, sent_at="2026-12-21T08:20:00.000Z")) == (200, "ok")
    assert log.lines == [REPEAT]
    assert await db.balance(123) == Decimal("1.50")
    assert len(await db.payments()) == 1
    assert (await row(db, key)).claimed is True


@pytest.mark.parametrize("first_ends", ["commit", "rollback"])
async def test_claims_of_a_failed_event_are_serialised_by_the_database(db, first_ends):
    if db.url.startswith("sqlite"):
        pytest.skip("SQLite has one writer at a time: the second claim cannot start before the first ends")
    await deliver(db, "failed")
    claimed, release = asyncio.Event(), asyncio.Event()

    async def first():
        async with db.maker() as session:
            assert await database.claim_tribute_event(session, "a" * 64) is True
            claimed.set()
            await release.wait()
            if first_ends == "rollback":
                raise LookupError

    async def second():
        async with db.maker() as session:
            return await database.claim_tribute_event(session, "a" * 64)

    holder = asyncio.ensure_future(first())
    await asyncio.wait_for(claimed.wait(), 30)
    waiter = asyncio.ensure_future(second())
    await asyncio.sleep(0.3)
    assert not waiter.done()
    release.set()
    await asyncio.gather(holder, return_exceptions=True)
    assert await asyncio.wait_for(waiter, 30) is (first_ends == "rollback")


async def test_an_unknown_outcome_is_refused(db):
    with pytest.raises(ValueError, match="unknown event outcome"):
        await database.record_tribute_event(None, record(outcome="lost"))


async def test_values_no_column_can_hold_are_left_out_and_the_body_kept(db, spool):
    await database.record_tribute_event(None, record(tg_id=10**30, amount=Decimal("1e20"), name="x" * 500))
    found = await row(db)
    assert (found.tg_id, found.amount, found.name) == (None, None, "x" * 500)
    assert found.body == b'{"name":"new_donation"}'
    assert not spool.exists()


# --- the spool ------------------------------------------------------------------------------


async def test_a_record_the_database_cannot_take_is_synced_to_the_spool_and_drained_later(db, spool, monkeypatch):
    synced = []
    real_fsync = os.fsync

    def fsync(fd):
        synced.append(os.fstat(fd).st_size)
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(database, "async_session_maker", unreachable_maker())
    await database.record_tribute_event(None, record())
    await database.record_tribute_event(None, record("b" * 64, "invalid", amount=Decimal("0.00")))

    lines = spool.read_bytes().splitlines()
    assert len(lines) == 2 and synced[0] == len(lines[0]) + 1  # on disk before the call returned
    assert base64.b64decode(json.loads(lines[0])["body"]) == b'{"name":"new_donation"}'
    assert await row(db) is None

    assert await database.drain_tribute_spool(db.maker) == 2
    assert not spool.exists()
    found = await row(db)
    assert (found.outcome, found.amount, found.body, found.deliveries) == (
        "failed", Decimal("2.50"), b'{"name":"new_donation"}', 1)
    assert (await row(db, "b" * 64)).outcome == "invalid"
    assert await database.drain_tribute_spool(db.maker) == 0


async def test_a_drain_cut_short_by_the_database_writes_each_line_once(db, spool, monkeypatch):
    for n in range(3):
        database.spool_tribute_record(database._record_params(record(str(n) * 64), database.moscow_now()))
    calls = 0

    def flaky():
        nonlocal calls
        calls += 1
        if calls >= 2:
            raise OSError("connection refused")
        return db.maker()

    with pytest.raises(OSError):
        await database.drain_tribute_spool(flaky)
    assert [r.key[0] for r in await database.list_tribute_events(db.maker)] == ["0"]
    assert await database.drain_tribute_spool(db.maker) == 2
    assert [(r.key[0], r.deliveries) for r in sorted(await database.list_tribute_events(db.maker),
                                                        key=lambda r: r.key)] == [("0", 1), ("1", 1), ("2", 1)]
    assert os.listdir(spool.parent) == []


async def test_a_spool_left_by_a_process_that_died_is_drained_and_a_torn_line_dropped(db, spool):
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    left = spool.parent / f"{spool.name}.draining-{dead.pid}-1-1"
    left.parent.mkdir(parents=True)
    whole = database._spool_line(database._record_params(record(), database.moscow_now()))
    left.write_bytes(whole + whole[:20])
    assert await database.drain_tribute_spool(db.maker) == 1
    assert not left.exists()
    assert (await row(db)).outcome == "failed"


async def test_the_spool_is_drained_at_start_periodically_and_after_a_record_reaches_the_database(db, spool):
    database.spool_tribute_record(database._record_params(record(), database.moscow_now()))
    task = asyncio.ensure_future(database.keep_tribute_spool_drained(every=3600, maker=db.maker))
    try:
        await asyncio.wait_for(_until(lambda: not os.listdir(spool.parent)), 30)  # the first round, at once
    finally:
        task.cancel()
    database.spool_tribute_record(database._record_params(record("b" * 64), database.moscow_now()))
    await database.record_tribute_event(None, record("c" * 64, "ignored"))
    await asyncio.wait_for(_until(lambda: not os.listdir(spool.parent)), 30)
    assert {r.key[0] for r in await database.list_tribute_events(db.maker)} == {"a", "b", "c"}


async def _until(condition):
    while not condition():
        await asyncio.sleep(0.01)


# --- crediting by hand ----------------------------------------------------------------------


@pytest.mark.parametrize("outcome", ["failed", "duplicate"])
async def test_credit_credits_a_recorded_event_once(db, outcome):
    await deliver(db, outcome)
    results = await asyncio.gather(*(database.credit_tribute_event("a" * 64, db.maker) for _ in range(3)))
    assert sorted(ok for ok, _ in results) == [False, False, True]
    assert await db.balance(5) == Decimal("2.50")
    assert [(p.amount, p.payment_system) for p in await db.payments(5)] == [(Decimal("2.50"), "tribute")]
    found = await row(db)
    assert (found.outcome, found.claimed, found.credited_by) == ("credited", True, "cli")
    assert await database.count_failed_uncredited(db.maker) == 0
    async with db.maker() as session:  # a later delivery is a repeat
        assert await database.claim_tribute_event(session, "a" * 64) is False


@pytest.mark.parametrize("outcomes", [["credited"], ["ignored"], ["stale"], ["failed", "credited"]])
async def test_credit_refuses_an_event_that_is_not_owed(db, outcomes):
    for each in outcomes:
        await deliver(db, each)
    assert (await database.credit_tribute_event("a" * 64, db.maker))[0] is False
    assert await db.payments() == []


async def test_a_delivery_after_a_credit_by_hand_credits_nothing(hook, db, log, spool, no_module_record):
    event = donation(tg_id=123, amount=150)
    key = tribute_events.event_key(event)
    await database.record_tribute_event(None, record(key, "failed", tg_id=123, amount=Decimal("1.50")))
    assert (await database.credit_tribute_event(key, db.maker))[0] is True
    assert await hook.post(event) == (200, "ok")
    assert log.lines == [REPEAT]
    assert await db.balance(123) == Decimal("1.50")


def test_events_lists_the_record_and_credit_credits_once(tmp_path, no_bot_port):
    def cli(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(BOT / "cli.py"), *args], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, WEB_PORT=str(no_bot_port)))

    url = f"sqlite+aiosqlite:///{tmp_path / 'bot.db'}"

    async def fill():
        engine = database.make_engine(url)
        await database.create_schema(engine)
        maker = database.make_session_maker(engine)
        for key, outcome, tg_id in (("a", "failed", 5), ("b", "ignored", 6), ("c", "failed", 6)):
            async with maker() as session:
                await database._write_record(session, database._record_params(
                    record(key * 64, outcome, tg_id=tg_id), database.moscow_now()))
        await engine.dispose()

    asyncio.run(fill())
    listed = cli("events", "--database-url", url, "--json", "--outcome", "failed", "--user", "5")
    assert listed.returncode == 0, listed.stderr
    [shown] = json.loads(listed.stdout)
    assert (shown["key"], shown["outcome"], shown["amount"], shown["currency"], shown["deliveries"]) == (
        "a" * 64, "failed", "2.50", "RUB", 1)
    assert base64.b64decode(shown["body"]) == b'{"name":"new_donation"}'
    assert len(json.loads(cli("events", "--database-url", url, "--json", "--since", "2000-01-01").stdout)) == 3
    assert json.loads(cli("events", "--database-url", url, "--json", "--until", "2000-01-01").stdout) == []
    table = cli("events", "--database-url", url).stdout.splitlines()
    assert table[0] == f"database: SQLite file {tmp_path / 'bot.db'} (--database-url; no bot answers on 127.0.0.1:{no_bot_port})"
    assert table[1].split()[:4] == ["LAST", "DELIVERY", "OUTCOME", "USER"] and len(table) == 6
    assert any("a" * 64 in line and "failed" in line and "2.50" in line for line in table)

    first = cli("credit", "a" * 64, "--database-url", url)
    assert (first.returncode, first.stdout.split("\n", 1)[1]) == (0, f"credited 2.50 RUB to user 5 (event {'a' * 64}); "
                                                   "the user was not notified\n"), first.stderr
    again = cli("credit", "A" * 64, "--database-url", url)
    assert again.returncode == 1 and again.stdout.splitlines()[1].startswith(f"nothing credited: event {'a' * 64}: already credited")
    assert cli("credit", "b" * 64, "--database-url", url).returncode == 1
    assert cli("credit", "d" * 64, "--database-url", url).returncode == 2
    assert cli("credit", "not-a-key", "--database-url", url).returncode == 2
    assert cli("balance", "5", "--database-url", url).stdout.splitlines()[1] == "user 5: balance 2.50"


# --- SQLite durability ----------------------------------------------------------------------


@pytest.mark.parametrize("setting, level", [(None, 2), ("NORMAL", 1), ("full", 2)])
async def test_sqlite_syncs_every_commit_unless_relaxed(tmp_path, monkeypatch, setting, level):
    if setting is not None:
        monkeypatch.setattr(config, "SQLITE_SYNCHRONOUS", setting)
    else:
        monkeypatch.delattr(config, "SQLITE_SYNCHRONOUS", raising=False)
    engine = database.make_engine(f"sqlite+aiosqlite:///{tmp_path / 'bot.db'}")
    try:
        async with engine.connect() as conn:
            assert (await conn.execute(text("PRAGMA synchronous"))).scalar_one() == level
    finally:
        await engine.dispose()


def test_a_wrong_sqlite_setting_is_refused(monkeypatch):
    monkeypatch.setattr(config, "SQLITE_SYNCHRONOUS", "sometimes")
    with pytest.raises(ValueError, match="SQLITE_SYNCHRONOUS must be one of OFF, NORMAL, FULL, EXTRA"):
        database.make_engine("sqlite+aiosqlite:///x.db")


def test_config_reads_the_sqlite_setting():
    code = "import config; print(config.SQLITE_SYNCHRONOUS)"
    for env, shown in (({}, "FULL"), ({"SQLITE_SYNCHRONOUS": "normal"}, "NORMAL")):
        done = subprocess.run([sys.executable, "-c", code], cwd=BOT, capture_output=True, text=True, timeout=60,
                              env={**{k: v for k, v in os.environ.items() if k != "SQLITE_SYNCHRONOUS"}, **env})
        assert done.stdout.strip() == shown, done.stderr
