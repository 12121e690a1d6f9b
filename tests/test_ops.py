"""The reference bot's /healthz and /metrics, over HTTP on 127.0.0.1."""
from __future__ import annotations

import asyncio
import logging
import os
import re
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

import database
import tribute_events


@pytest.fixture
async def served(tp, db, bot, webhook_key, caplog):
    """Starts run.build_app for the module under test on 127.0.0.1; `await served()` gives
    a client. Several apps may be served in one test. The bot's logger is at INFO, as the
    reference bot runs by default."""
    from aiohttp.test_utils import TestClient, TestServer

    import run

    caplog.set_level(logging.INFO, logger="bot")

    clients, dispatchers = [], []

    async def start(storage=None):
        dp = run.build_dispatcher(tp, db.maker, storage=storage)
        run.release_routers(dp)  # the module's router joins no dispatcher here: several apps
        app = run.build_app(tp, bot, dp, tribute_path="/tribute/webhook", telegram_path=None)
        client = TestClient(TestServer(app, host="127.0.0.1", port=0))
        await client.start_server()
        clients.append(client)
        dispatchers.append(dp)
        return client

    try:
        yield start
    finally:
        for client in clients:
            await client.close()
        for dp in dispatchers:
            await dp.storage.close()


async def post_event(client, key, body=None, **event):
    if body is None:
        body = tribute_events.encode(tribute_events.build_event(**event))
    headers = {"trbt-signature": tribute_events.sign(body, key)} if key else {}
    async with client.post("/tribute/webhook", data=body, headers=headers) as response:
        return response.status, await response.text()


async def scrape(client) -> dict:
    """{(sample name, labels as a sorted tuple): value} of the /metrics page."""
    async with client.get("/metrics") as response:
        assert response.status == 200
        assert response.headers["Content-Type"].startswith("text/plain")
        page = await response.text()
    return {
        (sample.name, tuple(sorted(sample.labels.items()))): sample.value
        for family in text_string_to_metric_families(page)
        for sample in family.samples
    }


def answers(samples, status):
    return samples[("tribute_webhook_responses_total", (("status", str(status)),))]


def repeats(samples, kind):
    return samples[("tribute_webhook_repeats_total", (("kind", kind),))]


async def test_metrics_count_each_outcome_of_the_webhook(tp, db, served, webhook_key):
    client = await served()
    before = await scrape(client)
    assert [answers(before, s) for s in (200, 400, 401, 413, 500)] == [0, 0, 0, 0, 0]
    assert before[("tribute_webhook_credited_total", ())] == 0

    event = tribute_events.build_event(telegram_user_id=123, amount=15000)
    credit = tribute_events.encode(event)
    assert await post_event(client, webhook_key, credit) == (200, "ok")
    assert await post_event(client, webhook_key, credit) == (200, "ok")  # the same delivery again
    # The same event delivered again later, with its own sent_at and signature.
    resent = tribute_events.encode(tribute_events.resent(event, 1))
    assert await post_event(client, webhook_key, resent) == (200, "ok")
    # The same payment re-sent as a new delivery within the minute.
    assert await post_event(client, webhook_key, telegram_user_id=123, amount=15000) == (200, "ok")
    assert await post_event(client, webhook_key, name="ping") == (200, "ok")
    assert await post_event(client, webhook_key, telegram_user_id=0) == (400, "bad payload")
    assert await post_event(client, webhook_key, body=b"not json") == (500, "error")
    assert await post_event(client, None, telegram_user_id=5) == (401, "bad signature")
    assert await post_event(client, None, body=b"x" * (2 * 1024**2)) == (413, "body too large")
    assert await db.balance(123) == 150.0

    after = await scrape(client)
    assert {s: answers(after, s) for s in (200, 400, 401, 413, 500)} == {200: 5, 400: 1, 401: 1, 413: 1, 500: 1}
    assert after[("tribute_webhook_credited_total", ())] == 1
    assert [repeats(after, kind) for kind in ("replay", "duplicate", "event")] == [1, 1, 1]
    assert after[("tribute_webhook_duration_seconds_count", ())] == 9
    assert after[("tribute_webhook_duration_seconds_sum", ())] > 0
    # One entry per verified delivery with its own signature, less the one that failed (it
    # left the cache so that it is processed when sent again).
    assert after[("tribute_replay_cache_entries", ())] == len(tp._recent_sigs) == 5


async def test_other_paths_are_not_counted_as_webhook_answers(served, webhook_key):
    client = await served()
    async with client.get("/tribute/webhook") as response:
        assert response.status == 405
    async with client.get("/healthz") as response:
        assert response.status == 200
    samples = await scrape(client)
    assert sum(answers(samples, s) for s in (200, 400, 401, 413, 500)) == 0
    assert samples[("tribute_webhook_duration_seconds_count", ())] == 0


async def test_each_app_counts_only_its_own_requests(served, webhook_key):
    first, second = await served(), await served()
    assert await post_event(first, webhook_key, telegram_user_id=7, amount=500) == (200, "ok")
    assert (await scrape(first))[("tribute_webhook_credited_total", ())] == 1
    assert (await scrape(second))[("tribute_webhook_credited_total", ())] == 0
    assert answers(await scrape(second), 200) == 0


async def test_above_info_level_outcomes_are_not_guessed(tp, served, webhook_key):
    # Without the module's info lines a credit looks like a replay; neither is counted then.
    from logger import logger

    client = await served()
    level = logger.level
    logger.setLevel(logging.WARNING)
    try:
        assert await post_event(client, webhook_key, telegram_user_id=8, amount=500) == (200, "ok")
    finally:
        logger.setLevel(level)
    samples = await scrape(client)
    assert answers(samples, 200) == 1
    assert samples[("tribute_webhook_credited_total", ())] == 0
    assert repeats(samples, "replay") == 0


# --- health ------------------------------------------------------------------------------


async def health(client):
    async with client.get("/healthz") as response:
        return response.status, await response.text()


async def test_health_is_ok_while_the_database_answers(served):
    client = await served()
    assert await health(client) == (200, "ok")


@pytest.fixture
def unreachable_port():
    """A port on 127.0.0.1 where nothing listens."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def test_health_is_503_without_a_database_and_tells_no_secret(served, monkeypatch, caplog, unreachable_port):
    pytest.importorskip("asyncpg")
    url = f"postgresql+asyncpg://bot:hunter2-secret@127.0.0.1:{unreachable_port}/bot"
    engine = database.make_engine(url)
    monkeypatch.setattr(database, "async_session_maker", database.make_session_maker(engine))
    client = await served()
    with caplog.at_level(logging.WARNING, logger="bot"):
        assert await health(client) == (503, "database unavailable")
    [line] = [r.getMessage() for r in caplog.records if r.name == "bot"]
    assert line.startswith("health check: the database did not answer: ")
    assert "hunter2" not in line
    await engine.dispose()


async def test_health_is_503_when_the_database_hangs(served, monkeypatch):
    pytest.importorskip("asyncpg")
    import ops

    held = []

    async def silent(reader, writer):  # accepts the connection and never answers
        held.append(writer)

    server = await asyncio.start_server(silent, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    engine = database.make_engine(f"postgresql+asyncpg://bot:pw@127.0.0.1:{port}/bot")
    monkeypatch.setattr(database, "async_session_maker", database.make_session_maker(engine))
    monkeypatch.setattr(ops, "HEALTH_TIMEOUT", 0.3)
    client = await served()
    try:
        assert await asyncio.wait_for(health(client), 10) == (503, "database unavailable")
    finally:
        for writer in held:
            writer.close()
        server.close()
        await server.wait_closed()
        await engine.dispose()


async def test_health_comes_back_with_the_database(served, monkeypatch, tmp_path):
    # An SQLite file whose folder cannot be made (a file stands in its way) cannot be opened.
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    broken = database.make_engine(f"sqlite+aiosqlite:///{blocker / 'bot.db'}")
    working = database.async_session_maker
    client = await served()
    monkeypatch.setattr(database, "async_session_maker", database.make_session_maker(broken))
    assert await health(client) == (503, "database unavailable")
    monkeypatch.setattr(database, "async_session_maker", working)
    assert await health(client) == (200, "ok")
    await broken.dispose()


async def test_health_is_503_when_the_sqlite_file_was_moved_away(served, db, tmp_path, caplog):
    """The open file keeps answering after a move, while the CLI and any other process see no
    database (or another one) at the path: the bot would credit into a file nobody reads."""
    if not db.url.startswith("sqlite"):
        pytest.skip("a file of its own is SQLite's")
    client = await served()
    assert await health(client) == (200, "ok")
    path = tmp_path / "bot.db"
    for suffix in ("", "-wal", "-shm"):
        if Path(f"{path}{suffix}").exists():
            os.rename(f"{path}{suffix}", tmp_path / f"moved.db{suffix}")
    with caplog.at_level(logging.WARNING, logger="bot"):
        assert await health(client) == (503, "database unavailable")
        # Another file at the path is no better than none.
        path.write_bytes(b"")
        assert await health(client) == (503, "database unavailable")
    gone, other = [r.getMessage() for r in caplog.records if r.name == "bot"]
    assert gone == (f"health check: the database did not answer: the SQLite file {path} is not there any more "
                    "(No such file or directory): the bot writes to a moved file")
    assert "is another file than the one open" in other


@pytest.fixture
async def unreachable_redis(unreachable_port):
    pytest.importorskip("redis")
    from aiogram.fsm.storage.redis import RedisStorage

    return RedisStorage.from_url(f"redis://:hunter2@127.0.0.1:{unreachable_port}/0")


async def test_health_is_503_when_redis_does_not_answer(served, unreachable_redis, caplog):
    client = await served(storage=unreachable_redis)
    with caplog.at_level(logging.WARNING, logger="bot"):
        assert await health(client) == (503, "redis unavailable")
    [line] = [r.getMessage() for r in caplog.records if r.name == "bot"]
    assert line.startswith("health check: Redis did not answer: ConnectionError: ")
    assert "hunter2" not in line
    samples = await scrape(client)
    assert samples[("tribute_health_ok", (("check", "database"),))] == 1
    assert samples[("tribute_health_ok", (("check", "redis"),))] == 0


async def test_an_update_while_redis_is_lost_is_one_line_naming_redis_url(tp, db, bot, unreachable_redis,
                                                                          unreachable_port, caplog):
    """Redis gone after the start: aiogram fails the update before any handler. The log gets one
    error line naming the setting, no traceback (the bot's or aiogram's), and the offline chat
    endpoint answers 500 with that line for the CLI to print."""
    from aiogram.types import Update
    from aiohttp.test_utils import TestClient, TestServer

    import run
    import updates

    url = f"redis://:hunter2@127.0.0.1:{unreachable_port}/0"
    dp = run.build_dispatcher(tp, db.maker, storage=unreachable_redis, redis_url=url)
    app = run.build_app(tp, bot, dp, tribute_path="/tribute/webhook", telegram_path="/telegram/webhook")
    client = TestClient(TestServer(app, host="127.0.0.1", port=0))
    await client.start_server()
    caplog.set_level(logging.INFO)
    try:
        async with client.post("/telegram/webhook", json=updates.callback_update(
                "pay_trubute", user_id=123, message_id=1, update_id=41)) as response:
            status, answer = response.status, await response.json()
        # A dispatcher fed directly, as polling and Telegram's webhook feed it: no exception either.
        result = await dp.feed_update(bot, Update.model_validate(
            updates.message_update("750", user_id=123, message_id=2, update_id=42), context={"bot": bot}))
    finally:
        await client.close()
        await dp.storage.close()
    said = f"cannot reach Redis at redis://:***@127.0.0.1:{unreachable_port}/0 (REDIS_URL), which keeps the dialogue's state: "
    assert status == 500
    assert answer["transcript"][-1].startswith(f"bot ✗ update 41 not handled: {said}")
    assert isinstance(result, run.StateUnreachable) and result.line.startswith(f"update 42 not handled: {said}")
    errors = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert [r.getMessage().split(": ", 1)[0] for r in errors] == ["update 41 not handled", "update 42 not handled"]
    assert all(r.name == "bot" and r.exc_info is None for r in errors)
    assert "hunter2" not in caplog.text and "Traceback" not in caplog.text


@pytest.mark.redis
async def test_health_is_ok_with_a_redis_that_answers(served):
    url = os.environ.get("TEST_REDIS_URL", "")
    if not url:
        pytest.skip("TEST_REDIS_URL is not set (see .ci/redis.sh)")
    pytest.importorskip("redis")
    from aiogram.fsm.storage.redis import RedisStorage

    client = await served(storage=RedisStorage.from_url(url))
    assert await health(client) == (200, "ok")
    assert (await scrape(client))[("tribute_health_ok", (("check", "redis"),))] == 1


async def test_each_scrape_runs_the_health_checks(served, monkeypatch):
    # No /healthz request at all: the scrape alone tells the database went away.
    client = await served()
    assert (await scrape(client))[("tribute_health_ok", (("check", "database"),))] == 1
    assert ("tribute_health_ok", (("check", "redis"),)) not in await scrape(client)  # no Redis configured

    class Broken:
        def __call__(self):
            raise OSError("disk gone")

    monkeypatch.setattr(database, "async_session_maker", Broken())
    assert (await scrape(client))[("tribute_health_ok", (("check", "database"),))] == 0


async def test_the_process_metrics_are_served(served):
    samples = await scrape(await served())
    names = {name for name, _ in samples}
    assert {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
            "process_start_time_seconds", "python_info", "python_gc_collections_total"} <= names


@pytest.mark.parametrize("accept, content_type, last_line", [
    ("application/openmetrics-text; version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
     "application/openmetrics-text", "# EOF"),
    ("text/plain", "text/plain", None),
    ("", "text/plain", None),
])
async def test_the_format_is_the_one_the_scraper_asks_for(served, accept, content_type, last_line):
    client = await served()
    async with client.get("/metrics", headers={"Accept": accept} if accept else {}) as response:
        page = await response.text()
    assert response.headers["Content-Type"].startswith(content_type)
    lines = page.strip().splitlines()
    assert (lines[-1] == "# EOF") == (last_line is not None)
    if last_line:
        from prometheus_client.openmetrics.parser import text_string_to_metric_families as parse_openmetrics

        assert "tribute_webhook_responses" in {family.name for family in parse_openmetrics(page)}


OPERATIONS_GUIDE = Path(__file__).resolve().parents[1] / "docs" / "operations.md"


def _guide_metrics_section() -> str:
    guide = OPERATIONS_GUIDE.read_text()
    section = guide[guide.index("\n### Metrics\n"):]
    return section[:section.index("\n### ", 1)]


def _guide_metrics() -> set[str]:
    return {name for name in re.findall(r"^\| `([a-z_]+)", _guide_metrics_section(), re.M)}


async def test_the_operations_guide_lists_every_series_of_the_endpoint(served):
    """The table of the operations guide's metrics section, against the families /metrics serves (the
    process's own, process_* and python_*, are named there as a group)."""
    import ops

    client = await served()
    async with client.get("/metrics") as response:
        page = await response.text()
    families = {family.name: family.type for family in text_string_to_metric_families(page)}
    served_names = set()
    for name, kind in families.items():
        # prometheus_client's `_created` twin of each counter and histogram is named as a rule.
        if name.startswith(("process_", "python_")) or name.endswith("_created") and name[:-8] in families:
            continue
        served_names.add(name + "_total" if kind == "counter" else name)
    assert _guide_metrics() == served_names
    # Each value of a label is told in the table's row for it too.
    [row] = [line for line in _guide_metrics_section().splitlines()
             if line.startswith("| `tribute_webhook_repeats_total{kind}`")]
    for kind in ops.REPEAT_KINDS:
        assert f"`{kind}`" in row
async def test_metrics_count_recorded_outcomes_and_the_failed_events_still_owed(tp, db, served, webhook_key,
                                                                                 monkeypatch, tmp_path):
    import math
    from decimal import Decimal

    # The module records these itself once it calls the record function; here the test does,
    # inside the webhook request, as the module would.
    monkeypatch.setattr(tp, "record_tribute_event", None, raising=False)
    monkeypatch.setattr(database, "SPOOL_FILE", tmp_path / "tribute_events.spool")
    real_add_payment, real_claim = tp.add_payment, tp.claim_tribute_event
    failing = []

    def recorded(outcome, tg_id):
        return {"key": f"{tg_id:064d}", "name": "new_donation", "tg_id": tg_id, "amount": Decimal("150.00"),
                "currency": "RUB", "created_at": None, "outcome": outcome,
                "error": "RuntimeError: disk full" if outcome == "failed" else None,
                "body": b"{}" if outcome == "failed" else None}

    async def add_payment(session, tg_id, amount, system):
        await real_add_payment(session, tg_id, amount, system)
        await database.record_tribute_event(session, recorded("credited", tg_id))

    async def claim(session, key):
        # Before the session's first write, as the module records a failure after the session.
        if failing:
            await database.record_tribute_event(None, recorded("failed", failing.pop()))
            raise RuntimeError("disk full")
        return await real_claim(session, key)

    monkeypatch.setattr(tp, "add_payment", add_payment)
    monkeypatch.setattr(tp, "claim_tribute_event", claim)
    client, other = await served(), await served()
    assert await post_event(client, webhook_key, telegram_user_id=123, amount=15000) == (200, "ok")
    failing.append(666)
    assert await post_event(client, webhook_key, telegram_user_id=666, amount=15000) == (500, "error")
    await database.record_tribute_event(None, recorded("ignored", 7))  # outside a request: no app's

    def events(samples, outcome):
        return samples[("tribute_events_total", (("outcome", outcome),))]

    samples = await scrape(client)
    assert {o: events(samples, o) for o in database.OUTCOMES} == {
        o: (1 if o in ("credited", "failed") else 0) for o in database.OUTCOMES}
    assert samples[("tribute_events_failed_uncredited", ())] == 1
    assert events(await scrape(other), "credited") == 0  # another app in the process counts apart

    assert (await database.credit_tribute_event(f"{666:064d}", db.maker))[0] is True
    assert (await scrape(client))[("tribute_events_failed_uncredited", ())] == 0

    async def unreadable(maker=None):
        raise OSError("database gone")

    monkeypatch.setattr(database, "count_uncredited", unreadable)
    samples = await scrape(client)
    assert math.isnan(samples[("tribute_events_failed_uncredited", ())])
    assert math.isnan(samples[("tribute_events_uncredited", (("outcome", "duplicate"),))])
    assert answers(samples, 200) == 1  # the rest is still served
