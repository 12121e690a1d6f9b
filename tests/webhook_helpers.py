"""Pieces shared by the webhook tests: a controllable clock, a spy on the database sessions,
gates that hold a call until the test lets it go, and a bare request for direct calls."""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import json
import sys
from datetime import datetime, timezone
from typing import Any

from sqlalchemy import Select


def sign(body: bytes, key: str) -> str:
    return hmac.new(key.encode("utf-8"), body, hashlib.sha256).hexdigest()


def encode(event: Any) -> bytes:
    return json.dumps(event, ensure_ascii=False).encode("utf-8")


_counter = iter(range(1, 10**9))


def donation(
    tg_id: Any = 123,
    amount: Any = 150,
    currency: Any = "rub",
    name: Any = "new_donation",
    **extra: Any,
) -> dict[str, Any]:
    """An event envelope; each one carries a fresh id, so each has its own signature."""
    payload = {
        "donation_request_id": next(_counter),
        "amount": amount,
        "currency": currency,
        "telegram_user_id": tg_id,
    }
    payload.update(extra)
    return {"name": name, "created_at": "2026-12-21T08:00:00.000Z", "payload": payload}


class Recorder:
    """Stands in for the bot's logger; `exception` also keeps the exception being handled,
    which is what a real logger would attach as the traceback."""

    def __init__(self) -> None:
        self.records: list[tuple[str, str, BaseException | None]] = []

    def _add(self, level: str, msg: Any, handled: BaseException | None = None) -> None:
        self.records.append((level, msg, handled))

    def info(self, msg: Any) -> None:
        self._add("info", msg)

    def warning(self, msg: Any) -> None:
        self._add("warning", msg)

    def error(self, msg: Any) -> None:
        self._add("error", msg)

    def exception(self, msg: Any) -> None:
        self._add("exception", msg, sys.exc_info()[1])

    @property
    def lines(self) -> list[tuple[str, str]]:
        return [(level, msg) for level, msg, _ in self.records]

    def clear(self) -> None:
        self.records.clear()


class Clock:
    """One wall clock for the replay guard (`time.time()`) and the duplicate window
    (`datetime.now(tz)`); install() points the module and the bot's database at it, so
    payment rows are stamped on the same clock the duplicate query compares with."""

    def __init__(self, start: float = 1_800_000_000.0) -> None:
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
    """Wraps an async callable. Calls made while the gate is shut wait inside it (after
    `entered` is set) until open(); calls after open() go straight through."""

    def __init__(self, func: Any) -> None:
        self.func = func
        self.calls: list[tuple[Any, ...]] = []
        self.entered = asyncio.Event()
        self._open = asyncio.Event()

    def open(self) -> None:
        self._open.set()

    async def __call__(self, *args: Any) -> Any:
        self.calls.append(args)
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
            raise self._body
        return self._body


async def settle(turns: int = 20) -> None:
    """Let every runnable task run until it blocks again."""
    for _ in range(turns):
        await asyncio.sleep(0)
