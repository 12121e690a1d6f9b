"""What a suspended native body holds, the exceptions it handles and the coroutine objects it
runs in, each compared with the same handler written as `async def` (bench/tribute_pay_py.py)."""

from __future__ import annotations

import asyncio
import collections.abc
import decimal
import gc
import importlib
import inspect
import io
import json
import os
import re
import subprocess
import sys
import types
import warnings
import weakref
from pathlib import Path
from typing import Any

import pytest

from conftest import RecordingLogger
from webhook_helpers import MISSING, BareRequest, donation, encode

ROOT = Path(__file__).resolve().parent.parent
IMPLS = ["tribute_pay", "tribute_pay_py"]


@pytest.fixture
def loop():
    with asyncio.Runner() as runner:  # the current event loop while the test runs
        yield runner.get_loop()


class Env:
    """The bot's side of one delivery, faked, for direct calls of the webhook: a session
    whose steps can be held, failed or made to fail on exit."""

    def __init__(self, mod: Any, monkeypatch: Any) -> None:
        self.mod = mod
        self.log = RecordingLogger()
        self.hold: Any = None  # an awaitable session.execute waits on
        self.credit_error: BaseException | None = None
        self.exit_raises: BaseException | None = None
        self.exit_returns: Any = None
        self.exits: list[tuple[str, str]] = []  # (exception type given, sys.exc_info() inside)
        self.credits: list[tuple[Any, ...]] = []
        self.sessions: list[weakref.ref] = []
        self.manager: Any = None  # replaces the session scope when set
        env = self

        class Result:
            def scalar_one_or_none(self) -> None:
                return None

        class Session:
            async def execute(self, query: Any) -> Result:
                if env.hold is not None:
                    await env.hold
                return Result()

        class Scope:
            async def __aenter__(self) -> Session:
                session = Session()
                env.sessions.append(weakref.ref(session))
                return session

            async def __aexit__(self, typ, exc, tb) -> Any:
                env.exits.append((getattr(typ, "__name__", repr(typ)), repr(sys.exc_info()[1])))
                if env.exit_raises is not None:
                    raise env.exit_raises
                return env.exit_returns

        async def update_balance(session, tg_id, amount):
            env.credits.append((tg_id, amount))
            if env.credit_error is not None:
                raise env.credit_error

        async def add_payment(session, tg_id, amount, system):
            return None

        async def notify(tg_id, amount, session):
            return None

        for name, value in {
            "logger": self.log,
            "_verify_tribute_signature": lambda raw, sig: True,
            "_recent_sigs": {},
            "_recent_sigs_lock": asyncio.Lock(),
            "_payment_locks": {},
            "async_session_maker": lambda: env.manager if env.manager is not None else Scope(),
            "update_balance": update_balance,
            "add_payment": add_payment,
            "send_payment_success_notification": notify,
            "claim_tribute_event": None,  # no event ledger in this bot
            "record_tribute_event": None,  # and no record of events
        }.items():
            monkeypatch.setattr(mod, name, value)

    def session(self) -> Any:
        return self.sessions[-1]()


def request(amount: Any = 150, tg_id: int = 123, body: Any = None) -> BareRequest:
    raw = encode(donation(tg_id=tg_id, amount=amount)) if body is None else body
    return BareRequest(raw, {"trbt-signature": os.urandom(8).hex()})


def chain(exc: BaseException | None) -> list[str]:
    """An exception and its __context__ chain, as type: text."""
    out = []
    while exc is not None:
        out.append(f"{type(exc).__name__}: {exc}")
        exc = exc.__context__
    return out


@pytest.fixture(params=IMPLS)
def mod(request):
    return importlib.import_module(request.param)


# --- what a suspended body holds is the collector's to see ---------------------------------


def test_a_cycle_through_a_suspended_body_is_collected_and_its_cleanup_runs(mod, monkeypatch, loop):
    env = Env(mod, monkeypatch)
    env.hold = loop.create_future()
    coro = mod.tribute_webhook(request())
    coro.send(None)  # waits in session.execute, inside the session and the payment lock
    assert mod._payment_locks != {}
    env.session().coro = coro  # the body's session now leads back to the coroutine
    alive = weakref.ref(coro)
    del coro
    gc.collect()
    assert alive() is None
    assert env.session() is None
    # Collected as a Python coroutine is: closed first, so the session's exit and the lock's
    # release ran, with the GeneratorExit that closing raises.
    assert [given for given, _ in env.exits] == ["GeneratorExit"]
    assert mod._payment_locks == {}


@pytest.mark.parametrize("before", ["dropped unawaited", "finished", "closed while suspended"])
def test_a_coroutine_dropped_while_suspended_is_closed_whatever_came_before(mod, monkeypatch, loop, before):
    # Native coroutine objects are reused once freed: one whose finalizer ran (an unawaited or a
    # suspended one) must not pass the collector's record of that run on to the next coroutine.
    env = Env(mod, monkeypatch)
    for _ in range(3):
        if before == "dropped unawaited":
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                mod.tribute_webhook(request())
                gc.collect()
            assert [str(w.message) for w in caught] == ["coroutine 'tribute_webhook' was never awaited"]
        elif before == "finished":
            assert loop.run_until_complete(mod.tribute_webhook(request())).status == 200
        else:
            env.hold = loop.create_future()
            started_coro = mod.tribute_webhook(request())
            started_coro.send(None)
            del started_coro
            env.hold = None
        env.exits.clear()
        env.hold = loop.create_future()
        coro = mod.tribute_webhook(request())
        coro.send(None)  # waits in session.execute, inside the session and the payment lock
        probe = weakref.ref(coro)
        del coro
        assert probe() is None
        assert [given for given, _ in env.exits] == ["GeneratorExit"]
        assert mod._payment_locks == {}
        env.hold = None


def test_the_module_calls_its_own_function_under_the_name_the_host_rebound(mod, monkeypatch, loop):
    # A rebinding of one of the module's own functions on its namespace is what the next call uses.
    env = Env(mod, monkeypatch)
    own = mod._minor_scale
    for _ in range(2):
        assert loop.run_until_complete(mod.tribute_webhook(request(amount=150))).status == 200
    seen = []
    monkeypatch.setattr(mod, "_minor_scale", lambda curr: seen.append(curr) or 10)
    assert loop.run_until_complete(mod.tribute_webhook(request(amount=150))).status == 200
    monkeypatch.setattr(mod, "_minor_scale", own)
    assert loop.run_until_complete(mod.tribute_webhook(request(amount=150))).status == 200
    assert seen == ["RUB"] and env.credits == [(123, 1.5)] * 2 + [(123, 15.0), (123, 1.5)]


def test_a_cycle_through_a_suspended_dialogue_body_is_collected(mod, monkeypatch, loop):
    hold = loop.create_future()
    builders = []

    class Builder:
        def __init__(self):
            builders.append(weakref.ref(self))

        def row(self, *buttons):
            pass

        def as_markup(self):
            return None

    class Pressed:
        chat = types.SimpleNamespace(id=5)

        async def delete(self):
            await hold

    async def get_key_count(session, tg_id):
        return 1

    for name, value in {"InlineKeyboardBuilder": Builder, "get_key_count": get_key_count, "logger": RecordingLogger(),
                        "PAYMENT_OPTIONS": [{"text": "100", "callback_data": "100"}]}.items():
        monkeypatch.setattr(mod, name, value)
    query = types.SimpleNamespace(message=Pressed())
    coro = mod.process_callback_pay_tribute(query, None, None)
    coro.send(None)  # waits in the old message's delete, the built keyboard held
    builders[0]().coro = coro
    alive = weakref.ref(coro)
    del coro
    gc.collect()
    assert alive() is None and builders[0]() is None


def test_what_an_await_expression_computed_is_not_held_while_suspended(mod, monkeypatch, loop):
    """The message and keyboard passed to the awaited call are the callee's once it is made."""
    hold = loop.create_future()

    async def edit_or_send_message(**kwargs):
        await hold

    class Message:
        chat = types.SimpleNamespace(id=5)

    for name, value in {"edit_or_send_message": edit_or_send_message, "logger": RecordingLogger()}.items():
        monkeypatch.setattr(mod, name, value)
    query = types.SimpleNamespace(message=Message())
    coro = mod.process_custom_amount_selection_tribute(query, None)
    coro.send(None)  # waits in edit_or_send_message(target_message=query.message, ...)
    query.message.coro = coro
    message = weakref.ref(query.message)
    alive = weakref.ref(coro)
    del coro, query
    gc.collect()
    assert alive() is None and message() is None


# --- async with, and awaiting while an exception is handled ---------------------------------


class InstanceOnly:
    """The protocol's methods on the instance only: `async with` looks at the type."""

    def __init__(self) -> None:
        async def enter():
            return None

        self.__aenter__ = enter
        self.__aexit__ = enter


class EnterOnly:
    async def __aenter__(self):
        return None


class BrokenLookup:
    @property
    def __aenter__(self):
        raise LookupError("no entry today")

    async def __aexit__(self, *exc):
        return None


SCOPE_CASES = {
    "exit raises after a failed credit": dict(credit_error=ValueError("credit failed"),
                                              exit_raises=RuntimeError("rollback failed")),
    "exit raises after a clean block": dict(exit_raises=RuntimeError("commit failed")),
    "a true exit result suppresses": dict(credit_error=ValueError("credit failed"), exit_returns=True),
    "a false exit result re-raises": dict(credit_error=ValueError("credit failed"), exit_returns=0),
    "protocol on the instance only": dict(manager=InstanceOnly()),
    "no __aexit__": dict(manager=EnterOnly()),
    "lookup raises": dict(manager=BrokenLookup()),
}


def scope_outcome(name: str, settings: dict, monkeypatch: Any) -> dict:
    mod = importlib.import_module(name)
    env = Env(mod, monkeypatch)
    for key, value in settings.items():
        setattr(env, key, value)
    response = asyncio.run(mod.tribute_webhook(request()))
    logged = [exc for level, _, exc in env.log.records if level == "exception"]
    return {
        "answer": (response.status, response.text),
        "log": env.log.lines,
        "exits": env.exits,
        "logged chain": [chain(e) for e in logged],
        "locks left": len(mod._payment_locks),
    }


@pytest.mark.parametrize("case", SCOPE_CASES)
def test_async_with_as_the_interpreter_runs_it(case, monkeypatch):
    native = scope_outcome("tribute_pay", SCOPE_CASES[case], monkeypatch)
    python = scope_outcome("tribute_pay_py", SCOPE_CASES[case], monkeypatch)
    assert native == python
    if case == "exit raises after a failed credit":
        # The rollback's failure keeps the credit's error as its context, and __aexit__ saw it
        # as the exception being handled.
        assert native["logged chain"] == [["RuntimeError: rollback failed", "ValueError: credit failed"]]
        assert native["exits"] == [("ValueError", "ValueError('credit failed')")]


@pytest.mark.parametrize("amount", ["0", "abc", "-5"])
def test_the_await_after_a_rejected_amount_runs_with_the_rejection_handled(amount, monkeypatch):
    """The answer to a bad preset amount is awaited inside the except clause."""

    def outcome(name):
        mod = importlib.import_module(name)
        seen = []

        async def edit_or_send_message(**kwargs):
            seen.append((kwargs["text"], repr(sys.exc_info()[1])))

        monkeypatch.setattr(mod, "edit_or_send_message", edit_or_send_message)
        monkeypatch.setattr(mod, "logger", RecordingLogger())
        query = types.SimpleNamespace(data=f"trubute_amount|amount|{amount}", message=object())
        asyncio.run(mod.process_amount_selection_triute(query, None))
        return seen

    native = outcome("tribute_pay")
    assert native == outcome("tribute_pay_py")
    assert native[0][1].startswith("ValueError(")


# --- the handled-exception state ------------------------------------------------------------


def exc_info_steps(name: str, monkeypatch: Any) -> list[str]:
    """A Python coroutine started inside someone else's except clause awaits a handler that
    logs an exception, then goes on after that clause has ended."""
    mod = importlib.import_module(name)
    env = Env(mod, monkeypatch)

    @types.coroutine
    def pause():
        yield

    async def middle():
        steps = []
        response = await mod.tribute_webhook(request(body=ValueError("no body")))
        steps.append(f"after the handler: {sys.exc_info()[1]!r} ({response.status})")
        await pause()
        steps.append(f"after the clause: {sys.exc_info()[1]!r}")
        try:
            raise IndexError("late")
        except IndexError as late:
            steps.append(f"a later raise's context: {late.__context__!r}")
        return steps

    coro = middle()
    try:
        raise KeyError("outer")
    except KeyError:
        coro.send(None)
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert [text for level, text in env.log.lines if level == "exception"] == ["[Tribute] webhook error: no body"]
    assert repr(env.log.exc_infos[0][1]) == "ValueError('no body')"
    return [*done.value.value, f"at the end: {sys.exc_info()[1]!r}"]


def test_the_handled_exception_is_restored_exactly(monkeypatch):
    native = exc_info_steps("tribute_pay", monkeypatch)
    assert native == exc_info_steps("tribute_pay_py", monkeypatch)
    assert native == [
        "after the handler: KeyError('outer') (500)",
        "after the clause: None",
        "a later raise's context: None",
        "at the end: None",
    ]


# --- the payment-lock table ------------------------------------------------------------------


def host_rewrites_the_lock_table(name: str) -> dict:
    """Deliveries wait inside the session while the host empties each entry, replaces the
    values and deletes the keys of the lock table; then they go on."""
    mod = importlib.import_module(name)
    patches = pytest.MonkeyPatch()
    env = Env(mod, patches)

    async def main():
        env.hold = asyncio.get_running_loop().create_future()
        tasks = [asyncio.ensure_future(mod.tribute_webhook(request(amount=a))) for a in (150, 150, 150, 700)]
        for _ in range(20):
            await asyncio.sleep(0)
        table = mod._payment_locks
        before = len(table)
        for value in list(table.values()):
            if isinstance(value, list):
                value.clear()
        for key in list(table):
            table[key] = []
        for key in list(table):
            del table[key]
        env.hold.set_result(None)
        answers = [(r.status, r.text) for r in await asyncio.gather(*tasks)]
        after = dict(table)
        # A later delivery of the same payment is not held by a lock left taken.
        late = await asyncio.wait_for(mod.tribute_webhook(request(amount=150)), 5)
        return before, answers, after, late.status

    try:
        before, answers, after, late = asyncio.run(main())
    finally:
        patches.undo()
    return {"entries in flight": before, "answers": answers, "left": len(after), "late": late,
            "credits": len(env.credits), "left after": len(mod._payment_locks)}


@pytest.mark.parametrize("name", IMPLS)
def test_the_host_cannot_break_the_payment_lock_table(name):
    # In a child process: a fault here is a crash of the interpreter, not a failed assertion.
    child = subprocess.run(
        [sys.executable, __file__, "host-rewrites-the-lock-table", name],
        capture_output=True, text=True, timeout=120, cwd=ROOT,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert json.loads(child.stdout.splitlines()[-1]) == {
        "entries in flight": 2, "answers": [[200, "ok"]] * 4, "left": 0, "late": 200, "credits": 5, "left after": 0,
    }


# --- money in the module's own decimal context -----------------------------------------------


def untrap_invalid(ctx: decimal.Context) -> None:
    ctx.traps[decimal.InvalidOperation] = False


def precision_6(ctx: decimal.Context) -> None:
    ctx.prec = 6


DECIMAL_CASES = [
    # host setting, amount in minor units
    (precision_6, 1_000_000),
    (precision_6, 123_456_789),
    (untrap_invalid, "NaN"),
    (untrap_invalid, "sNaN"),
    (untrap_invalid, "1e999999999"),
    (untrap_invalid, 150),
]


def decimal_outcome(mod: Any, monkeypatch: Any, host_setting: Any, amount: Any) -> tuple:
    env = Env(mod, monkeypatch)

    async def main():
        with decimal.localcontext() as ctx:
            if host_setting is not None:
                host_setting(ctx)
            response = await mod.tribute_webhook(request(amount=amount))
        return response.status, response.text

    return asyncio.run(main()), env.credits, env.log.lines


@pytest.mark.parametrize("host_setting,amount", DECIMAL_CASES)
def test_money_is_computed_in_the_default_context_whatever_the_host_sets(mod, monkeypatch, host_setting, amount):
    default = decimal_outcome(mod, monkeypatch, None, amount)
    assert decimal_outcome(mod, monkeypatch, host_setting, amount) == default
    if amount == 1_000_000:
        assert default[0] == (200, "ok") and default[1] == [(123, 10000.0)]
    if amount == "NaN":
        assert default[0] == (500, "error") and default[1] == []


# --- coroutine objects as the interpreter's --------------------------------------------------


@types.coroutine
def pause():
    yield


class Deferred:
    """A request whose body arrives only when the test says so; `on_close` replaces what
    closing its read raises. Its read waits on a future, or with `plain` on a bare yield."""

    def __init__(self, on_close: BaseException | None = None, plain: bool = False) -> None:
        self.headers = {}
        self.future = asyncio.get_event_loop().create_future()
        self.on_close = on_close
        self.plain = plain

    async def read(self):
        try:
            return await (pause() if self.plain else self.future)
        except GeneratorExit:
            if self.on_close is not None:
                raise self.on_close
            raise


class BadMeta(type):
    def __subclasscheck__(cls, sub):
        raise RuntimeError("subclass check failed")


class Picky(Exception, metaclass=BadMeta):
    pass


def started(make):
    coro = make()
    coro.send(None)
    return coro


def thrown(*args):
    def case(make):
        # Below a bare yield: a future's own throw() would warn once more on either side.
        coro = started(lambda: make(plain=True))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                coro.throw(*args)
            except StopIteration as stop:
                outcome = ("returned", stop.value.status, stop.value.text)
            except BaseException as e:
                outcome = ("raised", type(e).__name__, str(e))
        return outcome, [(w.category.__name__, str(w.message)) for w in caught]

    return case


def states(make):
    coro = make()
    seen = [inspect.getcoroutinestate(coro)]
    coro.send(None)
    seen.append(inspect.getcoroutinestate(coro))
    coro.close()
    seen.append(inspect.getcoroutinestate(coro))
    return seen, coro.cr_frame


def close_result(make):
    coro = started(lambda: make(on_close=ValueError("closing failed")))
    result = coro.close()
    return type(result).__name__, getattr(result, "status", None)


def next_refused(make):
    coro = make()
    try:
        next(coro)
    except TypeError:
        return "TypeError", isinstance(coro, collections.abc.Iterator)
    finally:
        coro.close()
    return "no error", None


def frame_of_suspended(make):
    coro = started(make)
    frame = coro.cr_frame
    try:
        return (frame is coro.cr_frame, frame.f_code.co_name, type(inspect.getcoroutinelocals(coro)).__name__,
                frame.f_lineno > 1)
    finally:
        coro.close()


def in_a_task(make):
    async def main():
        task = asyncio.ensure_future(make())
        await asyncio.sleep(0)
        shown = repr(task)
        stack = task.get_stack()
        printed = io.StringIO()
        task.print_stack(file=printed)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return (bool(re.search(r"coro=<tribute_webhook\(\) running at \S+:\d+>", shown)),
                [f.f_code.co_name for f in stack], "tribute_webhook" in printed.getvalue())

    return asyncio.get_event_loop().run_until_complete(main())


COROUTINE_CASES = {
    "next() is refused": next_refused,
    "states created, suspended, closed": states,
    "close() gives the body's return value on 3.13": close_result,
    "throw(instance)": thrown(ValueError("boom")),
    "throw(type)": thrown(ValueError),
    "throw(type, value) is deprecated on 3.12": thrown(ValueError, "boom"),
    "throw(type, args tuple)": thrown(ValueError, ("a", "b")),
    "throw(type, None, None)": thrown(KeyError, None, None),
    "throw with a failing subclass check": thrown(Picky, ValueError("v")),
    "throw(type, non-exception result)": thrown(type("Odd", (Exception,), {"__new__": lambda cls, *a: 5}), 1),
    "throw with a bad traceback": thrown(ValueError, ValueError("v"), 5),
    "throw() with too many arguments": thrown(ValueError, 1, None, None),
    "cr_frame of a suspended coroutine": frame_of_suspended,
    "asyncio task repr and stack": in_a_task,
}


@pytest.mark.parametrize("case", COROUTINE_CASES)
def test_coroutine_objects_behave_as_the_interpreters(case, loop, monkeypatch):
    outcomes = []
    for name in IMPLS:
        mod = importlib.import_module(name)
        env = Env(mod, monkeypatch)
        outcome = COROUTINE_CASES[case](lambda **kw: mod.tribute_webhook(Deferred(**kw)))
        outcomes.append((outcome, env.log.lines))
    native, python = outcomes
    assert native == python


def test_the_default_currency_is_looked_up_only_for_a_payload_without_one(mod, monkeypatch, loop):
    env = Env(mod, monkeypatch)
    monkeypatch.delattr(mod, "TRIBUTE_CURRENCY")
    answer = loop.run_until_complete(mod.tribute_webhook(request()))
    assert (answer.status, answer.text, env.credits) == (200, "ok", [(123, 1.5)])
    answer = loop.run_until_complete(mod.tribute_webhook(request(body=encode(donation(currency=MISSING)))))
    assert (answer.status, answer.text) == (500, "error")
    (exc,) = [e for level, _, e in env.log.records if level == "exception"]
    assert (type(exc), str(exc), exc.name) == (NameError, "name 'TRIBUTE_CURRENCY' is not defined", "TRIBUTE_CURRENCY")


# --- tracebacks name the awaiting line ------------------------------------------------------


def line_of(path: str, text: str) -> int:
    lines = (ROOT / path).read_text().splitlines()
    found = [i for i, line in enumerate(lines, 1) if text in line]
    assert len(found) == 1, found
    return found[0]


def test_a_traceback_names_the_await_the_body_failed_in(monkeypatch, loop):
    tp = importlib.import_module("tribute_pay")
    env = Env(tp, monkeypatch)
    env.credit_error = ValueError("credit failed")
    loop.run_until_complete(tp.tribute_webhook(request()))
    (exc,) = [e for level, _, e in env.log.records if level == "exception"]
    native = [(f.filename, f.lineno, f.line) for f in __import__("traceback").extract_tb(exc.__traceback__)
              if f.filename.endswith(".cpp")]
    # An entry per body the error passed, each at the await it came in at.
    intake, crediting = "src/tribute_pay/webhook/intake.cpp", "src/tribute_pay/webhook/crediting.cpp"
    assert native == [
        (intake, line_of(intake, "co_await step("), "Outcome answered = co_await step(c, credit_payment_event(c, d));"),
        (crediting, line_of(crediting, "co_await attempt(call(c(n::update_balance)"),
         "Outcome credited = co_await attempt(call(c(n::update_balance), {session, tg_id, as_float(c, amount_major)}));"),
    ]


def test_a_traceback_names_no_line_for_a_step_that_failed_before_its_first_await(monkeypatch, loop):
    """A signed body that is not JSON fails in the crediting step before it awaits anything:
    the step's entry has no source line rather than some unrelated line of the file."""
    tp = importlib.import_module("tribute_pay")
    env = Env(tp, monkeypatch)
    response = loop.run_until_complete(tp.tribute_webhook(request(body=b"not json")))
    assert response.status == 500
    (exc,) = [e for level, _, e in env.log.records if level == "exception"]
    native = [(f.filename, f.lineno, f.line) for f in __import__("traceback").extract_tb(exc.__traceback__)
              if f.filename.endswith(".cpp")]
    intake = "src/tribute_pay/webhook/intake.cpp"
    assert native[0] == (intake, line_of(intake, "co_await step("),
                         "Outcome answered = co_await step(c, credit_payment_event(c, d));")
    assert len(native) == 2 and not native[1][2], native


def test_a_suspended_body_shows_the_await_it_waits_in(monkeypatch, loop):
    tp = importlib.import_module("tribute_pay")
    Env(tp, monkeypatch)
    coro = tp.tribute_webhook(Deferred())
    assert coro.cr_frame.f_code is coro.cr_code  # not started: the function's own first line
    coro.send(None)
    where = "src/tribute_pay/webhook/intake.cpp"
    assert (coro.cr_frame.f_code.co_filename, coro.cr_frame.f_lineno) == (
        where, line_of(where, "co_await method(request, n::read)"))
    coro.close()


def test_a_body_suspended_in_a_step_shows_that_await_and_goes_on_from_it(monkeypatch, loop):
    tp = importlib.import_module("tribute_pay")
    env = Env(tp, monkeypatch)
    env.hold = loop.create_future()
    coro = tp.tribute_webhook(request())
    coro.send(None)  # in the crediting steps, at session.execute, inside the same coroutine object
    where = "src/tribute_pay/webhook/crediting.cpp"
    assert (coro.cr_frame.f_code.co_filename, coro.cr_frame.f_lineno) == (
        where, line_of(where, "co_await attempt(duplicate_check(c, session"))
    assert inspect.getcoroutinestate(coro) == "CORO_SUSPENDED"
    assert coro.cr_await is not None and coro.cr_await.cr_code.co_name == "execute"
    env.hold.set_result(None)
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert (done.value.value.status, done.value.value.text) == (200, "ok")
    assert env.credits == [(123, 1.5)]


def _child_path() -> list[str]:
    return [str(ROOT / "tests"), str(ROOT / "examples" / "bot"), str(ROOT / "bench"), *sys.path]


if __name__ == "__main__" and sys.argv[1:2] == ["host-rewrites-the-lock-table"]:
    sys.path[:0] = _child_path()
    print(json.dumps(host_rewrites_the_lock_table(sys.argv[2])))


def test_no_body_holds_a_plain_reference():
    """A reference a body holds across an await must be one the collector sees: in a body
    (a function returning Task) named references are `Local`, never a plain `Ref`."""
    offenders = []
    for path in sorted((ROOT / "src" / "tribute_pay").rglob("*.cpp")):
        inside = False
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if re.match(r"Task \w+\(", line):
                inside = True
            elif inside and line == "}":
                inside = False
            elif inside and re.match(r"\s*(const\s+)?Ref\s*&?\s*\w+\s*[=;,({]", line):
                offenders.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert offenders == []
