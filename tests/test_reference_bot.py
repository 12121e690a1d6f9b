"""The reference bot's side of the contract: what the module relies on from its database,
its chat helpers and its runner."""
from __future__ import annotations

import asyncio
import inspect
import os
import stat
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pytest
from sqlalchemy import and_, select, text

import database



class FixedClock(datetime):
    """`datetime` whose now() is 2026-03-01 09:30:00 UTC (12:30 in Moscow)."""

    INSTANT = datetime(2026, 3, 1, 9, 30, 0, tzinfo=timezone.utc)

    @classmethod
    def now(cls, tz=None):
        return cls.INSTANT.astimezone(tz) if tz else cls.INSTANT.replace(tzinfo=None)


# --- database ----------------------------------------------------------------------------


async def test_add_payment_records_a_success_row_on_moscow_wall_clock(db, monkeypatch):
    monkeypatch.setattr(database, "datetime", FixedClock)
    async with db.maker() as session:
        await database.add_payment(session, 123, 1.5, "tribute")

    [row] = await db.payments(123)  # read back through a later session
    assert (row.tg_id, row.amount, row.status, row.payment_system) == (123, 1.5, "success", "tribute")
    assert type(row.amount) is Decimal  # exact: stored as hundredths or NUMERIC
    assert row.created_at == datetime(2026, 3, 1, 12, 30, 0)
    assert row.created_at.tzinfo is None


async def test_recorded_payment_matches_the_duplicate_query_of_a_later_session(db):
    async with db.maker() as session:
        await database.add_payment(session, 77, 2.25, "tribute")

    window_start = datetime.now(database.MOSCOW).replace(tzinfo=None) - timedelta(minutes=1)
    P = database.Payment
    query = select(P).where(and_(P.tg_id == 77, P.amount == float("2.25"), P.status == "success",
                                 P.created_at >= window_start, P.payment_system == "tribute"))
    async with db.maker() as session:
        found = (await session.execute(query)).scalar_one_or_none()
        assert found is not None and found.amount == 2.25
        # another system's payment or another amount is not a match
        other = await session.execute(select(P).where(and_(P.tg_id == 77, P.amount == 2.26)))
        assert other.scalar_one_or_none() is None


@pytest.mark.parametrize("fails", [False, True], ids=["clean exit commits", "raising block rolls back"])
async def test_session_block_is_one_transaction(db, fails):
    await db.add_user(5, balance=10.0)

    class Boom(Exception):
        pass

    with pytest.raises(Boom) if fails else _nothing():
        async with db.maker() as session:
            await database.update_balance(session, 5, 2.5)
            await database.add_payment(session, 5, 2.5, "tribute")
            if fails:
                raise Boom

    assert await db.balance(5) == (10.0 if fails else 12.5)
    assert len(await db.payments(5)) == (0 if fails else 1)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


async def test_update_balance_adds_and_keeps_money_of_unknown_users(db):
    await db.add_user(1, balance=1.0)
    async with db.maker() as session:
        await database.update_balance(session, 1, 0.5)
        await database.update_balance(session, 1, 0.25)
        await database.update_balance(session, 999, 3.0)  # never opened the bot
    assert await db.balance(1) == 1.75
    assert await db.balance(999) == 3.0


async def test_credits_in_overlapping_sessions_are_all_kept(db):
    await db.add_user(8)

    async def credit():
        async with db.maker() as session:
            await database.update_balance(session, 8, 1.0)
            await asyncio.sleep(0)  # let the other credit run in between

    await asyncio.gather(*(credit() for _ in range(5)))
    assert await db.balance(8) == 5.0


async def _sqlite(tmp_path, busy_timeout: float, write_timeout: float | None = None, monkeypatch=None):
    monkeypatch.setattr(database, "SQLITE_BUSY_TIMEOUT", busy_timeout)
    engine = database.make_engine(f"sqlite+aiosqlite:///{tmp_path / 'turns.db'}")
    monkeypatch.undo()
    await database.create_schema(engine)
    return engine, database.make_session_maker(engine, write_timeout)


async def test_sqlite_writers_of_one_process_never_meet_in_sqlites_lock(tmp_path, monkeypatch):
    # With no busy timeout at all, a writer that met another in SQLite's lock would fail at once
    # ("database is locked"): concurrent credits take turns before they reach it.
    engine, maker = await _sqlite(tmp_path, 0.0, monkeypatch=monkeypatch)

    async def credit(i: int) -> None:
        async with maker() as session:
            assert await database.claim_tribute_event(session, f"event-{i}")
            await asyncio.sleep(0)
            await database.update_balance(session, 8, 1.0)
            await asyncio.sleep(0)
            await database.add_payment(session, 8, 1.0, "tribute")

    try:
        await asyncio.wait_for(asyncio.gather(*(credit(i) for i in range(20))), 30)
        async with maker() as session:
            assert await database.get_balance(session, 8) == 20.0
            assert len(await database.get_payments(session, 8, limit=50)) == 20
    finally:
        await engine.dispose()


class _Stop(Exception):
    pass


@pytest.mark.parametrize("ending", ["commit", "exception", "cancelled"])
async def test_a_writer_gives_its_turn_back_however_its_session_ends(tmp_path, monkeypatch, ending):
    engine, maker = await _sqlite(tmp_path, 0.0, monkeypatch=monkeypatch)
    wrote, release = asyncio.Event(), asyncio.Event()

    async def holder() -> None:
        async with maker() as session:
            await database.update_balance(session, 1, 1.0)
            wrote.set()
            await release.wait()
            if ending == "exception":
                raise _Stop

    try:
        task = asyncio.create_task(holder())
        await asyncio.wait_for(wrote.wait(), 10)
        async with maker() as session:  # a reader does not wait for the writer's turn
            assert await database.get_balance(session, 1) == 0.0
        if ending == "cancelled":
            task.cancel()
        release.set()
        await asyncio.gather(task, return_exceptions=True)
        async with maker() as session:  # the next writer gets its turn at once
            await asyncio.wait_for(database.update_balance(session, 2, 1.0), 5)
        async with maker() as session:
            assert await database.get_balance(session, 1) == (1.0 if ending == "commit" else 0.0)
            assert await database.get_balance(session, 2) == 1.0
    finally:
        await engine.dispose()


async def test_a_write_cancelled_on_the_connections_thread_leaves_the_file_unlocked(tmp_path, monkeypatch):
    # The cursor is still busy on aiosqlite's thread when SQLAlchemy closes it after the
    # cancellation: it is closed there once the statement ends, and with it the transaction,
    # so a writer of another process (another engine on the file) gets the lock.
    engine, maker = await _sqlite(tmp_path, 0.0, monkeypatch=monkeypatch)
    other, other_maker = await _sqlite(tmp_path, 30.0, monkeypatch=monkeypatch)
    slow = text("INSERT INTO payments (tg_id, amount, status, created_at, payment_system) "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
                "SELECT i, 1.0, 'success', '2026-01-01 00:00:00', 'x' FROM n")
    started = asyncio.Event()

    async def writer() -> None:
        async with maker() as session:
            await database.update_balance(session, 1, 1.0)
            started.set()
            await session.execute(slow)

    try:
        task = asyncio.create_task(writer())
        await asyncio.wait_for(started.wait(), 10)
        await asyncio.sleep(0.05)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        async with other_maker() as session:
            await asyncio.wait_for(database.update_balance(session, 2, 1.0), 30)
        async with other_maker() as session:
            assert (await database.get_balance(session, 1), await database.get_balance(session, 2)) == (0.0, 1.0)
            assert await database.get_payments(session, 1) == []
    finally:
        await engine.dispose()
        await other.dispose()


async def test_two_writing_sessions_in_one_task_fail_instead_of_waiting_for_ever(tmp_path, monkeypatch):
    engine, maker = await _sqlite(tmp_path, 0.0, write_timeout=0.2, monkeypatch=monkeypatch)
    try:
        async with maker() as outer:
            await database.update_balance(outer, 1, 1.0)
            with pytest.raises(TimeoutError, match="no turn to write"):
                async with maker() as inner:
                    await database.update_balance(inner, 2, 1.0)
        async with maker() as session:
            assert await database.get_balance(session, 1) == 1.0
            assert await database.get_balance(session, 2) == 0.0
    finally:
        await engine.dispose()


async def test_users_and_keys(db):
    async with db.maker() as session:
        assert await database.check_user_exists(session, 42) is False
        assert await database.get_key_count(session, 42) == 0
        await database.add_user(tg_id=42, username="ann", first_name="Ann", last_name="Lee",
                                language_code="ru", is_bot=False, session=session)
        assert await database.check_user_exists(session, 42) is True
    await db.add_key(42)
    await db.add_key(42)
    async with db.maker() as session:
        assert await database.get_key_count(session, 42) == 2
        assert await database.get_key_count(session, 43) == 0
    user = await db.user(42)
    assert (user.username, user.first_name, user.last_name, user.language_code, user.is_bot, user.balance) == (
        "ann", "Ann", "Lee", "ru", False, 0.0)


async def test_temporary_data_shape(db):
    async with db.maker() as session:
        assert await database.get_temporary_data(session, 9) is None
    await db.set_temporary_data(9, "waiting_for_payment", {"required_amount": 300, "tariff": "month"})
    await db.set_temporary_data(10, "waiting_for_renewal_payment")
    async with db.maker() as session:
        assert await database.get_temporary_data(session, 9) == {
            "state": "waiting_for_payment", "data": {"required_amount": 300, "tariff": "month"}}
        assert await database.get_temporary_data(session, 10) == {
            "state": "waiting_for_renewal_payment", "data": {}}
        await database.clear_temporary_data(session, 9)
    async with db.maker() as session:
        assert await database.get_temporary_data(session, 9) is None


# --- configuration -----------------------------------------------------------------------


def _config_value(name, env):
    code = f"import config; print(repr(config.{name}))"
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("TRIBUTE_", "BOT_"))}
    clean.update(env)
    out = subprocess.run([sys.executable, "-c", code], cwd=database.config.BOT_DIR, env=clean,
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


@pytest.mark.parametrize("env, expected", [({}, "''"), ({"TRIBUTE_API_KEY": "k1"}, "'k1'")])
def test_api_key_has_no_built_in_value(env, expected):
    assert _config_value("TRIBUTE_API_KEY", env) == expected


def test_demo_key_is_made_once_and_private(tmp_path, monkeypatch):
    import config

    monkeypatch.setattr(config, "DEMO_KEY_FILE", tmp_path / "data" / "demo.key")
    assert config.load_demo_key() == ""  # not made unless asked
    key = config.load_demo_key(create=True)
    assert len(key) == 64
    assert stat.S_IMODE(config.DEMO_KEY_FILE.stat().st_mode) == 0o600
    assert config.load_demo_key(create=True) == key


# --- chat helpers ------------------------------------------------------------------------


def _message(bot, from_bot=True, photo=False, message_id=7):
    from aiogram.types import Chat, Message, PhotoSize, User

    author = User(id=bot.id, is_bot=True, first_name="Bot") if from_bot else User(id=123, is_bot=False, first_name="U")
    extra = {"photo": [PhotoSize(file_id="p", file_unique_id="p", width=1, height=1)], "caption": "old"} if photo else {
        "text": "old"}
    return Message(message_id=message_id, date=datetime.now(timezone.utc), chat=Chat(id=123, type="private"),
                   from_user=author, **extra).as_(bot)


@pytest.mark.parametrize(
    "from_bot, photo, force_text, refuse_edit, expected",
    [
        (True, False, False, False, ["EditMessageText"]),
        (True, False, True, False, ["EditMessageText"]),
        (False, False, False, False, ["SendMessage"]),  # a user's typed message is answered
        (True, False, True, True, ["EditMessageText", "SendMessage"]),  # edit refused: new message
        (True, True, False, False, ["EditMessageCaption"]),
        (True, True, True, False, ["SendMessage"]),  # force_text: a photo screen becomes text
    ],
)
async def test_edit_or_send_message(bot, tg, from_bot, photo, force_text, refuse_edit, expected):
    from aiogram.methods import EditMessageText
    from aiogram.types import InlineKeyboardButton, InlineKeyboardMarkup

    from handlers.utils import edit_or_send_message

    if refuse_edit:
        tg.fail(EditMessageText)
    markup = InlineKeyboardMarkup(inline_keyboard=[[InlineKeyboardButton(text="b", callback_data="d")]])
    shown = await edit_or_send_message(target_message=_message(bot, from_bot, photo), text="new screen",
                                       reply_markup=markup, force_text=force_text)
    assert [type(call).__name__ for call in tg.requests] == expected
    last = tg.requests[-1]
    assert (last.chat_id, getattr(last, "text", None) or last.caption, last.reply_markup) == (123, "new screen", markup)
    assert shown.chat.id == 123


async def test_edit_that_changes_nothing_is_not_sent_again(bot, tg):
    from aiogram.exceptions import TelegramBadRequest
    from aiogram.methods import EditMessageText

    from handlers.utils import edit_or_send_message

    tg.fail(EditMessageText, lambda m: TelegramBadRequest(m, "Bad Request: message is not modified"))
    await edit_or_send_message(target_message=_message(bot), text="same", reply_markup=None)
    assert [type(call).__name__ for call in tg.requests] == ["EditMessageText"]


async def test_the_runners_transcript_session_keeps_only_its_latest_calls():
    import io

    from aiogram import Bot

    from telegram_standin import OFFLINE_TOKEN, TranscriptSession

    out = io.StringIO()
    bot = Bot(token=OFFLINE_TOKEN, session=TranscriptSession(out=out))
    kept = TranscriptSession.KEPT_CALLS
    for i in range(kept + 20):
        await bot.send_message(chat_id=5, text=f"message {i}")
    assert len(bot.session.requests) == kept
    assert [m.text for m in bot.session.calls()][-2:] == [f"message {kept + 18}", f"message {kept + 19}"]
    assert out.getvalue().count("new message #") == kept + 20  # every call is still in the transcript


async def test_payment_notification_reaches_the_user_and_survives_a_refusal(db, bot, tg):
    from aiogram.methods import SendMessage

    from handlers.payments.utils import send_payment_success_notification

    await db.add_user(123, balance=11.5)
    async with db.maker() as session:
        await send_payment_success_notification(123, 1.5, session)
        [sent] = tg.calls(SendMessage)
        assert sent.chat_id == 123 and "1.50" in sent.text and "11.50" in sent.text

        tg.fail(SendMessage)  # e.g. the user blocked the bot
        await send_payment_success_notification(123, 1.5, session)
    assert len(tg.calls(SendMessage)) == 2


async def test_payment_notification_shows_the_balance_the_credit_left(db, bot, tg):
    from aiogram.methods import SendMessage

    from handlers.texts import PAYMENT_SUCCESS
    from handlers.payments.utils import send_payment_success_notification

    await db.add_user(123, balance=11.5)
    await db.add_user(124, balance=2.0)
    async with db.maker() as session:
        await database.update_balance(session, 123, 1.5)
        await database.update_balance(session, 123, 0.25)
        await send_payment_success_notification(123, 0.25, session)
        await send_payment_success_notification(124, 1.0, session)  # not credited here: as stored
    first, second = tg.calls(SendMessage)
    assert first.text == PAYMENT_SUCCESS.format(amount="0.25", balance="13.25")
    assert second.text == PAYMENT_SUCCESS.format(amount="1.00", balance="2.00")


# --- runner ------------------------------------------------------------------------------


@pytest.fixture
async def runner_app(tp, db, monkeypatch, webhook_key):
    """The runner's web application in offline mode on a stand-in Telegram, served on 127.0.0.1."""
    from aiogram import Bot
    from aiohttp.test_utils import TestClient, TestServer

    import bot_holder
    import run
    from telegram_standin import StandInSession

    session = StandInSession()
    bot = Bot(token="1000001:offline", session=session)
    monkeypatch.setattr(bot_holder, "bot", bot)
    dp = run.build_dispatcher(tp, db.maker)
    app = run.build_app(tp, bot, dp, tribute_path="/tribute/webhook", telegram_path="/telegram/webhook", secret="")
    client = TestClient(TestServer(app, host="127.0.0.1", port=0))
    await client.start_server()
    try:
        yield client, session
    finally:
        await client.close()  # also releases the module's router
        run.release_routers(dp)


async def test_runner_mounts_the_webhook(tp, runner_app):
    client, _ = runner_app
    resources = {(route.method, route.resource.canonical): route.handler for route in client.app.router.routes()}
    # Mounted as is, under the bot's wrapper that tells the database which delivery it is.
    assert inspect.unwrap(resources[("POST", "/tribute/webhook")]) is tp.tribute_webhook

    async with client.get("/tribute/webhook") as response:
        assert response.status == 405


async def test_runner_credits_a_signed_event_end_to_end(tp, db, runner_app, webhook_key):
    import tribute_events
    from aiogram.methods import SendMessage

    client, session = runner_app
    body = tribute_events.encode(tribute_events.build_event("new_donation", 123, 150, "rub"))
    headers = {"trbt-signature": tribute_events.sign(body, webhook_key)}
    async with client.post("/tribute/webhook", data=body, headers=headers) as response:
        assert (response.status, await response.text()) == (200, "ok")
    assert await db.balance(123) == 1.5
    assert [sent.chat_id for sent in session.calls(SendMessage)] == [123]


async def test_runner_offline_endpoint_walks_the_dialogue(tp, db, runner_app):
    import updates

    client, _ = runner_app
    async with client.post("/telegram/webhook", json=updates.callback_update("pay_trubute", user_id=55)) as response:
        answer = await response.json()
    assert response.status == 200 and answer["handled"] is True
    assert "Выберите сумму пополнения через Tribute:" in "\n".join(answer["transcript"])
    assert await db.user(55) is not None  # registered by the plug-in on the first press

    async with client.post("/telegram/webhook", json=updates.callback_update("no_such_button", user_id=55)) as response:
        assert (await response.json())["handled"] is False
    async with client.post("/telegram/webhook", data=b"not json") as response:
        assert response.status == 400
