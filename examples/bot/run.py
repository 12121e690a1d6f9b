"""Starts the reference bot.

    python examples/bot/run.py

Serves Tribute's webhook (POST TRIBUTE_WEBHOOK_PATH) on WEB_HOST:WEB_PORT and talks to
Telegram with BOT_TOKEN, by long polling or, with BOT_MODE=webhook, through Telegram's
webhook on TELEGRAM_WEBHOOK_PATH. Without a token it runs offline: nothing is sent to
Telegram, every Bot API call is printed as a chat transcript, and updates are fed in by
POSTing them to TELEGRAM_WEBHOOK_PATH (the CLI's `press` and `say` do that).
Settings: see config.py.
"""
from __future__ import annotations

import asyncio
import functools
import os
import sys
from pathlib import Path
from types import ModuleType
from typing import Any

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent))

import config  # noqa: E402


def _missing_driver(setting: str, module: str, extra: str) -> str:
    import shlex

    checkout = Path(__file__).resolve().parents[2]
    return (f"{setting} needs {module}, which {sys.executable} lacks; scripts/run-bot installs it, or run "
            f"{shlex.join([sys.executable, '-m', 'pip', 'install', f'{checkout}[{extra}]'])}")


def refusals() -> list[str]:
    """Why the settings cannot work in this interpreter, one line each: said before the bot's
    modules are imported, since those open the database engine and the state store."""
    import importlib.util

    from sqlalchemy.engine import make_url

    errors = config.startup_errors()
    try:
        url = make_url(config.DATABASE_URL)
    except Exception:  # noqa: BLE001 - the URL is shown nowhere: it may hold a password
        errors.append("DATABASE_URL is not a database URL (dialect+driver://user:password@host/database)")
    else:
        backend, driver = url.get_backend_name(), url.get_driver_name()
        if (wrong := config.database_backend_error(backend)) is not None:
            errors.append(wrong)
        elif backend == "postgresql" and driver != "asyncpg":
            errors.append("DATABASE_URL must name the asyncpg driver: postgresql+asyncpg://...")
        elif backend == "postgresql" and importlib.util.find_spec("asyncpg") is None:
            errors.append(_missing_driver("DATABASE_URL", "asyncpg", "postgres"))
    if config.REDIS_URL and importlib.util.find_spec("redis") is None:
        errors.append(_missing_driver("REDIS_URL", "redis", "redis"))
    return errors


# Exit status 2 with one line per setting, as the CLI reports bad input.
if __name__ == "__main__" and (_refused := refusals()):
    for _line in _refused:
        print(f"error: {_line}", file=sys.stderr)
    sys.exit(2)

from aiogram import Bot, Dispatcher
from aiogram.dispatcher.event.bases import UNHANDLED
from aiogram.exceptions import TelegramAPIError
from aiogram.filters import ExceptionTypeFilter
from aiogram.fsm.storage.base import BaseStorage
from aiogram.fsm.storage.memory import MemoryStorage
from aiogram.types import ErrorEvent, Update
from aiogram.utils.callback_answer import CallbackAnswerMiddleware
from aiohttp import web
from pydantic import ValidationError
from sqlalchemy.exc import SQLAlchemyError

import bot_holder  # noqa: E402
import database  # noqa: E402
import ops  # noqa: E402
import stopping  # noqa: E402
from handlers import menu  # noqa: E402
from logger import flush_logs, logger, setup_logging  # noqa: E402
from middlewares import DbSessionMiddleware  # noqa: E402
from telegram_standin import OFFLINE_TOKEN, StandInSession, TranscriptSession, collect_transcript  # noqa: E402
from telegram_webhook import CheckedRequestHandler, webhook_secret  # noqa: E402

SECRET_HEADER = "X-Telegram-Bot-Api-Secret-Token"
BENCH_DIR = Path(__file__).resolve().parents[2] / "bench"


def load_plugin() -> ModuleType:
    """The payment plug-in: the native `tribute_pay`, or its Python peer with
    TRIBUTE_PAY_IMPL=peer (for working on the bot before the module is built)."""
    if os.environ.get("TRIBUTE_PAY_IMPL", "").lower() == "peer":
        if str(BENCH_DIR) not in sys.path:
            sys.path.insert(0, str(BENCH_DIR))
        import tribute_pay_py as plugin
    else:
        import tribute_pay as plugin
    return plugin


def make_storage(redis_url: str = config.REDIS_URL) -> BaseStorage:
    """The dialogue's state store: in Redis when several processes share the chat (a press
    may reach one process and the next message another), in memory otherwise."""
    if redis_url:
        from aiogram.fsm.storage.redis import RedisStorage

        return RedisStorage.from_url(redis_url)
    return MemoryStorage()


# A store the bot cannot reach at start: it would listen, answer /healthz, and fail every update.
EXIT_UNREACHABLE = 3
STORAGE_TIMEOUT = 5.0  # seconds for the first answer of Redis at start


def _reason(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def hide_password(url: str) -> str:
    """`url` with its password (if any) as ***, for the log."""
    from urllib.parse import urlsplit, urlunsplit

    parts = urlsplit(url)
    if parts.password is None:
        return url
    user = parts.username or ""
    host = parts.netloc.rpartition("@")[2]
    return urlunsplit(parts._replace(netloc=f"{user}:***@{host}"))


def storage_redis(storage: BaseStorage) -> Any:
    """The Redis client of a Redis storage, None for any other."""
    return getattr(storage, "redis", None)


def describe_storage(storage: BaseStorage, redis_url: str = config.REDIS_URL) -> str:
    if storage_redis(storage) is not None:
        return f"Redis at {hide_password(redis_url)} (shared by every process on it)"
    return "in memory (this process only; REDIS_URL shares it between processes)"


async def redis_refusal(storage: BaseStorage, redis_url: str = config.REDIS_URL,
                        timeout: float = STORAGE_TIMEOUT) -> str | None:
    """Why the storage's Redis cannot be used (one line), None when it answers or there is none."""
    client = storage_redis(storage)
    if client is None:
        return None
    try:
        async with asyncio.timeout(timeout):
            await client.ping()
    except Exception as error:  # noqa: BLE001 - whatever stops the first PING stops every update
        reason = "no answer in time" if isinstance(error, TimeoutError) else _reason(error)
        return f"cannot reach Redis at {hide_password(redis_url)} (REDIS_URL): {reason}"
    return None


class StateUnreachable:
    """What an update came to whose dialogue state Redis could not give: `line` says so. Any
    result but UNHANDLED is handled to aiogram, which then logs no traceback of its own."""

    def __init__(self, line: str) -> None:
        self.line = line


def _redis_errors() -> tuple[type[Exception], ...]:
    from redis.exceptions import ConnectionError as RedisConnectionError, TimeoutError as RedisTimeoutError

    return RedisConnectionError, RedisTimeoutError


def _report_unreachable_redis(shown_url: str):
    # Redis lost after the start fails every update in aiogram's own middleware, before any
    # handler: a traceback of the client's internals for each press, and no word of the setting.
    async def unreachable(event: ErrorEvent) -> StateUnreachable:
        line = (f"update {event.update.update_id} not handled: cannot reach Redis at {shown_url} (REDIS_URL), "
                f"which keeps the dialogue's state: {_reason(event.exception)}")
        logger.error(line)
        return StateUnreachable(line)

    return unreachable


def build_dispatcher(plugin: ModuleType, session_maker: Any = None, answer_callbacks: bool = True,
                     storage: BaseStorage | None = None, redis_url: str = config.REDIS_URL) -> Dispatcher:
    dp = Dispatcher(storage=storage if storage is not None else make_storage())
    if storage_redis(dp.storage) is not None:
        dp.errors.register(_report_unreachable_redis(hide_password(redis_url)), ExceptionTypeFilter(*_redis_errors()))
    dp.update.outer_middleware(DbSessionMiddleware(session_maker))
    if answer_callbacks:
        # The plug-in leaves callback queries unanswered; without an answer the client
        # keeps a spinner on the pressed button.
        dp.callback_query.middleware(CallbackAnswerMiddleware())
    # The bot's commands first, so /start also works while the plug-in waits for an amount.
    dp.include_router(menu.make_router())
    dp.include_router(plugin.router)
    return dp


def release_routers(dp: Dispatcher) -> None:
    """Detach the dispatcher's routers, so the plug-in's router can join another one."""
    for router in list(dp.sub_routers):
        dp.sub_routers.remove(router)
        router._parent_router = None


def offline_session(bot: Bot) -> StandInSession | None:
    return bot.session if isinstance(bot.session, StandInSession) else None


def _narration(update: Update) -> str:
    if update.callback_query is not None:
        query = update.callback_query
        where = f" under message #{query.message.message_id}" if query.message else ""
        return f"user {query.from_user.id} presses [{query.data}]{where}"
    if update.message is not None:
        message = update.message
        who = message.from_user.id if message.from_user else message.chat.id
        if message.text is not None:
            return f"user {who} says: {message.text}"
        return f"user {who} sends a {message.content_type}"
    return f"update {update.update_id} ({update.event_type})"


def build_app(
    plugin: ModuleType,
    bot: Bot,
    dp: Dispatcher,
    *,
    tribute_path: str = config.TRIBUTE_WEBHOOK_PATH,
    telegram_path: str | None = config.TELEGRAM_WEBHOOK_PATH,
    secret: str = config.TELEGRAM_WEBHOOK_SECRET,
    offline: bool | None = None,
) -> web.Application:
    """The web application: Tribute's webhook, /healthz and /metrics, and Telegram's updates
    when `telegram_path` is given: offline (by default when the bot is on the stand-in
    session) they are fed straight to the dispatcher; otherwise only with the `secret`."""
    app = web.Application()
    plugin_webhook = plugin.tribute_webhook

    @functools.wraps(plugin_webhook)
    async def tribute_webhook(request: web.Request) -> web.StreamResponse:
        # The delivery, for the claim to write the event's record with it (database.DELIVERY).
        handled = database.DELIVERY.set(request)
        try:
            return await plugin_webhook(request)
        finally:
            database.DELIVERY.reset(handled)

    webhook = app.router.add_post(tribute_path, tribute_webhook)
    ops.install(app, plugin, webhook, redis=storage_redis(dp.storage))

    standin = offline_session(bot) if offline is not False else None
    if telegram_path and standin is not None:

        async def offline_update(request: web.Request) -> web.Response:
            if secret and request.headers.get(SECRET_HEADER) != secret:
                return web.Response(status=401, text="bad secret token")
            try:
                update = Update.model_validate(await request.json(), context={"bot": bot})
            except (ValueError, ValidationError) as error:
                return web.json_response({"ok": False, "error": f"not a Telegram update: {error}"}, status=400)
            if update.message is not None:
                standin.note_message_id(update.message.chat.id, update.message.message_id)
            with collect_transcript() as lines:
                standin.narrate([_narration(update)])
                try:
                    result = await dp.feed_update(bot, update)
                except Exception as error:  # the transcript shows it; the log has the traceback
                    logger.exception(f"update {update.update_id} failed: {error!r}")
                    standin.narrate([f"bot ✗ the handler failed: {error!r}"])
                    return web.json_response({"ok": False, "handled": True, "transcript": lines}, status=500)
                if isinstance(result, StateUnreachable):
                    standin.narrate([f"bot ✗ {result.line}"])
                    return web.json_response({"ok": False, "handled": False, "transcript": lines}, status=500)
                if result is UNHANDLED:
                    standin.narrate(["    (no handler for this update)"])
            return web.json_response({"ok": True, "handled": result is not UNHANDLED, "transcript": lines})

        async def offline_chat(request: web.Request) -> web.Response:
            try:
                chat_id = int(request.match_info["chat_id"])
            except ValueError:
                return web.json_response({"ok": False, "error": "chat id must be an integer"}, status=400)
            return web.json_response(
                {
                    "ok": True,
                    "last_bot_message_id": standin.last_message_id.get(chat_id),
                    "next_message_id": standin.peek_message_id(chat_id),
                }
            )

        app.router.add_post(telegram_path, offline_update)
        app.router.add_get("/offline/chats/{chat_id}", offline_chat)
    elif telegram_path:
        CheckedRequestHandler(dispatcher=dp, bot=bot, secret_token=secret).register(app, path=telegram_path)

    async def cleanup(app: web.Application) -> None:
        release_routers(dp)

    app.on_cleanup.append(cleanup)
    return app


# Settings the CLI reads too: a second terminal needs the same values to reach this bot.
_CLI_SETTINGS = ("WEB_HOST", "WEB_PORT", "TRIBUTE_WEBHOOK_PATH", "TELEGRAM_WEBHOOK_PATH", "BOT_DATA_DIR",
                 "TRIBUTE_CURRENCY")
_CLI_SECRETS = ("TRIBUTE_API_KEY", "DATABASE_URL", "TELEGRAM_WEBHOOK_SECRET")


def next_commands(mode: str, port: int) -> list[str]:
    """The exact CLI lines that work against this bot, typed in the caller's folder."""
    import shlex

    wrapper = Path(__file__).resolve().parents[2] / "scripts" / "cli"
    shown = os.path.relpath(wrapper) if wrapper.is_relative_to(Path.cwd()) else str(wrapper)
    values = {name: os.environ.get(name) for name in _CLI_SETTINGS}
    if values["WEB_PORT"]:
        values["WEB_PORT"] = str(port)
    settings = [f"{name}={shlex.quote(value)}" for name, value in values.items() if value]
    prefix = " ".join([*settings, shlex.quote(shown)])
    lines = [f"{prefix} send-event --user 123 --amount 150", f"{prefix} balance 123"]
    if mode == "offline":
        lines.append(f"{prefix} press 123 pay_trubute")
    secrets = [name for name in _CLI_SECRETS if os.environ.get(name)]
    if secrets:
        lines.append(f"(with {', '.join(secrets)} set there as for the bot)")
    return lines


async def serve(app: web.Application, host: str, port: int) -> web.AppRunner:
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, host, port).start()
    return runner


async def main() -> int:
    setup_logging(config.LOG_LEVEL)
    offline = not config.BOT_TOKEN
    mode = "offline" if offline else config.BOT_MODE
    for line in (refused := refusals()):
        print(f"error: {line}", file=sys.stderr)
    if refused:
        return 2

    if offline and not config.TRIBUTE_API_KEY:
        # Set before the plug-in is imported: it binds the key from config at import.
        config.TRIBUTE_API_KEY = config.load_demo_key(create=True)
        logger.info(f"offline demo: Tribute webhook key kept in {config.DEMO_KEY_FILE} (the CLI reads it)")
    elif not config.TRIBUTE_API_KEY:
        logger.warning("TRIBUTE_API_KEY is not set: every Tribute webhook request will be refused")

    plugin = load_plugin()
    # The webhook's transactions on the lighter session; the dialogue keeps the ORM's.
    setattr(plugin, "async_session_maker", database.webhook_session_maker)
    shown_database = database.engine.url.render_as_string(hide_password=True)
    try:
        await database.create_schema(database.engine)
    except (SQLAlchemyError, OSError) as error:
        print(f"error: cannot open the database {shown_database}: {_reason(error)}", file=sys.stderr)
        await database.engine.dispose()
        return EXIT_UNREACHABLE
    storage = make_storage()
    logger.info(f"dialogue state: {describe_storage(storage)}")
    if (refusal := await redis_refusal(storage)) is not None:
        print(f"error: {refusal}", file=sys.stderr)
        await storage.close()
        await database.engine.dispose()
        return EXIT_UNREACHABLE
    pruner = asyncio.create_task(database.keep_tribute_events_pruned())
    # Records the database could not take earlier: written now, then every half minute.
    drainer = asyncio.create_task(database.keep_tribute_spool_drained())

    if offline:
        bot = Bot(token=OFFLINE_TOKEN, session=TranscriptSession())
    else:
        bot = Bot(token=config.BOT_TOKEN)
    bot_holder.set_bot(bot)
    dp = build_dispatcher(plugin, storage=storage)
    # In webhook mode only Telegram, which knows the secret, may post updates.
    secret = webhook_secret(config.TELEGRAM_WEBHOOK_SECRET) if mode == "webhook" else config.TELEGRAM_WEBHOOK_SECRET
    app = build_app(plugin, bot, dp, telegram_path=None if mode == "polling" else config.TELEGRAM_WEBHOOK_PATH,
                    secret=secret)
    try:
        runner = await serve(app, config.WEB_HOST, config.WEB_PORT)
    except OSError as error:
        logger.error(f"cannot listen on {config.WEB_HOST}:{config.WEB_PORT}: {error}")
        pruner.cancel()
        drainer.cancel()
        await dp.storage.close()
        await bot.session.close()
        return 1

    port = runner.addresses[0][1]  # the one bound, also when WEB_PORT=0 let the system choose
    base = f"http://{config.WEB_HOST}:{port}"
    logger.info(f"Tribute webhook: POST {base}{config.TRIBUTE_WEBHOOK_PATH}")
    logger.info(f"database: {shown_database}")

    metrics = app[ops.METRICS]
    signals = stopping.Stopper(lambda: metrics.in_flight)
    signals.install(asyncio.get_running_loop())
    stop = signals.requested

    polling: asyncio.Task | None = None
    try:
        if mode == "offline":
            logger.info(f"offline chat mode: POST updates to {base}{config.TELEGRAM_WEBHOOK_PATH}")
        elif mode == "webhook":
            url = config.TELEGRAM_WEBHOOK_URL.rstrip("/") + config.TELEGRAM_WEBHOOK_PATH
            try:
                await bot.set_webhook(url=url, secret_token=secret)
            except TelegramAPIError as error:
                logger.error(f"cannot set the Telegram webhook: {error}")
                return 1
            logger.info(f"Telegram webhook set to {url}")
        else:
            try:
                await bot.delete_webhook()
            except TelegramAPIError as error:
                logger.error(f"cannot reach Telegram: {error}")
                return 1
            polling = asyncio.create_task(dp.start_polling(bot, handle_signals=False))
            logger.info("polling Telegram for updates")
        logger.info(f"listening on {base}; try in another terminal:")
        flush_logs()
        print("\n".join(f"    {line}" for line in next_commands(mode, port)), file=sys.stderr, flush=True)
        stopper = asyncio.create_task(stop.wait())
        waiting = {stopper} | ({polling} if polling else set())
        await asyncio.wait(waiting, return_when=asyncio.FIRST_COMPLETED)
        stopper.cancel()
    finally:
        if polling is not None and not polling.done():
            try:
                await dp.stop_polling()
            except RuntimeError:  # it had not started polling yet
                polling.cancel()
            await asyncio.gather(polling, return_exceptions=True)
        await runner.cleanup()
        pruner.cancel()
        drainer.cancel()
        await asyncio.gather(pruner, drainer, return_exceptions=True)
        await dp.storage.close()
        await bot.session.close()
        await database.engine.dispose()
        logger.info("stopped")
    if polling is not None and polling.done() and not polling.cancelled() and polling.exception():
        logger.error(f"polling stopped: {polling.exception()!r}")
        return 1
    return 0


def run(coro: Any) -> Any:
    """uvloop's event loop where it is installed (the `uvloop` extra), asyncio's otherwise or
    with BOT_EVENT_LOOP=asyncio."""
    if os.environ.get("BOT_EVENT_LOOP", "").lower() != "asyncio":
        try:
            import uvloop
        except ImportError:
            pass
        else:
            return uvloop.run(coro)
    return asyncio.run(coro)


if __name__ == "__main__":
    try:
        sys.exit(run(main()))
    except KeyboardInterrupt:
        sys.exit(130)
