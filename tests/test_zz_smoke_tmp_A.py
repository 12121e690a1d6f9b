import pytest
from aiogram.dispatcher.event.bases import UNHANDLED
from aiogram.methods import SendMessage, DeleteMessage, EditMessageText
from leakcheck import assert_no_leak, assert_no_leak_async, LeakError

async def test_dialogue(tp, feed, tg, log, db):
    r = await feed.press("pay_trubute", first_name="Ann", username="ann")
    assert r is not UNHANDLED
    assert await feed.state() == "TributeBalanceState:choosing_amount_trubute"
    assert (await feed.data())["message_id"] == 1
    assert [type(c).__name__ for c in tg.requests] == ["DeleteMessage", "SendMessage"]
    assert (await db.user(123)).username == "ann"
    await feed.press("enter_custom_amount_trubute")
    assert await feed.state() == "TributeBalanceState:waiting_for_custom_amount_trubute"
    await feed.say(None, sticker=True)
    assert tg.requests[-1].text.startswith("Некорректная сумма")
    await feed.say(" 500 ")
    assert await feed.state() is None
    assert "500" in tg.requests[-1].text
    assert await feed.press("nothing") is UNHANDLED
    print(log.lines)

async def test_failure_goes_up(tp, feed, tg):
    tg.fail(DeleteMessage)
    from aiogram.exceptions import TelegramBadRequest
    with pytest.raises(TelegramBadRequest):
        await feed.press("pay_trubute")
    assert await feed.state() is None

async def test_webhook(tp, webhook_server, db, log, bot, tg):
    import tribute_events
    ev = tribute_events.build_event("new_donation", 123, 150, "rub")
    assert await webhook_server.post(ev) == (200, "ok")
    assert await webhook_server.post(ev) == (200, "ok")
    assert await db.balance(123) == 1.5
    assert await webhook_server.post(ev, signature=None) == (401, "bad signature")
    assert await webhook_server.post(b"{", ) == (500, "error")
    assert log.records[-1][0] == "exception" and log.exc_infos[-1][1] is not None
    assert len(tg.calls(SendMessage)) == 1

def test_leak_sync(tp):
    assert_no_leak(lambda: tp._normalize_sig(" sha256=AB "))
    leak = []
    with pytest.raises(LeakError):
        assert_no_leak(lambda: leak.append(object()), iterations=2000)

async def test_leak_async(tp):
    async def f():
        return tp._currency_symbol("rub")
    await assert_no_leak_async(f, iterations=2000)
