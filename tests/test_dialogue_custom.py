"""The custom amount: the prompt, then the typed amount (or the pending purchase's amount)."""
import asyncio

import pytest
from aiogram.methods import EditMessageText, SendMessage
from aiogram.types import InlineKeyboardMarkup
from sqlalchemy.ext.asyncio import AsyncSession

from dialogue_helpers import Recorder, callback_query, context, failing_storage, rows, shown, user_message

LINK = "https://t.me/tribute/app?startapp=custom-test"
WAITING = "TributeBalanceState:waiting_for_custom_amount_trubute"
CHOOSING = "TributeBalanceState:choosing_amount_trubute"
ERROR_TEXT = "Некорректная сумма. Введите положительное целое число."


@pytest.fixture(autouse=True)
def settings(tp, monkeypatch):
    monkeypatch.setattr(tp, "TRIBUTE_LINK", LINK)
    monkeypatch.setattr(tp, "TRIBUTE_CURRENCY", "RUB")


def answer_rows(tp, link=LINK):
    return [[("url", tp.PAY_2, link)], [("cb", tp.BACK, "pay_trubute")]]


def plain(amount, symbol="₽"):
    return f"Вы выбрали пополнение на {amount} {symbol}. Перейдите по ссылке для оплаты:"


def new_key(amount, symbol="₽"):
    return f"Вы выбрали пополнение на {amount} {symbol} для создания нового ключа. Перейдите по ссылке для оплаты:"


def renewal(amount, symbol="₽"):
    return f"Вы выбрали пополнение на {amount} {symbol} для продления ключа. Перейдите по ссылке для оплаты:"


async def waiting(tp, feed, chat_id=123, data=None, user_id=None):
    await feed.set_state(tp.TributeBalanceState.waiting_for_custom_amount_trubute, chat_id=chat_id, user_id=user_id,
                         data={"message_id": 9, "chat_id": chat_id} if data is None else data)


# --- the prompt --------------------------------------------------------------------------


@pytest.mark.parametrize("before", [None, "choosing_amount_trubute", "waiting_for_custom_amount_trubute"])
async def test_the_prompt_asks_for_an_amount_and_waits_for_it(tp, db, tg, feed, log, before):
    if before:
        await feed.set_state(getattr(tp.TributeBalanceState, before), chat_id=-100500, user_id=77,
                             data={"message_id": 9, "chat_id": -100500})

    await feed.press("enter_custom_amount_trubute", chat_id=-100500, user_id=77, message_id=9)

    assert shown(tg) == [("edit", tp.ENTER_SUM, [[("cb", tp.BACK, "pay_trubute")]])]
    assert len(tg.requests) == 1
    assert await feed.state(-100500, 77) == WAITING
    assert await feed.data(-100500, 77) == ({"message_id": 9, "chat_id": -100500} if before else {})
    # The chat's id, not the pressing user's.
    assert log.lines == [("info", "User -100500 chose to enter a custom amount for Tribute.")]


async def test_the_prompt_is_delivered_before_the_state_changes(tp, db, feed, monkeypatch, log):
    await feed.set_state(tp.TributeBalanceState.choosing_amount_trubute)
    seen_state = []

    async def deliver(**kwargs):
        seen_state.append(await feed.state())

    edit = Recorder(side_effect=deliver)
    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    await feed.press("enter_custom_amount_trubute")

    args, kwargs = edit.call
    assert args == () and list(kwargs) == ["target_message", "text", "reply_markup", "force_text"]
    assert kwargs["text"] == tp.ENTER_SUM and kwargs["force_text"] is True
    assert rows(kwargs["reply_markup"]) == [[("cb", tp.BACK, "pay_trubute")]]
    assert seen_state == [CHOOSING]
    assert await feed.state() == WAITING


async def test_an_undelivered_prompt_leaves_the_state(tp, db, feed, monkeypatch, log):
    await feed.set_state(tp.TributeBalanceState.choosing_amount_trubute)
    error = ConnectionError("telegram unreachable")
    monkeypatch.setattr(tp, "edit_or_send_message", Recorder(raises=error))
    with pytest.raises(ConnectionError) as raised:
        await feed.press("enter_custom_amount_trubute")
    assert raised.value is error
    assert await feed.state() == CHOOSING


async def test_a_failing_set_state_leaves_the_prompt_shown_and_the_state_unchanged(tp, bot, tg, log):
    error = RuntimeError("storage down")
    storage = failing_storage(set_state=error)
    with pytest.raises(RuntimeError) as raised:
        await tp.process_custom_amount_selection_tribute(callback_query(bot, "enter_custom_amount_trubute"),
                                                         context(storage))
    assert raised.value is error
    assert [text for _, text, _ in shown(tg)] == [tp.ENTER_SUM]


# --- the typed amount --------------------------------------------------------------------


async def test_a_typed_amount_gets_the_payment_answer_and_ends_the_dialogue(tp, db, tg, feed, log):
    await waiting(tp, feed)
    await feed.say("  500 ")
    # A user's message cannot be edited: the answer comes as a new message.
    assert shown(tg) == [("send", plain(500), answer_rows(tp))]
    assert tg.calls(SendMessage)[0].chat_id == 123
    assert await feed.state() is None
    assert await feed.data() == {}
    assert log.lines == []


@pytest.mark.parametrize(
    "typed,amount",
    [("007", 7), ("1_000", 1000), ("+15", 15), ("\t42\n", 42), ("٣", 3), ("１２", 12),
     ("123456789012345678901234567890", 123456789012345678901234567890)],
)
async def test_whole_numbers_are_accepted_and_written_in_plain_digits(tp, db, tg, feed, log, typed, amount):
    await waiting(tp, feed)
    await feed.say(typed)
    assert shown(tg) == [("send", plain(amount), answer_rows(tp))]
    assert await feed.state() is None


@pytest.mark.parametrize(
    "typed",
    ["0", "-5", "-0", "5.5", "1e3", "1,000", "12 34", "abc", "_1", "1_", "1__0", "0x10", "Ⅻ", None, "sticker"],
)
async def test_anything_else_is_refused_and_the_chat_keeps_waiting(tp, db, tg, feed, log, typed):
    await waiting(tp, feed)
    if typed == "sticker":
        await feed.say(None, sticker=True)
    else:
        await feed.say(typed)
    assert shown(tg) == [("send", ERROR_TEXT, [])]
    assert await feed.state() == WAITING
    assert await feed.data() == {"message_id": 9, "chat_id": 123}
    assert log.lines == []


async def test_after_a_refusal_the_next_message_is_a_new_attempt(tp, db, tg, feed, log):
    await waiting(tp, feed)
    await feed.say("abc")
    await feed.say("0")
    await feed.say("300")
    assert [text for _, text, _ in shown(tg)] == [ERROR_TEXT, ERROR_TEXT, plain(300)]
    assert await feed.state() is None


@pytest.mark.parametrize(
    "record_state,data,typed,expected",
    [
        ("waiting_for_payment", {"required_amount": 300}, "abc", new_key(300)),
        ("waiting_for_payment", {"required_amount": 300}, "sticker", new_key(300)),
        ("waiting_for_payment", {"required_amount": 300}, "999", new_key(300)),
        ("waiting_for_renewal_payment", {}, "250", renewal(250)),
        ("waiting_for_renewal_payment", {"required_amount": 0}, "250", renewal(250)),
        ("waiting_for_renewal_payment", {"required_amount": None}, "250", renewal(250)),
        ("waiting_for_renewal_payment", {"required_amount": ""}, "250", renewal(250)),
        ("waiting_for_payment", {"required_amount": -5}, "100", None),
        ("waiting_for_payment", {"required_amount": 0}, "abc", None),
        ("waiting_for_payment", {"required_amount": "300"}, "1", new_key(300)),
        ("waiting_for_payment", {"required_amount": " 1_000 "}, "1", new_key(1000)),
        ("waiting_for_payment", {"required_amount": 299.9}, "1", new_key(299)),
        ("waiting_for_payment", {"required_amount": -0.5}, "40", new_key(40)),
        # An unreadable required amount drops the whole record: plain text, typed amount.
        ("waiting_for_payment", {"required_amount": "299.5"}, "100", plain(100)),
        ("waiting_for_payment", {"required_amount": "abc"}, "100", plain(100)),
        ("waiting_for_payment", {"required_amount": [1]}, "100", plain(100)),
        ("Waiting_For_Payment", {"required_amount": 300}, "1", plain(300)),
        ("waiting_for_renewal_payment ", {"required_amount": 300}, "1", plain(300)),
        ("something_else", {"required_amount": 300}, "x", plain(300)),
        (None, {"required_amount": 300}, "x", plain(300)),
    ],
)
async def test_a_pending_purchase_sets_amount_and_wording(tp, db, tg, feed, log, record_state, data, typed, expected):
    await db.set_temporary_data(123, record_state, data)
    await waiting(tp, feed)
    if typed == "sticker":
        await feed.say(None, sticker=True)
    else:
        await feed.say(typed)
    if expected is None:
        assert shown(tg) == [("send", ERROR_TEXT, [])]
        assert await feed.state() == WAITING
    else:
        assert shown(tg) == [("send", expected, answer_rows(tp))]
        assert await feed.state() is None
    assert log.lines == []


class Boom(Exception):
    pass


class IntRaises:
    def __init__(self, error):
        self.error = error

    def __int__(self):
        raise self.error


@pytest.mark.parametrize(
    "record,typed,expected",
    [
        (None, "100", plain(100)),
        (False, "100", plain(100)),
        ({}, "100", plain(100)),
        ({"state": "waiting_for_payment"}, "100", plain(100)),
        ({"state": "waiting_for_payment", "data": None}, "100", plain(100)),
        ({"state": "waiting_for_payment", "data": [("required_amount", 5)]}, "100", plain(100)),
        ({"state": "waiting_for_payment", "data": "required_amount"}, "100", plain(100)),
        (["waiting_for_payment"], "100", plain(100)),
        ({"data": {"required_amount": 300}}, "x", plain(300)),
        ({"state": "waiting_for_payment", "data": {"required_amount": True}}, "x", new_key(1)),
        ({"state": "waiting_for_payment", "data": {"required_amount": IntRaises(Boom())}}, "70", plain(70)),
        ({"state": "waiting_for_payment", "data": {"required_amount": float("inf")}}, "70", plain(70)),
        ({"state": "waiting_for_payment", "data": {"required_amount": float("nan")}}, "70", plain(70)),
        (Boom("lookup failed"), "100", plain(100)),
        (ConnectionError("db gone"), "100", plain(100)),
    ],
)
async def test_records_that_cannot_be_read_are_dropped_silently(tp, db, tg, feed, log, monkeypatch, record, typed, expected):
    lookup = Recorder(raises=record) if isinstance(record, BaseException) else Recorder(result=record)
    monkeypatch.setattr(tp, "get_temporary_data", lookup)
    await waiting(tp, feed, chat_id=-100300, user_id=5)
    await feed.say(typed, chat_id=-100300, user_id=5)
    assert shown(tg) == [("send", expected, answer_rows(tp))]
    assert log.lines == []
    # The pending purchase is looked up by the chat, in the update's own session.
    (session, tg_id), kwargs = lookup.call
    assert isinstance(session, AsyncSession) and tg_id == -100300 and kwargs == {}
    assert lookup.all_awaited()


@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(1)],
                         ids=["cancelled", "interrupt", "exit"])
@pytest.mark.parametrize("where", ["lookup", "conversion"])
async def test_the_guards_let_cancellation_and_exits_through(tp, bot, tg, monkeypatch, log, error, where):
    if where == "lookup":
        monkeypatch.setattr(tp, "get_temporary_data", Recorder(raises=error))
    else:
        monkeypatch.setattr(tp, "get_temporary_data", Recorder(
            result={"state": "waiting_for_payment", "data": {"required_amount": IntRaises(error)}}))
    storage = failing_storage()
    state = context(storage)
    await state.set_state(tp.TributeBalanceState.waiting_for_custom_amount_trubute)
    with pytest.raises(type(error)) as raised:
        await tp.handle_custom_amount_input_trubite(user_message(bot, "100"), state, None)
    assert raised.value is error
    assert tg.requests == []
    assert await state.get_state() == WAITING


@pytest.mark.parametrize(
    "currency,symbol",
    [("RUB", "₽"), ("rub", "₽"), ("usd", "$"), ("EUR", "€"), ("GBP", "£"), ("UAH", "₴"), ("KZT", "₸"),
     ("BYN", ""), ("JPY", ""), (" RUB", ""), ("", ""), (None, "")],
)
async def test_the_currency_sign_follows_the_configured_currency(tp, db, tg, feed, log, monkeypatch, currency, symbol):
    monkeypatch.setattr(tp, "TRIBUTE_CURRENCY", currency)
    await db.set_temporary_data(123, "waiting_for_renewal_payment", {})
    await waiting(tp, feed)
    await feed.say("500")
    assert shown(tg) == [("send", renewal(500, symbol), answer_rows(tp))]


async def test_an_unknown_currency_leaves_the_space_before_the_full_stop(tp, db, tg, feed, log, monkeypatch):
    monkeypatch.setattr(tp, "TRIBUTE_CURRENCY", "XYZ")
    await waiting(tp, feed)
    await feed.say("500")
    assert shown(tg)[0][1] == "Вы выбрали пополнение на 500 . Перейдите по ссылке для оплаты:"


@pytest.mark.parametrize("typed,ok", [("500", True), ("nope", False)])
async def test_the_answer_is_shown_for_the_typed_message_without_forcing_text(tp, bot, monkeypatch, log, typed, ok):
    edit = Recorder()
    link_calls = []

    def link(*args, **kwargs):
        link_calls.append((args, kwargs))
        return "https://pay.example/y"

    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    monkeypatch.setattr(tp, "generate_tribute_link", link)
    monkeypatch.setattr(tp, "get_temporary_data", Recorder(result=None))
    message = user_message(bot, typed, chat_id=-100400, user_id=8)
    state = context(failing_storage(), chat_id=-100400, user_id=8)

    await tp.handle_custom_amount_input_trubite(message, state, None)

    args, kwargs = edit.call
    assert args == () and list(kwargs) == ["target_message", "text", "reply_markup"]
    assert kwargs["target_message"] is message
    assert edit.all_awaited()
    if ok:
        assert link_calls == [((-100400, 500), {})]
        assert kwargs["text"] == plain(500)
        assert rows(kwargs["reply_markup"]) == answer_rows(tp, "https://pay.example/y")
    else:
        assert link_calls == []
        assert kwargs["text"] == ERROR_TEXT
        assert isinstance(kwargs["reply_markup"], InlineKeyboardMarkup)
        assert kwargs["reply_markup"].inline_keyboard == []


@pytest.mark.parametrize(
    "data,expected",
    [("250", plain(250)), (" 250 ", plain(250)), ("trubute_amount|amount|5", ERROR_TEXT), (None, ERROR_TEXT), ("", ERROR_TEXT)],
)
async def test_called_directly_with_a_callback_query(tp, bot, tg, monkeypatch, log, data, expected):
    lookup = Recorder(result=None)
    edit = Recorder()
    monkeypatch.setattr(tp, "get_temporary_data", lookup)
    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    cq = callback_query(bot, data, chat_id=-100600, user_id=9, message_id=4)

    await tp.handle_custom_amount_input_trubite(cq)

    assert lookup.call == ((None, -100600), {})
    _, kwargs = edit.call
    assert kwargs["target_message"] is cq.message
    assert kwargs["text"] == expected
    assert tg.requests == []  # nothing else reaches Telegram, nothing to clear


async def test_only_a_real_state_context_is_cleared(tp, bot, tg, monkeypatch, log):
    class LooksLikeState:
        cleared = False

        async def clear(self):
            self.cleared = True

    monkeypatch.setattr(tp, "get_temporary_data", Recorder(result=None))
    lookalike = LooksLikeState()
    await tp.handle_custom_amount_input_trubite(user_message(bot, "5"), lookalike)
    assert lookalike.cleared is False
    assert [text for _, text, _ in shown(tg)] == [plain(5)]


@pytest.mark.parametrize("typed", ["500", "bad"])
async def test_a_failing_answer_goes_up_and_the_chat_keeps_waiting(tp, db, tg, feed, log, typed):
    await waiting(tp, feed)
    tg.fail(SendMessage)
    with pytest.raises(Exception) as raised:
        await feed.say(typed)
    assert type(raised.value).__name__ == "TelegramBadRequest"
    assert await feed.state() == WAITING
    assert await feed.data() == {"message_id": 9, "chat_id": 123}


async def test_a_failing_link_shows_nothing_and_keeps_the_state(tp, db, tg, feed, log, monkeypatch):
    error = RuntimeError("no link")

    def broken(tg_id, amount=None):
        raise error

    monkeypatch.setattr(tp, "generate_tribute_link", broken)
    await waiting(tp, feed)
    with pytest.raises(RuntimeError) as raised:
        await feed.say("500")
    assert raised.value is error
    assert tg.requests == []
    assert await feed.state() == WAITING


async def test_a_failing_clear_comes_after_the_answer(tp, bot, tg, monkeypatch, log):
    monkeypatch.setattr(tp, "get_temporary_data", Recorder(result=None))
    error = RuntimeError("storage down")
    storage = failing_storage(set_state=error)
    with pytest.raises(RuntimeError) as raised:
        await tp.handle_custom_amount_input_trubite(user_message(bot, "5"), context(storage), None)
    assert raised.value is error
    assert [text for _, text, _ in shown(tg)] == [plain(5)]
