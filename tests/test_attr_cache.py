"""Attribute reads and method calls of the dialogue remember, per call site, where the attribute
of the last type seen lives. Whatever changes about the types afterwards (a class attribute
replaced or removed, __getattr__ added, a slot emptied, an instance dict that shadows a method,
a subclass instance) must give what the same handler written in Python gives, errors included.

Each case warms the sites with plain __slots__ stand-ins, changes something, and runs the
custom-amount prompt (callback_query.message.chat.id, logger.info, builder.row,
builder.as_markup, state.set_state) on both implementations."""
from __future__ import annotations

import asyncio
import importlib
from typing import Any, Callable

import pytest

IMPLS = ["tribute_pay", "tribute_pay_py"]


def kinds():
    """Fresh stand-in classes per case: a case mutates them."""

    class Chat:
        __slots__ = ("id",)

        def __init__(self, chat_id):
            self.id = chat_id

    class Message:
        __slots__ = ("chat",)

        def __init__(self, chat):
            self.chat = chat

    class Callback:
        __slots__ = ("message",)

        def __init__(self, message):
            self.message = message

    class Logger:
        __slots__ = ("lines",)

        def __init__(self):
            self.lines = []

        def info(self, msg):
            self.lines.append(("info", msg))

    class Builder:
        __slots__ = ("rows",)

        def __init__(self):
            self.rows = []

        def row(self, *buttons):
            self.rows.append(buttons)

        def as_markup(self):
            return self.rows

    class State:
        __slots__ = ("set",)

        def __init__(self):
            self.set = []

        async def set_state(self, state=None):
            self.set.append(state)

    return Chat, Message, Callback, Logger, Builder, State


class Case:
    def __init__(self, mod, monkeypatch):
        self.mod = mod
        self.Chat, self.Message, self.Callback, self.Logger, self.Builder, self.State = kinds()
        self.shown: list[dict] = []

        async def edit_or_send_message(**kwargs):
            self.shown.append(kwargs)

        monkeypatch.setattr(mod, "edit_or_send_message", edit_or_send_message)
        monkeypatch.setattr(mod, "InlineKeyboardBuilder", lambda: self.builder)
        monkeypatch.setattr(mod, "InlineKeyboardButton", lambda **fields: fields)
        self.fresh_logger()
        self.builder = self.Builder()
        self.state = self.State()

    def fresh_logger(self, logger=None):
        self.logger = logger if logger is not None else self.Logger()
        setattr(self.mod, "logger", self.logger)

    def query(self, chat_id=5, chat=None):
        return self.Callback(self.Message(chat if chat is not None else self.Chat(chat_id)))

    def prompt(self, cq=None):
        cq = cq if cq is not None else self.query()
        asyncio.run(self.mod.process_custom_amount_selection_tribute(cq, self.state))
        return cq

    def warm(self):
        for _ in range(3):
            self.prompt()

    def last_line(self):
        return self.logger.lines[-1][1]


def line(chat_id) -> str:
    return f"User {chat_id} chose to enter a custom amount for Tribute."


def wording(read) -> str:
    """What the interpreter itself says when `read()` fails (3.13 names the qualified type)."""
    with pytest.raises(AttributeError) as raised:
        read()
    return str(raised.value)


@pytest.fixture(params=IMPLS)
def case(request, monkeypatch):
    mod = importlib.import_module(request.param)
    monkeypatch.setattr(mod, "logger", mod.logger)  # put back after the case
    return Case(mod, monkeypatch)


def test_warm_sites_read_the_values_of_each_call(case):
    case.warm()
    case.prompt(case.query(41))
    assert case.last_line() == line(41)
    assert len(case.builder.rows) == 4 and case.state.set[-1] is case.mod.TributeBalanceState.waiting_for_custom_amount_trubute
    assert case.shown[-1]["reply_markup"] is case.builder.rows


CHANGES: list[tuple[str, Callable[[Case], Any], Any]] = [
    # what changes after the sites are warm, the chat id then logged (or the error raised)
    ("slot replaced by a property", lambda c: setattr(c.Chat, "id", property(lambda self: 900)), 900),
    ("slot replaced by a plain class value", lambda c: setattr(c.Chat, "id", 901), 901),
    ("__getattr__ added, slot removed", lambda c: (delattr(c.Chat, "id"), setattr(c.Chat, "__getattr__", lambda self, n: f"<{n}>")),
     "<id>"),
    ("__getattribute__ replaced", lambda c: setattr(c.Chat, "__getattribute__", lambda self, n: 902), 902),
    ("slot removed from the class", lambda c: delattr(c.Chat, "id"), AttributeError),
]


@pytest.mark.parametrize("what,change,expected", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_type_changed_after_the_site_is_warm_is_read_afresh(case, what, change, expected):
    case.warm()
    chat = case.Chat(7)
    change(case)
    if expected is AttributeError:
        with pytest.raises(AttributeError) as raised:
            case.prompt(case.query(chat=chat))
        assert str(raised.value) == wording(lambda: chat.id)
        assert raised.value.name == "id" and raised.value.obj is chat
    else:
        case.prompt(case.query(chat=chat))
        assert case.last_line() == line(expected)


def test_an_empty_slot_raises_the_interpreters_error_and_a_filled_one_reads_again(case):
    case.warm()
    chat = case.Chat(8)
    del chat.id
    for _ in range(2):
        with pytest.raises(AttributeError) as raised:
            case.prompt(case.query(chat=chat))
        assert str(raised.value) == wording(lambda: chat.id)
        assert raised.value.name == "id" and raised.value.obj is chat
    chat.id = 9
    case.prompt(case.query(chat=chat))
    assert case.last_line() == line(9)


def test_subclass_instances_and_base_instances_alternate(case):
    case.warm()

    class Sub(case.Chat):
        __slots__ = ()

        def __init__(self, chat_id):
            pass

        @property
        def id(self):
            return 1000

    class WithDict(case.Chat):
        pass  # an instance dict, and the base's slot still wins over it

    shadowed = WithDict(11)
    shadowed.__dict__["id"] = 12
    for chat, expected in [(Sub(3), 1000), (case.Chat(4), 4), (shadowed, 11), (Sub(5), 1000), (case.Chat(6), 6)]:
        case.prompt(case.query(chat=chat))
        assert case.last_line() == line(expected)


def test_a_method_replaced_or_removed_on_the_class_after_the_site_is_warm(case):
    case.warm()
    seen = []
    case.Logger.info = lambda self, msg: seen.append(msg)
    case.prompt(case.query(13))
    assert seen == [line(13)]
    del case.Logger.info
    with pytest.raises(AttributeError) as raised:
        case.prompt(case.query(14))
    assert str(raised.value) == wording(lambda: case.logger.info)
    assert raised.value.name == "info" and raised.value.obj is case.logger


def test_an_instance_dict_entry_shadows_the_method_of_the_class(case):
    case.warm()

    class DictLogger(case.Logger):
        pass  # instances have a dict

    logger = DictLogger()
    case.fresh_logger(logger)
    case.prompt(case.query(15))
    assert logger.lines == [("info", line(15))]
    own = []
    logger.info = own.append
    case.prompt(case.query(16))
    assert own == [line(16)] and logger.lines == [("info", line(15))]


def test_methods_that_are_not_plain_functions(case):
    case.warm()
    calls = []

    class Static(case.Logger):
        __slots__ = ()
        info = staticmethod(lambda msg: calls.append(("static", msg)))

    class Callable_:
        def __call__(self, *args):
            calls.append(("callable", args[-1]))

    class Plain(case.Logger):
        __slots__ = ()
        info = Callable_()

    case.fresh_logger(Static())
    case.prompt(case.query(17))
    case.fresh_logger(Plain())
    case.prompt(case.query(18))
    assert calls == [("static", line(17)), ("callable", line(18))]
    case.fresh_logger(case.Logger())
    case.prompt(case.query(19))
    assert case.last_line() == line(19)


def test_a_method_that_removes_itself_from_its_class_while_running(case):
    case.warm()
    Logger = case.Logger

    def info(self, msg):
        del Logger.info
        self.lines.append(("gone", msg))

    Logger.info = info
    case.prompt(case.query(20))
    assert case.logger.lines[-1] == ("gone", line(20))
    with pytest.raises(AttributeError):
        case.prompt(case.query(21))
