"""Leak guard over every way through the webhook: each path is called many thousands of
times on in-memory stand-ins for the database, the bot and the logger."""

import asyncio
import hmac
import json
import sys
import types

import pytest
from aiohttp import web
from sqlalchemy.exc import MultipleResultsFound

from leakcheck import assert_no_leak_async
from webhook_helpers import BareRequest, donation, encode, sign

KEY = "leak-test-key"


class Quiet:
    def info(self, msg):
        pass

    warning = error = info

    def exception(self, msg):
        sys.exc_info()  # what a real logger reads here


class Stage:
    """What the stand-ins do on the next call."""

    def __init__(self):
        self.rows = "none"  # "none" | "one" | "many"
        self.fail = None  # name of the step that raises
        self.error = RuntimeError("stand-in failure")
        self.hold = None  # a future the balance update waits on
        self.claimed = True  # what the event ledger answers


class FakeResult:
    def __init__(self, stage):
        self.stage = stage

    def scalar_one_or_none(self):
        if self.stage.rows == "many":
            raise MultipleResultsFound("Multiple rows were found when one or none was required")
        return object() if self.stage.rows == "one" else None


class FakeSession:
    def __init__(self, stage):
        self.stage = stage

    async def execute(self, statement):
        if self.stage.fail == "query":
            raise self.stage.error.with_traceback(None)
        return FakeResult(self.stage)


class FakeContext:
    def __init__(self, stage):
        self.stage = stage

    async def __aenter__(self):
        if self.stage.fail == "enter":
            raise self.stage.error.with_traceback(None)
        return FakeSession(self.stage)

    async def __aexit__(self, exc_type, exc, tb):
        if self.stage.fail == "exit" and exc_type is None:
            raise self.stage.error.with_traceback(None)
        return False


@pytest.fixture
def stage(tp, monkeypatch):
    st = Stage()

    def maker():
        if st.fail == "maker":
            raise st.error.with_traceback(None)
        return FakeContext(st)

    async def claim(session, key):
        if st.fail == "claim":
            raise st.error.with_traceback(None)
        return st.claimed

    async def update_balance(session, tg_id, amount):
        if st.hold is not None:
            await st.hold
        if st.fail == "update_balance":
            raise st.error.with_traceback(None)

    async def add_payment(session, tg_id, amount, system):
        if st.fail == "add_payment":
            raise st.error.with_traceback(None)

    async def notify(tg_id, amount, session):
        if st.fail == "notify":
            raise st.error.with_traceback(None)

    class FixedClock:
        @staticmethod
        def time():
            return 1_800_000_000.0

    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", KEY)
    monkeypatch.setattr(tp, "logger", Quiet())
    monkeypatch.setattr(tp, "time", FixedClock)
    monkeypatch.setattr(tp, "async_session_maker", maker)
    monkeypatch.setattr(tp, "claim_tribute_event", claim)
    monkeypatch.setattr(tp, "update_balance", update_balance)
    monkeypatch.setattr(tp, "add_payment", add_payment)
    monkeypatch.setattr(tp, "send_payment_success_notification", notify)
    return st


def signed(body, key=KEY):
    return BareRequest(body, {"trbt-signature": sign(body, key)})


GOOD = encode(donation(tg_id=123, amount=150))
STALE = encode({**donation(tg_id=123, amount=150), "created_at": "2020-01-01T00:00:00Z"})


async def record(session, entry):
    """The bot's record of events, kept nowhere."""


async def failing_record(session, entry):
    raise RuntimeError("record store down")

# name: (request, stage settings, module settings, expected status or exception class)
PATHS = {
    "no signature": (BareRequest(GOOD), {}, {}, 401),
    "wrong signature": (BareRequest(GOOD, {"trbt-signature": "0" * 64}), {}, {}, 401),
    "no key": (signed(GOOD), {}, {"TRIBUTE_API_KEY": ""}, 401),
    "non-ascii signature": (BareRequest(GOOD, {"trbt-signature": "é" * 64}), {}, {}, 401),
    "signature too long": (BareRequest(GOOD, {"trbt-signature": sign(GOOD, KEY) + "0"}), {}, {}, 401),
    "body too large": (BareRequest(web.HTTPRequestEntityTooLarge(1024, 2048)), {}, {}, 413),
    "key not text": (signed(GOOD), {}, {"TRIBUTE_API_KEY": 12345}, 500),
    "body unreadable": (BareRequest(OSError("reset")), {}, {}, 500),
    "body read cancelled": (BareRequest(asyncio.CancelledError()), {}, {}, asyncio.CancelledError),
    "not json": (signed(b"{oops"), {}, {}, 500),
    "not utf-8": (signed(b"\xff\xfe"), {}, {}, 500),
    "not an object": (signed(b"[1, 2]"), {}, {}, 500),
    "payload not an object": (signed(encode({"name": "new_donation", "payload": "x"})), {}, {}, 500),
    "ignored event": (signed(encode(donation(name="ping"))), {}, {}, 200),
    "no user": (signed(encode(donation(tg_id=0))), {}, {}, 400),
    "no amount": (signed(encode(donation(amount=0.4))), {}, {}, 400),
    "user not a number": (signed(encode(donation(tg_id="abc"))), {}, {}, 500),
    "amount not a number": (signed(encode(donation(amount="abc"))), {}, {}, 500),
    "amount infinite": (signed(encode(donation(amount=float("inf")))), {}, {}, 500),
    "amount NaN": (signed(encode(donation(amount=float("nan")))), {}, {}, 500),
    "credited": (signed(GOOD), {}, {}, 200),
    # A host's own hmac module: the digest goes through its functions instead.
    "credited, host's hmac": (
        signed(GOOD), {}, {"hmac": types.SimpleNamespace(new=hmac.new, compare_digest=hmac.compare_digest)}, 200
    ),
    "duplicate": (signed(GOOD), {"rows": "one"}, {}, 200),
    "event already processed": (signed(GOOD), {"claimed": False}, {}, 200),
    "event ledger fails": (signed(GOOD), {"fail": "claim"}, {}, 500),
    "event key of every kind of value": (
        signed(json.dumps(donation(note="é\n\ud800😀", n=[1.5, -0.0, None, True, 10**30, {"b": 1, "a": []}])).encode()),
        {}, {}, 200,
    ),
    "no event ledger": (signed(GOOD), {}, {"claim_tribute_event": None}, 200),
    "several rows": (signed(GOOD), {"rows": "many"}, {}, 500),
    "session maker fails": (signed(GOOD), {"fail": "maker"}, {}, 500),
    "session entry fails": (signed(GOOD), {"fail": "enter"}, {}, 500),
    "query fails": (signed(GOOD), {"fail": "query"}, {}, 500),
    "balance update fails": (signed(GOOD), {"fail": "update_balance"}, {}, 500),
    "payment record fails": (signed(GOOD), {"fail": "add_payment"}, {}, 500),
    "notification fails": (signed(GOOD), {"fail": "notify"}, {}, 200),
    "notification fails without text": (signed(GOOD), {"fail": "notify", "error": ValueError()}, {}, 200),
    "notification cancelled": (
        signed(GOOD), {"fail": "notify", "error": asyncio.CancelledError()}, {}, asyncio.CancelledError
    ),
    "session exit fails": (signed(GOOD), {"fail": "exit"}, {}, 500),
    "stale event": (signed(STALE), {}, {}, 200),
    "stale event, recorded": (signed(STALE), {}, {"record_tribute_event": record}, 200),
    "credited, recorded": (signed(GOOD), {}, {"record_tribute_event": record}, 200),
    "duplicate, recorded": (signed(GOOD), {"rows": "one"}, {"record_tribute_event": record}, 200),
    "event already processed, recorded": (signed(GOOD), {"claimed": False}, {"record_tribute_event": record}, 200),
    "ignored event, recorded": (signed(encode(donation(name="ping"))), {}, {"record_tribute_event": record}, 200),
    "no user, recorded": (signed(encode(donation(tg_id=0))), {}, {"record_tribute_event": record}, 400),
    "not json, recorded": (signed(b"{oops"), {}, {"record_tribute_event": record}, 500),
    "payment record fails, recorded": (signed(GOOD), {"fail": "add_payment"}, {"record_tribute_event": record}, 500),
    "record fails": (signed(GOOD), {}, {"record_tribute_event": failing_record}, 500),
    "record fails without a ledger": (
        signed(GOOD), {}, {"record_tribute_event": failing_record, "claim_tribute_event": None}, 500
    ),
}


@pytest.fixture(autouse=True)
def _no_record(tp, monkeypatch):
    monkeypatch.setattr(tp, "record_tribute_event", None, raising=False)


async def _outcome(tp, request):
    try:
        response = await tp.tribute_webhook(request)
    except BaseException as error:  # noqa: BLE001 - the path under test may raise anything
        return type(error)
    assert isinstance(response, web.Response)
    return response.status


@pytest.mark.parametrize("path", list(PATHS))
async def test_path_does_not_leak(tp, stage, monkeypatch, path):
    request, stage_settings, module_settings, expected = PATHS[path]
    for name, value in stage_settings.items():
        setattr(stage, name, value)
    for name, value in module_settings.items():
        monkeypatch.setattr(tp, name, value)
    cache = tp._recent_sigs

    async def once():
        cache.clear()
        try:
            await tp.tribute_webhook(request)
        except asyncio.CancelledError:
            pass

    assert await _outcome(tp, request) == expected
    await assert_no_leak_async(once, iterations=2000, warmup=200, label=path)
    assert tp._payment_locks == {}


async def test_repeat_does_not_leak(tp, stage):
    request = signed(GOOD)
    assert await _outcome(tp, request) == 200
    count = {"sessions": 0}
    original = tp.async_session_maker

    def counting():
        count["sessions"] += 1
        return original()

    tp.async_session_maker = counting
    try:
        await assert_no_leak_async(lambda: tp.tribute_webhook(request), iterations=2000, warmup=200, label="repeat")
    finally:
        tp.async_session_maker = original
    assert count["sessions"] == 0  # every call was answered as a repeat


async def test_cancelled_waits_do_not_leak(tp, stage):
    loop = asyncio.get_running_loop()
    cache = tp._recent_sigs

    async def cancelled_reading_the_body():
        never = loop.create_future()
        task = loop.create_task(tp.tribute_webhook(BareRequest(GOOD, {"trbt-signature": "x"}, wait=never)))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    async def cancelled_waiting_for_the_replay_lock():
        cache.clear()
        lock = tp._recent_sigs_lock
        await lock.acquire()
        task = loop.create_task(tp.tribute_webhook(signed(GOOD)))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        lock.release()

    first_body, second_body = encode(donation()), encode(donation())

    async def cancelled_waiting_for_a_payment_lock():
        cache.clear()
        stage.hold = loop.create_future()
        first = loop.create_task(tp.tribute_webhook(signed(first_body)))
        await asyncio.sleep(0)
        second = loop.create_task(tp.tribute_webhook(signed(second_body)))
        await asyncio.sleep(0)
        second.cancel()
        try:
            await second
        except asyncio.CancelledError:
            pass
        stage.hold.set_result(None)
        stage.hold = None
        await first

    async def repeat_waiting_for_the_first(outcome):
        cache.clear()
        stage.hold = loop.create_future()
        stage.fail = "update_balance" if outcome == "failed" else None
        first = loop.create_task(tp.tribute_webhook(signed(first_body)))
        await asyncio.sleep(0)
        repeat = loop.create_task(tp.tribute_webhook(signed(first_body)))
        await asyncio.sleep(0)
        if outcome == "cancelled":
            first.cancel()
            await asyncio.sleep(0)
        else:
            stage.hold.set_result(None)
        stage.hold = None
        for task in (first, repeat):
            try:
                await task
            except asyncio.CancelledError:
                pass
        stage.fail = None

    async def repeat_waiting_for_a_credited_first():
        await repeat_waiting_for_the_first("credited")

    async def repeat_waiting_for_a_failed_first():
        await repeat_waiting_for_the_first("failed")

    async def repeat_waiting_for_a_cancelled_first():
        await repeat_waiting_for_the_first("cancelled")

    for scenario in (
        repeat_waiting_for_a_credited_first,
        repeat_waiting_for_a_failed_first,
        repeat_waiting_for_a_cancelled_first,
        cancelled_reading_the_body,
        cancelled_waiting_for_the_replay_lock,
        cancelled_waiting_for_a_payment_lock,
    ):
        await assert_no_leak_async(scenario, iterations=2000, warmup=200, label=scenario.__name__)
        assert tp._payment_locks == {} and tp._inflight_sigs == {}
        assert not tp._recent_sigs_lock.locked()
