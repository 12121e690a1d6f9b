"""A press on a preset amount: the payment message, or the two error answers."""
import pytest
from aiogram.exceptions import TelegramBadRequest
from aiogram.methods import EditMessageText, SendMessage
from aiogram.types import InlineKeyboardMarkup

from dialogue_helpers import Recorder, callback_query, context, failing_storage, rows, shown

LINK = "https://t.me/tribute/app?startapp=preset-test"
BROKEN = "Ошибка: данные повреждены."
BAD_AMOUNT = "Некорректная сумма."
FORMAT_LINE = ("error", "Ошибка: callback_data не соответствует формату (Tribute).")
POSITIVE = "Сумма должна быть положительным числом."


@pytest.fixture(autouse=True)
def link(tp, monkeypatch):
    monkeypatch.setattr(tp, "TRIBUTE_LINK", LINK)


def payment_rows(tp, link=LINK):
    return [[("url", tp.PAY_2, link)], [("cb", tp.BACK, "pay_trubute")]]


def int_error(text):
    try:
        int(text)
    except ValueError as e:
        return str(e)
    raise AssertionError(f"{text!r} converts")


async def test_a_preset_amount_shows_the_payment_message_and_keeps_the_dialogue_as_it_was(tp, db, tg, feed, log):
    await feed.set_state(tp.TributeBalanceState.choosing_amount_trubute, data={"message_id": 9, "chat_id": 123})

    await feed.press("trubute_amount|amount|500", message_id=9)

    assert shown(tg) == [("edit", tp.DEFAULT_PAYMENT_MESSAGE.format(amount=500), payment_rows(tp))]
    edit = tg.calls(EditMessageText)[0]
    assert (edit.chat_id, edit.message_id) == (123, 9)
    assert len(tg.requests) == 1  # the press itself is not answered
    assert await feed.state() == "TributeBalanceState:choosing_amount_trubute"
    assert await feed.data() == {"message_id": 9, "chat_id": 123}
    assert log.lines == [
        ("info", "Получены данные callback_data: trubute_amount|amount|500"),
        ("info", f"Tribute link sent to user 123: {LINK}"),
    ]


@pytest.mark.parametrize(
    "field,amount",
    [("500", 500), (" 42 ", 42), ("+7", 7), ("1_000", 1000), ("0042", 42),
     ("12345678901234567890", 12345678901234567890)],
)
async def test_the_amount_is_read_as_an_integer_and_handed_to_the_link_and_the_text(tp, bot, monkeypatch, log, field, amount):
    edit = Recorder()
    link_calls = []

    def link(*args, **kwargs):
        link_calls.append((args, kwargs))
        return "https://pay.example/x"

    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    monkeypatch.setattr(tp, "generate_tribute_link", link)
    monkeypatch.setattr(tp, "DEFAULT_PAYMENT_MESSAGE", "pay {amount}!")
    cq = callback_query(bot, f"trubute_amount|amount|{field}", chat_id=-100200, user_id=7)

    await tp.process_amount_selection_triute(cq, None)

    assert link_calls == [((-100200, amount), {})]
    assert type(link_calls[0][0][1]) is int
    args, kwargs = edit.call
    assert args == ()
    assert list(kwargs) == ["target_message", "text", "reply_markup", "force_text"]
    assert kwargs["target_message"] is cq.message
    assert kwargs["text"] == f"pay {amount}!"
    assert isinstance(kwargs["reply_markup"], InlineKeyboardMarkup)
    assert rows(kwargs["reply_markup"]) == payment_rows(tp, "https://pay.example/x")
    assert kwargs["force_text"] is True
    assert edit.all_awaited()
    assert log.lines[-1] == ("info", "Tribute link sent to user -100200: https://pay.example/x")


@pytest.mark.parametrize(
    "data",
    ["trubute_amount|", "trubute_amount|500", "trubute_amount|amount|500|x", "trubute_amount|amount|500|",
     "trubute_amount|Amount|500", "trubute_amount|AMOUNT|500", "trubute_amount|sum|500", "trubute_amount||500"],
)
async def test_malformed_data_is_answered_as_damaged(tp, db, tg, feed, log, data):
    await feed.press(data)
    assert shown(tg) == [("edit", BROKEN, [])]
    assert log.lines == [("info", f"Получены данные callback_data: {data}"), FORMAT_LINE]


@pytest.mark.parametrize(
    "field,reason",
    [("0", POSITIVE), ("-5", POSITIVE), ("-0", POSITIVE), ("abc", None), ("", None), ("5.5", None),
     ("1__0", None), ("1e3", None), ("0x10", None)],
)
async def test_an_amount_that_is_not_a_positive_integer_is_refused(tp, db, tg, feed, log, field, reason):
    await feed.press(f"trubute_amount|amount|{field}")
    assert shown(tg) == [("edit", BAD_AMOUNT, [])]
    reason = reason or int_error(field)
    assert log.lines == [
        ("info", f"Получены данные callback_data: trubute_amount|amount|{field}"),
        ("error", f"Некорректное значение суммы (Tribute): {field}. Ошибка: {reason}"),
    ]


@pytest.mark.parametrize("data", ["trubute_amount|x", "trubute_amount|amount|0", "trubute_amount|amount|z"])
async def test_error_answers_are_forced_text_with_an_empty_keyboard(tp, bot, monkeypatch, log, data):
    edit = Recorder()
    link = Recorder()
    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    monkeypatch.setattr(tp, "generate_tribute_link", link)
    cq = callback_query(bot, data)
    await tp.process_amount_selection_triute(cq, None)
    args, kwargs = edit.call
    assert args == () and list(kwargs) == ["target_message", "text", "reply_markup", "force_text"]
    assert kwargs["target_message"] is cq.message
    assert kwargs["reply_markup"].inline_keyboard == []
    assert kwargs["force_text"] is True
    assert edit.all_awaited()
    assert link.calls == []


async def test_the_state_context_is_not_touched(tp, bot, tg, monkeypatch, log):
    # Every storage method fails: a handler that used the state would raise.
    storage = failing_storage(**{name: AssertionError(name) for name in
                                 ("set_state", "get_state", "set_data", "get_data", "update_data")})
    await tp.process_amount_selection_triute(callback_query(bot, "trubute_amount|amount|5"), context(storage))
    await tp.process_amount_selection_triute(callback_query(bot, "trubute_amount|x"), context(storage))
    assert len(shown(tg)) == 2


@pytest.mark.parametrize("data", ["trubute_amount|amount|5", "trubute_amount|amount|-1", "trubute_amount|bad"])
async def test_a_failing_answer_goes_up_unchanged(tp, db, tg, feed, log, data):
    tg.fail(EditMessageText)
    tg.fail(SendMessage)  # the bot's helper falls back to a new message
    with pytest.raises(TelegramBadRequest):
        await feed.press(data)
    assert not any(text.startswith("Tribute link sent") for text in log.texts())


@pytest.mark.parametrize(
    "name,replacement",
    [("generate_tribute_link", "raise"), ("DEFAULT_PAYMENT_MESSAGE", "{sum}")],
)
async def test_failures_after_the_checks_are_not_caught(tp, bot, tg, monkeypatch, log, name, replacement):
    error = RuntimeError("link service down")

    def broken_link(tg_id, amount=None):
        raise error

    monkeypatch.setattr(tp, name, broken_link if replacement == "raise" else replacement)
    with pytest.raises((RuntimeError, KeyError)) as raised:
        await tp.process_amount_selection_triute(callback_query(bot, "trubute_amount|amount|5"), None)
    if replacement == "raise":
        assert raised.value is error
    assert tg.requests == []
    assert log.lines == [("info", "Получены данные callback_data: trubute_amount|amount|5")]


TEMPLATES = ["pay {amount}!", "{amount}", "{amount}{amount} and {amount}", "", "без суммы", "{{amount}}",
             "{{{amount}}}", "}}{amount}{{", "₽ {amount} 😀", "{amount:>8}", "{amount!r}", "{amount.real}",
             "{amount[0]}", "{ amount}", "{other}", "{}", "{0}", "{", "}", "x{amount", "{amount}}", "{{amount}",
             "{amount{}}"]


@pytest.mark.parametrize("template", TEMPLATES)
@pytest.mark.parametrize("field", ["500", "0", "1" * 18, "1" * 25])
async def test_the_payment_message_is_what_str_format_makes_of_the_template(tp, bot, monkeypatch, log, template, field):
    edit = Recorder()
    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    monkeypatch.setattr(tp, "DEFAULT_PAYMENT_MESSAGE", template)
    amount = int(field)
    cq = callback_query(bot, f"trubute_amount|amount|{field}")
    if amount <= 0:
        await tp.process_amount_selection_triute(cq, None)
        assert edit.call[1]["text"] == BAD_AMOUNT
        return
    try:
        expected = template.format(amount=amount)
    except Exception as e:
        with pytest.raises(type(e)) as raised:
            await tp.process_amount_selection_triute(cq, None)
        assert str(raised.value) == str(e)
        assert edit.calls == []
        return
    await tp.process_amount_selection_triute(cq, None)
    assert edit.call[1]["text"] == expected


async def test_the_payment_message_follows_the_template_bound_at_each_call(tp, bot, monkeypatch, log):
    class Shouting(str):
        def format(self, **kwargs):
            return super().format(**kwargs).upper()

    edit = Recorder()
    monkeypatch.setattr(tp, "edit_or_send_message", edit)
    texts = []
    for template in ["a {amount}", "b {amount}", "a {amount}", Shouting("c {amount}"), "{amount:,}"]:
        monkeypatch.setattr(tp, "DEFAULT_PAYMENT_MESSAGE", template)
        await tp.process_amount_selection_triute(callback_query(bot, "trubute_amount|amount|1500"), None)
        texts.append(edit.calls[-1][1]["text"])
    assert texts == ["a 1500", "b 1500", "a 1500", "C 1500", "1,500"]


@pytest.mark.parametrize("chat_id", [123, -100200, 0, 2**30, -(2**30) - 1, 2**40 + 7, -(10**12), 2**63 - 1, -(2**63),
                                     2**63, -(2**63) - 1, 10**30])
async def test_log_lines_carry_the_chat_id_as_str_writes_it(tp, bot, monkeypatch, log, chat_id):
    monkeypatch.setattr(tp, "edit_or_send_message", Recorder())
    await tp.process_amount_selection_triute(callback_query(bot, "trubute_amount|amount|5", chat_id=chat_id), None)
    assert log.lines[-1] == ("info", f"Tribute link sent to user {chat_id}: {LINK}")
