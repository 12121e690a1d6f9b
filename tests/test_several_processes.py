"""Several reference-bot processes behind one address, for real: each its own web port, the
data in one PostgreSQL database, the dialogue's state in Redis.

- Three processes on PostgreSQL: 1,000 distinct payments, each delivered three times (with
  different sent_at, so different signatures) to different processes at concurrency 64, while
  one process is killed with SIGKILL part-way and started again; a delivery that got no answer
  is retried at another process. Every payment is credited exactly once, every balance is
  exact, and no delivery is answered 200 before its credit is committed.
- Two processes on a PostgreSQL server of the test's own that keeps what it acknowledged
  (fsync and synchronous_commit on): the server's processes are killed with SIGKILL during
  the load, and every delivery answered 200 is still credited once the server recovered.
- A process whose database server restarted between two deliveries answers the second 200.
- Two processes sharing Redis: a button pressed at one and the amount typed at the other.
"""
from __future__ import annotations

import asyncio
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time
import shutil
import tempfile
import uuid
from decimal import Decimal
from pathlib import Path

import aiohttp
import pytest

from tribute_events import build_event, sign

ROOT = Path(__file__).resolve().parents[1]
RUN = ROOT / "examples" / "bot" / "run.py"
KEY = "several-processes-key"
POSTGRES_URL = os.environ.get("TEST_POSTGRES_URL", "")
REDIS_URL = os.environ.get("TEST_REDIS_URL", "")


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bot:
    """One reference-bot process on its own port."""

    def __init__(self, name: str, folder: Path, database_url: str, redis_url: str = "") -> None:
        self.name, self.port = name, _free_port()
        self.folder = folder / name
        self.folder.mkdir(parents=True, exist_ok=True)
        self.env = dict(
            os.environ, BOT_TOKEN="", TRIBUTE_API_KEY=KEY, WEB_HOST="127.0.0.1", WEB_PORT=str(self.port),
            BOT_DATA_DIR=str(self.folder), DATABASE_URL=database_url, REDIS_URL=redis_url, LOG_LEVEL="WARNING",
        )
        self.proc: subprocess.Popen | None = None
        self.starts = 0

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> None:
        self.starts += 1
        log = open(self.folder / f"run-{self.starts}.log", "wb")
        self.proc = subprocess.Popen([sys.executable, str(RUN)], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        log.close()

    async def ready(self, http: aiohttp.ClientSession, timeout: float = 60.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc is not None and self.proc.poll() is None, self.log()
            try:
                async with http.get(f"{self.base}/healthz") as response:
                    if response.status == 200:
                        return
            except aiohttp.ClientError:
                pass
            await asyncio.sleep(0.05)
        raise AssertionError(f"{self.name} did not come up\n{self.log()}")

    def kill(self) -> None:
        assert self.proc is not None
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(15)

    def log(self) -> str:
        return "\n".join(p.read_text(errors="replace")[-3000:] for p in sorted(self.folder.glob("run-*.log")))


@pytest.fixture
async def pg_database():
    """A database of its own on the PostgreSQL server, dropped afterwards."""
    if not POSTGRES_URL:
        pytest.skip("TEST_POSTGRES_URL is not set (see .ci/postgres.sh)")
    asyncpg = pytest.importorskip("asyncpg")
    from sqlalchemy.engine import make_url

    url = make_url(POSTGRES_URL)
    name = f"tribute_procs_{uuid.uuid4().hex[:12]}"
    dsn = url.set(drivername="postgresql").render_as_string(hide_password=False)
    admin = await asyncpg.connect(dsn)
    try:
        await admin.execute(f'CREATE DATABASE "{name}"')
    except asyncpg.InsufficientPrivilegeError:
        await admin.close()
        pytest.skip(f"the role {url.username} may not create databases (.ci/postgres.sh grants it)")
    own = url.set(database=name)
    try:
        yield own.render_as_string(hide_password=False), own.set(drivername="postgresql").render_as_string(
            hide_password=False)
    finally:
        await admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        await admin.close()


@pytest.mark.postgres
async def test_processes_started_together_create_the_schema_once(pg_database):
    """Bot processes started at the same moment on an empty database all come up."""
    import database
    from sqlalchemy import inspect

    engines = [database.make_engine(pg_database[0]) for _ in range(6)]
    try:
        await asyncio.gather(*(database.create_schema(engine) for engine in engines))
        async with engines[0].connect() as conn:
            tables = await conn.run_sync(lambda sync: set(inspect(sync).get_table_names()))
        assert set(database.Base.metadata.tables) <= tables
    finally:
        for engine in engines:
            await engine.dispose()


EVENTS = 1000
DELIVERIES = 3
CONCURRENCY = 64


@pytest.mark.postgres
@pytest.mark.slow
async def test_three_processes_credit_each_event_once_through_a_kill(tmp_path, pg_database):
    import asyncpg

    sqlalchemy_url, dsn = pg_database
    bots = [Bot(f"bot{i}", tmp_path, sqlalchemy_url) for i in range(3)]
    rnd = random.Random(20261221)
    amounts = {10_000 + i: rnd.randrange(100, 100_000) for i in range(EVENTS)}
    events = {tg_id: build_event(telegram_user_id=tg_id, amount=amount, currency="rub")
              for tg_id, amount in amounts.items()}
    deliveries = []  # (tg_id, body, the process it goes to first)
    for n, (tg_id, event) in enumerate(events.items()):
        for j in range(DELIVERIES):
            body = json.dumps(dict(event, sent_at=f"2026-12-21T08:{j:02d}:00.000Z")).encode()
            deliveries.append((tg_id, body, (n + j) % 3))
    rnd.shuffle(deliveries)

    answered_ok: list[int] = []
    uncommitted: list[int] = []  # users whose 200 came before their payment row was visible
    other_answers: list[tuple[int, str]] = []
    retried = 0
    victim = bots[1]
    killed = asyncio.Event()

    try:
        for bot in bots[:1]:
            bot.start()  # the first creates the schema alone
        async with aiohttp.ClientSession() as http:
            await bots[0].ready(http)
            for bot in bots[1:]:
                bot.start()
            for bot in bots[1:]:
                await bot.ready(http)

        pool = await asyncpg.create_pool(dsn, min_size=2, max_size=8)
        queue = list(reversed(deliveries))
        connector = aiohttp.TCPConnector(limit=0)
        timeout = aiohttp.ClientTimeout(total=60)
        async with pool, aiohttp.ClientSession(connector=connector, timeout=timeout) as http:

            async def kill_and_restart() -> None:
                while len(answered_ok) < len(deliveries) // 3:
                    await asyncio.sleep(0.01)
                victim.kill()
                killed.set()
                await asyncio.sleep(0.5)
                victim.start()
                await victim.ready(http)

            async def worker() -> None:
                nonlocal retried
                while queue:
                    tg_id, body, target = queue.pop()
                    headers = {"trbt-signature": sign(body, KEY), "Content-Type": "application/json"}
                    while True:
                        try:
                            async with http.post(f"{bots[target].base}/tribute/webhook", data=body,
                                                 headers=headers) as response:
                                answer = (response.status, await response.text())
                        except (aiohttp.ClientError, asyncio.TimeoutError):
                            answer = None
                        if answer == (200, "ok"):
                            break
                        if answer is not None:
                            other_answers.append(answer)
                        # No answer (the process died, or is not up again): the service tries
                        # again later; here, at once at another process.
                        retried += 1
                        target = (target + 1) % 3
                        await asyncio.sleep(0.01)
                    async with pool.acquire() as conn:
                        if await conn.fetchval("SELECT count(*) FROM payments WHERE tg_id = $1", tg_id) != 1:
                            uncommitted.append(tg_id)
                    answered_ok.append(tg_id)

            await asyncio.wait_for(asyncio.gather(kill_and_restart(), *(worker() for _ in range(CONCURRENCY))), 110)

            assert killed.is_set()
            assert uncommitted == []
            assert other_answers == []
            assert len(answered_ok) == len(deliveries)
            async with pool.acquire() as conn:
                payments = await conn.fetch("SELECT tg_id, amount FROM payments")
                balances = dict(await conn.fetch("SELECT tg_id, balance FROM users"))
                keys = await conn.fetchval("SELECT count(*) FROM tribute_events")
        assert sorted(p["tg_id"] for p in payments) == sorted(amounts)
        assert balances == {tg_id: Decimal(amount) / 100 for tg_id, amount in amounts.items()}
        assert keys == EVENTS
        assert victim.starts == 2
    finally:
        for bot in bots:
            bot.stop()
    # Some deliveries were in flight at the killed process or found it down.
    assert retried > 0


class OwnServer:
    """A PostgreSQL server of this test module's own (.ci/postgres.sh on a free port), durable:
    killing its processes or restarting it disturbs no other test, and it loses no commit it
    acknowledged."""

    def __init__(self) -> None:
        self.port = _free_port()
        # Outside pytest's private temporary folder: the server may run as another user.
        self.folder = Path(tempfile.mkdtemp(prefix="tribute-pg-own-"))
        self.folder.chmod(0o755)
        self.env = dict(os.environ, TRIBUTE_PG_PORT=str(self.port), TRIBUTE_PG_DIR=str(self.folder / "data"),
                        TRIBUTE_PG_DURABLE="1")
        self.url = ""

    def run(self, *args: str) -> str:
        done = subprocess.run([str(ROOT / ".ci" / "postgres.sh"), *args], env=self.env, capture_output=True,
                              text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def start(self) -> None:
        self.url = self.run()

    def restart(self) -> None:
        self.run("restart")

    def stop(self) -> None:
        self.run("stop")
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="module")
def own_server():
    if not POSTGRES_URL:
        pytest.skip("TEST_POSTGRES_URL is not set (see .ci/postgres.sh)")
    pytest.importorskip("asyncpg")
    server = OwnServer()
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture
async def own_database(own_server):
    """(SQLAlchemy URL, asyncpg DSN) of a fresh database on the test's own server."""
    import asyncpg
    from sqlalchemy.engine import make_url

    url = make_url(own_server.url)
    name = f"tribute_own_{uuid.uuid4().hex[:12]}"
    admin = url.set(drivername="postgresql").render_as_string(hide_password=False)
    conn = await asyncpg.connect(admin)
    try:
        await conn.execute(f'CREATE DATABASE "{name}"')
    finally:
        await conn.close()
    own = url.set(database=name)
    yield own.render_as_string(hide_password=False), own.set(drivername="postgresql").render_as_string(
        hide_password=False)


async def _signed_post(http: aiohttp.ClientSession, bot: Bot, body: bytes) -> tuple[int, str] | None:
    headers = {"trbt-signature": sign(body, KEY), "Content-Type": "application/json"}
    try:
        async with http.post(f"{bot.base}/tribute/webhook", data=body, headers=headers) as response:
            return response.status, await response.text()
    except (aiohttp.ClientError, asyncio.TimeoutError):
        return None


async def _fetch_when_up(dsn: str, query: str, timeout: float = 60.0) -> list:
    """The rows of `query` once the server takes connections again (after a crash it recovers first)."""
    import asyncpg

    deadline = time.monotonic() + timeout
    while True:
        try:
            conn = await asyncpg.connect(dsn)
            try:
                return await conn.fetch(query)
            finally:
                await conn.close()
        except (OSError, asyncpg.PostgresError, asyncpg.InterfaceError):
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.1)


@pytest.mark.postgres
async def test_a_restarted_server_is_reconnected_to_at_the_next_delivery(tmp_path, own_server, own_database):
    url, dsn = own_database
    bot = Bot("bot", tmp_path, url)
    try:
        bot.start()
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=60)) as http:
            await bot.ready(http)
            first = json.dumps(build_event(telegram_user_id=71, amount=150)).encode()
            assert await _signed_post(http, bot, first) == (200, "ok")
            own_server.restart()  # every pooled connection of the bot is dead now
            second = json.dumps(build_event(telegram_user_id=71, amount=250)).encode()
            assert await _signed_post(http, bot, second) == (200, "ok"), bot.log()
            async with http.get(f"{bot.base}/healthz") as response:
                assert (response.status, await response.text()) == (200, "ok")
        rows = await _fetch_when_up(dsn, "SELECT balance FROM users WHERE tg_id = 71")
        assert [r["balance"] for r in rows] == [Decimal("4.00")]
    finally:
        bot.stop()


@pytest.mark.postgres
@pytest.mark.slow
async def test_every_delivery_answered_ok_survives_killed_server_processes(tmp_path, own_server, own_database):
    import asyncpg

    url, dsn = own_database
    bots = [Bot(f"bot{i}", tmp_path, url) for i in range(2)]
    rnd = random.Random(20261222)
    amounts = {20_000 + i: rnd.randrange(100, 100_000) for i in range(600)}
    queue = [(tg_id, build_event(telegram_user_id=tg_id, amount=amount)) for tg_id, amount in amounts.items()]
    answered_ok: list[int] = []
    other_answers: list[tuple[int, str]] = []
    kills = 0
    try:
        bots[0].start()
        async with aiohttp.ClientSession() as http:
            await bots[0].ready(http)
            bots[1].start()
            await bots[1].ready(http)

        async def kill_server_processes() -> None:
            # SIGKILL to a server process makes the server drop every connection and recover
            # from its log: a commit acknowledged but not yet flushed would be gone.
            nonlocal kills
            for share in (0.25, 0.5, 0.75):
                while len(answered_ok) < share * len(amounts):
                    await asyncio.sleep(0.005)
                conn = await asyncpg.connect(dsn)
                try:
                    pids = [r["pid"] for r in await conn.fetch(
                        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid()")]
                finally:
                    await conn.close()
                for pid in pids[:1]:
                    os.kill(pid, signal.SIGKILL)
                    kills += 1

        timeout = aiohttp.ClientTimeout(total=60)
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0), timeout=timeout) as http:

            async def worker(n: int) -> None:
                while queue:
                    tg_id, event = queue.pop()
                    target, attempt = n % 2, 0
                    # Each retry a delivery of its own (a later sent_at), as the service sends
                    # them: the replay cache does not answer it for the failed one.
                    while (answer := await _signed_post(http, bots[target], json.dumps(
                            dict(event, sent_at=f"2026-12-22T08:{attempt:02d}:00.000Z")).encode())) != (200, "ok"):
                        if answer is not None and answer != (500, "error"):
                            other_answers.append(answer)
                        target, attempt = 1 - target, attempt + 1  # later at the service; here at once
                        await asyncio.sleep(0.05)
                    answered_ok.append(tg_id)

            await asyncio.wait_for(asyncio.gather(kill_server_processes(), *(worker(n) for n in range(32))), 240)

        assert other_answers == []
        assert kills == 3
        assert sorted(answered_ok) == sorted(amounts)
        payments = await _fetch_when_up(dsn, "SELECT tg_id, count(*) AS n FROM payments GROUP BY tg_id")
        assert {r["tg_id"]: r["n"] for r in payments} == {tg_id: 1 for tg_id in amounts}
        balances = await _fetch_when_up(dsn, "SELECT tg_id, balance FROM users")
        assert {r["tg_id"]: r["balance"] for r in balances} == {t: Decimal(a) / 100 for t, a in amounts.items()}
    finally:
        for bot in bots:
            bot.stop()


@pytest.mark.redis
async def test_a_dialogue_goes_on_at_another_process_with_redis(tmp_path):
    if not REDIS_URL:
        pytest.skip("TEST_REDIS_URL is not set (see .ci/redis.sh)")
    pytest.importorskip("redis")
    import updates

    database_url = f"sqlite+aiosqlite:///{tmp_path / 'bot.db'}"
    first, second = (Bot(name, tmp_path, database_url, REDIS_URL) for name in ("first", "second"))
    user = random.randrange(10**9, 2 * 10**9)  # its own chat in a shared Redis
    try:
        first.start()
        async with aiohttp.ClientSession() as http:
            await first.ready(http)
            second.start()
            await second.ready(http)

            async def feed(bot: Bot, update: dict) -> list[str]:
                async with http.post(f"{bot.base}/telegram/webhook", json=update) as response:
                    answer = await response.json()
                assert response.status == 200 and answer["handled"], answer
                return answer["transcript"]

            await feed(first, updates.callback_update("pay_trubute", user_id=user, message_id=1))
            await feed(first, updates.callback_update("enter_custom_amount_trubute", user_id=user, message_id=2))
            transcript = await feed(second, updates.message_update("500", user_id=user, message_id=3))
            assert any("Вы выбрали пополнение на 500 ₽" in line for line in transcript), transcript
            # The state was cleared for both: the next message is nobody's.
            async with http.post(f"{first.base}/telegram/webhook",
                                 json=updates.message_update("700", user_id=user, message_id=4)) as response:
                assert (await response.json())["handled"] is False
    finally:
        first.stop()
        second.stop()


@pytest.mark.postgres
@pytest.mark.redis
async def test_two_processes_started_as_the_operations_guide_says(tmp_path, pg_database):
    """docs/operations.md, several bot processes, as typed: scripts/run-bot twice with DATABASE_URL and REDIS_URL (the
    drivers come with the start), then scripts/cli: a dialogue begun at one process and ended
    at the other, a credit at one read back through the other's database."""
    if not REDIS_URL:
        pytest.skip("TEST_REDIS_URL is not set (see .ci/redis.sh)")
    # The interpreter scripts/test built the environment for, so the start finds it built.
    python = os.environ.get("PYTHON", "python3")
    ports = [_free_port(), _free_port()]
    base = {k: v for k, v in os.environ.items() if not k.startswith(("BOT_", "WEB_", "TRIBUTE_API_KEY"))}
    env = dict(base, PYTHON=python, DATABASE_URL=pg_database[0], REDIS_URL=REDIS_URL, BOT_DATA_DIR=str(tmp_path))
    logs = [tmp_path / f"bot{i}.log" for i in range(2)]
    bots = []
    for port, log in zip(ports, logs):
        with open(log, "w") as out:
            bots.append(subprocess.Popen([str(ROOT / "scripts" / "run-bot")], env=dict(env, WEB_PORT=str(port)),
                                         stdout=out, stderr=subprocess.STDOUT))

    def cli(port: int, *args: str) -> str:
        done = subprocess.run([str(ROOT / "scripts" / "cli"), *args], env=dict(env, WEB_PORT=str(port)),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    user = str(random.randrange(10**9, 2 * 10**9))
    try:
        async with aiohttp.ClientSession() as http:
            deadline = time.monotonic() + 600  # a first start builds the environment
            for port, bot, log in zip(ports, bots, logs):
                while True:
                    assert bot.poll() is None, log.read_text()
                    assert time.monotonic() < deadline, log.read_text()
                    try:
                        async with http.get(f"http://127.0.0.1:{port}/healthz") as response:
                            if response.status == 200:
                                break
                    except aiohttp.ClientError:
                        pass
                    await asyncio.sleep(0.2)
        cli(ports[0], "press", user, "pay_trubute")
        cli(ports[0], "press", user, "enter_custom_amount_trubute")
        assert "Вы выбрали пополнение на 750 ₽" in cli(ports[1], "say", user, "750")
        assert cli(ports[1], "send-event", "--user", user, "--amount", "150") == "200 ok\n"
        assert cli(ports[0], "balance", user).splitlines()[1] == f"user {user}: balance 1.50"
    finally:
        for bot in bots:
            bot.terminate()
        for bot in bots:
            try:
                bot.wait(30)
            except subprocess.TimeoutExpired:
                bot.kill()
    for log in logs:
        text = log.read_text()
        assert f"dialogue state: Redis at {REDIS_URL}" in text
        assert "database: postgresql+asyncpg://" in text
        assert "Traceback" not in text
