"""Which of the module's handlers a real Dispatcher picks for a given update.

An inner middleware on the dispatcher sees the handler that routing chose and stops there,
so these tests show the filters and the registration order, not the handlers' bodies.
"""
import pytest
from aiogram.dispatcher.event.bases import UNHANDLED


@pytest.fixture
def chosen(dp):
    picked = []

    async def spy(handler, event, data):
        picked.append(data["handler"].callback)
        return "routed"

    dp.callback_query.middleware(spy)
    dp.message.middleware(spy)
    return picked


def test_router_holds_the_four_handlers_in_registration_order(tp):
    assert [h.callback for h in tp.router.callback_query.handlers] == [
        tp.process_callback_pay_tribute,
        tp.process_amount_selection_triute,
        tp.process_custom_amount_selection_tribute,
    ]
    assert [h.callback for h in tp.router.message.handlers] == [tp.handle_custom_amount_input_trubite]
    every_handler = [h.callback for observer in tp.router.observers.values() for h in observer.handlers]
    assert len(every_handler) == 4
    assert tp.tribute_webhook not in every_handler


CALLBACK_ROUTES = [
    ("pay_trubute", "process_callback_pay_tribute"),
    ("trubute_amount|amount|500", "process_amount_selection_triute"),
    ("trubute_amount|", "process_amount_selection_triute"),
    ("trubute_amount|500", "process_amount_selection_triute"),
    ("trubute_amount|amount|5|x|y", "process_amount_selection_triute"),
    ("enter_custom_amount_trubute", "process_custom_amount_selection_tribute"),
    ("pay_tribute", None),
    ("pay_trubute ", None),
    ("Pay_trubute", None),
    ("trubute_amount", None),
    ("TRUBUTE_AMOUNT|amount|5", None),
    (" trubute_amount|amount|5", None),
    ("enter_custom_amount_trubute2", None),
    ("balance", None),
    ("", None),
    (None, None),
]


@pytest.mark.parametrize("data,expected", CALLBACK_ROUTES)
async def test_callback_data_reaches_exactly_its_handler(tp, feed, chosen, data, expected):
    result = await feed.press(data)
    if expected is None:
        assert result is UNHANDLED
        assert chosen == []
    else:
        assert result == "routed"
        assert chosen == [getattr(tp, expected)]


@pytest.mark.parametrize("in_state", [None, "choosing_amount_trubute", "waiting_for_custom_amount_trubute"])
async def test_callback_routing_ignores_the_chat_state(tp, feed, chosen, in_state):
    if in_state:
        await feed.set_state(getattr(tp.TributeBalanceState, in_state))
    await feed.press("enter_custom_amount_trubute")
    await feed.press("pay_trubute")
    assert chosen == [tp.process_custom_amount_selection_tribute, tp.process_callback_pay_tribute]


@pytest.mark.parametrize(
    "message",
    [
        {"text": "500"},
        {"text": "not a number"},
        {"text": "/start"},
        {"text": None, "sticker": True},
        {"text": None},
    ],
    ids=["amount", "words", "command", "sticker", "no-text"],
)
async def test_any_message_in_the_waiting_state_goes_to_the_custom_amount_handler(tp, feed, chosen, message):
    await feed.set_state(tp.TributeBalanceState.waiting_for_custom_amount_trubute)
    assert await feed.say(**message) == "routed"
    assert chosen == [tp.handle_custom_amount_input_trubite]


@pytest.mark.parametrize("in_state", [None, "choosing_amount_trubute", "SomeOtherGroup:waiting_for_custom_amount_trubute"])
async def test_messages_outside_the_waiting_state_reach_no_handler(tp, feed, chosen, in_state):
    if in_state == "choosing_amount_trubute":
        await feed.set_state(tp.TributeBalanceState.choosing_amount_trubute)
    elif in_state:
        await feed.set_state(in_state)
    assert await feed.say("500") is UNHANDLED
    assert chosen == []


async def test_the_waiting_state_of_one_chat_does_not_route_another(tp, feed, chosen):
    await feed.set_state(tp.TributeBalanceState.waiting_for_custom_amount_trubute, chat_id=111)
    assert await feed.say("500", chat_id=222) is UNHANDLED
    assert await feed.say("500", chat_id=111) == "routed"
    assert chosen == [tp.handle_custom_amount_input_trubite]
