"""The amount menu: what pressing the bot's top-up button ("pay_trubute") does."""
import asyncio

import pytest
from aiogram.exceptions import TelegramBadRequest
from aiogram.methods import DeleteMessage, SendMessage
from sqlalchemy.ext.asyncio import AsyncSession

from dialogue_helpers import Recorder, callback_query, context, deletions, failing_storage, rows, shown

MENU_TEXT = "Выберите сумму пополнения через Tribute:"
CUSTOM = ("cb", "💵 Ввести свою сумму", "enter_custom_amount_trubute")
CHOOSING = "TributeBalanceState:choosing_amount_trubute"


def back(tp):
    return ("cb", tp.BACK, "balance")


def option(n):
    return {"text": f"{n} ₽", "callback_data": f"amount|{n}"}


def option_button(n):
    return ("cb", f"{n} ₽", f"trubute_amount|amount|{n}")


async def test_first_press_registers_the_user_and_replaces_the_message_by_the_menu(tp, db, tg, feed, log, monkeypatch):
    monkeypatch.setattr(tp, "PAYMENT_OPTIONS", [option(n) for n in (100, 300, 500, 1000, 2000)])
    await feed.set_state(tp.TributeBalanceState.waiting_for_custom_amount_trubute, chat_id=555, data={"keep": 1})

    await feed.press("pay_trubute", chat_id=555, message_id=7, username="ann", first_name="Ann",
                     language_code="ru")

    # The old message goes first, then the menu arrives as a new one; the press is not answered.
    assert [type(m) for m in tg.requests] == [DeleteMessage, SendMessage]
    assert deletions(tg) == [(555, 7)]
    assert shown(tg) == [("send", MENU_TEXT, [
        [option_button(100), option_button(300)],
        [option_button(500), option_button(1000)],
        [option_button(2000)],
        [CUSTOM],
        [back(tp)],
    ])]
    sent = tg.requests[1]
    assert sent.chat_id == 555

    user = await db.user(555)
    assert (user.username, user.first_name, user.last_name, user.language_code, user.is_bot) == (
        "ann", "Ann", None, "ru", False)

    assert await feed.state(555) == CHOOSING
    new_id = tg.last_message_id[555]
    assert await feed.data(555) == {"keep": 1, "message_id": new_id, "chat_id": 555}
    assert log.lines == [
        ("info", "User 555 initiated Tribute payment."),
        ("info", "[DB] Новый пользователь 555 создан через Tribute."),
        ("info", "Displayed Tribute amount selection for user 555."),
    ]


@pytest.mark.parametrize(
    "options,expected",
    [
        ([], []),
        ([option(1)], [[option_button(1)]]),
        ([option(n) for n in (1, 2, 3, 4)], [[option_button(1), option_button(2)], [option_button(3), option_button(4)]]),
        ([option(n) for n in (1, 2, 3, 4, 5)],
         [[option_button(1), option_button(2)], [option_button(3), option_button(4)], [option_button(5)]]),
        # The option's value is appended as is: a bare number gives data the next step rejects.
        ([{"text": "500", "callback_data": 500}], [[("cb", "500", "trubute_amount|500")]]),
    ],
    ids=["none", "one", "four", "five", "bare-number"],
)
async def test_menu_layout_follows_the_preset_options(tp, db, tg, feed, log, monkeypatch, options, expected):
    monkeypatch.setattr(tp, "PAYMENT_OPTIONS", options)
    await feed.press("pay_trubute")
    assert shown(tg) == [("send", MENU_TEXT, expected + [[CUSTOM], [back(tp)]])]


async def test_each_press_builds_the_buttons_from_the_options_bound_then(tp, db, tg, feed, log, monkeypatch):
    # The same positions hold other values, equal values in new objects, a str subclass and a number.
    class Data(str):
        pass

    plans = [
        [option(1), option(2)],
        [option(3), option(2)],
        [option(3), {"text": "2 ₽", "callback_data": "".join(["amount|", "2"])}],
        [{"text": "x", "callback_data": Data("amount|9")}, {"text": "y", "callback_data": 7}],
        [option(1), option(2)],
    ]
    seen = []
    for options in plans:
        monkeypatch.setattr(tp, "PAYMENT_OPTIONS", options)
        await feed.press("pay_trubute")
        seen.append(shown(tg)[-1][2][0])
    assert seen == [
        [option_button(1), option_button(2)],
        [option_button(3), option_button(2)],
        [option_button(3), option_button(2)],
        [("cb", "x", "trubute_amount|amount|9"), ("cb", "y", "trubute_amount|7")],
        [option_button(1), option_button(2)],
    ]


async def test_lookups_use_the_chat_and_the_registration_uses_the_sender(tp, bot, monkeypatch, log):
    key_count = Recorder(result=0)
    exists = Recorder(result=False)
    add_user = Recorder(result="ignored")
    monkeypatch.setattr(tp, "get_key_count", key_count)
    monkeypatch.setattr(tp, "check_user_exists", exists)
    monkeypatch.setattr(tp, "add_user", add_user)
    session = object()
    cq = callback_query(bot, "pay_trubute", chat_id=-100777, user_id=4242, username="bob",
                        first_name="Bob", last_name="Builder", language_code="en", is_bot=False)
    state = context(failing_storage(), chat_id=-100777, user_id=4242)

    await tp.process_callback_pay_tribute(cq, state, session)

    assert key_count.calls == [((session, -100777), {})]
    assert exists.calls == [((session, -100777), {})]
    args, kwargs = add_user.call
    assert args == ()
    assert list(kwargs.items()) == [
        ("tg_id", 4242), ("username", "bob"), ("first_name", "Bob"), ("last_name", "Builder"),
        ("language_code", "en"), ("is_bot", False), ("session", session),
    ]
    assert key_count.all_awaited() and exists.all_awaited() and add_user.all_awaited()
    assert ("info", "[DB] Новый пользователь -100777 создан через Tribute.") in log.lines


async def test_the_session_passed_is_the_one_the_middleware_put_in(tp, db, feed, monkeypatch, log):
    key_count = Recorder(result=3)
    monkeypatch.setattr(tp, "get_key_count", key_count)
    await feed.press("pay_trubute")
    (session, tg_id), _ = key_count.call
    assert isinstance(session, AsyncSession) and tg_id == 123


@pytest.mark.parametrize(
    "key_count,exists,checked,registered",
    [(0, False, True, True), (0, True, True, False), (1, False, False, False), (7, False, False, False)],
)
async def test_registration_only_for_an_unknown_user_without_keys(
        tp, bot, monkeypatch, log, key_count, exists, checked, registered):
    check = Recorder(result=exists)
    add_user = Recorder()
    monkeypatch.setattr(tp, "get_key_count", Recorder(result=key_count))
    monkeypatch.setattr(tp, "check_user_exists", check)
    monkeypatch.setattr(tp, "add_user", add_user)
    cq = callback_query(bot, "pay_trubute")
    await tp.process_callback_pay_tribute(cq, context(failing_storage()), None)
    assert bool(check.calls) is checked
    assert bool(add_user.calls) is registered
    assert any("[DB]" in text for text in log.texts()) is registered


async def test_known_users_keep_their_rows(tp, db, feed, log):
    # One with a key (and no user row at all), one registered earlier without keys.
    await db.add_key(901)
    await db.add_user(902, first_name="Old", username="old")
    await feed.press("pay_trubute", chat_id=901, first_name="New")
    await feed.press("pay_trubute", chat_id=902, first_name="New", username="new")
    assert await db.user(901) is None
    user = await db.user(902)
    assert (user.first_name, user.username) == ("Old", "old")
    assert not any("[DB]" in text for text in log.texts())


async def test_a_failed_deletion_sends_no_menu_and_keeps_state_and_data(tp, db, tg, feed, log):
    refusal = TelegramBadRequest(method=DeleteMessage(chat_id=123, message_id=1), message="message can't be deleted")
    tg.fail(DeleteMessage, refusal)
    await feed.set_state(tp.TributeBalanceState.waiting_for_custom_amount_trubute, data={"keep": 1})
    with pytest.raises(TelegramBadRequest) as raised:
        await feed.press("pay_trubute")
    assert raised.value is refusal
    assert tg.calls(SendMessage) == []
    assert await feed.state() == "TributeBalanceState:waiting_for_custom_amount_trubute"
    assert await feed.data() == {"keep": 1}
    assert "Displayed Tribute amount selection for user 123." not in log.texts()


async def test_a_failed_send_leaves_state_and_data_alone(tp, db, tg, feed, log):
    tg.fail(SendMessage)
    await feed.set_state(tp.TributeBalanceState.waiting_for_custom_amount_trubute, data={"keep": 1})
    with pytest.raises(TelegramBadRequest):
        await feed.press("pay_trubute")
    assert deletions(tg) == [(123, 1)]
    assert await feed.state() == "TributeBalanceState:waiting_for_custom_amount_trubute"
    assert await feed.data() == {"keep": 1}


@pytest.mark.parametrize("failing,expect_data,expect_state", [
    ("set_data", {"keep": 1}, None),
    ("set_state", "merged", None),
])
async def test_failures_of_the_state_context_stop_before_the_state_changes(
        tp, bot, tg, monkeypatch, log, failing, expect_data, expect_state):
    monkeypatch.setattr(tp, "get_key_count", Recorder(result=1))
    error = RuntimeError(f"{failing} is down")
    storage = failing_storage(**{failing: error})
    state = context(storage)
    # Seed the data behind the failing method's back.
    storage.storage[state.key].data = {"keep": 1}
    cq = callback_query(bot, "pay_trubute")
    with pytest.raises(RuntimeError) as raised:
        await tp.process_callback_pay_tribute(cq, state, None)
    assert raised.value is error
    assert len(shown(tg)) == 1  # the menu is on screen
    record = storage.storage[state.key]
    assert record.state is expect_state
    if expect_data == "merged":
        assert record.data == {"keep": 1, "message_id": tg.last_message_id[123], "chat_id": 123}
    else:
        assert record.data == expect_data
    assert log.texts()[-1] != "Displayed Tribute amount selection for user 123."


@pytest.mark.parametrize("broken", [{"callback_data": "amount|1"}, {"text": "1"}], ids=["no-text", "no-callback-data"])
async def test_a_broken_option_fails_before_the_old_message_is_touched(tp, db, tg, feed, log, monkeypatch, broken):
    monkeypatch.setattr(tp, "PAYMENT_OPTIONS", [option(1), broken])
    with pytest.raises(KeyError):
        await feed.press("pay_trubute")
    assert tg.requests == []
    assert await feed.state() is None


async def test_a_database_failure_ends_the_handler_before_any_message(tp, db, tg, feed, log, monkeypatch):
    error = ConnectionError("database is gone")
    monkeypatch.setattr(tp, "get_key_count", Recorder(raises=error))
    with pytest.raises(ConnectionError) as raised:
        await feed.press("pay_trubute")
    assert raised.value is error
    assert tg.requests == []
    assert log.lines == [("info", "User 123 initiated Tribute payment.")]


@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt()], ids=["cancelled", "interrupt"])
async def test_cancellation_during_registration_goes_up(tp, bot, tg, monkeypatch, log, error):
    monkeypatch.setattr(tp, "get_key_count", Recorder(result=0))
    monkeypatch.setattr(tp, "check_user_exists", Recorder(raises=error))
    with pytest.raises(type(error)):
        await tp.process_callback_pay_tribute(callback_query(bot, "pay_trubute"), context(failing_storage()), None)
    assert tg.requests == []


async def test_handlers_do_nothing_until_awaited(tp, bot, monkeypatch, log):
    edit = Recorder()
    key_count = Recorder(result=1)
    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    monkeypatch.setattr(tp, "get_key_count", key_count)
    cq = callback_query(bot, "trubute_amount|amount|5")
    state = context(failing_storage())
    pending = [
        tp.process_callback_pay_tribute(cq, state, None),
        tp.process_amount_selection_triute(cq, state),
        tp.process_custom_amount_selection_tribute(cq, state),
        tp.handle_custom_amount_input_trubite(cq),
    ]
    await asyncio.sleep(0)
    assert log.lines == [] and edit.calls == [] and key_count.calls == []
    for coro in pending:
        coro.close()


async def test_the_menu_handler_needs_its_session(tp, bot):
    with pytest.raises(TypeError):
        tp.process_callback_pay_tribute(callback_query(bot, "pay_trubute"), None)
