"""Deliveries that overlap in time: repeats of one delivery, several deliveries of one
payment, deliveries of different payments, and requests cancelled half-way."""

import asyncio

import database
import pytest
from aiohttp import web
from aiohttp.test_utils import TestServer

from webhook_helpers import (  # noqa: F401  (fixtures)
    BareRequest,
    Gate,
    clock,
    donation,
    duplicate_line,
    encode,
    error_line,
    hook,
    settle,
    sign,
    spy,
    success_line,
    until,
)

GUARD = 30  # seconds; only keeps a deadlocked test from hanging


def _post(hook, body, **kwargs):
    return asyncio.ensure_future(hook.post(body, **kwargs))


# --- one delivery, several times ------------------------------------------------------


@pytest.fixture(params=["ledger", "no ledger"])
def ledger(request, tp, monkeypatch):
    if request.param == "no ledger":
        monkeypatch.setattr(tp, "claim_tribute_event", None)
    return request.param


@pytest.mark.parametrize("first_ends", ["credited", "failed"])
async def test_a_repeat_arriving_while_the_first_is_in_flight_gets_its_answer(tp, hook, db, log, spy, monkeypatch,
                                                                               ledger, first_ends):
    error = RuntimeError("canceling statement due to lock timeout") if first_ends == "failed" else None
    gate = Gate(_FailOnce(database.update_balance, error))
    monkeypatch.setattr(tp, "update_balance", gate)
    body = encode(donation())
    sig = sign(body, hook.key)

    first = _post(hook, body)
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    repeat = _post(hook, body)
    await until(lambda: tp._inflight_sigs.get(sig) is not None)  # the repeat waits for the first
    await settle()
    assert not repeat.done() and not first.done()
    gate.open()
    answer = (200, "ok") if first_ends == "credited" else (500, "error")
    assert await asyncio.wait_for(first, GUARD) == answer
    assert await asyncio.wait_for(repeat, GUARD) == answer
    assert len(gate.calls) == 1 and spy.opened == 1
    assert tp._inflight_sigs == {}

    # A failed delivery is not in the cache: the same body sent again is processed, and credits.
    assert await hook.post(body) == (200, "ok")
    assert await hook.post(body) == (200, "ok")
    expected = [success_line(150, "1.50", "RUB", 123)]
    if first_ends == "failed":
        expected.insert(0, error_line("canceling statement due to lock timeout"))
    assert log.lines == expected
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1
    assert list(tp._recent_sigs) == [sig]


async def test_a_cancelled_first_delivery_does_not_strand_its_waiters(tp, hook, db, log, spy, monkeypatch, ledger):
    gate = Gate(database.update_balance)
    monkeypatch.setattr(tp, "update_balance", gate)
    body = encode(donation())
    sig = sign(body, hook.key)

    first = asyncio.ensure_future(tp.tribute_webhook(_signed_request(body, hook.key)))
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    waiters = [_post(hook, body) for _ in range(3)]
    await until(lambda: tp._inflight_sigs.get(sig) is not None)
    await settle()
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    gate.open()
    # One waiter takes the delivery over; the others wait for it in turn.
    assert await asyncio.wait_for(asyncio.gather(*waiters), GUARD) == [(200, "ok")] * 3
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1
    assert tp._inflight_sigs == {} and list(tp._recent_sigs) == [sig]
    assert tp._payment_locks == {}


async def test_a_cancelled_waiter_leaves_the_others_waiting(tp, hook, db, log, monkeypatch):
    gate = Gate(database.update_balance)
    monkeypatch.setattr(tp, "update_balance", gate)
    body = encode(donation())
    sig = sign(body, hook.key)

    first = _post(hook, body)
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    cancelled = asyncio.ensure_future(tp.tribute_webhook(_signed_request(body, hook.key)))
    await until(lambda: tp._inflight_sigs.get(sig) is not None)
    other = _post(hook, body)
    await settle()
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    gate.open()
    assert await asyncio.wait_for(first, GUARD) == (200, "ok")
    assert await asyncio.wait_for(other, GUARD) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    assert tp._inflight_sigs == {}


async def test_simultaneous_copies_of_one_delivery_are_processed_once(tp, hook, db, log, spy, ledger):
    body = encode(donation())
    results = await asyncio.wait_for(asyncio.gather(*[hook.post(body) for _ in range(20)]), GUARD)
    assert results == [(200, "ok")] * 20
    assert spy.opened == 1
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    assert await db.balance(123) == 1.5


# --- one payment, several deliveries --------------------------------------------------


async def test_a_second_delivery_of_a_payment_waits_for_the_first_and_sees_its_row(tp, hook, db, log, spy, monkeypatch):
    # The first delivery is held after its row was written but before its session is left
    # (so before the reference database commits).
    gate = Gate(tp.send_payment_success_notification)
    monkeypatch.setattr(tp, "send_payment_success_notification", gate)
    first_body, second_body = encode(donation()), encode(donation())

    first = _post(hook, first_body)
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    second = _post(hook, second_body)
    await until(lambda: sign(second_body, hook.key) in tp._recent_sigs)
    await settle()
    # The second delivery is past the replay guard but has not run its duplicate query.
    assert spy.payment_queries == 1
    assert not second.done()

    gate.open()
    assert await asyncio.wait_for(first, GUARD) == (200, "ok")
    assert await asyncio.wait_for(second, GUARD) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123), duplicate_line(123, "1.50")]
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1
    assert len(gate.calls) == 1
    assert tp._payment_locks == {}


async def test_simultaneous_deliveries_of_one_payment_credit_once(tp, hook, db, log):
    bodies = [encode(donation()) for _ in range(6)]
    results = await asyncio.wait_for(asyncio.gather(*[hook.post(b) for b in bodies]), GUARD)
    assert results == [(200, "ok")] * 6
    assert sorted(log.lines) == sorted([success_line(150, "1.50", "RUB", 123)] + [duplicate_line(123, "1.50")] * 5)
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1
    assert tp._payment_locks == {}


@pytest.mark.parametrize(
    "other",
    [donation(tg_id=124, amount=150), donation(tg_id=123, amount=300)],
    ids=["another user", "another amount"],
)
async def test_deliveries_of_other_payments_do_not_wait(tp, hook, db, log, monkeypatch, other):
    # Held before it writes anything (its first write is the event ledger's claim): SQLite lets
    # one writer at a time, whatever the module does.
    gate = Gate(database.claim_tribute_event)
    monkeypatch.setattr(tp, "claim_tribute_event", gate)

    held = _post(hook, donation(tg_id=123, amount=150))
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    assert await asyncio.wait_for(hook.post(other), GUARD) == (200, "ok")
    assert not held.done()
    tg_id, amount = other["payload"]["telegram_user_id"], other["payload"]["amount"]
    assert await db.balance(tg_id) == amount / 100

    gate.open()
    assert await asyncio.wait_for(held, GUARD) == (200, "ok")
    assert len(await db.payments()) == 2
    assert tp._payment_locks == {}


class _FailOnce:
    def __init__(self, func, error):
        self.func = func
        self.error = error

    async def __call__(self, *args):
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        return await self.func(*args)


async def test_a_failure_of_the_first_delivery_lets_the_waiting_one_credit(tp, hook, db, log, spy, monkeypatch):
    gate = Gate(_FailOnce(database.add_payment, RuntimeError("disk full")))
    monkeypatch.setattr(tp, "add_payment", gate)
    first_body, second_body = encode(donation()), encode(donation())

    first = _post(hook, first_body)
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    second = _post(hook, second_body)
    await until(lambda: sign(second_body, hook.key) in tp._recent_sigs)
    await settle()
    assert spy.payment_queries == 1

    gate.open()
    assert await asyncio.wait_for(first, GUARD) == (500, "error")
    assert await asyncio.wait_for(second, GUARD) == (200, "ok")
    assert log.lines == [error_line("disk full"), success_line(150, "1.50", "RUB", 123)]
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1
    assert tp._payment_locks == {}


async def test_no_payment_lock_outlives_its_delivery(tp, hook, db, log, monkeypatch):
    outcomes = []
    outcomes.append(await hook.post(donation()))                      # credited
    outcomes.append(await hook.post(donation()))                      # duplicate
    outcomes.append(await hook.post(donation(tg_id=0)))               # refused
    outcomes.append(await hook.post(donation(name="ping")))           # ignored
    outcomes.append(await hook.post(donation(tg_id="x")))             # unreadable
    monkeypatch.setattr(tp, "update_balance", _FailOnce(None, RuntimeError("no")))
    outcomes.append(await hook.post(donation(tg_id=5)))               # failed credit
    assert outcomes == [(200, "ok"), (200, "ok"), (400, "bad payload"), (200, "ok"), (500, "error"), (500, "error")]
    assert tp._payment_locks == {}


async def test_many_payments_leave_no_locks_behind(tp, hook, db):
    # Registered users: two first credits of one new user racing to create its row is a
    # matter of the bot's database, not of the webhook.
    for i in range(7):
        await db.add_user(1000 + i)
    bodies = [encode(donation(tg_id=1000 + i % 7, amount=100 * (i % 3 + 1))) for i in range(40)]
    results = await asyncio.wait_for(asyncio.gather(*[hook.post(b) for b in bodies]), GUARD)
    assert set(results) == {(200, "ok")}
    assert len(await db.payments()) == 21  # 7 users x 3 amounts
    assert tp._payment_locks == {}


# --- cancelled deliveries -------------------------------------------------------------


def _signed_request(body, key):
    return BareRequest(body, {"trbt-signature": sign(body, key)})


async def test_a_delivery_cancelled_while_waiting_for_a_payment_lock(tp, hook, db, log, spy, monkeypatch):
    gate = Gate(tp.send_payment_success_notification)
    monkeypatch.setattr(tp, "send_payment_success_notification", gate)
    first_body, second_body = encode(donation()), encode(donation())

    first = _post(hook, first_body)
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    second = asyncio.ensure_future(tp.tribute_webhook(_signed_request(second_body, hook.key)))
    await until(lambda: sign(second_body, hook.key) in tp._recent_sigs)
    await settle()
    second.cancel()
    with pytest.raises(asyncio.CancelledError):
        await second

    gate.open()
    assert await asyncio.wait_for(first, GUARD) == (200, "ok")
    assert tp._payment_locks == {}
    assert spy.payment_queries == 1
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    # The cancelled delivery left the replay cache: sent again, it would be processed.
    assert sign(second_body, hook.key) not in tp._recent_sigs and tp._inflight_sigs == {}

    assert await asyncio.wait_for(hook.post(donation()), GUARD) == (200, "ok")
    assert log.lines[-1] == duplicate_line(123, "1.50")
    assert tp._payment_locks == {}


async def test_a_delivery_cancelled_while_holding_a_payment_lock_lets_the_next_one_credit(tp, hook, db, log, spy, monkeypatch):
    gate = Gate(tp.send_payment_success_notification)
    monkeypatch.setattr(tp, "send_payment_success_notification", gate)
    first_body, second_body = encode(donation()), encode(donation())

    first = asyncio.ensure_future(tp.tribute_webhook(_signed_request(first_body, hook.key)))
    await asyncio.wait_for(gate.entered.wait(), GUARD)
    second = _post(hook, second_body)
    await until(lambda: sign(second_body, hook.key) in tp._recent_sigs)
    await settle()
    assert spy.payment_queries == 1

    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    # The cancelled credit was rolled back, so the waiting delivery finds no row.
    assert await asyncio.wait_for(second, GUARD) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1
    assert tp._payment_locks == {}


class ObservedLock(asyncio.Lock):
    """An asyncio.Lock that tells when somebody starts waiting on it."""

    def __init__(self):
        super().__init__()
        self.waiting = asyncio.Event()

    async def acquire(self):
        if self.locked():
            self.waiting.set()
        return await super().acquire()


async def test_a_delivery_cancelled_while_waiting_for_the_replay_lock_leaves_the_cache(tp, webhook_key, db, log, clock, monkeypatch):
    lock = ObservedLock()
    monkeypatch.setattr(tp, "_recent_sigs_lock", lock)
    tp._recent_sigs["earlier"] = clock.now - 100.0  # old enough to be purged by a delivery
    before = dict(tp._recent_sigs)
    body = encode(donation())

    await lock.acquire()
    task = asyncio.ensure_future(tp.tribute_webhook(_signed_request(body, webhook_key)))
    await asyncio.wait_for(lock.waiting.wait(), GUARD)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    lock.release()

    assert tp._recent_sigs == before
    assert log.lines == []
    assert not lock.locked()
    response = await tp.tribute_webhook(_signed_request(body, webhook_key))
    assert (response.status, response.text) == (200, "ok")
    assert await db.balance(123) == 1.5


async def test_a_delivery_cancelled_while_waiting_for_its_body(tp, webhook_key, log, clock):
    tp._recent_sigs["earlier"] = clock.now - 100.0
    before = dict(tp._recent_sigs)
    never = asyncio.get_running_loop().create_future()
    task = asyncio.ensure_future(tp.tribute_webhook(BareRequest(b"{}", {"trbt-signature": "x"}, wait=never)))
    await settle()
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert tp._recent_sigs == before
    assert log.lines == []
    assert not tp._recent_sigs_lock.locked()


# Over a real connection: the web server cancels the handler when the client goes away.


class WatchedServer:
    PATH = "/tribute/webhook"

    def __init__(self, tp):
        self.tp = tp
        self.entered = asyncio.Event()
        self.done = asyncio.Event()
        self.outcomes = []
        app = web.Application()
        app.router.add_post(self.PATH, self.handle)
        self.server = TestServer(app, host="127.0.0.1", port=0)

    async def handle(self, request):
        self.entered.set()
        try:
            response = await self.tp.tribute_webhook(request)
            self.outcomes.append(response.status)
            return response
        except BaseException as error:
            self.outcomes.append(type(error))
            raise
        finally:
            self.done.set()

    async def open_request(self, body, signature, sent):
        """A raw connection that has sent the request line, the headers and `sent` bytes
        of the body."""
        reader, writer = await asyncio.open_connection(self.server.host, self.server.port)
        head = (
            f"POST {self.PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\ntrbt-signature: {signature}\r\n\r\n"
        ).encode("ascii")
        writer.write(head + body[:sent])
        await writer.drain()
        return reader, writer


@pytest.fixture
async def watched(tp, webhook_key, db, bot, log, clock):
    server = WatchedServer(tp)
    await server.server.start_server()
    try:
        yield server
    finally:
        await server.server.close()


async def test_client_gone_while_the_body_is_read(tp, watched, webhook_key, log, clock):
    tp._recent_sigs["earlier"] = clock.now - 100.0
    before = dict(tp._recent_sigs)
    body = encode(donation())
    reader, writer = await watched.open_request(body, sign(body, webhook_key), len(body) // 2)
    await asyncio.wait_for(watched.entered.wait(), GUARD)
    await settle()
    assert not watched.done.is_set()

    writer.close()
    await asyncio.wait_for(watched.done.wait(), GUARD)
    assert watched.outcomes == [asyncio.CancelledError]
    assert tp._recent_sigs == before
    assert log.lines == []


async def test_client_gone_while_waiting_for_the_replay_lock(tp, watched, webhook_key, db, log, clock, monkeypatch):
    lock = ObservedLock()
    monkeypatch.setattr(tp, "_recent_sigs_lock", lock)
    body = encode(donation())
    await lock.acquire()
    reader, writer = await watched.open_request(body, sign(body, webhook_key), len(body))
    await asyncio.wait_for(lock.waiting.wait(), GUARD)

    writer.close()
    await asyncio.wait_for(watched.done.wait(), GUARD)
    lock.release()
    assert watched.outcomes == [asyncio.CancelledError]
    assert tp._recent_sigs == {}
    assert log.lines == []

    # The delivery was not recorded: sent again, it is processed.
    watched.done.clear()
    reader, writer = await watched.open_request(body, sign(body, webhook_key), len(body))
    status_line = await asyncio.wait_for(reader.readline(), GUARD)
    writer.close()
    assert status_line.startswith(b"HTTP/1.1 200")
    assert await db.balance(123) == 1.5
