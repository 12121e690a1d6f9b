"""Every call the module makes on the webhook and dialogue paths fails in turn, and every
await is cancelled in turn: the answer, the log, the chat's state and the reference
database afterwards are what the behaviour says, nothing is half-written, and a later
retry of a failed delivery credits exactly once.

The webhook runs behind a real aiohttp server on 127.0.0.1 on the reference bot's SQLite
database (its session commits on a clean exit and rolls back when the block raises); the
dialogue runs through a real Dispatcher with the bot's session middleware (one transaction
per update) and the Telegram stand-in.

A failure is an exception raised by the call (after the call did its work, for the calls
that write); a cancellation is the task that runs the request or the update being
cancelled while it waits on that call, before the call starts.
"""
from __future__ import annotations

import asyncio
import json
import time
from datetime import datetime, timezone
from typing import Any

import aiohttp
import pytest
from aiogram.exceptions import TelegramBadRequest
from aiogram.methods import DeleteMessage, EditMessageText, SendMessage

import database
from tribute_events import build_event, sign

SUCCESS = "[Tribute] Payment successful. 15000 (minor) -> 150.00 RUB credited for tg_id=123."


class Injected(Exception):
    pass


class Strike:
    """Makes one call fail or be cancelled when it is reached."""

    def __init__(self, mode: str, exc: BaseException | None = None) -> None:
        self.mode = mode
        self.exc = exc or Injected("injected failure")
        self.hits = 0
        self.armed = True

    async def __call__(self) -> None:
        if not self.armed:
            return
        self.armed = False
        self.hits += 1
        if self.mode == "fail":
            raise self.exc
        # A real cancellation of whatever task runs the call, delivered at this await.
        asyncio.current_task().cancel()
        await asyncio.sleep(0)
        raise AssertionError("the cancellation did not arrive")

    def around(self, func, *, write: bool = False):
        """`func` with the strike: before it, or, for a failing write, after it wrote."""

        async def wrapper(*args, **kwargs):
            if write and self.mode == "fail":
                result = await func(*args, **kwargs)
                await self()
                return result
            await self()
            return await func(*args, **kwargs)

        return wrapper


# --------------------------------------------------------------------------------------------
# the webhook


class Clock:
    """The module's `time` and `datetime`, and the reference database's, on one clock."""

    def __init__(self) -> None:
        # The real time at the start: the events carry it as their created_at, and one older
        # than the module's _EVENT_MAX_AGE is not credited.
        self.now = time.time()
        clock = self

        class ClockDatetime(datetime):
            @classmethod
            def now(cls, tz=None):
                instant = datetime.fromtimestamp(clock.now, tz=timezone.utc)
                return instant.astimezone(tz) if tz is not None else instant.replace(tzinfo=None)

        self.datetime = ClockDatetime

    def time(self) -> float:
        return self.now


class Sessions:
    """The reference session maker with a strike at one of its steps: opening, entering, the
    duplicate query, or leaving (a commit that does not go through)."""

    def __init__(self, maker, site: str, strike: Strike) -> None:
        self.maker, self.site, self.strike = maker, site, strike
        self.left_with: list[Any] = []

    def __call__(self):
        if self.site == "session open" and self.strike.mode == "fail" and self.strike.armed:
            self.strike.armed = False
            self.strike.hits += 1
            raise self.strike.exc
        return _Transaction(self)


class _Transaction:
    def __init__(self, sessions: Sessions) -> None:
        self.sessions = sessions
        self.inner = sessions.maker()

    async def __aenter__(self):
        if self.sessions.site == "session entry":
            await self.sessions.strike()
        session = await self.inner.__aenter__()
        if self.sessions.site == "query":
            session.execute = self.sessions.strike.around(session.execute)
        if self.sessions.site == "session exit":
            session.commit = self.sessions.strike.around(session.commit)
        return session

    async def __aexit__(self, exc_type, exc, tb):
        self.sessions.left_with.append(exc_type)
        return await self.inner.__aexit__(exc_type, exc, tb)


@pytest.fixture
async def server(tp, db, bot, log, webhook_key, monkeypatch):
    """A real server with the webhook; `tasks` are the tasks that ran its requests."""
    from aiohttp import web
    from aiohttp.test_utils import TestServer

    tasks: list[asyncio.Task] = []

    @web.middleware
    async def note_task(request, handler):
        tasks.append(asyncio.current_task())
        return await handler(request)

    clock = Clock()
    monkeypatch.setattr(tp, "time", clock)
    monkeypatch.setattr(tp, "datetime", clock.datetime)
    monkeypatch.setattr(database, "datetime", clock.datetime)
    app = web.Application(middlewares=[note_task])
    app.router.add_post("/tribute/webhook", tp.tribute_webhook)
    srv = TestServer(app, host="127.0.0.1", port=0)
    await srv.start_server()
    http = aiohttp.ClientSession()
    body = json.dumps(build_event(telegram_user_id=123, amount=15000, currency="rub")).encode()

    class Server:
        url = str(srv.make_url("/tribute/webhook"))

        async def post(self, payload=body):
            headers = {"trbt-signature": sign(payload, webhook_key), "Content-Type": "application/json"}
            async with http.post(self.url, data=payload, headers=headers) as resp:
                return resp.status, await resp.text()

    s = Server()
    s.tasks, s.clock, s.body, s.key = tasks, clock, body, webhook_key
    try:
        yield s
    finally:
        await http.close()
        await srv.close()


async def credited(db) -> tuple:
    return await db.balance(123), [(p.tg_id, p.amount, p.status, p.payment_system) for p in await db.payments()]


CREDITED_ONCE = (150.0, [(123, 150.0, "success", "tribute")])
NOTHING = (None, [])

WEBHOOK_SITES = ["session open", "session entry", "query", "update_balance", "add_payment", "notification",
                 "session exit"]


def _install(tp, db, monkeypatch, site: str, strike: Strike) -> Sessions:
    sessions = Sessions(db.maker, site, strike)
    monkeypatch.setattr(tp, "async_session_maker", sessions)
    for name, bot_site in (("update_balance", "update_balance"), ("add_payment", "add_payment"),
                           ("send_payment_success_notification", "notification")):
        if site == bot_site:
            monkeypatch.setattr(tp, name, strike.around(getattr(tp, name), write=name != "send_payment_success_notification"))
    return sessions


@pytest.mark.parametrize("site", WEBHOOK_SITES)
async def test_webhook_failure_at_each_step(tp, db, log, server, monkeypatch, site):
    strike = Strike("fail")
    sessions = _install(tp, db, monkeypatch, site, strike)

    answer = await server.post()

    assert strike.hits == 1
    if site == "notification":
        # The money is in once both credit operations completed: the failure is logged, the
        # delivery succeeds and the transaction commits.
        assert answer == (200, "ok")
        assert log.lines == [
            ("exception", "[Tribute] payment notification failed for tg_id=123: injected failure"),
            ("info", SUCCESS),
        ]
        assert log.records[0][2] is strike.exc
        assert await credited(db) == CREDITED_ONCE
        assert sessions.left_with == [None]
        return
    assert answer == (500, "error")
    assert log.lines == [("exception", "[Tribute] webhook error: injected failure")]
    assert log.records[0][2] is strike.exc
    # Nothing half-written: the failed transaction left no balance and no payment behind.
    assert await credited(db) == NOTHING
    if site not in ("session open", "session entry"):
        # The module left its session with the failure; a commit that fails is the exit's own.
        assert sessions.left_with == [None if site == "session exit" else Injected]

    # A failed delivery leaves the replay cache: the same delivery sent again at once is
    # processed and credits the payment exactly once; a repeat of that one is not processed.
    assert tp._recent_sigs == {} and tp._inflight_sigs == {}
    log.clear()
    assert await server.post() == (200, "ok")
    assert log.lines == [("info", SUCCESS)]
    assert await credited(db) == CREDITED_ONCE
    assert await server.post() == (200, "ok")
    assert log.lines == [("info", SUCCESS)]
    assert await credited(db) == CREDITED_ONCE


async def _cancelled(server, post) -> None:
    """The request's task is cancelled: the module gives no answer, the client loses the
    connection."""
    with pytest.raises((aiohttp.ServerDisconnectedError, aiohttp.ClientOSError, aiohttp.ClientPayloadError)):
        await post()
    assert server.tasks and server.tasks[-1].done()


@pytest.mark.parametrize("site", WEBHOOK_SITES[1:])
async def test_webhook_cancelled_at_each_await(tp, db, log, server, monkeypatch, site):
    strike = Strike("cancel")
    sessions = _install(tp, db, monkeypatch, site, strike)

    await _cancelled(server, server.post)

    assert strike.hits == 1
    # A cancellation is never caught: no log line, no answer, and the transaction that was
    # open is rolled back.
    assert log.lines == []
    assert await credited(db) == NOTHING
    if site != "session entry":
        assert sessions.left_with == [None if site == "session exit" else asyncio.CancelledError]
    # A cancelled delivery leaves the replay cache: the same delivery sent again is processed.
    assert tp._recent_sigs == {} and tp._inflight_sigs == {}
    assert tp._payment_locks == {}

    assert await server.post() == (200, "ok")
    assert log.lines == [("info", SUCCESS)]
    assert await credited(db) == CREDITED_ONCE


async def test_webhook_cancelled_while_reading_the_body(tp, db, log, server):
    host, port = server.url.split("//")[1].split("/")[0].split(":")
    reader, writer = await asyncio.open_connection(host, int(port))
    head = (f"POST /tribute/webhook HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"trbt-signature: {sign(server.body, server.key)}\r\nContent-Length: {len(server.body)}\r\n\r\n")
    writer.write(head.encode() + server.body[:10])
    await writer.drain()
    for _ in range(200):
        if server.tasks:
            break
        await asyncio.sleep(0.005)
    for _ in range(20):
        await asyncio.sleep(0)
    task = server.tasks[-1]
    assert not task.done()  # waiting for the rest of the body
    task.cancel()
    assert await reader.read() == b""  # no answer
    writer.close()
    assert task.cancelled()
    assert log.lines == [] and tp._recent_sigs == {} and await credited(db) == NOTHING

    # The cache is as it was, so the next delivery of the same body is processed.
    assert await server.post() == (200, "ok")
    assert log.lines == [("info", SUCCESS)]
    assert await credited(db) == CREDITED_ONCE


async def test_webhook_cancelled_while_waiting_for_the_replay_lock(tp, db, log, server):
    lock = tp._recent_sigs_lock
    await lock.acquire()
    try:
        attempt = asyncio.ensure_future(server.post())
        for _ in range(400):
            if lock._waiters:
                break
            await asyncio.sleep(0.005)
        assert lock._waiters, "the delivery never waited for the lock"
        server.tasks[-1].cancel()
        with pytest.raises((aiohttp.ServerDisconnectedError, aiohttp.ClientOSError)):
            await attempt
    finally:
        lock.release()
    assert log.lines == [] and tp._recent_sigs == {} and await credited(db) == NOTHING

    assert await server.post() == (200, "ok")
    assert log.lines == [("info", SUCCESS)]
    assert await credited(db) == CREDITED_ONCE


# --------------------------------------------------------------------------------------------
# the dialogue

MENU_TEXT = "Выберите сумму пополнения через Tribute:"
CHOOSING = "TributeBalanceState:choosing_amount_trubute"
WAITING = "TributeBalanceState:waiting_for_custom_amount_trubute"
BEFORE = {"kept": 1}


class DialogueFaults:
    """Puts the strike on one of the calls the chat handlers make."""

    def __init__(self, tp, dp, tg, monkeypatch, site: str, strike: Strike) -> None:
        self.site, self.strike = site, strike
        if site in ("get_key_count", "check_user_exists", "add_user", "get_temporary_data", "edit_or_send_message"):
            monkeypatch.setattr(tp, site, strike.around(getattr(tp, site), write=site == "add_user"))
        elif site in ("delete", "answer"):
            method = DeleteMessage if site == "delete" else SendMessage
            real = tg.make_request

            async def make_request(bot, call, timeout=None):
                if isinstance(call, method):
                    if strike.mode == "fail":
                        strike.armed = False
                        strike.hits += 1
                        tg.requests.append(call)
                        raise TelegramBadRequest(method=call, message="Bad Request: refused by the test")
                    await strike()
                return await real(bot, call, timeout)

            monkeypatch.setattr(tg, "make_request", make_request)
        else:
            storage = dp.storage
            name = {"set_state": "set_state", "update_data": "update_data", "clear": "set_state"}[site]
            real = getattr(storage, name)

            async def storage_call(key, *args, **kwargs):
                state = kwargs.get("state", args[0] if args else None)
                if name != "set_state" or (state is None) == (site == "clear"):
                    await strike()
                return await real(key, *args, **kwargs)

            monkeypatch.setattr(storage, name, storage_call)


async def _run(coro_factory) -> BaseException | None:
    """Runs the update in its own task, as the dispatcher's polling does, and gives back how
    it ended."""
    task = asyncio.ensure_future(coro_factory())
    try:
        await task
    except asyncio.CancelledError:
        assert task.cancelled()
        return asyncio.CancelledError()
    except Exception as exc:
        return exc
    return None


def _sent(tg) -> list[tuple[str, Any]]:
    out = []
    for call in tg.requests:
        if isinstance(call, DeleteMessage):
            out.append(("delete", call.message_id))
        elif isinstance(call, (SendMessage, EditMessageText)):
            out.append((type(call).__name__, call.text))
    return out


# Each row: the handler's input, the call that is struck, and what stays afterwards as
# (Telegram calls, state, dialogue data keys, user registered, log lines).
MENU = ("press", "pay_trubute")
PRESET = ("press", "trubute_amount|amount|500")
PROMPT = ("press", "enter_custom_amount_trubute")
TYPED = ("say", "700")

INITIATED = ("info", "User 123 initiated Tribute payment.")
REGISTERED = ("info", "[DB] Новый пользователь 123 создан через Tribute.")
DELETE = ("delete", 1)
MENU_SENT = ("SendMessage", MENU_TEXT)

DIALOGUE_CASES = [
    # handler, site, Telegram calls made, state after, data after, log
    (MENU, "get_key_count", [], None, BEFORE, [INITIATED]),
    (MENU, "check_user_exists", [], None, BEFORE, [INITIATED]),
    (MENU, "add_user", [], None, BEFORE, [INITIATED]),
    (MENU, "delete", [DELETE], None, BEFORE, [INITIATED, REGISTERED]),
    (MENU, "answer", [DELETE, MENU_SENT], None, BEFORE, [INITIATED, REGISTERED]),
    (MENU, "update_data", [DELETE, MENU_SENT], None, BEFORE, [INITIATED, REGISTERED]),
    (MENU, "set_state", [DELETE, MENU_SENT], None, "menu data", [INITIATED, REGISTERED]),
    (PRESET, "edit_or_send_message", [], None, BEFORE, [("info", "Получены данные callback_data: trubute_amount|amount|500")]),
    (PROMPT, "edit_or_send_message", [], None, BEFORE, [("info", "User 123 chose to enter a custom amount for Tribute.")]),
    (PROMPT, "set_state", ["prompt"], None, BEFORE, [("info", "User 123 chose to enter a custom amount for Tribute.")]),
    (TYPED, "edit_or_send_message", [], WAITING, BEFORE, []),
    (TYPED, "clear", ["answer 700"], WAITING, BEFORE, []),
]


@pytest.mark.parametrize("mode", ["fail", "cancel"])
@pytest.mark.parametrize("case", DIALOGUE_CASES, ids=lambda c: f"{c[0][1]}-{c[1]}")
async def test_dialogue_failure_and_cancellation_at_each_call(tp, db, dp, tg, bot, feed, log, monkeypatch, case, mode):
    (how, what), site, calls, state_after, data_after, lines = case
    initial_state = WAITING if how == "say" else None
    await feed.set_state(initial_state, data=dict(BEFORE))
    strike = Strike(mode)
    DialogueFaults(tp, dp, tg, monkeypatch, site, strike)

    ended = await _run(lambda: getattr(feed, how)(what))

    assert strike.hits == 1
    if mode == "fail":
        assert isinstance(ended, (Injected, TelegramBadRequest))
    else:
        assert isinstance(ended, asyncio.CancelledError)
    # The handler stops at the struck call: what came before it stays done, nothing after it
    # happens, and the bot's transaction for the update is rolled back.
    sent = _sent(tg)
    expected_calls = []
    for c in calls:
        if c == "prompt":
            expected_calls.append(("EditMessageText", "Введите сумму пополнения целым числом (например, 750):"))
        elif c == "answer 700":
            expected_calls.append(("SendMessage", "Вы выбрали пополнение на 700 ₽. Перейдите по ссылке для оплаты:"))
        else:
            expected_calls.append(c)
    if mode == "cancel" and site in ("delete", "answer"):
        # A cancelled call never reached Telegram.
        expected_calls = expected_calls[:-1]
    assert sent == expected_calls
    assert await feed.state() == state_after
    data = await feed.data()
    if data_after == "menu data":
        assert data == {**BEFORE, "message_id": 1, "chat_id": 123}
    else:
        assert data == data_after
    assert log.lines == lines
    assert await db.user(123) is None


async def test_dialogue_retry_after_a_fault_completes_the_step(tp, db, dp, tg, bot, feed, log, monkeypatch):
    strike = Strike("fail")
    DialogueFaults(tp, dp, tg, monkeypatch, "set_state", strike)
    assert isinstance(await _run(lambda: feed.press("pay_trubute")), Injected)
    assert await db.user(123) is None
    # The user presses again: the strike is spent, the menu comes and the chat is registered
    # exactly once.
    tg.reset()
    log.clear()
    await feed.press("pay_trubute", message_id=2)
    assert await feed.state() == CHOOSING
    assert (await db.user(123)) is not None
    assert log.lines == [INITIATED, REGISTERED, ("info", "Displayed Tribute amount selection for user 123.")]
    assert _sent(tg)[0] == ("delete", 2)


@pytest.mark.parametrize("mode, kind", [("fail", "exception"), ("fail", "value"), ("cancel", None)])
async def test_pending_record_lookup_failure_is_quiet_but_cancellation_is_not(tp, db, dp, tg, bot, feed, log,
                                                                                  monkeypatch, mode, kind):
    await db.set_temporary_data(123, "waiting_for_payment", {"required_amount": 300})
    await feed.set_state(WAITING)
    strike = Strike(mode, ValueError("unreadable") if kind == "value" else None)
    DialogueFaults(tp, dp, tg, monkeypatch, "get_temporary_data", strike)

    ended = await _run(lambda: feed.say("700"))

    if mode == "fail":
        # The record is dropped silently; the typed amount is used and the state cleared.
        assert ended is None
        assert _sent(tg) == [("SendMessage", "Вы выбрали пополнение на 700 ₽. Перейдите по ссылке для оплаты:")]
        assert await feed.state() is None
    else:
        assert isinstance(ended, asyncio.CancelledError)
        assert _sent(tg) == []
        assert await feed.state() == WAITING
    assert log.lines == []


@pytest.mark.parametrize("exc", [ValueError("edit refused"), KeyError("k")])
async def test_a_failure_of_the_answer_is_not_taken_for_a_bad_amount(tp, db, dp, tg, bot, feed, log, monkeypatch, exc):
    # The preset handler catches ValueError from the amount's conversion only.
    strike = Strike("fail", exc)
    DialogueFaults(tp, dp, tg, monkeypatch, "edit_or_send_message", strike)
    assert await _run(lambda: feed.press("trubute_amount|amount|500")) is exc
    assert log.lines == [("info", "Получены данные callback_data: trubute_amount|amount|500")]
    assert _sent(tg) == []
