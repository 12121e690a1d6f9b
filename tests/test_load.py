"""The webhook under load and under bad input, over HTTP on 127.0.0.1, mounted by the reference
bot's runner on its SQLite database.

- 2,000 signed deliveries at concurrency 64: 1,000 distinct payments, 1,000 replays of a
  delivery and re-sends of a payment under a new signature, in random order. Every one is
  answered 200, each payment is credited exactly once, and the server's memory stays flat.
- Bad requests get only the answers the behaviour gives and credit nothing; the server
  keeps working afterwards.

The clock of the module and of the database stands still, so the replay window and the
duplicate window hold for the whole run however slow the machine is.
"""
from __future__ import annotations

import asyncio
import gc
import json
import random
import sys
import time
from collections import Counter
from datetime import datetime, timezone
from decimal import Decimal

import aiohttp
import pytest

import database
from tribute_events import build_event, sign

pytestmark = pytest.mark.slow

PAYMENTS = 1000
REPLAYS = 500
RESENDS = 500
CONCURRENCY = 64


class FrozenClock:
    # The real time at the start: the events built here carry it as their created_at, and one
    # older than the module's _EVENT_MAX_AGE would not be credited.
    def __init__(self, now: float | None = None) -> None:
        now = time.time() if now is None else now
        self.now = now
        instant = datetime.fromtimestamp(now, tz=timezone.utc)

        class FrozenDatetime(datetime):
            @classmethod
            def now(cls, tz=None):
                return instant.astimezone(tz) if tz is not None else instant.replace(tzinfo=None)

        self.datetime = FrozenDatetime

    def time(self) -> float:
        return self.now


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def heap() -> tuple[int, int]:
    gc.collect()
    gc.collect()
    return sys.getallocatedblocks(), rss_kib()


@pytest.fixture
async def bot_server(tp, db, bot, log, webhook_key, monkeypatch, request):
    """The reference bot's web application (run.build_app) served on 127.0.0.1."""
    import run
    from aiohttp import web

    clock = FrozenClock()
    monkeypatch.setattr(tp, "time", clock)
    monkeypatch.setattr(tp, "datetime", clock.datetime)
    monkeypatch.setattr(database, "datetime", clock.datetime)
    dp = run.build_dispatcher(tp, db.maker)
    app = run.build_app(tp, bot, dp, telegram_path=None)
    runner = web.AppRunner(app, **getattr(request, "param", {}))
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]

    class Server:
        url = f"http://127.0.0.1:{port}{run.config.TRIBUTE_WEBHOOK_PATH}"
        health = f"http://127.0.0.1:{port}/healthz"
        key = webhook_key

    try:
        yield Server()
    finally:
        await runner.cleanup()


def _deliveries(key: str, rnd: random.Random):
    """(body, signature header, tg_id, amount) of every delivery, shuffled."""
    originals = []
    for i in range(PAYMENTS):
        tg_id = 10_000 + i
        amount = rnd.randrange(100, 100_000)
        body = json.dumps(build_event(telegram_user_id=tg_id, amount=amount, currency="rub")).encode()
        originals.append((body, sign(body, key), tg_id, amount))
    extra = []
    for body, sig, tg_id, amount in rnd.sample(originals, REPLAYS):
        # The same delivery again, the header in any of the forms that name one signature.
        form = rnd.choice([sig, sig.upper(), "sha256=" + sig, "SHA256=" + sig.upper()])
        extra.append((body, form, tg_id, amount))
    for _, _, tg_id, amount in rnd.choices(originals, k=RESENDS):
        # The same payment sent again as a new delivery: its own ids, so its own signature.
        body = json.dumps(build_event(telegram_user_id=tg_id, amount=amount, currency="rub")).encode()
        extra.append((body, sign(body, key), tg_id, amount))
    everything = originals + extra
    rnd.shuffle(everything)
    return originals, everything


async def _post_all(url: str, deliveries, concurrency: int) -> Counter:
    answers: Counter = Counter()
    queue = list(reversed(deliveries))
    connector = aiohttp.TCPConnector(limit=concurrency)
    async with aiohttp.ClientSession(connector=connector, timeout=aiohttp.ClientTimeout(total=120)) as http:

        async def worker():
            while queue:
                body, sig, _, _ = queue.pop()
                headers = {"trbt-signature": sig, "Content-Type": "application/json"}
                async with http.post(url, data=body, headers=headers) as resp:
                    answers[(resp.status, await resp.text())] += 1

        await asyncio.gather(*(worker() for _ in range(concurrency)))
    return answers


class CountingLogger:
    """Counts the lines per level and keeps only the unexpected ones, so that recording the
    log does not itself grow the heap being measured."""

    def __init__(self) -> None:
        self.levels: Counter = Counter()
        self.other: list = []

    def _line(self, level, text, expected):
        self.levels[level] += 1
        if not text.startswith(expected):
            self.other.append((level, text))

    def info(self, text):
        self._line("info", text, "[Tribute] Payment successful. ")

    def warning(self, text):
        self._line("warning", text, "[Tribute] duplicate webhook: ")

    def error(self, text):
        self._line("error", text, "")

    def exception(self, text):
        self._line("exception", text, "")


class CountingList(list):
    """The Telegram stand-in's record of calls, counted instead of kept."""

    def __init__(self) -> None:
        super().__init__()
        self.count = 0

    def append(self, item) -> None:
        self.count += 1


async def test_two_thousand_deliveries_at_concurrency_64_credit_each_payment_once(tp, db, tg, bot_server, monkeypatch):
    log = CountingLogger()
    monkeypatch.setattr(tp, "logger", log)
    monkeypatch.setattr(tg, "requests", CountingList())
    rnd = random.Random(20261221)
    originals, deliveries = _deliveries(bot_server.key, rnd)
    warm, rest = deliveries[:250], deliveries[250:]

    answers = await _post_all(bot_server.url, warm, CONCURRENCY)
    blocks0, rss0 = heap()
    cache0 = len(tp._recent_sigs)
    answers += await _post_all(bot_server.url, rest, CONCURRENCY)
    blocks1, rss1 = heap()
    cache1 = len(tp._recent_sigs)

    # Every delivery is answered, and answered "ok": replays and re-sends are no failures.
    assert answers == {(200, "ok"): len(deliveries)}

    # Each payment is credited exactly once, whatever order its copies came in.
    rows = await db.payments()
    assert len(rows) == PAYMENTS
    assert Counter(p.tg_id for p in rows) == {tg_id: 1 for _, _, tg_id, _ in originals}
    for _, _, tg_id, amount in originals[:: PAYMENTS // 50]:
        assert await db.balance(tg_id) == Decimal(amount) / 100
    by_user = {p.tg_id: p.amount for p in rows}
    assert by_user == {tg_id: Decimal(amount) / 100 for _, _, tg_id, amount in originals}

    # One success line per payment, one duplicate line per re-send, nothing else; one
    # notification per payment.
    assert log.levels == {"info": PAYMENTS, "warning": RESENDS} and log.other == []
    assert tg.requests.count == PAYMENTS
    assert tp._payment_locks == {}

    # Flat memory: what stays is the replay cache, about two blocks (a key and a stamp) per
    # signature seen; a leak of one object per delivery would add well over the slack.
    grown = blocks1 - blocks0
    allowed = 2 * (cache1 - cache0) + len(rest) // 4
    assert grown < allowed, f"{grown} blocks kept over {len(rest)} deliveries (cache {cache0} -> {cache1})"
    assert rss1 - rss0 < 8 * 1024, f"resident size grew by {rss1 - rss0} KiB"


def _signed(body: bytes, key: str) -> dict:
    return {"trbt-signature": sign(body, key), "Content-Type": "application/json"}


def _event(**payload) -> dict:
    base = {"telegram_user_id": 123, "amount": 15000, "currency": "rub"}
    base.update(payload)
    return {"name": "new_donation", "payload": base}


def _with_literal(field: str, literal: str) -> bytes:
    text = json.dumps(_event(**{field: "@@"}))
    return text.replace('"@@"', literal).encode()


DEEP = b"[" * 100_000 + b"]" * 100_000
BAD_BODIES = [
    # label, body, answer when signed
    ("empty body", b"", (500, "error")),
    ("invalid UTF-8", b'{"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 15000\xff}}',
     (500, "error")),
    ("lone surrogate bytes", b'{"name": "new_\xed\xa0\x80donation"}', (500, "error")),
    ("nested 100,000 deep", DEEP, (500, "error")),
    ("object nested 100,000 deep", b'{"a":' * 100_000 + b"1" + b"}" * 100_000, (500, "error")),
    ("amount of 5,000 digits", _with_literal("amount", "7" * 5000), (500, "error")),
    ("amount of 4,000 digits", _with_literal("amount", "7" * 4000), (500, "error")),
    ("amount of 3,000 digits with a fraction", _with_literal("amount", "1" * 3000 + ".5"), (500, "error")),
    ("amount 1e400", _with_literal("amount", "1e400"), (500, "error")),
    ("user id of 3,000 digits", _with_literal("telegram_user_id", "9" * 3000), (500, "error")),
    ("amount NaN", _with_literal("amount", "NaN"), (500, "error")),
    ("amount Infinity", _with_literal("amount", "Infinity"), (500, "error")),
    ("amount -Infinity", _with_literal("amount", "-Infinity"), (500, "error")),
    ("user id NaN", _with_literal("telegram_user_id", "NaN"), (500, "error")),
    ("user id Infinity", _with_literal("telegram_user_id", "Infinity"), (500, "error")),
    ("duplicate payload keys, the last without a user",
     b'{"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 15000}, "payload": {"amount": 15000}}',
     (400, "bad payload")),
    ("duplicate amount keys, the last not a number",
     b'{"name": "new_donation", "payload": {"telegram_user_id": 123, "amount": 15000, "amount": "lots"}}',
     (500, "error")),
    ("duplicate name keys, the last not a balance event",
     b'{"name": "new_donation", "name": "other", "payload": {"telegram_user_id": 123, "amount": 15000}}',
     (200, "ok")),
    ("JSON that is not an object", b"[1, 2, 3]", (500, "error")),
]


async def _post(http, url, body, headers):
    async with http.post(url, data=body, headers=headers) as resp:
        return resp.status, await resp.text()


async def _nothing_credited(db) -> None:
    assert await db.payments() == []
    assert await db.balance(123) is None


async def _still_serves(http, server, db) -> None:
    body = json.dumps(build_event(telegram_user_id=123, amount=15000, currency="rub")).encode()
    assert await _post(http, server.url, body, _signed(body, server.key)) == (200, "ok")
    assert await db.balance(123) == 150.0


@pytest.mark.parametrize("label, body, signed_answer", BAD_BODIES, ids=[b[0] for b in BAD_BODIES])
async def test_bad_bodies_get_only_the_answers_of_the_behaviour(tp, db, log, bot_server, label, body, signed_answer):
    async with aiohttp.ClientSession() as http:
        # Unsigned, or signed with another key: refused before the body is looked at.
        assert await _post(http, bot_server.url, body, {"Content-Type": "application/json"}) == (401, "bad signature")
        assert await _post(http, bot_server.url, body, _signed(body, "another key")) == (401, "bad signature")
        assert log.lines == [("error", "[Tribute] bad signature")] * 2
        assert tp._recent_sigs == {}
        log.clear()

        assert await _post(http, bot_server.url, body, _signed(body, bot_server.key)) == signed_answer
        levels = [level for level, _ in log.lines]
        assert levels == {500: ["exception"], 400: ["error"], 200: ["info"]}[signed_answer[0]]
        await _nothing_credited(db)
        await _still_serves(http, bot_server, db)


async def test_a_body_over_the_size_limit_is_refused_with_a_warning(tp, db, log, bot_server):
    body = json.dumps(_event(padding="x" * (2 * 1024**2))).encode()
    async with aiohttp.ClientSession() as http:
        for headers in ({}, _signed(body, bot_server.key)):
            assert await _post(http, bot_server.url, body, headers) == (413, "body too large")
        assert log.lines == [("warning", "[Tribute] request body too large")] * 2
        assert tp._recent_sigs == {}
        await _nothing_credited(db)
        await _still_serves(http, bot_server, db)


NON_ASCII = ["é" * 64, "sha256=" + "ф" * 64, "0" * 63 + "€"]


@pytest.mark.parametrize("value", NON_ASCII)
async def test_a_non_ascii_signature_is_a_bad_signature(tp, db, log, bot_server, value):
    body = json.dumps(_event()).encode()
    async with aiohttp.ClientSession() as http:
        assert await _post(http, bot_server.url, body, {"trbt-signature": value}) == (401, "bad signature")
        assert log.lines == [("error", "[Tribute] bad signature")]
        assert tp._recent_sigs == {}
        await _nothing_credited(db)
        await _still_serves(http, bot_server, db)


async def test_raw_bytes_in_the_signature_header_are_a_bad_signature(tp, db, log, bot_server):
    # Bytes that are not UTF-8 reach the module as text that is not ASCII.
    port = int(bot_server.url.split(":")[2].split("/")[0])
    body = json.dumps(_event()).encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"POST /tribute/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 b"trbt-signature: " + b"\xff\xfe" * 32 + b"\r\n"
                 + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    await writer.drain()
    head = (await reader.read()).split(b"\r\n", 1)[0]
    writer.close()
    assert head == b"HTTP/1.1 401 Unauthorized"
    assert log.lines == [("error", "[Tribute] bad signature")]
    await _nothing_credited(db)


BIG = "a" * (64 * 1024)


async def test_a_64_kib_signature_header_is_refused_by_the_server(tp, db, log, bot_server):
    # The runner's server keeps aiohttp's header size limit: the request never reaches the
    # module.
    body = json.dumps(_event()).encode()
    async with aiohttp.ClientSession() as http:
        status, _ = await _post(http, bot_server.url, body, {"trbt-signature": BIG})
        assert status == 400
        assert log.lines == []
        await _nothing_credited(db)
        await _still_serves(http, bot_server, db)


@pytest.mark.parametrize("bot_server", [{"max_field_size": 128 * 1024, "max_line_size": 128 * 1024}], indirect=True)
@pytest.mark.parametrize("value", [BIG, "sha256=" + BIG, " " * 1000 + sign(b"x", "k") + "0" * 65000])
async def test_a_64_kib_signature_header_that_reaches_the_module_is_a_bad_signature(tp, db, log, bot_server, value):
    body = json.dumps(_event()).encode()
    async with aiohttp.ClientSession() as http:
        assert await _post(http, bot_server.url, body, {"trbt-signature": value}) == (401, "bad signature")
        assert log.lines == [("error", "[Tribute] bad signature")]
        assert tp._recent_sigs == {}
        await _nothing_credited(db)
        await _still_serves(http, bot_server, db)
