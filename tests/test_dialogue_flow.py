"""A whole top-up dialogue through the real dispatcher, step by step, as a user lives it."""
from aiogram.methods import DeleteMessage, SendMessage

from dialogue_helpers import shown

LINK = "https://t.me/tribute/app?startapp=flow-test"
CHAT = 5150


async def test_menu_preset_back_custom_wrong_and_right_amount(tp, db, tg, feed, log, monkeypatch):
    monkeypatch.setattr(tp, "TRIBUTE_LINK", LINK)
    monkeypatch.setattr(tp, "TRIBUTE_CURRENCY", "RUB")
    import handlers.texts as texts

    tg.note_message_id(CHAT, 40)  # the bot's balance screen is message 40
    menu_rows = [
        [("cb", "100 ₽", "trubute_amount|amount|100"), ("cb", "300 ₽", "trubute_amount|amount|300")],
        [("cb", "500 ₽", "trubute_amount|amount|500"), ("cb", "1000 ₽", "trubute_amount|amount|1000")],
        [("cb", "2000 ₽", "trubute_amount|amount|2000")],
        [("cb", "💵 Ввести свою сумму", "enter_custom_amount_trubute")],
        [("cb", tp.BACK, "balance")],
    ]
    assert tp.PAYMENT_OPTIONS is texts.PAYMENT_OPTIONS and len(texts.PAYMENT_OPTIONS) == 5

    # 1. The top-up button on the balance screen: the screen is replaced by the menu.
    await feed.press("pay_trubute", chat_id=CHAT, message_id=40, first_name="Kim", username="kim")
    assert [type(m) for m in tg.requests] == [DeleteMessage, SendMessage]
    assert tg.requests[0].message_id == 40
    assert shown(tg) == [("send", "Выберите сумму пополнения через Tribute:", menu_rows)]
    menu_id = tg.last_message_id[CHAT]
    assert await feed.state(CHAT) == "TributeBalanceState:choosing_amount_trubute"
    assert await feed.data(CHAT) == {"message_id": menu_id, "chat_id": CHAT}
    assert (await db.user(CHAT)).username == "kim"

    # 2. A preset amount: the menu turns into the payment message.
    mark = len(tg.requests)
    await feed.press("trubute_amount|amount|300", chat_id=CHAT, message_id=menu_id)
    assert shown(tg, mark) == [("edit", texts.DEFAULT_PAYMENT_MESSAGE.format(amount=300),
                                [[("url", tp.PAY_2, LINK)], [("cb", tp.BACK, "pay_trubute")]])]
    assert tg.requests[mark].message_id == menu_id
    assert await feed.state(CHAT) == "TributeBalanceState:choosing_amount_trubute"
    assert await feed.data(CHAT) == {"message_id": menu_id, "chat_id": CHAT}

    # 3. Back: the payment message is replaced by a fresh menu.
    mark = len(tg.requests)
    await feed.press("pay_trubute", chat_id=CHAT, message_id=menu_id)
    assert [type(m) for m in tg.requests[mark:]] == [DeleteMessage, SendMessage]
    assert tg.requests[mark].message_id == menu_id
    assert shown(tg, mark) == [("send", "Выберите сумму пополнения через Tribute:", menu_rows)]
    second_menu = tg.last_message_id[CHAT]
    assert second_menu != menu_id
    assert await feed.data(CHAT) == {"message_id": second_menu, "chat_id": CHAT}

    # 4. An amount of one's own: the prompt, and the chat waits for the amount.
    mark = len(tg.requests)
    await feed.press("enter_custom_amount_trubute", chat_id=CHAT, message_id=second_menu)
    assert shown(tg, mark) == [("edit", texts.ENTER_SUM, [[("cb", tp.BACK, "pay_trubute")]])]
    assert await feed.state(CHAT) == "TributeBalanceState:waiting_for_custom_amount_trubute"

    # 5. A wrong amount: refused, still waiting.
    mark = len(tg.requests)
    await feed.say("12.5", chat_id=CHAT, message_id=second_menu + 1)
    assert shown(tg, mark) == [("send", "Некорректная сумма. Введите положительное целое число.", [])]
    assert await feed.state(CHAT) == "TributeBalanceState:waiting_for_custom_amount_trubute"
    assert await feed.data(CHAT) == {"message_id": second_menu, "chat_id": CHAT}

    # 6. A right amount: the payment answer, and the dialogue is over.
    mark = len(tg.requests)
    await feed.say("750", chat_id=CHAT, message_id=second_menu + 3)
    assert shown(tg, mark) == [("send", "Вы выбрали пополнение на 750 ₽. Перейдите по ссылке для оплаты:",
                                [[("url", tp.PAY_2, LINK)], [("cb", tp.BACK, "pay_trubute")]])]
    assert await feed.state(CHAT) is None
    assert await feed.data(CHAT) == {}

    assert log.lines == [
        ("info", f"User {CHAT} initiated Tribute payment."),
        ("info", f"[DB] Новый пользователь {CHAT} создан через Tribute."),
        ("info", f"Displayed Tribute amount selection for user {CHAT}."),
        ("info", "Получены данные callback_data: trubute_amount|amount|300"),
        ("info", f"Tribute link sent to user {CHAT}: {LINK}"),
        ("info", f"User {CHAT} initiated Tribute payment."),
        ("info", f"Displayed Tribute amount selection for user {CHAT}."),
        ("info", f"User {CHAT} chose to enter a custom amount for Tribute."),
    ]
