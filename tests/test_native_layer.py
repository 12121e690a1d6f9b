"""The module's functions and coroutines behave as the interpreter's own `def` / `async def`."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import types
import warnings
import weakref

import pytest

FUNCTIONS = [
    # name, signature text, coroutine function
    ("_currency_symbol", "(code: str) -> str", False),
    ("generate_tribute_link", "(tg_id: int, amount: Optional[int] = None) -> str", False),
    (
        "process_callback_pay_tribute",
        "(callback_query: aiogram.types.callback_query.CallbackQuery, state: aiogram.fsm.context.FSMContext, "
        "session: sqlalchemy.ext.asyncio.session.AsyncSession)",
        True,
    ),
    (
        "process_amount_selection_triute",
        "(callback_query: aiogram.types.callback_query.CallbackQuery, state: aiogram.fsm.context.FSMContext)",
        True,
    ),
    (
        "process_custom_amount_selection_tribute",
        "(callback_query: aiogram.types.callback_query.CallbackQuery, state: aiogram.fsm.context.FSMContext)",
        True,
    ),
    (
        "handle_custom_amount_input_trubite",
        "(message: aiogram.types.message.Message | aiogram.types.callback_query.CallbackQuery, "
        "state: aiogram.fsm.context.FSMContext = None, session: sqlalchemy.ext.asyncio.session.AsyncSession = None)",
        True,
    ),
    ("_normalize_sig", "(h: str | None) -> str", False),
    ("_verify_tribute_signature", "(raw_body: bytes, signature: str | None) -> bool", False),
    ("_minor_scale", "(curr: str) -> int", False),
    (
        "tribute_webhook",
        "(request: aiohttp.web_request.Request) -> aiohttp.web_response.StreamResponse",
        True,
    ),
]


@pytest.mark.parametrize("name,signature,is_coroutine", FUNCTIONS)
def test_introspection_sees_the_declared_functions(tp, name, signature, is_coroutine):
    fn = getattr(tp, name)
    assert str(inspect.signature(fn)) == signature
    assert inspect.iscoroutinefunction(fn) is is_coroutine
    assert asyncio.iscoroutinefunction(fn) is is_coroutine
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "tribute_pay" or tp.__name__ != "tribute_pay"
    assert fn.__doc__ is None
    assert fn.__kwdefaults__ is None
    assert fn.__globals__ is vars(tp)
    spec = inspect.getfullargspec(fn)
    assert spec.varargs is None and spec.varkw is None and spec.kwonlyargs == []
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in inspect.signature(fn).parameters.values())
    assert list(fn.__annotations__) == [*inspect.signature(fn).parameters, *(["return"] if "->" in signature else [])]
    fn.__dict__["marker"] = 1  # functions carry a writable attribute dict, as a def's does
    assert fn.marker == 1
    del fn.__dict__["marker"]


class Twins:
    """Python definitions with the same parameters, for comparing the interpreter's error texts."""

    def _currency_symbol(code): ...
    def generate_tribute_link(tg_id, amount=None): ...
    async def process_callback_pay_tribute(callback_query, state, session): ...
    async def handle_custom_amount_input_trubite(message, state=None, session=None): ...
    def _normalize_sig(h): ...
    def _minor_scale(curr): ...
    async def tribute_webhook(request): ...


def _python_twin(name):
    fn = vars(Twins)[name]
    fn.__qualname__ = name
    return fn


BAD_CALLS = [
    ("process_callback_pay_tribute", (), {}),
    ("process_callback_pay_tribute", (1,), {}),
    ("process_callback_pay_tribute", (1, 2), {}),
    ("process_callback_pay_tribute", (1, 2, 3, 4), {}),
    ("process_callback_pay_tribute", (1, 2), {"state": 3}),
    ("process_callback_pay_tribute", (1, 2), {"sessio": 3}),
    ("process_callback_pay_tribute", (1, 2), {"Session": 3}),
    ("process_callback_pay_tribute", (1, 2, 3), {"xyz": 3}),
    ("handle_custom_amount_input_trubite", (1,), {"stat": 3}),
    ("generate_tribute_link", (), {}),
    ("generate_tribute_link", (1, 2, 3), {}),
    ("handle_custom_amount_input_trubite", (1, 2, 3, 4), {}),
    ("_normalize_sig", (), {}),
    ("_normalize_sig", ("a", "b"), {}),
    ("_minor_scale", (), {"code": "RUB"}),
    ("tribute_webhook", (), {"request": 1, "other": 2}),
]


@pytest.mark.parametrize("name,args,kwargs", BAD_CALLS)
def test_argument_errors_read_as_the_interpreter_words_them(tp, name, args, kwargs):
    with pytest.raises(TypeError) as native:
        getattr(tp, name)(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        _python_twin(name)(*args, **kwargs)
    assert str(native.value) == str(python.value)


def test_keyword_and_default_binding(tp, monkeypatch):
    monkeypatch.setattr(tp, "TRIBUTE_LINK", "https://example.invalid/pay")
    assert tp.generate_tribute_link(1) == "https://example.invalid/pay"
    assert tp.generate_tribute_link(amount=5, tg_id=1) == "https://example.invalid/pay"
    assert tp._currency_symbol(code="usd") == "$"


def test_names_resolve_at_call_time_module_first_then_builtins(tp, monkeypatch):
    link = object()
    monkeypatch.setattr(tp, "TRIBUTE_LINK", link)
    assert tp.generate_tribute_link(1, 2) is link
    monkeypatch.delattr(tp, "TRIBUTE_LINK")
    with pytest.raises(NameError) as err:
        tp.generate_tribute_link(1)
    assert str(err.value) == "name 'TRIBUTE_LINK' is not defined"
    assert err.value.name == "TRIBUTE_LINK"
    # A builtin shadowed on the module is the one used.
    seen = []

    def fake_int(x):
        seen.append(x)
        return 7

    monkeypatch.setattr(tp, "int", fake_int, raising=False)
    assert tp.int is fake_int


class Deferred:
    """A request whose body arrives only when the test says so."""

    def __init__(self, body=b"{}", headers=None):
        self.body = body
        self.headers = headers or {}
        self.future = None
        self.reads = 0
        self.closed = False
        self.during_read = None

    async def read(self):
        self.reads += 1
        if self.during_read:
            self.during_read()
        loop = asyncio.get_event_loop_policy().get_event_loop() if self.future is None else None
        self.future = self.future or loop.create_future()
        try:
            return await self.future
        except GeneratorExit:
            self.closed = True
            raise


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


def test_a_coroutine_does_nothing_until_first_sent_and_warns_if_dropped(tp, loop):
    req = Deferred()
    coro = tp.tribute_webhook(req)
    assert req.reads == 0
    assert isinstance(coro, collections.abc.Coroutine) and asyncio.iscoroutine(coro)
    assert coro.__name__ == coro.__qualname__ == "tribute_webhook"
    assert coro.cr_code.co_name == "tribute_webhook" and coro.cr_running is False
    assert "tribute_webhook" in repr(coro)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
        gc.collect()
    assert req.reads == 0
    assert any("was never awaited" in str(w.message) for w in caught)


def test_send_protocol_matches_python_coroutines(tp, loop):
    req = Deferred()
    coro = tp.tribute_webhook(req)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    yielded = coro.send(None)
    assert yielded is req.future  # what the awaitable yields goes out unchanged
    assert coro.cr_await is not None and coro.cr_suspended is True
    it = coro.__await__()
    assert not isinstance(it, collections.abc.Coroutine) and iter(it) is it
    coro.close()
    assert req.closed  # the awaitable in flight is closed first
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    coro.close()  # closing a finished coroutine is silent


def test_throw_reaches_the_await_in_flight_then_the_body(tp, loop, log):
    req = Deferred()
    coro = tp.tribute_webhook(req)
    coro.send(None)
    with pytest.raises(StopIteration) as done:
        coro.throw(ValueError("broken pipe"))
    response = done.value.value
    assert (response.status, response.text) == (500, "error")
    assert [text for level, text in log.lines if level == "exception"] == ["[Tribute] webhook error: broken pipe"]


@pytest.mark.parametrize("exc", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
def test_cancellation_and_exits_pass_through_the_error_guard(tp, loop, log, exc):
    coro = tp.tribute_webhook(Deferred())
    coro.send(None)
    with pytest.raises(exc):
        coro.throw(exc())
    assert log.records == []
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_reentry_is_refused(tp, loop, log):
    req = Deferred()
    coro = tp.tribute_webhook(req)
    req.during_read = lambda: coro.send(None)
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value.status == 500
    assert [text for level, text in log.lines if level == "exception"] == ["[Tribute] webhook error: coroutine already executing"]


def test_stop_iteration_from_a_body_becomes_runtime_error(tp, loop):
    class Query:
        @property
        def message(self):
            raise StopIteration("leaked")

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as err:
        loop.run_until_complete(tp.process_custom_amount_selection_tribute(Query(), None))
    assert isinstance(err.value.__cause__, StopIteration)


def test_a_task_drives_and_cancels_it(tp, loop, log):
    req = Deferred()

    async def main():
        task = asyncio.ensure_future(tp.tribute_webhook(req))
        await asyncio.sleep(0)
        assert "tribute_webhook" in repr(task)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = loop.run_until_complete(main())
    assert task.cancelled()
    assert log.records == []


def test_the_exception_being_handled_is_visible_to_the_logger_only_during_the_call(tp, loop, log):
    req = Deferred()
    coro = tp.tribute_webhook(req)
    coro.send(None)
    err = ValueError("x")
    with pytest.raises(StopIteration):
        coro.throw(err)
    assert log.exc_infos[-1][1] is err
    assert sys.exc_info() == (None, None, None)


def test_a_cycle_through_a_suspended_coroutine_is_collected(tp, loop):
    req = Deferred()
    coro = tp.tribute_webhook(req)
    req.coro = coro  # request -> coroutine -> request
    coro.send(None)
    alive = weakref.ref(req)
    del req, coro
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gc.collect()
    assert alive() is None


def test_awaiting_a_non_awaitable_raises_the_interpreter_error(tp, loop):
    class Request:
        headers = {}

        def read(self):
            return b"not awaitable"

    coro = tp.tribute_webhook(Request())
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value.status == 500  # the TypeError went through the error guard


def test_the_web_server_and_the_dispatcher_take_the_handlers_as_async(tp):
    from aiogram.dispatcher.event.handler import CallableObject
    from aiohttp import web

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        web.Application().router.add_post("/hook", tp.tribute_webhook)
    for name in ("process_callback_pay_tribute", "handle_custom_amount_input_trubite"):
        handler = CallableObject(getattr(tp, name))
        assert handler.awaitable
        assert set(handler.params) == set(inspect.signature(getattr(tp, name)).parameters)


def _drive(coro, *, throw=None, close=False):
    """Steps a coroutine by hand the way an event loop would, ending it as asked."""
    try:
        coro.send(None)
        if close:
            coro.close()
            return
        if throw is not None:
            coro.throw(throw)
        coro.send(None)
    except (StopIteration, asyncio.CancelledError, ValueError):
        pass


class Suspending:
    """A request whose read suspends once (a bare yield, as a future does) and then answers."""

    headers = {"trbt-signature": "00"}

    def __await__(self):
        yield None
        return b"{}"

    def read(self):
        return self


LEAK_PATHS = {
    "plain call": lambda tp: tp._normalize_sig("  SHA256=ABCD "),
    "plain call that raises": lambda tp: _swallow(lambda: tp._currency_symbol(5), AttributeError),
    "binding error": lambda tp: _swallow(lambda: tp.generate_tribute_link(1, 2, 3), TypeError),
    "coroutine run to the end": lambda tp: _drive(tp.tribute_webhook(Suspending())),
    "coroutine cancelled at its await": lambda tp: _drive(tp.tribute_webhook(Suspending()), throw=asyncio.CancelledError()),
    "coroutine failing at its await": lambda tp: _drive(tp.tribute_webhook(Suspending()), throw=ValueError("x")),
    "coroutine closed at its await": lambda tp: _drive(tp.tribute_webhook(Suspending()), close=True),
    "coroutine never started": lambda tp: tp.tribute_webhook(Suspending()).close(),
}


def _swallow(fn, exc):
    try:
        fn()
    except exc:
        pass


@pytest.mark.parametrize("path", LEAK_PATHS)
def test_no_leak_on_the_native_paths(tp, monkeypatch, path):
    from leakcheck import assert_no_leak

    class NullLogger:  # a recording logger would grow by design
        def info(self, text):
            pass

        error = warning = exception = info

    monkeypatch.setattr(tp, "logger", NullLogger())
    run = LEAK_PATHS[path]
    assert_no_leak(lambda: run(tp), label=path)


def test_arguments_evaluate_left_to_right_as_in_the_interpreter(tp, monkeypatch, loop):
    """Two buttons of one row are built first to last, as the expression reads."""
    built = []

    class Builder:
        def row(self, *buttons):
            pass

        def as_markup(self):
            return None

    def button(**fields):
        built.append(fields["text"])
        return fields

    class Chat:
        id = 5

    class Message:
        chat = Chat()
        message_id = 1

        async def delete(self):
            return True

        async def answer(self, **kwargs):
            return self

    class Query:
        message = Message()
        from_user = None

    class State:
        async def update_data(self, **kwargs):
            pass

        async def set_state(self, state):
            pass

    async def no_keys(session, tg_id):
        return 1

    monkeypatch.setattr(tp, "InlineKeyboardBuilder", Builder)
    monkeypatch.setattr(tp, "InlineKeyboardButton", button)
    monkeypatch.setattr(tp, "get_key_count", no_keys)
    monkeypatch.setattr(tp, "PAYMENT_OPTIONS", [{"text": t, "callback_data": f"amount|{t}"} for t in "abc"])
    loop.run_until_complete(tp.process_callback_pay_tribute(Query(), State(), None))
    assert built[:3] == ["a", "b", "c"]
