"""The native module and its pure-Python peer, given the same input, behave the same.

Both modules are imported into this one process. For every example, each module gets the same
recording stand-ins rebound on its namespace (the bot's database functions, the logger, the
query builders, the clock) and the same configuration values; the test then compares, module
against module: the answer, the log lines (with the exception being handled for
`logger.exception`), every call into the bot's functions with its arguments, the Telegram
calls made through a real Bot, the chat's FSM state and data afterwards, and the replay cache.

The chat handlers run through real aiogram Dispatchers (one per module, each with its own
router and FSM storage); the webhook runs behind a real aiohttp server on 127.0.0.1.

    TRIBUTE_PAY_LONG=1 pytest tests/test_differential.py     # ten times the examples
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import hashlib
import hmac
import importlib
import json
import os
import sys
from datetime import datetime, timezone
from decimal import Decimal
from typing import Any

import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import event as tally
from hypothesis import strategies as st

native = pytest.importorskip("tribute_pay", reason="the native module is not installed")
peer = importlib.import_module("tribute_pay_py")
MODULES = {"native": native, "peer": peer}

LONG = os.environ.get("TRIBUTE_PAY_LONG") == "1"


def examples(n: int):
    return settings(
        max_examples=n * 10 if LONG else n,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
        print_blob=True,
    )


SESSION = type("Session", (), {"__repr__": lambda self: "<session>"})()


# --------------------------------------------------------------------------------------------
# what gets compared


def describe(v: Any) -> Any:
    """A comparable, printable form of a value the modules handed to the bot or the frameworks."""
    from aiogram.fsm.state import State
    from pydantic import BaseModel

    if v is SESSION:
        return "<session>"
    if isinstance(v, (bool, int, float, str, bytes, type(None), Decimal)):
        return (type(v).__name__, repr(v))
    if isinstance(v, State):
        return ("State", v.state)
    if isinstance(v, datetime):
        return ("datetime", v.isoformat())
    if isinstance(v, BaseModel):
        return (type(v).__name__, describe(v.model_dump(exclude_none=True)))
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [describe(x) for x in v])
    if isinstance(v, dict):
        return ("dict", [(describe(k), describe(x)) for k, x in v.items()])
    if isinstance(v, BaseException):
        return ("exception", type(v).__name__, str(v))
    return (type(v).__name__, repr(v))


class Trace:
    def __init__(self) -> None:
        self.events: list[tuple] = []

    def add(self, *event: Any) -> None:
        self.events.append(event)


class TraceLogger:
    def __init__(self, trace: Trace) -> None:
        self.trace = trace

    def _add(self, level: str, args: tuple, kwargs: dict) -> None:
        self.trace.add("log", level, [describe(a) for a in args], sorted(kwargs))

    def info(self, *args, **kwargs):
        self._add("info", args, kwargs)

    def warning(self, *args, **kwargs):
        self._add("warning", args, kwargs)

    def error(self, *args, **kwargs):
        self._add("error", args, kwargs)

    def exception(self, *args, **kwargs):
        handled = sys.exc_info()[1]
        self._add("exception", args, kwargs)
        self.trace.add("handled", describe(handled))


class Fault(Exception):
    """A failure injected into a stand-in."""


def failure(kind: str) -> BaseException:
    return {
        "runtime": RuntimeError("stand-in failed"),
        "value": ValueError("bad value from the bot"),
        "key": KeyError("k"),
        "fault": Fault(""),
        "cancel": asyncio.CancelledError(),
    }[kind]


class Rebound:
    """Rebinds names on a module namespace for one example and puts the old values back."""

    def __init__(self, mod, names: dict) -> None:
        self.mod, self.names, self.saved = mod, names, {}

    _UNBOUND = object()

    def __enter__(self):
        for name, value in self.names.items():
            self.saved[name] = getattr(self.mod, name, self._UNBOUND)  # an optional name may be unbound
            setattr(self.mod, name, value)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is self._UNBOUND:
                delattr(self.mod, name)
            else:
                setattr(self.mod, name, value)


def outcome_of(exc: BaseException | None, result: Any = None) -> tuple:
    if exc is None:
        return ("returned", describe(result))
    return ("raised", type(exc).__name__, str(exc))


def assert_same(runs: dict[str, Any]) -> None:
    n, p = runs["native"], runs["peer"]
    if n != p:
        # Name the first place where they part, then show both in full.
        for key in n:
            if n[key] != p.get(key):
                if isinstance(n[key], list) and isinstance(p.get(key), list):
                    for i, (a, b) in enumerate(zip(n[key], p[key])):
                        if a != b:
                            raise AssertionError(f"{key}[{i}] differs:\n native: {a!r}\n peer:   {b!r}\n"
                                                 f"full native: {n!r}\nfull peer:   {p!r}")
                raise AssertionError(f"{key} differs:\n native: {n[key]!r}\n peer:   {p.get(key)!r}")
        raise AssertionError(f"runs differ:\n native: {n!r}\n peer:   {p!r}")


# --------------------------------------------------------------------------------------------
# the event loop of this file's tests (hypothesis drives sync tests; each example runs here)


class InlineExecutor(concurrent.futures.ThreadPoolExecutor):
    """aiogram runs its synchronous filters (the magic filters of the module's routes) through
    `asyncio.to_thread`; here they run in place, which keeps each example cheap and changes
    nothing the handlers can see."""

    def submit(self, fn, /, *args, **kwargs):
        future: concurrent.futures.Future = concurrent.futures.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as exc:
            future.set_exception(exc)
        return future


class Loop:
    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.loop.set_default_executor(InlineExecutor(max_workers=1))

    def run(self, coro):
        return self.loop.run_until_complete(coro)

    def close(self) -> None:
        self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        self.loop.close()


@pytest.fixture(scope="module")
def loop():
    lp = Loop()
    yield lp
    lp.close()


# --------------------------------------------------------------------------------------------
# inputs
#
# Hypothesis draws one byte string per example and the generators below read their choices
# from it. Each table lists its ordinary value first: a zero byte (and a used-up tape) picks
# it, so hypothesis shrinks a failing example towards the plainest input that still fails.


class Tape:
    def __init__(self, data: bytes) -> None:
        self.data, self.i = data, 0

    def __repr__(self) -> str:
        return f"Tape({self.data!r})"

    def byte(self) -> int:
        if self.i < len(self.data):
            self.i += 1
            return self.data[self.i - 1]
        return 0

    def below(self, n: int) -> int:
        if n <= 256:
            return self.byte() % n
        return (self.byte() << 16 | self.byte() << 8 | self.byte()) % n

    def choice(self, seq):
        return seq[self.below(len(seq))]

    def rare(self, per256: int = 32) -> bool:
        return self.byte() >= 256 - per256

    def text(self, alphabet: str, max_len: int) -> str:
        return "".join(self.choice(alphabet) for _ in range(self.below(max_len + 1)))


def tapes(size: int = 160):
    return st.binary(max_size=size).map(Tape)


ALPHABET = "a1 _-.|é€ф٣\t\u00a0Z9+"
NOTE_ALPHABET = "a\"\\\x00\x1f\b\u2028\ud800\udfff😀é/"


def code_like(t: Tape):
    return t.choice(["RUB", "rub", "Rub", "usd", "EUR", "jpy", "KRW", "byn", "kzt", "uah", "gbp", " rub", "rub ",
                     "", None, "xyz", "ı", "ß", "ǆ", "ﬀ", 5, ["rub"], True, lambda: t.text(ALPHABET, 5)])


def resolve(v):
    return v() if callable(v) else v


# --------------------------------------------------------------------------------------------
# plain functions


@examples(2000)
@given(t=tapes(16))
def test_currency_tables_and_link_agree(t):
    code = resolve(code_like(t))
    link = t.choice(["https://t.me/tribute/app?startapp=x", "", None, 7, "ссылка"])
    note(f"code={code!r} link={link!r}")
    runs = {}
    for name, mod in MODULES.items():
        got = {}
        for fname in ("_currency_symbol", "_minor_scale"):
            try:
                got[fname] = ("returned", describe(getattr(mod, fname)(code)))
            except Exception as exc:
                got[fname] = outcome_of(exc)
        with Rebound(mod, {"TRIBUTE_LINK": link}):
            got["link is the configured object"] = (mod.generate_tribute_link(5, 500) is link
                                                    and mod.generate_tribute_link(7) is link)
        runs[name] = got
    assert_same(runs)


KEY = "diff-key"
HEX = "0123456789abcdef"


def sign(body: bytes, key: str = KEY) -> str:
    return hmac.new(key.encode("utf-8"), body, hashlib.sha256).hexdigest()


def signature_header(t: Tape, body: bytes, key: Any) -> str | None:
    """A header value around the body's true signature: letter case, the prefix, whitespace,
    one wrong character, other lengths, non-ASCII, junk, or none at all."""
    true = sign(body, key) if isinstance(key, str) and key else sign(body)
    kind = t.choice(["true", "cased", "prefixed", "wrong", "length", "nonascii", "none", "empty", "blank",
                     "double-prefix", "inner-space", "junk", "true", "true"])
    if kind == "true":
        return true
    if kind == "cased":
        return "".join(c.upper() if t.byte() & 1 else c for c in true)
    if kind == "prefixed":
        prefix = "".join(c.upper() if t.byte() & 1 else c for c in "sha256=")
        pad = t.choice(["", " ", "\t", " \t "])
        return pad + prefix + true + pad
    if kind == "wrong":
        i = t.below(64)
        return true[:i] + t.choice([c for c in HEX if c != true[i]]) + true[i + 1:]
    if kind == "length":
        return true[: t.below(64)] if t.byte() & 1 else true + t.choice(HEX)
    if kind == "nonascii":
        i = t.below(64)
        return true[:i] + t.choice(["é", "ф", "€", "\u00a0", "𝟘", "٣"]) + true[i + 1:]
    if kind == "none":
        return None
    if kind == "empty":
        return ""
    if kind == "blank":
        return t.choice([" ", "\t", " \t ", "\u2003"])
    if kind == "double-prefix":
        return "sha256=sha256=" + true
    if kind == "inner-space":
        return "sha256= " + true
    return t.text(ALPHABET + HEX, 70)


@examples(2000)
@given(t=tapes(120))
def test_signature_check_agrees(t):
    body = bytes(t.byte() for _ in range(t.below(48)))
    key = t.choice([KEY, "", None, "ключ", 5, b"raw", KEY, KEY])
    header = signature_header(t, body, key)
    if t.rare(24):
        header = t.choice(["\r\n", "\x00", "\x0b"]).join([header or "", "x"])
    note(f"body={body!r} key={key!r} header={header!r}")
    runs = {}
    for name, mod in MODULES.items():
        trace = Trace()
        with Rebound(mod, {"TRIBUTE_API_KEY": key, "logger": TraceLogger(trace)}):
            got = {}
            for label, call in (("normalize", lambda: mod._normalize_sig(header)),
                                ("verify", lambda: mod._verify_tribute_signature(body, header))):
                try:
                    got[label] = ("returned", describe(call()))
                except Exception as exc:
                    got[label] = outcome_of(exc)
            got["trace"] = trace.events
        runs[name] = got
    assert_same(runs)


# --------------------------------------------------------------------------------------------
# the webhook

BALANCE = ["new_donation", "new_subscription", "new_digital_product", "recurrent_donation"]
NAN, INF = float("nan"), float("inf")


def event_name(t: Tape):
    return t.choice([
        *BALANCE, "  new_donation\n", "\tnew_subscription ", "NEW_DONATION", "New_Donation", "new_donation_x",
        "cancelled_subscription", "", "None", None, False, 0, 5, 1.5, ["new_donation"], {"a": 1},
        lambda: t.text(ALPHABET, 8),
    ])


def user_id(t: Tape):
    return t.choice([
        lambda: 1 + t.below(10**9), 123, 0, -1, -7, 2**40, 2**63, 2**70, 12.9, -0.5, 1e12, 0.0, NAN, INF,
        "123", " 77 ", "12.5", "abc", "", "0", "-3", "1_000", "٣", True, False, None, [], [1], {},
    ])


def amount(t: Tape):
    return t.choice([
        lambda: 1 + t.below(10**7), 150, 125, 0, -100, 1, 50, 10**20 + 7, 10**30, 0.5, 0.4, 1.5, 0.005, 1e-7, 2.675,
        1e25, 1e30, -0.5, NAN, INF, -INF, -0.0, "150", " 150 ", "1e3", "abc", "", "0", "NaN", "Infinity",
        "-Infinity", "1_000", "0x10", "sNaN", "1" * 40, "9" * 30 + ".5", "12,5", True, False, None, [], {},
        [150],
        # Past 2^46 major units the float handed to the bot may not give the cents back: by its
        # exact value (...262), by its repr (...225), or by both (...401).
        7036874417766400, 7036874417766401, 12578187928951262, 60347028809782225,
    ])


def currency(t: Tape):
    return t.choice(["rub", "RUB", "jpy", "JPY", "krw", "usd", "byn", "xyz", " rub", "", "None", None, 0, 3,
                     ["rub"], True, lambda: t.text(ALPHABET, 4)])


def event(t: Tape) -> dict:
    ev: dict[str, Any] = {}
    if not t.rare(24):
        ev["name"] = resolve(event_name(t))
    shape = t.below(12)
    if shape == 11:
        pass  # no payload
    elif shape == 10:
        ev["payload"] = t.choice([None, False, 0, "", [], {}, "text", [1], 5, True])
    else:
        payload: dict[str, Any] = {}
        for field, odd, usual in (("telegram_user_id", user_id, lambda: 1 + t.below(10**9)),
                                  ("amount", amount, lambda: 1 + t.below(10**6)),
                                  ("currency", currency, lambda: t.choice(["rub", "RUB", "jpy", "usd"]))):
            how = t.choice(["usual", "usual", "odd", "absent"])
            if how == "absent":
                continue
            payload[field] = resolve(odd(t)) if how == "odd" else usual()
        if t.byte() & 1:
            payload["donation_name"] = t.text(ALPHABET, 8)
            payload["nested"] = {"list": [1, 2.5, None, "x'y\"z"], "flag": bool(t.byte() & 1)}
        if t.byte() & 1:
            # Text and numbers the event key must write canonically, a lone surrogate among them.
            payload["note"] = t.text(NOTE_ALPHABET, 6)
            payload["figures"] = [t.choice([0.1, -0.0, 1e16, 1e-7, 2**70, 100.0, True, None])]
            ev["sent_at"] = t.choice(["2026-12-21T08:00:01.000Z", "", None])
        ev["payload"] = payload
    if t.byte() & 1:
        # Fresh, old (the clock is 2026-12-21), naive, with an offset, ahead, unreadable.
        ev["created_at"] = t.choice(["2026-12-21T08:00:00.000Z", "2026-12-21T08:00:00.000Z", "2026-12-01T08:00:00Z",
                                     "2026-12-13T00:00:00", "2026-12-14T23:00:00+03:00", "2026-12-22T00:00:00Z",
                                     "soon", 5, None])
    return ev


def body(t: Tape) -> bytes:
    if t.rare(12):
        return t.choice(["[]", "[1, 2]", "5", '"text"', "null", "true", "{}", ""]).encode()
    ev = event(t)
    text = json.dumps(ev, ensure_ascii=bool(t.byte() & 1), allow_nan=True)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate travels as its escape
        text = json.dumps(ev, ensure_ascii=True, allow_nan=True)
    mutation = t.below(26)
    if mutation == 1 and len(text) > 2:
        # a later duplicate key wins, for the interpreter's parser
        text = '{"name": "first", "payload": {"telegram_user_id": 1, "amount": 999}, ' + text[1:]
    elif mutation == 2:
        digits = "7" * t.choice([30, 400, 4301, 5000])
        text = text.replace('"amount": ', f'"amount": {digits}, "was": ', 1)
    elif mutation == 3:
        literal = t.choice(["NaN", "Infinity", "-Infinity", "1e400", "-0", "0.0", "1E2", "-1e-400"])
        text = text.replace('"amount": ', f'"amount": {literal}, "was": ', 1)
    elif mutation == 4 and text.endswith("}"):
        depth = t.choice([10, 200, 3000])
        text = text[:-1] + ', "deep": ' + "[" * depth + "]" * depth + "}"
    raw = text.encode("utf-8")
    if mutation == 5 and raw:
        i = t.below(len(raw))
        raw = raw[:i] + bytes([raw[i] ^ (1 + t.below(255))]) + raw[i + 1:]
    elif mutation == 6:
        raw = raw[: t.below(max(1, len(raw)))]
    elif mutation == 7:
        raw = raw.replace(b'"payload"', b'"pay\xffload"', 1) if b'"payload"' in raw else b"\xff" + raw
    elif mutation == 8:
        raw = b"\xef\xbb\xbf" + raw
    elif mutation == 9:
        raw = raw + t.choice([b"\n", b"  ", b" x", b"\x00"])
    return raw


def webhook_case(t: Tape):
    key = t.choice([KEY, KEY, KEY, KEY, KEY, KEY, "", None, "ключ", 5])
    raw = body(t)
    header = signature_header(t, raw, key)
    if header is not None:
        # What HTTP can carry: no control characters but the tab.
        header = "".join(c for c in header if c == "\t" or not (ord(c) < 32 or ord(c) == 127))
    header_name = t.choice(["trbt-signature", "Trbt-Signature", "TRBT-SIGNATURE"])
    headers = [] if header is None else [(header_name, header)]
    now = t.choice([1_800_000_000.0, 1_800_000_000.5, 2.0**31])
    plan = dict(
        key=key,
        currency=t.choice(["RUB", "rub", "JPY", "", None, "xyz"]),
        now=now,
        # The replay cache as this delivery finds it: its own key at some age, and other
        # entries, some past the window and some just inside it.
        own_age=t.choice([None, None, 0.0, 30.0, 60.0, 60.000001, 61.0, 3600.0, None]),
        others=[t.choice([0.0, 1.0, 59.999, 60.0, 60.001, 120.0, -5.0]) for _ in range(t.below(5))],
        instant=datetime(2026, 12, 21, t.below(24), t.below(60), 30, t.choice([0, 1, 999999]), tzinfo=timezone.utc),
        fault=t.choice([None] * 10 + WebhookWorld.SITES),
        fault_kind=t.choice(["runtime", "value", "key", "fault"]),
        duplicate=t.choice([None, None, None, _Row(True), _Row(False)]),
        claimed=t.choice([True, True, True, None, False, 0, "yes", _Row(False)]),
        exit_swallows=t.rare(16),
        # The bot's record of events: absent, kept, failing every time or only the first time.
        record=t.choice([None, None, "ok", "fail", "fail first"]),
    )
    return raw, headers, header, plan


class _Col:
    def __init__(self, name: str, trace: Trace) -> None:
        self.name, self.trace = name, trace

    def __eq__(self, other):
        return ("cond", self.name, "==", describe(other))

    def __ge__(self, other):
        return ("cond", self.name, ">=", describe(other))

    __hash__ = object.__hash__


class WebhookWorld:
    """The database, the query builders and the clocks, as the webhook sees them."""

    SITES = ["session_maker", "enter", "claim", "execute", "scalar", "update_balance", "add_payment", "notify", "exit",
             "record"]

    def __init__(self, trace: Trace, plan: dict) -> None:
        self.trace, self.plan = trace, plan

        class Payment:
            tg_id = _Col("tg_id", trace)
            amount = _Col("amount", trace)
            status = _Col("status", trace)
            created_at = _Col("created_at", trace)
            payment_system = _Col("payment_system", trace)

        class Query:
            # What the query ends up saying is compared, not the order it was put together in.
            def __init__(self, models):
                self.models = [m is Payment for m in models]
                self.where_args: list = []

            def where(self, *conditions):
                self.where_args.append([c.conditions if isinstance(c, And) else describe(c) for c in conditions])
                return self

        class And:
            def __init__(self, conditions):
                self.conditions = list(conditions)

        def select(*models):
            trace.add("select")
            return Query(models)

        def and_(*conditions):
            return And(conditions)

        instant = plan["instant"]

        class FixedDatetime(datetime):
            @classmethod
            def now(cls, tz=None):
                trace.add("now", str(tz))
                return instant.astimezone(tz) if tz is not None else instant.replace(tzinfo=None)

        class Clock:
            @staticmethod
            def time():
                trace.add("time")
                return plan["now"]

        self.names = dict(
            Payment=Payment, select=select, and_=and_, datetime=FixedDatetime, time=Clock,
            async_session_maker=self.session_maker, update_balance=self.update_balance,
            add_payment=self.add_payment, send_payment_success_notification=self.notify,
            # None: the bot keeps no event ledger.
            claim_tribute_event=None if plan["claimed"] is None else self.claim,
            record_tribute_event=None if plan["record"] is None else self.record,
        )
        self.records = 0

    def _maybe_fail(self, site: str) -> None:
        if self.plan["fault"] == site:
            raise failure(self.plan["fault_kind"])

    def session_maker(self, *args, **kwargs):
        self.trace.add("session_maker", [describe(a) for a in args], sorted(kwargs))
        self._maybe_fail("session_maker")
        return _Tx(self)

    async def claim(self, *args, **kwargs):
        # The key itself is compared: the two modules compute it independently.
        self.trace.add("claim", [describe(a) for a in args], sorted(kwargs))
        self._maybe_fail("claim")
        return self.plan["claimed"]

    async def record(self, *args, **kwargs):
        self.trace.add("record", [describe(a) for a in args], sorted(kwargs))
        self.records += 1
        self._maybe_fail("record")
        if self.plan["record"] == "fail" or (self.plan["record"] == "fail first" and self.records == 1):
            raise failure(self.plan["fault_kind"])

    async def update_balance(self, *args, **kwargs):
        self.trace.add("update_balance", [describe(a) for a in args], sorted(kwargs))
        self._maybe_fail("update_balance")

    async def add_payment(self, *args, **kwargs):
        self.trace.add("add_payment", [describe(a) for a in args], sorted(kwargs))
        self._maybe_fail("add_payment")

    async def notify(self, *args, **kwargs):
        self.trace.add("notify", [describe(a) for a in args], sorted(kwargs))
        self._maybe_fail("notify")


class _Tx:
    def __init__(self, world: WebhookWorld) -> None:
        self.world = world

    async def __aenter__(self):
        self.world.trace.add("enter")
        self.world._maybe_fail("enter")
        return _Session(self.world)

    async def __aexit__(self, exc_type, exc, tb):
        self.world.trace.add("exit", describe(exc))
        self.world._maybe_fail("exit")
        return self.world.plan["exit_swallows"]


class _Session:
    def __init__(self, world: WebhookWorld) -> None:
        self.world = world

    def __repr__(self):
        return "<session>"

    def __getattribute__(self, name):
        # When the method is read, against the parts of its argument: before them, as Python
        # evaluates a call.
        if name == "execute":
            object.__getattribute__(self, "world").trace.add("read execute")
        return object.__getattribute__(self, name)

    async def execute(self, query, *args, **kwargs):
        built = (query.models, query.where_args) if hasattr(query, "where_args") else describe(query)
        self.world.trace.add("execute", built, len(args), sorted(kwargs))
        self.world._maybe_fail("execute")
        return self

    def scalar_one_or_none(self):
        self.world.trace.add("scalar_one_or_none")
        self.world._maybe_fail("scalar")
        return self.world.plan["duplicate"]


class _Row:
    def __init__(self, truth: bool) -> None:
        self.truth = truth

    def __bool__(self):
        return self.truth

    def __repr__(self):
        return f"<payment row, truth {self.truth}>"


class WebhookHarness:
    """A real aiohttp server on 127.0.0.1 with both modules' webhooks mounted."""

    def __init__(self, loop: Loop) -> None:
        from aiohttp import web
        from aiohttp.test_utils import TestClient, TestServer

        self.loop = loop
        app = web.Application()
        for name, mod in MODULES.items():
            app.router.add_post(f"/{name}", mod.tribute_webhook)

        async def start():
            client = TestClient(TestServer(app, host="127.0.0.1", port=0))
            await client.start_server()
            return client

        self.client = loop.run(start())

    async def post(self, name: str, body: bytes, headers: list[tuple[str, str]]):
        async with self.client.post(f"/{name}", data=body, headers=headers) as resp:
            return resp.status, await resp.text(), resp.content_type

    def close(self) -> None:
        self.loop.run(self.client.close())


@pytest.fixture(scope="module")
def webhook(loop):
    harness = WebhookHarness(loop)
    yield harness
    harness.close()


@examples(2000)
@given(t=tapes())
def test_webhook_agrees(webhook, t):
    body, headers, header, plan = webhook_case(t)
    note(f"body={body!r}\nheaders={headers!r}\nplan={plan!r}")
    try:
        header_norm = peer._normalize_sig(header)
    except Exception:
        header_norm = None
    runs = {}
    for name, mod in MODULES.items():
        trace = Trace()
        world = WebhookWorld(trace, plan)
        cache: dict[str, float] = {}
        for i, age in enumerate(plan["others"]):
            cache[f"{i:064x}"] = plan["now"] - age
        if plan["own_age"] is not None and header_norm:
            cache[header_norm] = plan["now"] - plan["own_age"]
        names = dict(world.names, logger=TraceLogger(trace), TRIBUTE_API_KEY=plan["key"],
                     TRIBUTE_CURRENCY=plan["currency"], _recent_sigs=cache, _recent_sigs_lock=asyncio.Lock())
        with Rebound(mod, names):
            answer = webhook.loop.run(webhook.post(name, body, headers))
            runs[name] = {
                "answer": answer,
                "trace": trace.events,
                "cache": sorted(cache.items()),
                "payment locks left": len(getattr(mod, "_payment_locks", {})),
            }
    assert_same(runs)
    answer = runs["native"]["answer"]
    tally(f"{answer[0]} {answer[1]}" + (" credited" if any(e[0] == "update_balance" for e in runs["native"]["trace"])
                                        else ""))
    assert answer[0] in (200, 400, 401, 500)


@pytest.mark.parametrize("first_ends", ["credited", "fault", "cancel"])
@pytest.mark.parametrize("record", [None, "ok"])
def test_a_repeat_of_a_delivery_in_flight_agrees(webhook, first_ends, record):
    """Three copies of one delivery, the first held in its balance update until the other two
    wait for it; it then credits, fails, or is cancelled."""
    from webhook_helpers import BareRequest

    body = json.dumps({"name": "new_donation", "created_at": "2026-12-21T08:00:00.000Z",
                       "payload": {"telegram_user_id": 7, "amount": 250, "currency": "rub"}}).encode()
    headers = {"trbt-signature": hmac.new(KEY.encode(), body, hashlib.sha256).hexdigest()}
    plan = dict(key=KEY, currency="RUB", now=1_800_000_000.0, own_age=None, others=[],
                instant=datetime(2026, 12, 21, 9, 0, tzinfo=timezone.utc), fault=None, fault_kind="runtime",
                duplicate=None, claimed=True, exit_swallows=False, record=record)
    runs = {}
    for name, mod in MODULES.items():
        trace = Trace()
        world = WebhookWorld(trace, plan)
        held = asyncio.Event()
        release = asyncio.Event()
        calls = {"n": 0}
        real_update = world.update_balance

        async def update_balance(*args):
            calls["n"] += 1
            if calls["n"] == 1:
                held.set()
                await release.wait()
                if first_ends == "fault":
                    raise Fault("held, then failed")
            return await real_update(*args)

        cache: dict[str, float] = {}
        names = dict(world.names, update_balance=update_balance, logger=TraceLogger(trace), TRIBUTE_API_KEY=KEY,
                     TRIBUTE_CURRENCY="RUB", _recent_sigs=cache, _inflight_sigs={},
                     _recent_sigs_lock=asyncio.Lock())

        async def scenario():
            first = asyncio.ensure_future(mod.tribute_webhook(BareRequest(body, headers)))
            await held.wait()
            repeats = [asyncio.ensure_future(mod.tribute_webhook(BareRequest(body, headers))) for _ in range(2)]
            for _ in range(20):
                await asyncio.sleep(0)
            trace.add("waiting", [r.done() for r in repeats])
            if first_ends == "cancel":
                first.cancel()
            release.set()
            answers = []
            for task in [first, *repeats]:
                try:
                    response = await task
                    answers.append((response.status, response.text))
                except asyncio.CancelledError:
                    answers.append("cancelled")
            return answers

        with Rebound(mod, names):
            answers = webhook.loop.run(scenario())
            runs[name] = {"answers": answers, "trace": trace.events, "cache": sorted(cache),
                          "in flight": dict(mod._inflight_sigs)}
    assert_same(runs)
    assert runs["native"]["in flight"] == {}
    expected = {"credited": [(200, "ok")] * 3, "fault": [(500, "error")] * 3,
                "cancel": ["cancelled", (200, "ok"), (200, "ok")]}[first_ends]
    assert runs["native"]["answers"] == expected


@pytest.mark.parametrize(
    "payload, created_at, answer, outcome",
    [
        ({"amount": 7036874417766401}, "2026-12-21T08:00:00.000Z", (400, "bad payload"), "invalid"),
        ({"amount": 12578187928951262}, "2026-12-21T08:00:00.000Z", (400, "bad payload"), "invalid"),
        ({"amount": 60347028809782225}, "2026-12-21T08:00:00.000Z", (400, "bad payload"), "invalid"),
        ({"amount": 7036874417766400}, "2026-12-21T08:00:00.000Z", (200, "ok"), "credited"),
        ({"amount": 250}, "2026-12-21T10:00:01Z", (200, "ok"), "future"),
        ({"amount": 250}, "2026-12-21T10:00:00Z", (200, "ok"), "credited"),
        ({"amount": "NaN"}, "2026-12-21T08:00:00.000Z", (500, "error"), "invalid"),
        ({"amount": "abc"}, "2026-12-21T08:00:00.000Z", (500, "error"), "invalid"),
    ],
    ids=["2^46 and a cent", "exact value off", "repr off", "2^46", "an hour and a second ahead", "an hour ahead",
         "NaN", "not a number"],
)
def test_inexact_future_and_invalid_events_agree(webhook, payload, created_at, answer, outcome):
    """The cases of money the bot must not be handed, one by one, with the record: both modules
    answer, log, record and call the bot alike."""
    from webhook_helpers import BareRequest

    body = json.dumps({"name": "new_donation", "created_at": created_at,
                       "payload": {"telegram_user_id": 7, "currency": "rub", **payload}}).encode()
    headers = {"trbt-signature": hmac.new(KEY.encode(), body, hashlib.sha256).hexdigest()}
    plan = dict(key=KEY, currency="RUB", now=1_800_000_000.0, own_age=None, others=[],
                instant=datetime(2026, 12, 21, 9, 0, tzinfo=timezone.utc), fault=None, fault_kind="runtime",
                duplicate=None, claimed=True, exit_swallows=False, record="ok")
    runs = {}
    for name, mod in MODULES.items():
        trace = Trace()
        world = WebhookWorld(trace, plan)
        names = dict(world.names, logger=TraceLogger(trace), TRIBUTE_API_KEY=KEY, TRIBUTE_CURRENCY="RUB",
                     _recent_sigs={}, _inflight_sigs={}, _recent_sigs_lock=asyncio.Lock())
        with Rebound(mod, names):
            response = webhook.loop.run(mod.tribute_webhook(BareRequest(body, headers)))
            runs[name] = {"answer": (response.status, response.text), "trace": trace.events}
    assert_same(runs)
    assert runs["native"]["answer"] == answer
    recorded = [e for e in runs["native"]["trace"] if e[0] == "record"]
    assert recorded and outcome in repr(recorded[-1]), recorded


# --------------------------------------------------------------------------------------------
# the dialogue

def _storage_class():
    from aiogram.fsm.storage.memory import MemoryStorage

    class TracingStorage(MemoryStorage):
        """The FSM storage of one dispatcher: records writes and fails the one it is told to."""

        def __init__(self) -> None:
            super().__init__()
            self.trace: Trace | None = None
            self.fault: tuple[str, str] | None = None

        def _write(self, site: str, *what: Any) -> None:
            if self.trace is None:
                return
            self.trace.add("storage." + site, *what)
            if self.fault and self.fault[0] == site:
                raise failure(self.fault[1])

        async def set_state(self, key, state=None):
            self._write("set_state" if state is not None else "clear_state", describe(state))
            await super().set_state(key, state)

        async def set_data(self, key, data):
            self._write("set_data", describe(dict(data)))
            await super().set_data(key, data)

        async def update_data(self, key, data):
            self._write("update_data", describe(dict(data)))
            current = await self.get_data(key)
            current.update(data)
            await MemoryStorage.set_data(self, key, current)
            return current.copy()

    return TracingStorage


class DialogueWorld:
    """The bot's functions and texts as the chat handlers see them."""

    SITES = ["get_key_count", "check_user_exists", "add_user", "get_temporary_data", "edit_or_send_message",
             "delete", "answer", "set_state", "update_data", "clear_state", "set_data"]

    def __init__(self, trace: Trace, plan: dict) -> None:
        self.trace, self.plan = trace, plan
        self.names = dict(
            logger=TraceLogger(trace),
            get_key_count=self._db("get_key_count", plan["key_count"]),
            check_user_exists=self._db("check_user_exists", plan["exists"]),
            add_user=self._db("add_user", None),
            get_temporary_data=self._db("get_temporary_data", plan["record"]),
            edit_or_send_message=self._db("edit_or_send_message", None),
            PAYMENT_OPTIONS=plan["options"],
            DEFAULT_PAYMENT_MESSAGE=plan["template"],
            TRIBUTE_LINK=plan["link"],
            TRIBUTE_CURRENCY=plan["currency"],
            BACK=plan["back"],
            PAY_2="Оплатить",
            ENTER_SUM="Введите сумму:",
        )

    def _db(self, site: str, result: Any):
        async def standin(*args, **kwargs):
            self.trace.add(site, [describe(a) for a in args], [(k, describe(v)) for k, v in kwargs.items()])
            if self.plan["fault"] == site:
                raise failure(self.plan["fault_kind"])
            return result

        return standin


class DialogueHarness:
    """One real Dispatcher per module, each with its router, its FSM storage and its Bot on a
    Telegram stand-in."""

    def __init__(self, loop: Loop) -> None:
        from aiogram import Bot, Dispatcher
        from telegram_standin import StandInSession

        self.loop = loop
        storage_class = _storage_class()
        self.dps, self.bots, self.tgs = {}, {}, {}
        for name, mod in MODULES.items():
            dp = Dispatcher(storage=storage_class())
            dp.include_router(mod.router)
            tg = StandInSession()
            self.dps[name], self.tgs[name] = dp, tg
            self.bots[name] = Bot(token="42:diff-token", session=tg)

    def reset(self, name: str, trace: Trace, plan: dict) -> None:
        from aiogram.exceptions import TelegramBadRequest
        from aiogram.methods import DeleteMessage, SendMessage

        tg = self.tgs[name]
        tg.reset()
        tg.clear_failures()
        tg._next_id.clear()
        tg.last_message_id.clear()
        site = plan["fault"]
        if site in ("delete", "answer"):
            method = DeleteMessage if site == "delete" else SendMessage
            kind = plan["fault_kind"]
            tg.fail(method, (lambda m: TelegramBadRequest(method=m, message="Bad Request: refused"))
                    if kind == "telegram" else failure(kind))
        storage = self.dps[name].storage
        storage.storage.clear()
        storage.trace = None
        storage.fault = (site, plan["fault_kind"]) if site in ("set_state", "update_data", "clear_state",
                                                               "set_data") else None

    def context(self, name: str, chat_id: int, user_id: int):
        from aiogram.fsm.context import FSMContext
        from aiogram.fsm.storage.base import StorageKey

        key = StorageKey(bot_id=self.bots[name].id, chat_id=chat_id, user_id=user_id)
        return FSMContext(storage=self.dps[name].storage, key=key)

    def close(self) -> None:
        for name, mod in MODULES.items():
            dp = self.dps[name]
            if mod.router in dp.sub_routers:
                dp.sub_routers.remove(mod.router)
            mod.router._parent_router = None
            self.loop.run(self.bots[name].session.close())


@pytest.fixture(scope="module")
def dialogue(loop):
    harness = DialogueHarness(loop)
    yield harness
    harness.close()


AMOUNT_TEXTS = ["500", " 42 ", "42 ", "+15", "-5", "0", "007", "1_000", "1__0", "_1", "1_", "5.5", "1e3", "1,000",
                "12 34", "abc", "", "٣٤", "४२", "\u00a042", "0x10", "١٠", "+-1", " ", "²", "99999999999999999999",
                "-0", "+0"]


def amount_text(t: Tape) -> str:
    return t.choice([*AMOUNT_TEXTS, lambda: str(t.below(10**6) - 10), lambda: str(10**19 + t.below(10**6)),
                     lambda: t.text(ALPHABET, 6)])


def callback_data(t: Tape) -> str | None:
    kind = t.below(10)
    if kind in (4, 5):
        return "pay_trubute"
    if kind in (6, 7):
        return "enter_custom_amount_trubute"
    if kind == 8:
        return t.choice(["pay_tribute", "balance", "trubute_amount|", "trubute_amount", "Pay_trubute",
                         "pay_trubute ", None, "", "enter_custom_amount_trubute|"])
    if kind == 9:
        return t.text(ALPHABET, 20)
    fields = [t.choice(["amount", "amount", "amount", "Amount", "AMOUNT", "", "amt", " amount"]),
              resolve(amount_text(t))]
    extra = t.below(7)
    if extra == 6:
        fields = fields[:1]
    elif extra == 5:
        fields.append(t.choice(["", "x", "500"]))
    return "trubute_amount|" + "|".join(fields)


def options_list(t: Tape) -> list:
    if not t.rare(64):
        return [{"text": f"{a} ₽", "callback_data": f"amount|{a}"} for a in (100, 300, 500, 1000, 2000)]
    out = []
    for i in range(t.below(8)):
        option: dict[str, Any] = {}
        if not t.rare(8):
            option["text"] = t.choice([f"{100 * (i + 1)} ₽", "x", "Кнопка", 5])
        if not t.rare(8):
            option["callback_data"] = t.choice([f"amount|{100 * (i + 1)}", 500, "amount|7|8", "", None])
        out.append(option)
    return out


def record(t: Tape):
    """What get_temporary_data may give: nothing, or a pending purchase of any shape."""
    kind = t.below(10)
    if kind == 0:
        return None
    if kind == 1:
        return t.choice([{}, [], 0, "", [1], "text", 5])
    rec: dict[str, Any] = {}
    if not t.rare(40):
        rec["state"] = t.choice(["waiting_for_payment", "waiting_for_renewal_payment", "Waiting_For_Payment",
                                 "other", None, ""])
    data_kind = t.below(8)
    if data_kind == 0:
        pass  # no "data"
    elif data_kind == 1:
        rec["data"] = t.choice([None, [], "text", 5, [("required_amount", 3)]])
    else:
        data: dict[str, Any] = {}
        if data_kind > 2:
            data["required_amount"] = resolve(t.choice([
                lambda: t.below(10**6) - 50, 300, 0, None, False, True, "", "300", " 300 ", "299.5", "abc", "1_000",
                "٣", 299.5, -0.5, 0.9, 1e20, NAN, INF, [], [300], {}, Decimal("12.7"), -20, 10**21,
            ]))
        rec["data"] = data
    return rec


def profile(t: Tape) -> dict:
    return dict(
        first_name=t.choice(["Ann", "Борис", None]),
        username=t.choice([None, "ann", "user_2"]),
        last_name=t.choice([None, "Lee"]),
        language_code=t.choice([None, "ru", "en"]),
        is_bot=bool(t.byte() & 1),
    )


def dialogue_plan(t: Tape, sites: list[str]) -> dict:
    fault = t.choice([None] * 10 + sites)
    kinds = ["runtime", "value", "key"]
    if fault in ("delete", "answer"):
        kinds.append("telegram")
    if fault == "get_temporary_data":
        kinds.append("cancel")
    return dict(
        key_count=t.choice([0, 1, 0, 3, False, 0.0, None, "0"]),
        exists=t.choice([False, True, 0, 1, None, "", "yes"]),
        record=record(t),
        options=options_list(t),
        template=t.choice(["Пополнение на {amount} ₽.", "{amount}", "без суммы", "{amount:>8}", "{amount!r}",
                           "{other}", "{}"]),
        link=t.choice(["https://t.me/tribute/app?startapp=x", "https://pay.example/p", ""]),
        currency=t.choice(["RUB", "rub", "USD", "JPY", "BYN", "xyz", "", None, " RUB", 5]),
        back=t.choice(["⬅️ Назад", "Back"]),
        fault=fault,
        fault_kind=t.choice(kinds),
    )


STATES = [None, "TributeBalanceState:choosing_amount_trubute", "TributeBalanceState:waiting_for_custom_amount_trubute",
          "SomeOther:state"]


async def _run_update(harness: DialogueHarness, name: str, raw: dict, plan: dict, initial: tuple,
                      chat_id: int, user_id: int, direct: dict | None = None) -> dict:
    from aiogram.types import Update

    mod = MODULES[name]
    trace = Trace()
    world = DialogueWorld(trace, plan)
    harness.reset(name, trace, plan)
    context = harness.context(name, chat_id, user_id)
    state, data = initial
    await context.set_state(state)
    await context.set_data(dict(data))
    storage = harness.dps[name].storage
    storage.trace = trace
    bot = harness.bots[name]
    update = Update.model_validate(raw, context={"bot": bot})
    with Rebound(mod, world.names):
        try:
            if direct is None:
                result = await harness.dps[name].feed_update(bot, update, session=SESSION)
                handled = type(result).__name__ if result is not None else None
            else:
                event = update.callback_query if update.callback_query is not None else update.message
                kwargs = {k: (context if v == "context" else v) for k, v in direct.items()}
                result = await mod.handle_custom_amount_input_trubite(event, **kwargs)
                handled = describe(result)
            outcome = ("returned", handled)
        except BaseException as exc:  # the handler's own failure is part of its behaviour
            outcome = outcome_of(exc)
    storage.trace = None
    return {
        "outcome": outcome,
        "trace": trace.events,
        "telegram": [describe(m) for m in harness.tgs[name].requests],
        "state": await context.get_state(),
        "data": await context.get_data(),
    }


def _run_both(harness, raw, plan, initial, chat_id, user_id, direct=None):
    note(f"update={raw!r}\nplan={plan!r}\ninitial={initial!r} direct={direct!r}")
    runs = {name: harness.loop.run(_run_update(harness, name, raw, plan, initial, chat_id, user_id, direct))
            for name in MODULES}
    assert_same(runs)
    n = runs["native"]
    shown = [e[0] for e in n["trace"] if e[0] in ("edit_or_send_message", "add_user")]
    tally(f"{n['outcome'][:2]} {shown} telegram={len(n['telegram'])}")
    return runs



@examples(2000)
@given(t=tapes())
def test_callback_handlers_agree(dialogue, t):
    import updates

    data = callback_data(t)
    chat_id = t.choice([123, 555, -100200300])
    user_id = t.choice([chat_id, 777])
    initial = (t.choice(STATES), t.choice([{}, {"message_id": 1, "x": [1]}, {"chat_id": "old"}]))
    plan = dialogue_plan(t, [s for s in DialogueWorld.SITES if s != "get_temporary_data"])
    raw = updates.callback_update(data, user_id=user_id, chat_id=chat_id, message_id=1 + t.below(50), bot_id=42,
                                  **profile(t))
    _run_both(dialogue, raw, plan, initial, chat_id, user_id)


def _typed(t: Tape) -> str | None:
    v = t.choice(["amount", "amount", "/start", "  ", "\t500\n", "５００", "500 ₽", "𝟓𝟎𝟎", None])
    return resolve(amount_text(t)) if v == "amount" else v


@examples(2000)
@given(t=tapes())
def test_typed_amount_agrees(dialogue, t):
    import updates

    text = _typed(t)
    chat_id = t.choice([123, 555, -100200300])
    state = t.choice([STATES[2], STATES[2], STATES[2], STATES[1], STATES[3], None])
    plan = dialogue_plan(t, ["get_temporary_data", "edit_or_send_message", "clear_state", "set_data"])
    raw = updates.message_update(text, user_id=chat_id, chat_id=chat_id, sticker=text is None or t.rare(32),
                                 message_id=1 + t.below(50), **profile(t))
    _run_both(dialogue, raw, plan, (state, {"message_id": 3}), chat_id, chat_id)


@examples(2000)
@given(t=tapes())
def test_custom_amount_called_directly_agrees(dialogue, t):
    import updates

    chat_id = t.choice([123, -42])
    kwargs = t.choice([{}, {"state": "context"}, {"state": "context", "session": SESSION}, {"state": None},
                       {"state": "not a context"}, {"session": SESSION}, {"session": None, "state": "context"}])
    plan = dialogue_plan(t, ["get_temporary_data", "edit_or_send_message", "clear_state", "set_data"])
    if t.byte() & 1:
        raw = updates.callback_update(t.choice([None, ""]) if t.rare(40) else resolve(amount_text(t)), user_id=9,
                                      chat_id=chat_id, bot_id=42)
    else:
        raw = updates.message_update(_typed(t), user_id=9, chat_id=chat_id)
    _run_both(dialogue, raw, plan, (STATES[2], {"k": 1}), chat_id, 9, direct=kwargs)
