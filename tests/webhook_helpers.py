"""Pieces shared by the webhook tests: a controllable clock, a spy on the database sessions,
gates that hold a call until the test lets it go, and a bare request for direct calls."""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import json
import sys
import time
from datetime import datetime, timezone
from typing import Any

from sqlalchemy import Select


def sign(body: bytes, key: str) -> str:
    return hmac.new(key.encode("utf-8"), body, hashlib.sha256).hexdigest()


def encode(event: Any) -> bytes:
    return json.dumps(event, ensure_ascii=False).encode("utf-8")


_counter = iter(range(1, 10**9))

# Where a Clock starts unless told otherwise: the real time of the run, so that a created_at
# made before a Clock is installed (a parametrised event) is fresh by both clocks.
CLOCK_START = float(int(time.time()))


_installed: list["Clock"] = []  # the Clock the module reads now, if any (Clock.install)


def fresh_created_at() -> str:
    """A created_at that is now by the clock the module reads: the test's Clock once installed,
    else the real one (the module credits no event older than _EVENT_MAX_AGE, nor one more than
    _EVENT_MAX_AHEAD ahead)."""
    now = _installed[-1].now if _installed else time.time()
    instant = datetime.fromtimestamp(now, tz=timezone.utc)
    return instant.isoformat(timespec="milliseconds").replace("+00:00", "Z")

MISSING: Any = type("Missing", (), {"__repr__": lambda self: "MISSING"})()


def donation(
    tg_id: Any = 123,
    amount: Any = 150,
    currency: Any = "rub",
    name: Any = "new_donation",
    **extra: Any,
) -> dict[str, Any]:
    """An event envelope; each one carries a fresh id, so each has its own signature.
    A field given as MISSING is left out."""
    payload = {
        "donation_request_id": next(_counter),
        "amount": amount,
        "currency": currency,
        "telegram_user_id": tg_id,
    }
    payload.update(extra)
    payload = {k: v for k, v in payload.items() if v is not MISSING}
    event = {"name": name, "created_at": fresh_created_at(), "payload": payload}
    return {k: v for k, v in event.items() if v is not MISSING}


class Clock:
    """One wall clock for the replay guard (`time.time()`) and the duplicate window
    (`datetime.now(tz)`); install() points the module and the bot's database at it, so
    payment rows are stamped on the same clock the duplicate query compares with."""

    def __init__(self, start: float = CLOCK_START) -> None:
        self.now = float(start)
        clock = self

        class ClockDatetime(datetime):
            @classmethod
            def now(cls, tz=None):  # type: ignore[override]
                instant = datetime.fromtimestamp(clock.now, tz=timezone.utc)
                if tz is None:
                    return instant.astimezone().replace(tzinfo=None)
                return instant.astimezone(tz)

        self.datetime = ClockDatetime

    def time(self) -> float:
        return self.now

    def advance(self, seconds: float) -> None:
        self.now += seconds

    def install(self, monkeypatch, tp) -> "Clock":
        import database

        monkeypatch.setattr(tp, "time", self)
        monkeypatch.setattr(tp, "datetime", self.datetime)
        monkeypatch.setattr(database, "datetime", self.datetime)
        monkeypatch.setattr(sys.modules[__name__], "_installed", [*_installed, self])
        return self


def _is_payment_query(statement: Any) -> bool:
    import database

    if not isinstance(statement, Select):
        return False
    return any(f is database.Payment.__table__ for f in statement.get_final_froms())


class _SpySession:
    def __init__(self, spy: "SessionSpy", session: Any) -> None:
        self._spy = spy
        self._session = session

    def __getattr__(self, name: str) -> Any:
        return getattr(self._session, name)

    async def execute(self, statement: Any, *args: Any, **kwargs: Any) -> Any:
        if _is_payment_query(statement):
            self._spy.payment_queries += 1
            self._spy.query_started.set()
        return await self._session.execute(statement, *args, **kwargs)


class _SpyContext:
    def __init__(self, spy: "SessionSpy") -> None:
        self._spy = spy
        self._inner = spy.maker()

    async def __aenter__(self) -> Any:
        session = await self._inner.__aenter__()
        self._spy.opened += 1
        return _SpySession(self._spy, session)

    async def __aexit__(self, exc_type, exc, tb) -> Any:
        self._spy.exits.append(exc_type)
        return await self._inner.__aexit__(exc_type, exc, tb)


class SessionSpy:
    """Wraps a session maker: counts sessions, duplicate queries on the payments table,
    and records with which exception type (or None) each session was left."""

    def __init__(self, maker: Any) -> None:
        self.maker = maker
        self.opened = 0
        self.payment_queries = 0
        self.exits: list[type | None] = []
        self.query_started = asyncio.Event()

    def __call__(self) -> _SpyContext:
        return _SpyContext(self)


class Gate:
    """Wraps an async callable. The first `hold` calls wait inside the gate (after
    `entered` is set) until open(); later calls, and all calls after open(), go straight
    through."""

    def __init__(self, func: Any, hold: int = 1) -> None:
        self.func = func
        self.hold = hold
        self.calls: list[tuple[Any, ...]] = []
        self.entered = asyncio.Event()
        self._open = asyncio.Event()

    def open(self) -> None:
        self._open.set()

    async def __call__(self, *args: Any) -> Any:
        self.calls.append(args)
        if len(self.calls) <= self.hold:
            self.entered.set()
            await self._open.wait()
        return await self.func(*args)


def raising(exc: BaseException, after: Any = None):
    """An async stand-in that awaits `after(*args)` first (when given), then raises `exc`."""

    async def call(*args: Any) -> Any:
        call.calls.append(args)
        if after is not None:
            await after(*args)
        raise exc

    call.calls = []
    return call


class _Headers(dict):
    """Header lookup that ignores letter case, as the web framework's does."""

    def get(self, name: str, default: Any = None) -> Any:  # type: ignore[override]
        for k, v in self.items():
            if k.lower() == name.lower():
                return v
        return default


class BareRequest:
    """What the webhook uses of a request: `read()` and `headers.get()`."""

    def __init__(self, body: bytes | BaseException | None = b"", headers: dict[str, str] | None = None,
                 *, wait: asyncio.Future | None = None) -> None:
        self._body = body
        self._wait = wait
        self.headers = _Headers(headers or {})

    async def read(self) -> bytes:
        if self._wait is not None:
            await self._wait
        if isinstance(self._body, BaseException):
            # A fresh traceback each time: the same request may be read many times.
            raise self._body.with_traceback(None)
        return self._body


async def settle(turns: int = 20) -> None:
    """Let every runnable task run until it blocks again."""
    for _ in range(turns):
        await asyncio.sleep(0)


# --- fixtures (imported by the webhook test modules) -----------------------------------

import pytest  # noqa: E402


@pytest.fixture
def clock(tp, monkeypatch) -> Clock:
    return Clock().install(monkeypatch, tp)


@pytest.fixture
def spy(tp, db, monkeypatch) -> SessionSpy:
    session_spy = SessionSpy(db.maker)
    monkeypatch.setattr(tp, "async_session_maker", session_spy)
    return session_spy


@pytest.fixture
async def hook(webhook_server, db, bot, log, clock, spy):
    """The webhook over HTTP on the reference database, with the clock and the session spy
    in place and the payment notification going through the Telegram stand-in."""
    return webhook_server


def success_line(minor: Any, major: str, currency: str, tg_id: int) -> tuple[str, str]:
    return ("info", f"[Tribute] Payment successful. {minor} (minor) -> {major} {currency} credited for tg_id={tg_id}.")


def duplicate_line(tg_id: int, major: str) -> tuple[str, str]:
    return ("warning", f"[Tribute] duplicate webhook: tg_id={tg_id}, amount_major={major}")


def invalid_line(tg_id: Any, major: str) -> tuple[str, str]:
    return ("error", f"[Tribute] invalid payload for balance credit: tg_id={tg_id} amount_major={major}")


def ignored_line(name: str, payload: Any) -> tuple[str, str]:
    return ("info", f"[Tribute] Event '{name}' received, ignored for balance. payload={payload}")


def error_line(text: str) -> tuple[str, str]:
    return ("exception", f"[Tribute] webhook error: {text}")


BAD_SIGNATURE_LINE = ("error", "[Tribute] bad signature")
NO_KEY_LINE = ("error", "TRIBUTE_API_KEY is not configured")
TOO_LARGE_LINE = ("warning", "[Tribute] request body too large")


async def until(condition: Any, timeout: float = 30.0) -> None:
    """Wait for `condition()` to hold; the timeout only keeps a broken test from hanging."""

    async def poll() -> None:
        while not condition():
            await asyncio.sleep(0.001)

    await asyncio.wait_for(poll(), timeout)
