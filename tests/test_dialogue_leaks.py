"""Leak guard for the four chat handlers: every path, error paths included, run thousands of
times with small in-memory stand-ins (the dispatcher would only add its own noise)."""
import asyncio

import pytest
from aiogram.fsm.context import FSMContext
from aiogram.fsm.storage.base import StorageKey
from aiogram.fsm.storage.memory import MemoryStorage

from dialogue_helpers import callback_query
from leakcheck import assert_no_leak as _assert_no_leak


def assert_no_leak(fn, **kwargs):
    # A leak of one block per call shows as thousands of blocks already at this size.
    return _assert_no_leak(fn, iterations=2000, warmup=200, **kwargs)


class NullLogger:
    def info(self, msg):
        pass

    warning = error = exception = info


class Chat:
    id = -100123


class Sent:
    message_id = 77
    chat = Chat()


class FakeMessage:
    chat = Chat()
    text = " 500 "

    def __init__(self, fail_delete=False, fail_answer=False, text=" 500 "):
        self.fail_delete = fail_delete
        self.fail_answer = fail_answer
        self.text = text

    async def delete(self):
        if self.fail_delete:
            raise RuntimeError("cannot delete")
        return True

    async def answer(self, text, reply_markup):
        if self.fail_answer:
            raise RuntimeError("cannot send")
        return Sent()


class FakeUser:
    id = 42
    username = None
    first_name = "Ann"
    last_name = None
    language_code = "ru"
    is_bot = False


class FakeQuery:
    from_user = FakeUser()

    def __init__(self, data="pay_trubute", message=None):
        self.data = data
        self.message = message or FakeMessage()


class FakeState:
    def __init__(self, fail=None):
        self.fail = fail

    async def update_data(self, **kwargs):
        if self.fail == "update_data":
            raise RuntimeError("storage down")

    async def set_state(self, state):
        if self.fail == "set_state":
            raise RuntimeError("storage down")

    async def clear(self):
        pass


def returning(value):
    async def fn(*args, **kwargs):
        return value
    return fn


def raising(make):
    async def fn(*args, **kwargs):
        raise make()
    return fn


@pytest.fixture
def stubs(tp, monkeypatch):
    monkeypatch.setattr(tp, "logger", NullLogger())
    monkeypatch.setattr(tp, "get_key_count", returning(0))
    monkeypatch.setattr(tp, "check_user_exists", returning(False))
    monkeypatch.setattr(tp, "add_user", returning(None))
    monkeypatch.setattr(tp, "get_temporary_data", returning(None))
    monkeypatch.setattr(tp, "edit_or_send_message", returning(None))
    monkeypatch.setattr(tp, "PAYMENT_OPTIONS", [{"text": f"{n}", "callback_data": f"amount|{n}"} for n in (1, 2, 3)])
    monkeypatch.setattr(tp, "TRIBUTE_CURRENCY", "RUB")
    return monkeypatch


MENU_PATHS = {
    "new-user": ({}, {}),
    "known-user": ({"check_user_exists": returning(True)}, {}),
    "has-keys": ({"get_key_count": returning(2)}, {}),
    "lookup-fails": ({"get_key_count": raising(lambda: ConnectionError("db"))}, {}),
    "broken-option": ({"PAYMENT_OPTIONS": [{"text": "x"}]}, {}),
    "delete-fails": ({}, {"fail_delete": True}),
    "send-fails": ({}, {"fail_answer": True}),
    "update-data-fails": ({}, {"state": "update_data"}),
    "set-state-fails": ({}, {"state": "set_state"}),
}


@pytest.mark.parametrize("path", MENU_PATHS)
def test_amount_menu(tp, stubs, path):
    rebinds, fails = MENU_PATHS[path]
    for name, value in rebinds.items():
        stubs.setattr(tp, name, value)
    query = FakeQuery(message=FakeMessage(fail_delete=fails.get("fail_delete", False),
                                          fail_answer=fails.get("fail_answer", False)))
    state = FakeState(fails.get("state"))
    assert_no_leak(lambda: tp.process_callback_pay_tribute(query, state, None), label=path,
                   expect=(RuntimeError, ConnectionError, KeyError))


@pytest.mark.parametrize(
    "data,edit_fails",
    [("trubute_amount|amount|500", False), ("trubute_amount|amount|12345678901234567890", False),
     ("trubute_amount|500", False), ("trubute_amount|amount|abc", False), ("trubute_amount|amount|-3", False),
     ("trubute_amount|amount|500", True), ("trubute_amount|x", True), ("trubute_amount|amount|0", True)],
)
def test_preset_amount(tp, stubs, data, edit_fails):
    if edit_fails:
        stubs.setattr(tp, "edit_or_send_message", raising(lambda: RuntimeError("telegram")))
    query = FakeQuery(data=data)
    assert_no_leak(lambda: tp.process_amount_selection_triute(query, None), label=data,
                   expect=RuntimeError)


@pytest.mark.parametrize("fails", [None, "edit", "set_state"])
def test_custom_prompt(tp, stubs, fails):
    if fails == "edit":
        stubs.setattr(tp, "edit_or_send_message", raising(lambda: RuntimeError("telegram")))
    query = FakeQuery(data="enter_custom_amount_trubute")
    state = FakeState(fails)
    assert_no_leak(lambda: tp.process_custom_amount_selection_tribute(query, state), label=str(fails),
                   expect=RuntimeError)


class IntRaises:
    def __int__(self):
        raise ValueError("no")


CUSTOM_PATHS = {
    "typed": (None, " 500 "),
    "typed-huge": (None, "9" * 200),
    "typed-wrong": (None, "5.5"),
    "no-text": (None, None),
    "new-key": ({"state": "waiting_for_payment", "data": {"required_amount": 300}}, "x"),
    "renewal": ({"state": "waiting_for_renewal_payment", "data": {}}, "250"),
    "required-text": ({"state": "waiting_for_payment", "data": {"required_amount": "300"}}, "x"),
    "required-negative": ({"state": "waiting_for_payment", "data": {"required_amount": -5}}, "x"),
    "required-unreadable": ({"state": "waiting_for_payment", "data": {"required_amount": IntRaises()}}, "70"),
    "no-data": ({"state": "waiting_for_payment"}, "70"),
    "lookup-fails": ("raise", "70"),
}


@pytest.mark.parametrize("path", list(CUSTOM_PATHS) + ["typed-no-state", "new-key-no-state"])
def test_custom_amount_input(tp, stubs, path):
    with_state = not path.endswith("-no-state")
    record, text = CUSTOM_PATHS[path.removesuffix("-no-state")]
    if record == "raise":
        stubs.setattr(tp, "get_temporary_data", raising(lambda: ConnectionError("db")))
    else:
        stubs.setattr(tp, "get_temporary_data", returning(record))
    message = FakeMessage(text=text)
    storage = MemoryStorage()
    state = FSMContext(storage, StorageKey(bot_id=1, chat_id=1, user_id=1)) if with_state else None
    assert_no_leak(lambda: tp.handle_custom_amount_input_trubite(message, state, None), label=path)


@pytest.mark.parametrize("fails", ["edit-ok", "edit-error", "cancelled"])
def test_custom_amount_input_failures(tp, stubs, fails):
    if fails == "cancelled":
        stubs.setattr(tp, "get_temporary_data", raising(asyncio.CancelledError))
    else:
        stubs.setattr(tp, "edit_or_send_message", raising(lambda: RuntimeError("telegram")))
    message = FakeMessage(text="bad" if fails == "edit-error" else "5")
    assert_no_leak(lambda: tp.handle_custom_amount_input_trubite(message), label=fails,
                   expect=(RuntimeError, asyncio.CancelledError))


def test_custom_amount_input_from_a_callback_query(tp, stubs):
    from aiogram import Bot

    bot = Bot(token="42:leak-test")
    for data in ("250", None):
        query = callback_query(bot, data)
        assert_no_leak(lambda: tp.handle_custom_amount_input_trubite(query), label=str(data))
