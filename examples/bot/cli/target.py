"""Which database a command reads or writes: the running bot's, or none at all.

The CLI's own choice (`--database-url`, else `DATABASE_URL`, else the default SQLite file) is
compared with the database the bot on WEB_PORT says it uses (GET /ops/database): a command
that would read another database than the bot writes refuses, since a table read from a stale
file looks just as sound as the real one. With no bot answering, the command uses its own
choice and says which database it read on its first line.

A database is opened, never made: a missing SQLite file is an error naming its path, a missing
table an error naming it. Whatever goes wrong is one line (no traceback) that names the
setting, and no URL is ever shown with its password.
"""
from __future__ import annotations

import argparse
import asyncio
import os
from contextlib import asynccontextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, AsyncIterator
from urllib.parse import quote, urlsplit

import config

from .common import EXIT_INPUT, EXIT_UNREACHABLE, CliError, _local_host

PROBE_TIMEOUT = 3.0     # seconds for the bot's answer on which database it uses
CONNECT_TIMEOUT = 10.0  # seconds for the database's first answer
SETTINGS = "set DATABASE_URL as for the bot, or pass --database-url"
DATABASE_URL_HELP = ("the bot's database, when DATABASE_URL does not name it (checked against the bot on "
                     "WEB_PORT, if one runs)")


@dataclass
class Choice:
    """The database a command opens, and what it says of it."""

    url: str = field(repr=False)  # may hold a password: never printed
    source: str                   # where the URL came from, as the operator set it
    ident: dict[str, Any]
    line: str = ""                # "database: ...", the first line of a table

    @property
    def shown(self) -> str:
        from database_identity import describe

        return describe(self.ident)

    def scrub(self, text: str) -> str:
        """`text` with this URL's password (if any) left out: a driver's message may quote it."""
        from sqlalchemy.engine import make_url

        password = make_url(self.url).password
        return text.replace(str(password), "***") if password else text


def own_choice(given: str | None) -> Choice:
    """The database this command would open by its own settings, checked for sense."""
    import importlib.util

    from sqlalchemy.engine import make_url

    from database_identity import identity

    if given:
        url, source = given, "--database-url"
    elif os.environ.get("DATABASE_URL"):
        url, source = config.DATABASE_URL, "DATABASE_URL"
    else:
        url, source = config.DATABASE_URL, "the default, as DATABASE_URL is not set"
    name = "--database-url" if given else "DATABASE_URL"
    try:
        parsed = make_url(url)
    except Exception:  # noqa: BLE001 - the text is shown nowhere: it may hold a password
        raise CliError(f"{name} is not a database URL (sqlite+aiosqlite:///PATH or "
                       "postgresql+asyncpg://USER:PASSWORD@HOST/DB)") from None
    backend, driver = parsed.get_backend_name(), parsed.get_driver_name()
    if (refusal := config.database_backend_error(backend)) is not None:
        raise CliError(refusal.replace("DATABASE_URL", name, 1))
    if backend == "postgresql" and driver != "asyncpg":
        raise CliError(f"{name} must name the asyncpg driver: postgresql+asyncpg://...")
    if backend == "postgresql" and importlib.util.find_spec("asyncpg") is None:
        raise CliError(f"{name} names PostgreSQL, but this interpreter has no asyncpg: run scripts/cli, "
                       "which installs it")
    return Choice(url, source, identity(parsed))


@dataclass
class BotAnswer:
    origin: str                  # host:port asked
    ident: dict[str, Any] | None  # the database the bot says it uses
    silent: str = ""             # why a server there did not say (empty: nothing listens)


async def ask_bot(base: str) -> BotAnswer:
    """What the server at `base` (scheme://host:port) says of its database."""
    import aiohttp

    from database_identity import DATABASE_PATH

    origin = urlsplit(base).netloc
    try:
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=PROBE_TIMEOUT)) as client:
            async with client.get(base + DATABASE_PATH, allow_redirects=False) as response:
                if response.status == 403:
                    return BotAnswer(origin, None, "it does not tell this caller which database it uses")
                if response.status != 200:
                    return BotAnswer(origin, None, f"it does not say which database it uses (HTTP {response.status}"
                                                   ": an older bot, or another server)")
                answer = await response.json(content_type=None)
    except (aiohttp.ClientConnectorError, ConnectionRefusedError):
        return BotAnswer(origin, None)
    except TimeoutError:
        return BotAnswer(origin, None, f"no answer within {PROBE_TIMEOUT:.0f} s")
    except (aiohttp.ClientError, OSError, ValueError) as error:
        return BotAnswer(origin, None, f"no readable answer ({type(error).__name__})")
    if not isinstance(answer, dict) or "dialect" not in answer:
        return BotAnswer(origin, None, "its answer names no database")
    return BotAnswer(origin, answer)


def local_bot_base() -> str:
    return f"http://{_local_host()}:{config.WEB_PORT}"


async def choose(given: str | None, base: str | None = None) -> Choice:
    """The command's own choice, once the bot at `base` (by default the one on WEB_PORT) agrees
    or none answers; a CliError of at most two lines when the bot uses another database."""
    from database_identity import describe, same, url_for

    choice = own_choice(given)
    # The bot's database package makes its engine of config.DATABASE_URL when it is imported,
    # which a command does only after this: of the URL just checked, so that a broken
    # DATABASE_URL beside a sound --database-url is no traceback.
    config.DATABASE_URL = choice.url
    bot = await ask_bot(base or local_bot_base())
    if bot.ident is None:
        why = bot.silent and f"not checked: the server on {bot.origin}: {bot.silent}"
        choice.line = f"database: {choice.shown} ({choice.source}; {why or f'no bot answers on {bot.origin}'})"
        return choice
    if bot.ident.get("memory"):
        raise CliError(f"the bot on {bot.origin} keeps its database in memory: no other process can read it")
    if not same(choice.ident, bot.ident):
        raise CliError(
            f"the bot on {bot.origin} uses {describe(bot.ident)}, but this command would use {choice.shown} "
            f"({choice.source})\n{SETTINGS} {url_for(bot.ident)}", EXIT_INPUT)
    choice.line = f"database: {choice.shown} (the one the bot on {bot.origin} uses)"
    return choice


def open_existing(choice: Choice) -> Any:
    """An engine on the database `choice` names, which opens a SQLite file only if it is there
    (sqlite3 would make an empty one, and every table read from it would say nothing)."""
    import database
    from sqlalchemy.engine import make_url

    url: Any = choice.url
    if choice.ident.get("dialect") == "sqlite":
        path = choice.ident.get("file")
        if not path:
            raise CliError(f"{choice.shown} ({choice.source}) lives in the bot's process only: no other "
                           f"process can read it; {SETTINGS} naming a file")
        if not Path(path).is_file():
            raise CliError(f"no bot database at {path} ({choice.source}): has the bot run with this setting? "
                           f"{SETTINGS} naming the bot's", EXIT_UNREACHABLE)
        url = make_url(url).set(database=f"file:{quote(path)}?mode=rw", query={"uri": "true"})
    try:
        return database.make_engine(url)
    except Exception as error:  # noqa: BLE001 - a setting the engine refuses
        raise CliError(choice.scrub(f"cannot open {choice.shown} ({choice.source}): {_reason(error)}")) from None


def _reason(error: BaseException) -> str:
    """One line of what went wrong: the driver's own message, without SQLAlchemy's SQL and links."""
    if isinstance(error, TimeoutError):
        return "no answer in time"
    inner = getattr(error, "orig", None) or error
    # asyncpg's errors come wrapped in SQLAlchemy's adapter: the driver's own class says more.
    cause = inner.__cause__ if isinstance(inner.__cause__, Exception) else inner
    lines = str(inner).strip().splitlines()
    return f"{type(cause).__name__}: {lines[0]}" if lines else type(cause).__name__


@asynccontextmanager
async def opened(choice: Choice, tables: tuple[str, ...], doing: str = "read") -> AsyncIterator[Any]:
    """A session maker on the chosen database, once it answered and holds `tables`; anything
    that goes wrong with the database inside the block is one line too."""
    import database
    from sqlalchemy import inspect
    from sqlalchemy.exc import SQLAlchemyError

    engine = open_existing(choice)
    failed = (SQLAlchemyError, OSError, TimeoutError)
    try:
        try:
            async with asyncio.timeout(CONNECT_TIMEOUT):
                async with engine.connect() as conn:
                    present = await conn.run_sync(lambda sync: set(inspect(sync).get_table_names()))
        except failed as error:
            raise CliError(choice.scrub(f"cannot {doing} {choice.shown} ({choice.source}): {_reason(error)}; "
                                        f"{SETTINGS} naming the bot's"), EXIT_UNREACHABLE) from None
        if missing := [t for t in tables if t not in present]:
            raise CliError(f"{choice.shown} ({choice.source}) has no {', '.join(missing)} table: is it the bot's "
                           f"database? {SETTINGS}", EXIT_INPUT)
        try:
            yield database.make_session_maker(engine)
        except failed as error:
            raise CliError(choice.scrub(f"cannot {doing} {choice.shown} ({choice.source}): {_reason(error)}"),
                           EXIT_UNREACHABLE) from None
    finally:
        await engine.dispose()


@asynccontextmanager
async def bot_database(args: argparse.Namespace, tables: tuple[str, ...], doing: str = "read",
                       base: str | None = None) -> AsyncIterator[tuple[Choice, Any]]:
    """The running bot's database (or, with no bot, the command's own), checked and open:
    `async with bot_database(args, ("users",)) as (choice, maker):`."""
    choice = await choose(getattr(args, "database_url", None), base)
    async with opened(choice, tables, doing) as maker:
        yield choice, maker
