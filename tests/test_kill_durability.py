"""A 200 means durable: the reference bot killed with SIGKILL under load, on SQLite at
synchronous=FULL and on PostgreSQL, then started again. Every event answered 200 before the
kill is credited exactly once, and once the unanswered ones are delivered again, every event
is credited exactly once."""
from __future__ import annotations

import asyncio
import json
import sqlite3
from pathlib import Path

import aiohttp
import pytest

from test_several_processes import KEY, Bot, pg_database  # noqa: F401 - pg_database is a fixture
from tribute_events import build_event, sign

EVENTS = 600
KILL_AFTER = 150  # answers 200 seen before the kill
FIRST_USER = 70_000


def _events() -> list[tuple[int, bytes]]:
    return [(FIRST_USER + i, json.dumps(build_event(telegram_user_id=FIRST_USER + i, amount=100 + i)).encode())
            for i in range(EVENTS)]


async def _deliver(http: aiohttp.ClientSession, bot: Bot, body: bytes) -> int | None:
    try:
        async with http.post(f"{bot.base}/tribute/webhook", data=body,
                             headers={"trbt-signature": sign(body, KEY)}) as response:
            await response.read()
            return response.status
    except (aiohttp.ClientError, asyncio.TimeoutError, OSError):
        return None  # no answer: the kill came first


async def _load_and_kill(bot: Bot, events: list[tuple[int, bytes]]) -> set[int]:
    """The users whose event was answered 200 before the bot was killed mid-load."""
    answered: set[int] = set()
    killed = asyncio.Event()
    limit = asyncio.Semaphore(32)

    async def one(http, tg_id, body):
        async with limit:
            if killed.is_set():
                return
            status = await _deliver(http, bot, body)
        if status == 200 and not killed.is_set():
            answered.add(tg_id)
            if len(answered) >= KILL_AFTER:
                killed.set()
                bot.kill()

    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=30)) as http:
        await bot.ready(http)
        await asyncio.gather(*(one(http, tg_id, body) for tg_id, body in events))
    assert killed.is_set(), "the load ended before the kill"
    return answered


async def _redeliver(bot: Bot, events: list[tuple[int, bytes]]) -> None:
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=60)) as http:
        await bot.ready(http)
        limit = asyncio.Semaphore(16)

        async def one(body):
            async with limit:
                assert await _deliver(http, bot, body) == 200

        await asyncio.gather(*(one(body) for _, body in events))


def _check(credits: dict[int, tuple[int, int]], answered: set[int], everyone: bool) -> None:
    """`credits`: payments and balance (hundredths) by user."""
    doubled = {u: c for u, c in credits.items() if c[0] != 1}
    assert not doubled, f"credited more than once: {sorted(doubled.items())[:10]}"
    lost = answered - set(credits)
    assert not lost, f"answered 200 but not credited: {sorted(lost)[:10]}"
    for tg_id, (_, balance) in credits.items():
        assert balance == 100 + (tg_id - FIRST_USER), tg_id
    if everyone:
        assert set(credits) == {FIRST_USER + i for i in range(EVENTS)}


def _sqlite_credits(path: Path) -> dict[int, tuple[int, int]]:
    with sqlite3.connect(path) as conn:
        payments = dict(conn.execute("SELECT tg_id, COUNT(*) FROM payments GROUP BY tg_id"))
        balances = dict(conn.execute("SELECT tg_id, balance FROM users"))
    return {u: (n, balances.get(u, 0)) for u, n in payments.items()}


async def _postgres_credits(dsn: str) -> dict[int, tuple[int, int]]:
    import asyncpg

    conn = await asyncpg.connect(dsn)
    try:
        payments = {r[0]: r[1] for r in await conn.fetch("SELECT tg_id, COUNT(*) FROM payments GROUP BY tg_id")}
        balances = {r[0]: int(r[1] * 100) for r in await conn.fetch("SELECT tg_id, balance FROM users")}
    finally:
        await conn.close()
    return {u: (n, balances.get(u, 0)) for u, n in payments.items()}


@pytest.mark.slow
async def test_every_200_on_sqlite_full_survives_a_kill(tmp_path):
    path = tmp_path / "bot.db"
    bot = Bot("sqlite", tmp_path, f"sqlite+aiosqlite:///{path}")
    bot.env["SQLITE_SYNCHRONOUS"] = "FULL"
    events = _events()
    try:
        bot.start()
        answered = await _load_and_kill(bot, events)
        bot.start()  # the restart: the database as the kill left it
        async with aiohttp.ClientSession() as http:
            await bot.ready(http)
        _check(_sqlite_credits(path), answered, everyone=False)
        await _redeliver(bot, events)
        _check(_sqlite_credits(path), answered, everyone=True)
    finally:
        bot.stop()


@pytest.mark.slow
@pytest.mark.postgres
async def test_every_200_on_postgres_survives_a_kill(tmp_path, pg_database):
    url, dsn = pg_database
    bot = Bot("postgres", tmp_path, url)
    events = _events()
    try:
        bot.start()
        answered = await _load_and_kill(bot, events)
        bot.start()
        async with aiohttp.ClientSession() as http:
            await bot.ready(http)
        _check(await _postgres_credits(dsn), answered, everyone=False)
        await _redeliver(bot, events)
        _check(await _postgres_credits(dsn), answered, everyone=True)
    finally:
        bot.stop()
