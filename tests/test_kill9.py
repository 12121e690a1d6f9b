"""A 200 from the webhook means the credit is durable: the reference bot is killed with SIGKILL
under load, a few times, and every event it answered 200 before a kill is credited exactly once
when it comes back; after every event is delivered again, as the payment service's retries do,
every event is credited exactly once.

The bot runs as its own process (examples/bot/run.py, offline), on a SQLite file at
synchronous=FULL and on a PostgreSQL server of the test's own that keeps what it acknowledged
(fsync and synchronous_commit on), where a server process is killed with SIGKILL too. The test
sees only what an operator sees: HTTP answers, and the tables afterwards (users, payments,
tribute_events); how the bot writes is its own business.

A killed process leaves what it gave the kernel in the kernel's cache, so on SQLite this proves
that the answer waits for the commit, not that the commit waits for the disk (synchronous=FULL's
part, which only a power cut shows). A killed PostgreSQL server process makes the server forget
its unwritten log: that part proves the commit the bot waits for is the durable one.

Each kill comes when a drawn number of 200s has arrived (not after some time), from the very
worker that received the last of them, so that the delivery whose answer just came, and those
behind it, are caught in whatever the bot does after answering.
"""
from __future__ import annotations

import asyncio
import os
import random
import signal
from collections import Counter, deque
from dataclasses import dataclass
from decimal import Decimal
from typing import Any, Awaitable, Callable

import aiohttp
import pytest

from test_several_processes import KEY, Bot, own_database, own_server  # noqa: F401  (fixtures)
from tribute_events import build_event, encode, event_key, resent, sign

pytestmark = pytest.mark.slow

CONCURRENCY = 48
# 200s received in a stretch of load before its kill, drawn anew for each kill.
KILL_AFTER = (100, 220)
FIRST_USER = 7_000_000


class Load:
    """The events of one test, each for a user of its own (two payments of one user and amount
    within a minute would be taken for one), made as the load needs them, and what became of
    their deliveries."""

    def __init__(self, rnd: random.Random) -> None:
        self.rnd = rnd
        self.events: list[dict[str, Any]] = []
        self.keys: dict[str, int] = {}  # event key: its index
        self.retry: deque[int] = deque()  # events sent without a 200, to be sent again
        self.sent: list[int] = []
        self.answered: set[int] = set()  # events answered 200 at least once
        self.failures: Counter = Counter()  # answers other than 200, and none

    @property
    def count(self) -> int:
        return len(self.events)

    def take(self) -> int:
        """An event to deliver: one that is owed a retry, else a new one."""
        if self.retry:
            return self.retry.popleft()
        i = len(self.events)
        event = build_event(telegram_user_id=FIRST_USER + i, amount=self.rnd.randrange(100, 1_000_000))
        self.events.append(event)
        self.keys[event_key(event)] = i
        self.sent.append(0)
        return i

    def user(self, i: int) -> int:
        return FIRST_USER + i

    def amount(self, i: int) -> Decimal:
        return Decimal(self.events[i]["payload"]["amount"]) / 100

    def body(self, i: int) -> bytes:
        """The next delivery of event i: a later sent_at each time, so a signature of its own, as
        the service sends its retries."""
        n, self.sent[i] = self.sent[i], self.sent[i] + 1
        return encode(resent(self.events[i], n) if n else self.events[i])


async def post(http: aiohttp.ClientSession, bot: Bot, body: bytes) -> tuple[int, str] | str:
    """(status, text), or for no answer the kind of failure with whether the bot was alive."""
    headers = {"trbt-signature": sign(body, KEY), "Content-Type": "application/json"}
    try:
        async with http.post(f"{bot.base}/tribute/webhook", data=body, headers=headers) as response:
            return response.status, await response.text()
    except (aiohttp.ClientError, asyncio.TimeoutError) as error:
        alive = bot.proc is not None and bot.proc.poll() is None
        return f"no answer ({type(error).__name__}{'' if alive else ', bot dead'})"


def client() -> aiohttp.ClientSession:
    """Keep-alive connections, one per worker: a fresh set for each process started."""
    return aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=CONCURRENCY),
                                 timeout=aiohttp.ClientTimeout(total=60))


# An action taken when the stretch's count of 200s is reached: "bot" kills the bot and ends the
# stretch; any other is an awaitable run beside the load, which goes on.
Action = tuple[int, "str | Callable[[], Awaitable[None]]"]


async def stretch(load: Load, bot: Bot, actions: list[Action]) -> None:
    """Starts the bot and delivers events at CONCURRENCY (the retries owed first, then new ones),
    taking each action when its count of 200s (counted from the start of the stretch) has
    arrived. A delivery without a 200 is owed a retry."""
    bot.start()
    async with client() as http:
        await bot.ready(http)
        oks = 0
        todo = sorted(actions, key=lambda a: a[0])
        killed = False
        beside: list[asyncio.Task] = []

        async def worker() -> None:
            nonlocal oks, killed
            while not killed:
                i = load.take()
                answer = await post(http, bot, load.body(i))
                if answer == (200, "ok"):
                    load.answered.add(i)
                    oks += 1
                    while todo and oks >= todo[0][0] and not killed:
                        _, what = todo.pop(0)
                        if what == "bot":
                            # At once, before any other answer is read.
                            bot.kill()
                            killed = True
                        else:
                            beside.append(asyncio.ensure_future(what()))
                    continue
                load.failures[answer] += 1
                load.retry.append(i)
                if not killed:
                    assert bot.proc is not None and bot.proc.poll() is None, f"the bot died\n{bot.log()}"
                    await asyncio.sleep(0.05)

        await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(CONCURRENCY))), 120)
        await asyncio.gather(*beside)
    assert killed


async def redeliver_all(load: Load, bot: Bot) -> None:
    """Every event once more, answered before or not: each must be answered 200."""
    bot.start()
    queue = deque(range(load.count))
    answers: Counter = Counter()
    async with client() as http:
        await bot.ready(http)

        async def worker() -> None:
            while queue:
                i = queue.popleft()
                answers[await post(http, bot, load.body(i))] += 1

        await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(CONCURRENCY))), 120)
    assert answers == {(200, "ok"): load.count}, f"{answers}\n{bot.log()}"


@dataclass
class Tables:
    payments: list[tuple[int, Decimal, str]]
    balances: dict[int, Decimal]
    records: dict[str, tuple[str | None, int | None]]  # event key: (outcome, tg_id)


async def read_tables(url: str, timeout: float = 60.0) -> Tables:
    """The three tables, read through the bot's own table definitions (they know how an amount
    is stored); a server that is recovering from a crash is waited for."""
    import database
    from sqlalchemy import select
    from sqlalchemy.exc import DBAPIError

    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        made = engine = database.make_engine(url)
        if engine.dialect.name == "postgresql":
            # One snapshot for the three tables: the bot may be crediting while they are read.
            engine = made.execution_options(isolation_level="REPEATABLE READ")
        try:
            async with engine.connect() as conn:
                payments = (await conn.execute(select(database.Payment.tg_id, database.Payment.amount,
                                                      database.Payment.status))).all()
                balances = (await conn.execute(select(database.User.tg_id, database.User.balance))).all()
                records = (await conn.execute(select(database.TributeEvent.key, database.TributeEvent.outcome,
                                                     database.TributeEvent.tg_id))).all()
            return Tables([tuple(p) for p in payments], dict(balances),  # type: ignore[misc]
                          {key: (outcome, tg_id) for key, outcome, tg_id in records})
        except (DBAPIError, OSError):
            if asyncio.get_running_loop().time() > deadline:
                raise
            await asyncio.sleep(0.2)
        finally:
            await made.dispose()


def faults(load: Load, tables: Tables, must_be_credited: set[int]) -> list[str]:
    """What in the tables breaks the promise: an event of `must_be_credited` not credited exactly
    once, any event credited twice, a wrong amount or balance, a credit without its record as
    credited or the other way round, anything that is none of the test's events."""
    found: list[str] = []
    by_user: dict[int, list[tuple[Decimal, str]]] = {}
    for tg_id, amount, status in tables.payments:
        by_user.setdefault(tg_id, []).append((amount, status))
    users = {load.user(i): i for i in range(load.count)}
    found += [f"payment of a user no event names: {u}" for u in set(by_user) - set(users)]
    found += [f"record of no event sent: {k[:12]}" for k in set(tables.records) - set(load.keys)]
    lost = sorted(i for i in must_be_credited if load.user(i) not in by_user)
    if lost:
        found.append(f"{len(lost)} events answered 200 but not credited: users {[load.user(i) for i in lost[:10]]}")
    for tg_id, rows in sorted(by_user.items()):
        i = users.get(tg_id)
        if i is None:
            continue
        if len(rows) != 1:
            found.append(f"user {tg_id}: {len(rows)} payments for one event")
        if any(row != (load.amount(i), "success") for row in rows):
            found.append(f"user {tg_id}: payments {rows}, expected {load.amount(i)} success")
        if tables.balances.get(tg_id) != load.amount(i) * len(rows):
            found.append(f"user {tg_id}: balance {tables.balances.get(tg_id)} after {rows}")
    found += [f"user {u}: balance {b} without a payment" for u, b in tables.balances.items()
              if u not in by_user and b != 0]
    for key, i in load.keys.items():
        outcome, tg_id = tables.records.get(key, (None, None))
        paid = load.user(i) in by_user
        if paid != (outcome == "credited"):
            found.append(f"user {load.user(i)}: {'a' if paid else 'no'} payment, but its record says {outcome}")
        if outcome is not None and tg_id != load.user(i):
            found.append(f"user {load.user(i)}: its record names user {tg_id}")
    return found


async def prove(load: Load, url: str, plan: list[list[Action]], bot: Bot, summary: dict[str, Any]) -> None:
    """Runs the stretches of `plan`, each ending in a kill of the bot, checks the tables after
    each kill, then delivers everything again and checks that every event is credited once."""
    for actions in plan:
        before = len(load.answered)
        await stretch(load, bot, actions)
        answered = set(load.answered)
        tables = await read_tables(url)
        assert faults(load, tables, answered) == [], summary
        credited = {load.keys[k] for k, (outcome, _) in tables.records.items() if outcome == "credited"}
        summary["stretches"].append({"200s before the kill": len(answered) - before,
                                     "credited, no 200 seen yet": len(credited - answered)})
    try:
        await redeliver_all(load, bot)
    finally:
        bot.stop()
    tables = await read_tables(url)
    assert faults(load, tables, set(range(load.count))) == [], summary
    assert len(tables.payments) == load.count
    assert {outcome for outcome, _ in tables.records.values()} == {"credited"}
    summary.update(events=load.count, credited=len(tables.payments), failures=dict(load.failures))
    print(f"\nkill -9 proof: {summary}")


def _draw(rnd: random.Random) -> int:
    return rnd.randint(*KILL_AFTER)


async def test_sqlite_full_every_200_survives_kill_9(tmp_path):
    seed = random.randrange(2**32)
    rnd = random.Random(seed)
    path = tmp_path / "bot.db"
    url = f"sqlite+aiosqlite:///{path}"
    bot = Bot("bot", tmp_path, url)
    bot.env["SQLITE_SYNCHRONOUS"] = "FULL"
    plan: list[list[Action]] = [[(_draw(rnd), "bot")] for _ in range(2)]
    load = Load(rnd)
    summary: dict[str, Any] = {"database": "sqlite FULL", "seed": seed, "stretches": []}
    try:
        await prove(load, url, plan, bot, summary)
    finally:
        bot.stop()


@pytest.mark.postgres
async def test_durable_postgres_every_200_survives_kill_9_of_bot_and_server(tmp_path, own_server, own_database):
    import asyncpg

    url, dsn = own_database
    conn = await asyncpg.connect(dsn)
    try:
        # What the server runs with, not what was asked for.
        assert [await conn.fetchval(f"SHOW {name}") for name in ("fsync", "synchronous_commit")] == ["on", "on"]
    finally:
        await conn.close()

    server_kills: list[int] = []

    async def kill_a_server_process() -> None:
        # A server process killed makes the server drop every connection and recover from its
        # log: a commit acknowledged but not flushed would be gone.
        conn = await asyncpg.connect(dsn)
        try:
            pids = [r["pid"] for r in await conn.fetch(
                "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
                "AND backend_type = 'client backend'")]
        finally:
            await conn.close()
        assert pids, "no connection of the bot to kill"
        answered = set(load.answered)
        os.kill(rnd.choice(pids), signal.SIGKILL)
        server_kills.append(len(answered))
        summary["server process killed after 200s in all"] = len(answered)
        # Once it took connections again, everything answered 200 before the kill is there.
        assert faults(load, await read_tables(url), answered) == [], summary

    seed = random.randrange(2**32)
    rnd = random.Random(seed)
    bot = Bot("bot", tmp_path, url)
    plan: list[list[Action]] = [
        [(_draw(rnd), "bot")],
        [(first := _draw(rnd), kill_a_server_process), (first + _draw(rnd), "bot")],
    ]
    load = Load(rnd)
    summary: dict[str, Any] = {"database": "postgres durable", "seed": seed, "stretches": []}
    try:
        await prove(load, url, plan, bot, summary)
    finally:
        bot.stop()
    assert len(server_kills) == 1
