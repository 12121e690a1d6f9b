"""Shared fixtures: the module under test inside the real reference bot (examples/bot).

Module and bot
    tp              the module under test, imported once per session: the native
                    `tribute_pay`, or the Python peer `tribute_pay_py` (bench/) with
                    TRIBUTE_PAY_IMPL=peer. examples/bot and bench/ are on sys.path.
    (autouse)       every test gets a fresh `tp._recent_sigs` dict and `tp._recent_sigs_lock`
                    (an asyncio.Lock binds to the first event loop that waits on it).
    log             a recording logger rebound as `tp.logger`: `log.lines` is the list of
                    (level, text); `log.records` holds (level, text, exception) and
                    `log.exc_infos` the full `sys.exc_info()` taken inside `exception()`.

Database (real SQLAlchemy async sessions; SQLite file per test, and PostgreSQL too when
TEST_POSTGRES_URL is set: tests using `db` then run once per backend, and the postgres
runs are marked `postgres`; without the URL they are deselected, with one line saying so)
    db              schema created on a fresh database; `tp.async_session_maker` and the
                    bot's `database.async_session_maker` rebound to it. Helpers (async):
                    `balance(tg_id)`, `payments(tg_id)`, `user(tg_id)`, `add_user(tg_id, ...)`,
                    `add_key(tg_id)`, `set_temporary_data(tg_id, state, data)`,
                    `ledger_keys()` (the event ledger's keys); `db.maker`
                    (commit on clean exit, rollback on error), `db.engine`, `db.url`.

CLI
    no_bot_port     a port of 127.0.0.1 bound for the session and never listening: WEB_PORT for
                    a CLI run that must find no bot (the CLI reads the database of the bot on
                    WEB_PORT, and 8080 may serve another one)

Telegram (only Telegram's servers are replaced, at aiogram's session level)
    tg              a StandInSession (examples/bot/telegram_standin.py): records every Bot
                    API call (`tg.requests`, `tg.calls(SendMessage, ...)`) and answers with
                    plausible results (a Message for sends and edits, True otherwise).
                    `tg.fail(EditMessageText)` makes such calls raise TelegramBadRequest
                    (or the error given; `times=n` for the next n calls only).
    bot             an aiogram Bot on `tg`, also set as the reference bot's bot (so the
                    payment notification goes through `tg`).
    dp              a real Dispatcher(storage=MemoryStorage()) with the bot's database
                    session middleware and `tp.router` (detached again after the test).
    feed            builds real Updates and feeds them with `dp.feed_update(bot, update)`:
                    `await feed.press(data, chat_id=123, user_id=None, message_id=1, **profile)`,
                    `await feed.say(text, chat_id=123, sticker=False, ...)` (text None: no text);
                    both return what the dispatcher returned (`UNHANDLED` when no handler ran)
                    and let handler exceptions through. `await feed.state(chat_id)`,
                    `await feed.data(chat_id)`, `await feed.set_state(state, chat_id, data=None)`,
                    `feed.context(chat_id)` (an FSMContext).

Webhook
    webhook_key     the key set as `tp.TRIBUTE_API_KEY` (rebind it to test other keys)
    webhook_server  a real aiohttp server on 127.0.0.1 with `tp.tribute_webhook` at
                    POST /tribute/webhook: `await webhook_server.post(body, key=..., signature=...,
                    headers=...)` signs `body` (bytes, or an object encoded as JSON) with
                    the key (default: `webhook_key`) into the header "trbt-signature" unless
                    a signature (None: no header) is given; returns (status, text).
                    `webhook_server.sign(body, key)`, `webhook_server.url`.

Parallel runs (pytest-xdist): every worker is its own process, with its own replay cache,
BOT_DATA_DIR and ports (all chosen by the OS). TEST_POSTGRES_URL is rewritten in each worker
to a database of its own on the same server (`<name>_gw0`, ...; made on first use, so the
role needs CREATEDB, as .ci/postgres.sh grants), and TEST_REDIS_URL to a database number of
its own (worker n uses number n modulo 16). New tests read these two from the environment or
from `db.url`, never a fixed name.

Note on the reference bot: its session commits on a clean exit and rolls back when the
block raises, and its payment notification reports Telegram's refusals in the log instead of
raising (the credit stands even when the user blocked the bot).
"""
from __future__ import annotations

import asyncio
import importlib
import importlib.util
import json
import os
import sys
import tempfile
from pathlib import Path
from typing import Any

import pytest

ROOT = Path(__file__).resolve().parents[1]
BOT_DIR = ROOT / "examples" / "bot"
BENCH_DIR = ROOT / "bench"
for _path in (BENCH_DIR, BOT_DIR):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

# The bot's default database and demo key live in its data folder; keep tests out of the tree.
os.environ.setdefault("BOT_DATA_DIR", tempfile.mkdtemp(prefix="tribute-bot-tests-"))

POSTGRES_URL = os.environ.get("TEST_POSTGRES_URL", "")
WEBHOOK_KEY = "test-webhook-key"
RUN_POSTGRES_HINT = "TEST_POSTGRES_URL=$(.ci/postgres.sh) scripts/test -m postgres"


def pytest_report_header(config):
    impl = "peer (bench/tribute_pay_py.py)" if _impl_is_peer() else "native tribute_pay"
    pg = POSTGRES_URL.rsplit("@", 1)[-1] if POSTGRES_URL else "not set: PostgreSQL variants are deselected"
    return [f"module under test: {impl}", f"TEST_POSTGRES_URL: {pg}"]


# --- parallel workers and the PostgreSQL variants ----------------------------------------


def _worker_postgres_url(url: str, worker: str) -> str:
    """The worker's own database on the server of `url`, created when missing: workers
    drop and create the schema at will, so none may share one."""
    from sqlalchemy import text
    from sqlalchemy.engine import make_url
    from sqlalchemy.ext.asyncio import create_async_engine

    base = make_url(url)
    own = base.set(database=f"{base.database}_{worker}")

    async def create() -> None:
        engine = create_async_engine(base, isolation_level="AUTOCOMMIT")
        try:
            async with engine.connect() as conn:
                found = await conn.scalar(text("SELECT 1 FROM pg_database WHERE datname = :name"),
                                          {"name": own.database})
                if not found:
                    await conn.execute(text(f'CREATE DATABASE "{own.database}"'))
        finally:
            await engine.dispose()

    try:
        asyncio.run(create())
    except Exception as error:
        raise pytest.UsageError(
            f"cannot create the worker database {own.database} on {base.host}:{base.port} ({error}); "
            "each parallel worker needs its own, so the role needs CREATEDB (or run without -n)"
        ) from None
    return own.render_as_string(hide_password=False)


def _worker_redis_url(url: str, worker: str) -> str:
    from urllib.parse import urlsplit, urlunsplit

    parts = urlsplit(url)
    if parts.scheme not in ("redis", "rediss"):  # a unix socket's path is the socket's, not a number
        return url
    return urlunsplit(parts._replace(path=f"/{int(worker[2:]) % 16}"))


def pytest_configure(config):
    global POSTGRES_URL
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    if not worker:
        return
    if POSTGRES_URL and importlib.util.find_spec("asyncpg") is not None:
        POSTGRES_URL = os.environ["TEST_POSTGRES_URL"] = _worker_postgres_url(POSTGRES_URL, worker)
    if os.environ.get("TEST_REDIS_URL"):
        os.environ["TEST_REDIS_URL"] = _worker_redis_url(os.environ["TEST_REDIS_URL"], worker)


_PG_DESELECTED = pytest.StashKey[int]()


def pytest_collection_modifyitems(config, items):
    # Without a server the PostgreSQL variants could only be skipped, hundreds of them; leave
    # them out instead, unless they were asked for by marker (then their skip says why).
    if POSTGRES_URL or "postgres" in (config.getoption("markexpr", "") or ""):
        return
    left_out = [item for item in items if item.get_closest_marker("postgres") is not None]
    if not left_out:
        return
    config.hook.pytest_deselected(items=left_out)
    items[:] = [item for item in items if item.get_closest_marker("postgres") is None]
    config.stash[_PG_DESELECTED] = len(left_out)
    if hasattr(config, "workeroutput"):
        config.workeroutput["postgres_deselected"] = len(left_out)


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    # Every worker collects the whole suite: each reports the same count.
    count = getattr(node, "workeroutput", {}).get("postgres_deselected", 0)
    node.config.stash[_PG_DESELECTED] = max(count, node.config.stash.get(_PG_DESELECTED, 0))


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    # The test order's seed at the end as well: -q hides pytest-randomly's header line, and a
    # failure that depends on the order is rerun with this option.
    seed = getattr(config.option, "randomly_seed", None)
    if config.pluginmanager.hasplugin("randomly") and isinstance(seed, int):
        terminalreporter.write_line(f"Using --randomly-seed={seed}")


def pytest_unconfigure(config):
    # After pytest's own closing line ("N passed in ..."), which comes after every terminal
    # summary: the hint is then the last line of the run, where it is read.
    count = config.stash.get(_PG_DESELECTED, 0)
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if count and reporter is not None and not hasattr(config, "workeroutput"):
        reporter.write_line(f"{count} PostgreSQL variants deselected (no TEST_POSTGRES_URL); "
                            f"run them with: {RUN_POSTGRES_HINT}")


def _impl_is_peer() -> bool:
    return os.environ.get("TRIBUTE_PAY_IMPL", "").lower() == "peer"


# --- the module under test ---------------------------------------------------------------


@pytest.fixture(scope="session")
def tp():
    return importlib.import_module("tribute_pay_py" if _impl_is_peer() else "tribute_pay")


@pytest.fixture(scope="session")
def no_bot_port():
    """A port on 127.0.0.1 where no bot answers: bound for the session but never listening, so
    a CLI run told WEB_PORT=it finds no bot there (the default 8080 may serve anyone's)."""
    import socket

    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


@pytest.fixture(autouse=True)
def _fresh_replay_cache(request, monkeypatch):
    # Only for tests that use the module; the others must not import it.
    if "tp" not in request.fixturenames:
        return
    module = request.getfixturevalue("tp")
    monkeypatch.setattr(module, "_recent_sigs", {})
    monkeypatch.setattr(module, "_recent_sigs_lock", asyncio.Lock())


@pytest.fixture(autouse=True)
def _own_spool(request, monkeypatch):
    # The reference bot drains its spool of event records in the background after a record
    # reaches the database: a spool one test left behind would be drained by another test's
    # event loop, and outlive it. Each test spools into a folder of its own.
    database = sys.modules.get("database")
    if database is not None and hasattr(database, "SPOOL_FILE"):
        folder = request.getfixturevalue("tmp_path")
        monkeypatch.setattr(database, "SPOOL_FILE", folder / database.SPOOL_FILE.name)


class RecordingLogger:
    """Stands in for the bot's logger; takes exactly one text argument per call, as the
    bot's logger is called."""

    def __init__(self) -> None:
        self.records: list[tuple[str, Any, BaseException | None]] = []
        self.exc_infos: list[tuple[Any, Any, Any]] = []

    def info(self, msg: Any) -> None:
        self.records.append(("info", msg, None))

    def warning(self, msg: Any) -> None:
        self.records.append(("warning", msg, None))

    def error(self, msg: Any) -> None:
        self.records.append(("error", msg, None))

    def exception(self, msg: Any) -> None:
        info = sys.exc_info()
        self.exc_infos.append(info)
        self.records.append(("exception", msg, info[1]))

    @property
    def lines(self) -> list[tuple[str, Any]]:
        return [(level, msg) for level, msg, _ in self.records]

    def texts(self, level: str | None = None) -> list[Any]:
        return [msg for lvl, msg, _ in self.records if level is None or lvl == level]

    def clear(self) -> None:
        self.records.clear()
        self.exc_infos.clear()


@pytest.fixture
def log(tp, monkeypatch) -> RecordingLogger:
    recorder = RecordingLogger()
    monkeypatch.setattr(tp, "logger", recorder)
    return recorder


# --- database ----------------------------------------------------------------------------


def _backends():
    return [
        pytest.param("sqlite", id="sqlite"),
        pytest.param(
            "postgres",
            id="postgres",
            marks=[
                pytest.mark.postgres,
                pytest.mark.skipif(not POSTGRES_URL, reason=f"TEST_POSTGRES_URL is not set; run: {RUN_POSTGRES_HINT}"),
            ],
        ),
    ]


class Db:
    def __init__(self, url: str, engine: Any, maker: Any) -> None:
        import database

        self._database = database
        self.url = url
        self.engine = engine
        self.maker = maker

    async def balance(self, tg_id: int) -> float | None:
        """The user's balance, None when there is no such user."""
        async with self.maker() as session:
            user = await self._database.get_user(session, tg_id)
            return None if user is None else user.balance

    async def user(self, tg_id: int):
        async with self.maker() as session:
            return await self._database.get_user(session, tg_id)

    async def payments(self, tg_id: int | None = None) -> list:
        """Payment rows (of one user, or all), oldest first."""
        from sqlalchemy import select

        Payment = self._database.Payment
        query = select(Payment).order_by(Payment.id)
        if tg_id is not None:
            query = query.where(Payment.tg_id == tg_id)
        async with self.maker() as session:
            return list((await session.execute(query)).scalars())

    async def ledger_keys(self) -> list[str]:
        """The keys in the reference bot's ledger of credited events, sorted."""
        from sqlalchemy import select

        async with self.maker() as session:
            return sorted((await session.execute(select(self._database.TributeEvent.key))).scalars())

    async def add_user(self, tg_id: int, balance: float = 0.0, **profile: Any) -> None:
        fields = {"username": None, "first_name": f"User {tg_id}", "last_name": None,
                  "language_code": None, "is_bot": False}
        fields.update(profile)
        async with self.maker() as session:
            user = await self._database.add_user(tg_id=tg_id, session=session, **fields)
            user.balance = balance

    async def add_key(self, tg_id: int, name: str = "key") -> None:
        async with self.maker() as session:
            await self._database.create_key(session, tg_id, name)

    async def set_temporary_data(self, tg_id: int, state: str | None, data: dict | None = None) -> None:
        async with self.maker() as session:
            await self._database.set_temporary_data(session, tg_id, state, data)


@pytest.fixture(params=_backends())
async def db(request, tmp_path, monkeypatch):
    import database

    if request.param == "sqlite":
        url = f"sqlite+aiosqlite:///{tmp_path / 'bot.db'}"
    else:
        pytest.importorskip("asyncpg", reason="asyncpg is needed for the PostgreSQL variants")
        url = POSTGRES_URL
    engine = database.make_engine(url)
    if request.param == "postgres":
        await database.drop_schema(engine)
    await database.create_schema(engine)
    maker = database.make_session_maker(engine)
    monkeypatch.setattr(database, "engine", engine)
    monkeypatch.setattr(database, "async_session_maker", maker)
    if "tp" in request.fixturenames:
        monkeypatch.setattr(request.getfixturevalue("tp"), "async_session_maker", maker)
    try:
        yield Db(url, engine, maker)
    finally:
        await engine.dispose()


# --- Telegram ----------------------------------------------------------------------------


@pytest.fixture
def tg():
    from telegram_standin import StandInSession

    return StandInSession()


@pytest.fixture
async def bot(tg, monkeypatch):
    import bot_holder
    from aiogram import Bot

    instance = Bot(token="42:test-token", session=tg)
    monkeypatch.setattr(bot_holder, "bot", instance)
    yield instance
    await instance.session.close()


@pytest.fixture
def dp(tp, db):
    from aiogram import Dispatcher
    from aiogram.fsm.storage.memory import MemoryStorage
    from middlewares import DbSessionMiddleware

    dispatcher = Dispatcher(storage=MemoryStorage())
    dispatcher.update.outer_middleware(DbSessionMiddleware(db.maker))
    dispatcher.include_router(tp.router)
    try:
        yield dispatcher
    finally:
        # A router has one parent for life unless detached; the next test's dispatcher
        # needs it.
        if tp.router in dispatcher.sub_routers:
            dispatcher.sub_routers.remove(tp.router)
        tp.router._parent_router = None


class Feed:
    def __init__(self, dp: Any, bot: Any) -> None:
        self.dp = dp
        self.bot = bot

    async def _feed(self, raw: dict) -> Any:
        from aiogram.types import Update

        update = Update.model_validate(raw, context={"bot": self.bot})
        return await self.dp.feed_update(self.bot, update)

    async def press(self, data: str | None, chat_id: int = 123, user_id: int | None = None,
                    message_id: int = 1, **profile: Any) -> Any:
        import updates

        raw = updates.callback_update(
            data, user_id=chat_id if user_id is None else user_id, chat_id=chat_id,
            message_id=message_id, bot_id=self.bot.id, **profile,
        )
        return await self._feed(raw)

    async def say(self, text: str | None, chat_id: int = 123, user_id: int | None = None,
                  message_id: int = 2, sticker: bool = False, **profile: Any) -> Any:
        import updates

        raw = updates.message_update(
            text, user_id=chat_id if user_id is None else user_id, chat_id=chat_id,
            message_id=message_id, sticker=sticker, **profile,
        )
        return await self._feed(raw)

    def context(self, chat_id: int = 123, user_id: int | None = None):
        from aiogram.fsm.context import FSMContext
        from aiogram.fsm.storage.base import StorageKey

        key = StorageKey(bot_id=self.bot.id, chat_id=chat_id, user_id=chat_id if user_id is None else user_id)
        return FSMContext(storage=self.dp.storage, key=key)

    async def state(self, chat_id: int = 123, user_id: int | None = None) -> str | None:
        return await self.context(chat_id, user_id).get_state()

    async def data(self, chat_id: int = 123, user_id: int | None = None) -> dict:
        return await self.context(chat_id, user_id).get_data()

    async def set_state(self, state: Any, chat_id: int = 123, user_id: int | None = None,
                        data: dict | None = None) -> None:
        context = self.context(chat_id, user_id)
        await context.set_state(state)
        if data is not None:
            await context.set_data(data)


@pytest.fixture
def feed(dp, bot) -> Feed:
    return Feed(dp, bot)


# --- webhook -----------------------------------------------------------------------------


@pytest.fixture
def webhook_key(tp, monkeypatch) -> str:
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", WEBHOOK_KEY)
    return WEBHOOK_KEY


class WebhookServer:
    PATH = "/tribute/webhook"

    def __init__(self, client: Any, key: str) -> None:
        self.client = client
        self.key = key
        self.url = str(client.make_url(self.PATH))

    @staticmethod
    def sign(body: bytes, key: str) -> str:
        from tribute_events import sign

        return sign(body, key)

    async def post(self, body: Any, key: str | None = None, signature: Any = ...,
                   headers: dict | None = None) -> tuple[int, str]:
        if not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        all_headers = {"Content-Type": "application/json"}
        if signature is ...:
            all_headers["trbt-signature"] = self.sign(bytes(body), self.key if key is None else key)
        elif signature is not None:
            all_headers["trbt-signature"] = signature
        all_headers.update(headers or {})
        async with self.client.post(self.PATH, data=bytes(body), headers=all_headers) as response:
            return response.status, await response.text()


@pytest.fixture
async def webhook_server(tp, webhook_key):
    from aiohttp import web
    from aiohttp.test_utils import TestClient, TestServer

    app = web.Application()
    app.router.add_post(WebhookServer.PATH, tp.tribute_webhook)
    client = TestClient(TestServer(app, host="127.0.0.1", port=0))
    await client.start_server()
    try:
        yield WebhookServer(client, webhook_key)
    finally:
        await client.close()
