"""Names the module resolves at call time are served from a cache between calls: whatever the
host rebinds, adds or deletes on the module's namespace or on the builtins between two calls is
what the next call uses, exactly as for the same handler written in Python."""

from __future__ import annotations

import asyncio
import builtins
import collections
import decimal
import gc
import hashlib
import hmac
import importlib
import json
import types
import weakref
from typing import Any

import pytest

import test_replay_cache as replay
from conftest import RecordingLogger
from test_runtime import Env, request
from webhook_helpers import BareRequest, donation, encode

IMPLS = ["tribute_pay", "tribute_pay_py"]


@pytest.fixture(params=IMPLS)
def mod(request):
    return importlib.import_module(request.param)


def deliver(mod: Any) -> tuple[int, str]:
    response = asyncio.run(mod.tribute_webhook(request()))
    return response.status, response.text


def warm(mod: Any) -> None:
    """A few deliveries, so that every name the webhook reads has been found before."""
    for _ in range(3):
        assert deliver(mod) == (200, "ok")


def test_a_module_name_rebound_between_calls_is_the_one_used(mod, monkeypatch):
    env = Env(mod, monkeypatch)
    warm(mod)
    later = RecordingLogger()
    monkeypatch.setattr(mod, "logger", later)
    monkeypatch.setattr(mod, "_verify_tribute_signature", lambda raw, sig: False)
    assert deliver(mod) == (401, "bad signature")
    assert later.lines == [("error", "[Tribute] bad signature")]
    assert ("error", "[Tribute] bad signature") not in env.log.lines
    monkeypatch.setattr(mod, "_verify_tribute_signature", lambda raw, sig: True)
    assert deliver(mod) == (200, "ok")


def test_a_module_name_deleted_between_calls_raises_the_interpreters_name_error(mod, monkeypatch):
    Env(mod, monkeypatch)
    warm(mod)
    monkeypatch.delattr(mod, "logger")
    with pytest.raises(NameError) as raised:
        deliver(mod)
    assert str(raised.value) == "name 'logger' is not defined"
    assert raised.value.name == "logger"
    monkeypatch.undo()
    Env(mod, monkeypatch)
    assert deliver(mod) == (200, "ok")


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_a_builtin_shadowed_or_replaced_between_calls_is_the_one_used(mod, monkeypatch, where):
    env = Env(mod, monkeypatch)
    warm(mod)
    real_float = builtins.float
    seen: list[Any] = []

    def recording_float(x: Any = 0.0) -> float:
        seen.append(x)
        return real_float(x)

    if where == "module":
        monkeypatch.setattr(mod, "float", recording_float, raising=False)
    else:
        monkeypatch.setattr(builtins, "float", recording_float)
    assert deliver(mod) == (200, "ok")
    monkeypatch.undo()  # the builtin itself again, from the next call on
    assert seen
    assert env.credits[-1] == (123, real_float(seen[0]))
    count = len(seen)
    Env(mod, monkeypatch)
    assert deliver(mod) == (200, "ok")
    assert len(seen) == count


# The builtins str/int/float and the methods of exact str, bytes and dict have direct paths in
# the native module. Each row below hands one of them a value (through a rebound `json`, so the
# event's payload can hold any object, or a rebound money context, so the converted amount can
# be any object) and compares everything that comes of the delivery with the Python peer, which
# is the interpreter's own behaviour: answer, credits, log lines and the logged error's type.


class IntSub(int):
    pass


class IntRepr(int):
    def __repr__(self) -> str:
        return "250"


class StrSub(str):
    pass


class MajorIs(decimal.Context):
    """Money arithmetic whose converted amount is the given object, whatever was paid."""

    def __init__(self, major: Any) -> None:
        super().__init__()
        self.major = major

    def divide(self, a: Any, b: Any) -> Any:
        return self

    def quantize(self, *args: Any) -> Any:
        return self.major

    def compare_signal(self, a: Any, b: Any) -> Any:
        return 1


def outcome(mod: Any, monkeypatch: Any, *, payload: Any = None, context: Any = None, req: Any = None) -> str:
    env = Env(mod, monkeypatch)
    if payload is not None:
        event = {"name": "new_donation", "payload": payload}
        monkeypatch.setattr(mod, "json", types.SimpleNamespace(loads=lambda text: event))
    if context is not None:
        monkeypatch.setattr(mod, "_MONEY_CONTEXT", context)
    response = asyncio.run(mod.tribute_webhook(req if req is not None else request()))
    errors = [type(e).__name__ for _, _, e in env.log.records if e is not None]
    # repr: NaN compares unequal to itself
    return repr((response.status, response.text, env.credits, env.log.lines, errors, sorted(mod._recent_sigs)))


def both(monkeypatch: Any, **how: Any) -> list[str]:
    how.setdefault("req", request())  # one request, so one signature, for both
    seen = []
    for name in IMPLS:
        with monkeypatch.context() as m:
            seen.append(outcome(importlib.import_module(name), m, **how))
    return seen


def payload(**fields: Any) -> dict[str, Any]:
    return {"telegram_user_id": 123, "amount": 150, "currency": "rub", **fields}


NAN, INF = float("nan"), float("inf")
EDGE_CASES = {
    # int(x): the user id
    "int": [
        "42", " 42 ", "4_2", "\u0664\u0662", "4__2", "abc", "1" * 5000, True, IntSub(7), 7.9, 10**30, NAN, INF, [1],
        b"42",
        decimal.Decimal("7.5"), decimal.Decimal("NaN"), decimal.Decimal("Infinity"),
    ],
    # str(x): the amount in minor units (then Decimal(...) of the text)
    "str": [150, True, 150.5, -0.0, 1e16, NAN, INF, 10**30, 10**5000, IntSub(150), IntRepr(150), StrSub("150"),
            decimal.Decimal("1.5E+3")],
    # float(x): the converted amount, as credited
    "float": [
        decimal.Decimal("1.50"), decimal.Decimal("NaN"), decimal.Decimal("-Infinity"), decimal.Decimal("-0"),
        decimal.Decimal("1E+400"), NAN, INF, True, IntSub(3), 10**400, "1.5", " 2.5 ", "x", StrSub("2.5"), b"1.5",
    ],
}


@pytest.mark.parametrize(
    ("builtin", "value"), [(b, v) for b, values in EDGE_CASES.items() for v in values],
    ids=[f"{b}-{i}-{type(v).__name__}" for b, values in EDGE_CASES.items() for i, v in enumerate(values)])
def test_a_builtin_on_its_direct_path_gives_the_interpreters_result_or_error(monkeypatch, builtin, value):
    if builtin == "int":
        how = {"payload": payload(telegram_user_id=value)}
    elif builtin == "str":
        how = {"payload": payload(amount=value)}
    else:
        how = {"context": MajorIs(value)}
    native, python = both(monkeypatch, **how)
    assert native == python


def test_the_methods_of_exact_types_give_the_interpreters_result_or_error(monkeypatch):
    # bytes.decode of a body that is not UTF-8, and a body whose event is no dict
    for raw in (b"\xff\xfe{}", b'{"name": "new_donation", "payload": {"amount": "\xc3\xa9"}}', b"[1, 2]",
                encode(donation(currency="j\u0440y"))):
        native, python = both(monkeypatch, req=request(body=raw))
        assert native == python
    native, python = both(monkeypatch, req=request(body=b"\xff"))
    assert "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte" in native


def recording(base: type, calls: list, **methods: Any) -> Any:
    """A subclass of `base` whose listed methods record their calls and give the given result
    (None: the base method's)."""
    def make(name: str, result: Any) -> Any:
        def method(self, *args: Any) -> Any:
            calls.append((name, args))
            return getattr(base, name)(self, *args) if result is None else result
        return method
    return type(f"Recording{base.__name__}", (base,), {n: make(n, r) for n, r in methods.items()})


def test_a_method_of_a_subclass_of_an_exact_type_is_the_one_called(monkeypatch):
    # Each row: what is handed over, and what the subclass's method changes.
    seen: dict[str, list[str]] = {}
    for impl in IMPLS:
        mod = importlib.import_module(impl)
        calls: list = []
        rows = [
            # dict.get on the payload
            {"payload": recording(dict, calls, get=None)(payload())},
            # bytes.decode of the body
            {"req": BareRequest(recording(bytes, calls, decode=None)(encode(donation())), {"trbt-signature": "ab"})},
            # str.strip and str.lower of the signature
            {"req": BareRequest(encode(donation()), {"trbt-signature": recording(str, calls, strip=" Sha256=AB ",
                                                                                   lower=None)("x")})},
        ]
        for how in rows:
            how.setdefault("req", BareRequest(encode(donation()), {"trbt-signature": "ab"}))
            with monkeypatch.context() as m:
                seen.setdefault(impl, []).append(outcome(mod, m, **how))
        seen[impl].append(repr(calls))
    assert seen["tribute_pay"] == seen["tribute_pay_py"]
    assert seen["tribute_pay"][-1] == repr([("get", ("telegram_user_id",)), ("get", ("currency",)),
                                            ("get", ("amount",)), ("decode", ("utf-8",)), ("strip", ())])
    assert "' sha256=ab '" in seen["tribute_pay"][2]  # the signature as the subclass's strip gave it


def test_a_method_added_to_a_subclass_of_an_exact_type_after_calls_is_the_one_called(monkeypatch):
    # The signature header as text of the host's own type: its methods are the type's, first
    # inherited, then its own once the type gains them.
    seen: dict[str, list[str]] = {}
    for impl in IMPLS:
        mod = importlib.import_module(impl)

        class Header(str):
            pass

        req = BareRequest(encode(donation()), {"trbt-signature": Header(" SHA256=AB ")})
        for _ in range(2):
            with monkeypatch.context() as m:
                seen.setdefault(impl, []).append(outcome(mod, m, req=req))
        # An attribute of the instance itself first, then one the type gains.
        own = Header(" SHA256=AB ")
        own.strip = lambda: "SHA256=" + "D" * 64
        with monkeypatch.context() as m:
            seen[impl].append(outcome(mod, m, req=BareRequest(encode(donation()), {"trbt-signature": own})))
        Header.strip = lambda self: "SHA256=" + "C" * 64
        with monkeypatch.context() as m:
            seen[impl].append(outcome(mod, m, req=req))
    assert seen["tribute_pay"] == seen["tribute_pay_py"]
    # The replay cache holds the signature as the instance's or the type's own strip gave it.
    assert "'ab'" in seen["tribute_pay"][0]
    assert "'" + "d" * 64 + "'" in seen["tribute_pay"][2] and "'" + "c" * 64 + "'" in seen["tribute_pay"][3]


@pytest.mark.parametrize("builtin", ["str", "int"])
def test_a_builtin_rebound_on_the_module_is_the_one_called(mod, monkeypatch, builtin):
    env = Env(mod, monkeypatch)
    warm(mod)
    real = getattr(builtins, builtin)
    seen: list[Any] = []

    def recorder(x: Any) -> Any:
        seen.append(x)
        return real(x)

    monkeypatch.setattr(mod, builtin, recorder, raising=False)
    assert deliver(mod) == (200, "ok")
    assert seen and env.credits[-1] == (123, 1.5)
    # str(amount) of the whole-number amount too, not only of the texts around it.
    assert builtin != "str" or 150 in seen
    monkeypatch.delattr(mod, builtin)  # the builtin again, from the next call on
    count = len(seen)
    assert deliver(mod) == (200, "ok")
    assert len(seen) == count


def test_the_signature_functions_rebound_are_the_ones_called(mod, monkeypatch):
    import hashlib
    import hmac

    verify, normalize = mod._verify_tribute_signature, mod._normalize_sig
    env = Env(mod, monkeypatch)
    monkeypatch.setattr(mod, "_verify_tribute_signature", verify)
    monkeypatch.setattr(mod, "TRIBUTE_API_KEY", "fast-path-key")

    bodies = {tg_id: encode(donation(tg_id=tg_id, amount=150)) for tg_id in range(1, 6)}

    def digest(tg_id: int) -> str:
        return hmac.new(b"fast-path-key", bodies[tg_id], hashlib.sha256).hexdigest()

    def deliver_signed(tg_id: int) -> tuple[int, str]:
        header = {"trbt-signature": " SHA256=" + digest(tg_id).upper()}
        response = asyncio.run(mod.tribute_webhook(BareRequest(bodies[tg_id], header)))
        return response.status, response.text

    for tg_id in (1, 2):
        assert deliver_signed(tg_id) == (200, "ok")
    seen: list[Any] = []

    def recording(h: Any) -> Any:
        seen.append(h)
        return normalize(h) + "!" * (len(seen) - 1)  # the webhook's own call gets a mark

    monkeypatch.setattr(mod, "_normalize_sig", recording)
    mod._recent_sigs.clear()
    assert deliver_signed(3) == (200, "ok")
    assert len(seen) == 2 and seen[0] is seen[1]  # the check's call, then the webhook's
    (key,) = mod._recent_sigs
    assert key.endswith("!") and key == normalize(seen[0]) + "!"

    calls: list[Any] = []
    monkeypatch.setattr(mod, "_verify_tribute_signature", lambda raw, sig: calls.append(sig) or False)
    assert deliver_signed(4) == (401, "bad signature")
    assert len(calls) == 1
    monkeypatch.setattr(mod, "_verify_tribute_signature", verify)
    monkeypatch.setattr(mod, "_normalize_sig", normalize)
    mod._recent_sigs.clear()
    assert deliver_signed(5) == (200, "ok")
    assert list(mod._recent_sigs) == [digest(5)]
    assert env.credits[-1] == (5, 1.5)


@pytest.mark.parametrize("module, name", [("json", "loads"), ("web", "Response"), ("asyncio", "Lock")])
def test_a_module_attribute_rebound_between_calls_is_the_one_used(mod, monkeypatch, module, name):
    Env(mod, monkeypatch)
    warm(mod)
    real = getattr(getattr(mod, module), name)
    seen: list[Any] = []

    def recorder(*args: Any, **kwargs: Any) -> Any:
        seen.append(name)
        return real(*args, **kwargs)

    # Rebound on the module itself, then the module's name bound to another module object.
    monkeypatch.setattr(getattr(mod, module), name, recorder)
    assert deliver(mod) == (200, "ok") and seen == [name]
    monkeypatch.undo()
    env = Env(mod, monkeypatch)
    assert deliver(mod) == (200, "ok") and seen == [name]
    stand_in = types.ModuleType(module)
    stand_in.__dict__.update(vars(getattr(mod, module)))
    setattr(stand_in, name, recorder)
    monkeypatch.setattr(mod, module, stand_in)
    assert deliver(mod) == (200, "ok") and seen == [name, name]
    # An attribute the module lacks: the interpreter's own error (raised, or logged by the guard).
    delattr(stand_in, name)
    message = f"module '{stand_in.__name__}' has no attribute '{name}'"
    try:
        deliver(mod)
    except AttributeError as raised:
        assert str(raised) == message
    else:
        assert ("exception", f"[Tribute] webhook error: {message}") in env.log.lines


def test_decimal_and_the_money_context_rebound_are_the_ones_called(mod, monkeypatch):
    env = Env(mod, monkeypatch)
    warm(mod)
    made: list[Any] = []

    class Recording(decimal.Decimal):
        def __new__(cls, value: Any = "0", context: Any = None) -> Any:
            made.append(value)
            return decimal.Decimal(value, context)

    monkeypatch.setattr(mod, "Decimal", Recording)
    for round_ in (1, 2):
        assert deliver(mod) == (200, "ok")
        # the amount, the scale, the cent, and the float's printed form read back by the check
        assert made[-4:] == ["150", 100, "0.01", "1.5"] and len(made) == 4 * round_
    monkeypatch.setattr(mod, "Decimal", decimal.Decimal)

    divisors: list[Any] = []

    class Context(decimal.Context):
        def divide(self, a: Any, b: Any) -> Any:
            divisors.append(b)
            return super().divide(a, b)

    money = mod._MONEY_CONTEXT
    monkeypatch.setattr(mod, "_MONEY_CONTEXT", Context(prec=money.prec, rounding=money.rounding, Emin=money.Emin,
                                                      Emax=money.Emax, traps=[decimal.InvalidOperation]))
    for _ in range(2):
        assert deliver(mod) == (200, "ok")
    assert len(divisors) == 2 and divisors[0] == divisors[1] == 100 and divisors[0] is not divisors[1]
    assert env.credits[-1] == (123, 1.5)


def test_float_rebound_is_called_for_each_use_of_the_amount(mod, monkeypatch):
    Env(mod, monkeypatch)
    warm(mod)
    seen: list[Any] = []

    def recording_float(x: Any) -> float:
        seen.append(x)
        return float(x)

    monkeypatch.setattr(mod, "float", recording_float, raising=False)
    assert deliver(mod) == (200, "ok")
    # The check that the float gives the amount back, the duplicate query, the credit, the
    # payment record and the notice each convert it.
    assert seen == [decimal.Decimal("1.50")] * 5

    # What the rebound float gives is what the bot would be handed: one that does not give
    # the amount back is refused.
    monkeypatch.setattr(mod, "float", lambda x: 2.5, raising=False)
    assert deliver(mod) == (400, "bad payload")

    # Rebound in the middle of a delivery, after the builtin's first conversion: each later use
    # calls the new one.
    monkeypatch.delattr(mod, "float")
    seen.clear()
    credit = mod.update_balance

    async def rebinding_credit(session: Any, tg_id: Any, amount: Any) -> Any:
        monkeypatch.setattr(mod, "float", recording_float, raising=False)
        return await credit(session, tg_id, amount)

    monkeypatch.setattr(mod, "update_balance", rebinding_credit)
    assert deliver(mod) == (200, "ok")
    assert seen == [decimal.Decimal("1.50")] * 2  # the payment record and the notice


@pytest.mark.parametrize("amount, capitals, minor", [(150, 1, "150"), ("1.5E+2", 1, "1.5E+2"), ("1.5E+2", 0, "1.5e+2")])
def test_the_amounts_in_the_log_line_are_formatted_as_the_interpreter_formats_them(mod, monkeypatch, amount, capitals,
                                                                                    minor):
    env = Env(mod, monkeypatch)
    warm(mod)

    async def under_the_tasks_own_context() -> Any:
        # The task's context decides how an exponent is written, as for f"{amount}". A context
        # of its own: the one getcontext() gives may be shared with the tests that follow.
        with decimal.localcontext() as context:
            context.capitals = capitals
            return await mod.tribute_webhook(request(amount=amount))

    assert asyncio.run(under_the_tasks_own_context()).status == 200
    assert env.log.lines[-1] == ("info", f"[Tribute] Payment successful. {minor} (minor) -> 1.50 RUB credited for tg_id=123.")


def test_a_decimal_of_the_hosts_own_type_is_formatted_by_its_own_format(mod, monkeypatch):
    env = Env(mod, monkeypatch)
    warm(mod)

    class Shown(decimal.Decimal):
        def __format__(self, spec: str) -> str:
            return f"<{spec!r} {decimal.Decimal.__str__(self)}>"

    monkeypatch.setattr(mod, "Decimal", Shown)
    for _ in range(2):
        assert deliver(mod) == (200, "ok")
        assert env.log.lines[-1] == ("info", "[Tribute] Payment successful. <'' 150> (minor) -> 1.50 RUB credited for tg_id=123.")


def _counting_release(self):
    # A stand-in for Lock.release's code (it runs with asyncio.locks' globals).
    _released.append(self)  # noqa: F821
    if self._locked:
        self._locked = False
        self._wake_up_first()
    else:
        raise RuntimeError("Lock is not acquired.")


@pytest.mark.parametrize(
    "change",
    ["acquire", "release", "_wake_up_first", "__aenter__", "__aexit__", "__init__", "release.__code__",
     "release.__code__ under its own name", "release of the replay lock", "acquire of the replay lock"],
)
def test_a_changed_asyncio_lock_is_used_as_changed(mod, monkeypatch, change):
    """The locks are taken and released without their Python methods only while those are
    asyncio's own: a method replaced on the class, a function's code replaced, or an attribute of
    the instance hiding a method is what runs, as it would for the same code in Python."""
    env = Env(mod, monkeypatch)
    warm(mod)
    replay_lock = mod._recent_sigs_lock
    seen: list[str] = []
    if change.startswith("release.__code__"):
        code = _counting_release.__code__
        if change.endswith("under its own name"):  # what asyncio's own would look like
            code = code.replace(co_name="release", co_qualname="Lock.release",
                                co_filename=asyncio.Lock.release.__code__.co_filename)
        monkeypatch.setattr(asyncio.locks, "_released", [], raising=False)
        monkeypatch.setattr(asyncio.Lock.release, "__code__", code)
    elif change.endswith(" of the replay lock"):
        name = change.split()[0]
        real = getattr(replay_lock, name)

        def hiding(*args: Any) -> Any:
            seen.append(name)
            return real(*args)

        monkeypatch.setattr(replay_lock, name, hiding, raising=False)
    else:
        real = getattr(asyncio.Lock, change)

        def replaced(self: Any, *args: Any) -> Any:
            seen.append(change)
            return real(self, *args)

        monkeypatch.setattr(asyncio.Lock, change, replaced)
    assert deliver(mod) == (200, "ok")
    if change.startswith("release.__code__"):
        seen = ["release"] * len(asyncio.locks._released)
        assert replay_lock in asyncio.locks._released
    assert seen, f"{change} was not called"
    assert env.credits[-1] == (123, 1.5)
    assert not replay_lock.locked() and replay_lock._waiters is None
    assert mod._payment_locks == {}
    # Put back: the next delivery takes the locks as before, and leaves them free.
    monkeypatch.undo()
    env = Env(mod, monkeypatch)
    assert deliver(mod) == (200, "ok") and env.credits == [(123, 1.5)]
    assert not mod._recent_sigs_lock.locked()


def test_a_lock_that_had_waiters_is_taken_through_its_methods(mod, monkeypatch):
    """After a task waited for the replay lock its waiters are a deque: the lock's own methods
    take it from then on, with the same answers."""
    env = Env(mod, monkeypatch)
    warm(mod)
    lock = mod._recent_sigs_lock
    before = len(env.credits)

    async def contended() -> list[tuple[int, str]]:
        await lock.acquire()
        first = asyncio.ensure_future(mod.tribute_webhook(request()))
        while not lock._waiters:
            await asyncio.sleep(0)
        lock.release()
        answers = [await first]
        answers.append(await mod.tribute_webhook(request()))
        return [(r.status, r.text) for r in answers]

    assert asyncio.run(contended()) == [(200, "ok"), (200, "ok")]
    assert len(env.credits) == before + 2 and not lock.locked() and len(lock._waiters) == 0


# Large amounts whose float gives them back to the cent (others are answered 400 before any lock).
@pytest.mark.parametrize("amount", [1, 10, 100, 150, 10**6 + 1, 10**17, 7 * 10**17, 2**52 * 100, 10**21])
def test_a_payment_in_flight_is_listed_under_its_own_key(mod, monkeypatch, amount):
    """The payment locks' dict holds each delivery's entry under the hash the interpreter gives
    its key, so an equal key made anywhere else finds it (amounts up to 18 digits and beyond)."""
    env = Env(mod, monkeypatch)

    async def in_flight() -> tuple[Any, bool, bool]:
        env.hold = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(mod.tribute_webhook(request(amount=amount)))
        while not mod._payment_locks:
            await asyncio.sleep(0)
        ((key, lock),) = mod._payment_locks.items()
        equal = (int(str(key[0])), decimal.Decimal(str(key[1])))
        found = mod._payment_locks.get(equal) is lock and equal in mod._payment_locks
        env.hold.set_result(None)
        assert (await task).status == 200
        return key, found, hash(key) == hash(equal)

    key, found, same_hash = asyncio.run(in_flight())
    assert key == (123, decimal.Decimal(amount) / 100) and same_hash
    assert found
    assert mod._payment_locks == {}


def test_a_key_of_the_hosts_own_type_is_hashed_at_each_use(monkeypatch):
    """A user id of the host's own int type (its own __hash__) is hashed by its own code each
    time the payment locks' dict needs it, as many times as by the same code in Python."""
    counts = []
    for name in IMPLS:
        with monkeypatch.context() as m:
            module = importlib.import_module(name)
            hashed: list[int] = []

            class UserId(int):
                def __hash__(self) -> int:
                    hashed.append(int(self))
                    return int.__hash__(self)

            m.setattr(module, "int", UserId, raising=False)
            env = Env(module, m)
            assert deliver(module) == (200, "ok") and env.credits == [(123, 1.5)]
            assert module._payment_locks == {}
            counts.append(len(hashed))
    assert counts[0] == counts[1] > 0


def which_lock(mod: Any, lock: Any) -> str:
    return "replay" if lock is mod._recent_sigs_lock else "payment"


@pytest.mark.parametrize("methods", [("__aenter__", "__aexit__"), ("acquire", "release")])
def test_the_payment_lock_is_taken_by_its_async_with_protocol(monkeypatch, methods):
    """Both locks are held with `async with lock:`: the methods the statement calls, patched on
    asyncio.Lock, are called for each lock in the same order as by the same code in Python."""
    calls = []
    for name in IMPLS:
        with monkeypatch.context() as m:
            module = importlib.import_module(name)
            env = Env(module, m)
            seen: list[tuple[str, str]] = []
            for method in methods:
                real = getattr(asyncio.Lock, method)

                def patched(self: Any, *args: Any, _real: Any = real, _name: str = method, _mod: Any = module) -> Any:
                    seen.append((_name, which_lock(_mod, self)))
                    return _real(self, *args)

                m.setattr(asyncio.Lock, method, patched)
            assert deliver(module) == (200, "ok") and env.credits == [(123, 1.5)]
            calls.append(seen)
    assert calls[0] == calls[1]
    assert {lock for _, lock in calls[0]} == {"replay", "payment"}


@pytest.mark.parametrize("suppress", [False, True])
def test_a_payment_lock_of_a_subclass_exits_through_its_own_aexit(monkeypatch, suppress):
    """A lock class of the host's own with its own __aexit__ gets the block's error there, and
    an error it suppresses ends the block as `async with` ends it: the delivery is answered as
    credited."""
    seen = []
    for name in IMPLS:
        with monkeypatch.context() as m:
            module = importlib.import_module(name)
            env = Env(module, m)
            env.credit_error = ValueError("credit failed")
            exits: list[str] = []

            class Lock(asyncio.Lock):
                async def __aexit__(self, typ: Any, exc: Any, tb: Any) -> bool:
                    exits.append(getattr(typ, "__name__", repr(typ)))
                    await super().__aexit__(typ, exc, tb)
                    return suppress

            m.setattr(module, "asyncio", types.SimpleNamespace(Lock=Lock))
            status = deliver(module)
            seen.append((status, exits, env.log.lines[-1], module._payment_locks))
    assert seen[0] == seen[1]
    assert seen[0][0] == ((200, "ok") if suppress else (500, "error"))
    assert seen[0][1] == ["ValueError"]


class _RecordsItemCalls:
    """The item methods a payment lock's index is used through, each noting its call."""

    calls: list

    def get(self, key: Any, default: Any = None) -> Any:
        self.calls.append("get")
        return super().get(key, default)  # type: ignore[misc]

    def __setitem__(self, key: Any, value: Any) -> None:
        self.calls.append("setitem")
        super().__setitem__(key, value)  # type: ignore[misc]

    def __delitem__(self, key: Any) -> None:
        self.calls.append("delitem")
        super().__delitem__(key)  # type: ignore[misc]


class CallsRecorded(_RecordsItemCalls, dict):
    """A dict subclass whose item methods are its own."""

    def __init__(self, calls: list) -> None:
        super().__init__()
        self.calls = calls

    def __getitem__(self, key: Any) -> Any:
        self.calls.append("getitem")
        return super().__getitem__(key)


class UserDictRecorded(_RecordsItemCalls, collections.UserDict):
    def __init__(self, calls: list) -> None:
        self.calls = calls
        super().__init__()


@pytest.mark.parametrize("kind", [CallsRecorded, UserDictRecorded, lambda calls: weakref.WeakValueDictionary()])
def test_payment_locks_of_another_mapping_are_used_through_its_own_methods(monkeypatch, kind):
    """`_payment_locks` rebound to a mapping that is not an exact dict is read and written by its
    own methods, in the order of the Python code, and gives the same answers."""
    seen = []
    for name in IMPLS:
        with monkeypatch.context() as m:
            module = importlib.import_module(name)
            env = Env(module, m)
            calls: list[str] = []
            table = kind(calls)
            m.setattr(module, "_payment_locks", table)
            answers = [deliver(module), deliver(module)]
            seen.append((answers, env.credits, calls, dict(table)))
    assert seen[0] == seen[1]
    assert seen[0][0] == [(200, "ok")] * 2


def test_a_credit_result_is_not_kept_across_the_following_awaits(mod, monkeypatch):
    """What update_balance returned is dropped once awaited, as an unused await result is: a
    cycle through it and the suspended coroutine is the collector's to break."""
    Env(mod, monkeypatch)
    held: list[Any] = []

    class Credited:
        pass

    async def update_balance(session: Any, tg_id: Any, amount: Any) -> Any:
        result = Credited()
        result.coroutine = held[0]  # the cycle: the result -> the coroutine (-> the result?)
        held.append(weakref.ref(result))
        return result

    @types.coroutine
    def pause() -> Any:
        yield

    async def add_payment(session: Any, tg_id: Any, amount: Any, system: Any) -> None:
        await pause()

    monkeypatch.setattr(mod, "update_balance", update_balance)
    monkeypatch.setattr(mod, "add_payment", add_payment)
    coro = mod.tribute_webhook(request())
    held.append(coro)
    assert coro.send(None) is None  # suspended in add_payment
    result = held.pop()
    del coro
    held.clear()
    gc.collect()
    assert result() is None
    assert mod._payment_locks == {}


class SyncEnter:
    def __aenter__(self) -> Any:
        return None

    async def __aexit__(self, *exc: Any) -> None:
        return None


class SyncExit:
    async def __aenter__(self) -> Any:
        return None

    def __aexit__(self, *exc: Any) -> bool:
        return False


def plain_generator() -> Any:
    yield


@pytest.mark.parametrize(
    "name, value",
    [
        ("claim_tribute_event", lambda session, key: True),  # a bool where an awaitable belongs
        ("update_balance", lambda session, tg_id, amount: 1),
        ("update_balance", lambda session, tg_id, amount: plain_generator()),
        ("async_session_maker", SyncEnter),
        ("async_session_maker", SyncExit),
    ],
)
def test_awaiting_what_cannot_be_awaited_raises_the_interpreters_error(monkeypatch, name, value):
    seen = []
    for impl in IMPLS:
        with monkeypatch.context() as m:
            module = importlib.import_module(impl)
            env = Env(module, m)
            m.setattr(module, name, value)
            seen.append((deliver(module), env.log.lines[-1]))
    assert seen[0] == seen[1]
    assert seen[0][0] == (500, "error") and "await" in seen[0][1][1]


class ReplayKey(str):
    """A key of the host's own text type."""


# What a host does to the cache between two deliveries, each followed by a delivery 61 s later,
# so that every entry the host made old is due for the purge.
HOST_EDITS = {
    "adds an old entry": lambda cache, now: cache.__setitem__("old", now - 1000.0),
    "adds a fresh entry": lambda cache, now: cache.__setitem__("fresh", now + 30.0),
    "adds entries out of order": lambda cache, now: cache.update({"late": now + 30.0, "early": now - 1000.0}),
    "makes a kept entry old": lambda cache, now: cache.__setitem__(next(iter(cache)), now - 1000.0),
    "deletes a kept entry": lambda cache, now: cache.pop(next(iter(cache))),
    "clears the cache": lambda cache, now: cache.clear(),
    "adds an int time": lambda cache, now: cache.__setitem__("int", int(now) - 1000),
    "adds a key of its own type": lambda cache, now: cache.__setitem__(ReplayKey("own"), now - 1000.0),
}


@pytest.mark.parametrize("edit", HOST_EDITS.values(), ids=HOST_EDITS.keys())
def test_an_edit_of_the_host_between_deliveries_is_purged_as_the_walk_purges(tp, monkeypatch, edit):
    # Here, not with the other replay cache tests, so that it runs on every interpreter: 3.11
    # and 3.12+ learn of the host's edits in different ways. Several deliveries first, so that
    # whatever the module keeps beside the dict is warm.
    clock = replay.Clock()
    monkeypatch.setattr(tp, "time", clock)
    monkeypatch.setattr(tp, "logger", replay.Quiet())
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", replay.KEY)
    monkeypatch.setattr(tp, "_RECENT_TTL", 60.0)
    model = {}
    for n in range(3):
        clock.now += 1.0
        replay.walk(model, replay.deliver(tp, n), clock.now, 60.0)
    for n in range(3, 6):
        edit(tp._recent_sigs, clock.now)
        edit(model, clock.now)
        clock.now += 61.0
        body = json.dumps({"name": "not_a_balance_event", "n": n}).encode()
        replay.walk(model, hmac.new(replay.KEY.encode(), body, hashlib.sha256).hexdigest(), clock.now, 60.0)
        replay.deliver(tp, n)
        assert list(tp._recent_sigs.items()) == list(model.items())
