"""The CLI reads the running bot's database or refuses: a new shell that lacks the bot's
DATABASE_URL must not list a stale file's events or a balance of 0.00 as if they were the
bot's. With no bot answering it reads its own choice and says which; a database that is
missing, down or wrong is one line naming the setting; it never makes a file or a table, and
never shows a password."""
from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
import threading
import urllib.error
import uuid
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from test_cli import BOT, _env, bot_process, cli  # noqa: F401 - bot_process: this module's own bot

POSTGRES_URL = os.environ.get("TEST_POSTGRES_URL", "")
PASSWORD = "hunter2"


def _bot_db(bot: dict) -> Path:
    return bot["data"] / "bot.db"


def _refused(done: subprocess.CompletedProcess, *named: str) -> list[str]:
    lines = done.stderr.splitlines()
    assert (done.returncode, done.stdout) == (2, ""), (done.returncode, done.stdout, done.stderr)
    assert 1 <= len(lines) <= 4 and lines[0].startswith("error: "), done.stderr
    for word in ("DATABASE_URL", "--database-url", *named):
        assert word in done.stderr, (word, done.stderr)
    assert "Traceback" not in done.stderr and PASSWORD not in done.stderr
    return lines


def _schema_file(path: Path) -> Path:
    """A database of the bot's tables at `path`, as an earlier offline run left it."""
    import asyncio

    import database

    async def make() -> None:
        engine = database.make_engine(f"sqlite+aiosqlite:///{path}")
        await database.create_schema(engine)
        async with database.make_session_maker(engine)() as session:
            await database.update_balance(session, 123, 99)
        await engine.dispose()

    asyncio.run(make())
    return path


COMMANDS = {
    "events": ["events"],
    "balance": ["balance", "123"],
    "credit": ["credit", "a" * 64],
    "send-event": ["send-event", "--user", "991", "--repeat", "2", "--key", "{key}"],
}


@pytest.mark.parametrize("own", ["DATABASE_URL unset", "a stale SQLite file", "PostgreSQL with a password"])
@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
def test_a_command_on_another_database_than_the_bots_refuses(bot_process, tmp_path, own, command):
    env = dict(bot_process["env"])
    elsewhere = tmp_path / "elsewhere"
    if own == "DATABASE_URL unset":
        env["BOT_DATA_DIR"] = str(elsewhere)  # its default file is another one, which is not there
    elif own == "a stale SQLite file":
        elsewhere.mkdir()
        env["DATABASE_URL"] = f"sqlite+aiosqlite:///{_schema_file(elsewhere / 'old.db')}"
    else:
        pytest.importorskip("asyncpg")
        command = [*command, "--database-url", f"postgresql+asyncpg://bot:{PASSWORD}@127.0.0.1:5432/bot"]
    before = sorted(p.name for p in elsewhere.iterdir()) if elsewhere.exists() else None
    key = (bot_process["data"] / "tribute_demo.key").read_text().strip()
    done = cli(*(word.format(key=key) for word in command), env=env)
    lines = _refused(done, str(_bot_db(bot_process)), f"127.0.0.1:{bot_process['port']}")
    # The setting to use is named in full, for SQLite with the bot's own file.
    assert lines[-1].endswith(f"--database-url sqlite+aiosqlite:///{_bot_db(bot_process)}")
    assert (sorted(p.name for p in elsewhere.iterdir()) if elsewhere.exists() else None) == before
    if command[0] == "send-event":  # refused before anything was sent
        assert "user 991: not registered" in cli("balance", "991", env=bot_process["env"]).stdout


def test_the_bots_own_file_by_another_path_is_read(bot_process, tmp_path):
    (tmp_path / "link").symlink_to(bot_process["data"], target_is_directory=True)
    env = dict(bot_process["env"], DATABASE_URL=f"sqlite+aiosqlite:///{tmp_path / 'link' / 'bot.db'}")
    done = cli("balance", "123", env=env)
    assert done.returncode == 0, done.stderr
    # Named by the file it resolves to.
    assert done.stdout.splitlines()[0] == (f"database: SQLite file {_bot_db(bot_process)} (the one the bot "
                                           f"on 127.0.0.1:{bot_process['port']} uses)")


def test_the_bot_tells_its_database_to_this_machine_only_not_through_a_proxy(bot_process):
    url = f"http://127.0.0.1:{bot_process['port']}/ops/database"
    with urllib.request.urlopen(url, timeout=10) as answer:
        assert json.loads(answer.read()) == {"dialect": "sqlite", "file": str(_bot_db(bot_process))}
    forwarded = urllib.request.Request(url, headers={"X-Forwarded-For": "203.0.113.7"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(forwarded, timeout=10)
    assert refused.value.code == 403


class _NotTheBot(BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args) -> None:
        pass


def test_a_server_that_does_not_say_is_named_on_the_first_line(tmp_path):
    path = _schema_file(tmp_path / "bot.db")
    server = ThreadingHTTPServer(("127.0.0.1", 0), _NotTheBot)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        port = server.server_address[1]
        done = cli("events", env=_env(tmp_path, port, DATABASE_URL=f"sqlite+aiosqlite:///{path}"))
    finally:
        server.shutdown()
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == (
        f"database: SQLite file {path} (DATABASE_URL; not checked: the server on 127.0.0.1:{port}: it does not say "
        "which database it uses (HTTP 404: an older bot, or another server))")


def _no_tables(path: Path) -> Path:
    sqlite3.connect(path).close()
    return path


# What a new shell may have set, with no bot running: (environment, extra arguments, exit status,
# the one line's text; {tmp} and {port} filled in).
BROKEN = {
    "no file at the default path": ({}, [], 3, "no bot database at {tmp}/data/bot.db (the default, as DATABASE_URL "
                                                "is not set): has the bot run with this setting?"),
    "a file without the bot's tables": ({"DATABASE_URL": "sqlite+aiosqlite:///{tmp}/empty.db"}, [], 2,
                                        "SQLite file {tmp}/empty.db (DATABASE_URL) has no"),
    "not a URL": ({"DATABASE_URL": f"bot:{PASSWORD}.db"}, [], 2, "DATABASE_URL is not a database URL"),
    "a database of a third kind": ({}, ["--database-url", f"mysql+aiomysql://bot:{PASSWORD}@127.0.0.1/bot"], 2,
                                   "--database-url must be SQLite (sqlite+aiosqlite:///PATH) or PostgreSQL"),
    "PostgreSQL down": ({"DATABASE_URL": f"postgresql+asyncpg://bot:{PASSWORD}@127.0.0.1:{{port}}/bot"}, [], 3,
                        "cannot read PostgreSQL database bot at 127.0.0.1:{port} (DATABASE_URL): "),
}


@pytest.mark.parametrize("command", [["balance", "1"], ["events"]], ids=["balance", "events"])
@pytest.mark.parametrize("settings, extra, code, said", BROKEN.values(), ids=BROKEN.keys())
def test_a_database_missing_down_or_wrong_is_one_line(tmp_path, no_bot_port, command, settings, extra, code, said):
    if "postgresql" in str(settings):
        pytest.importorskip("asyncpg")
    _no_tables(tmp_path / "empty.db")
    fill = {"tmp": tmp_path, "port": no_bot_port}
    env = _env(tmp_path / "data", no_bot_port, **{k: v.format(**fill) for k, v in settings.items()})
    done = cli(*command, *extra, env=env)
    assert (done.returncode, done.stdout) == (code, ""), done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith("error: " + said.format(**fill)), line
    assert ("DATABASE_URL" in line or "--database-url" in line) and PASSWORD not in line
    # Nothing made: no file, no folder, no table.
    assert not (tmp_path / "data").exists()
    assert sqlite3.connect(tmp_path / "empty.db").execute("SELECT count(*) FROM sqlite_master").fetchone() == (0,)


# --- the bot on PostgreSQL ---------------------------------------------------------------------


@pytest.mark.postgres
def test_a_new_shell_without_the_bots_postgresql_url_refuses_and_with_it_reads(tmp_path):
    if not POSTGRES_URL:
        pytest.skip("TEST_POSTGRES_URL is not set")
    from sqlalchemy.engine import make_url

    from test_bot_start import LISTENING, _start_until_listening, _stop

    # The test server trusts every local role, so a password in the URL is accepted, and must
    # never be shown.
    url = make_url(POSTGRES_URL).set(password=PASSWORD)
    bot_data = tmp_path / "bot"
    bot_data.mkdir()
    process, log = _start_until_listening(bot_data, DATABASE_URL=url.render_as_string(hide_password=False),
                                          TRIBUTE_API_KEY="pg-target-key")
    user = str(uuid.uuid4().int % 10**9)  # the worker's database outlives this test
    try:
        port = int(LISTENING.search(log).group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ops/database", timeout=10) as answer:
            told = answer.read().decode()
        shell = _env(tmp_path / "shell", port, TRIBUTE_API_KEY="pg-target-key")
        sent = cli("send-event", "--user", user, "--amount", "150", env=shell)
        assert sent.stdout == "200 ok\n", sent.stderr
        for command in (["events"], ["balance", user]):
            _refused(cli(*command, env=shell), f"PostgreSQL database {url.database} at 127.0.0.1:{url.port}",
                     f"postgresql+asyncpg://USER:PASSWORD@127.0.0.1:{url.port}/{url.database}")
        assert not (tmp_path / "shell").exists()  # no default SQLite file, nor its folder
        # The same database by another name of the same host, without the password.
        same = url.set(host="localhost", password=None).render_as_string(hide_password=False)
        read = cli("balance", user, env=dict(shell, DATABASE_URL=same))
        assert read.returncode == 0, read.stderr
        assert read.stdout.splitlines()[:2] == [
            f"database: PostgreSQL database {url.database} at localhost:{url.port} (the one the bot on "
            f"127.0.0.1:{port} uses)", f"user {user}: balance 1.50"]
        events = cli("events", "--user", user, env=dict(shell, DATABASE_URL=same))
        assert events.returncode == 0 and "credited" in events.stdout, events.stderr
    finally:
        _stop(process)
    assert json.loads(told) == {"dialect": "postgresql", "host": "127.0.0.1", "port": url.port,
                                "database": url.database}
    assert PASSWORD not in (bot_data / "bot.log").read_text()


@pytest.mark.postgres
def test_a_postgresql_database_that_is_not_there_is_one_line(tmp_path, no_bot_port):
    if not POSTGRES_URL:
        pytest.skip("TEST_POSTGRES_URL is not set")
    from sqlalchemy.engine import make_url

    url = make_url(POSTGRES_URL).set(database="no_such_bot_database", password=PASSWORD)
    done = cli("events", env=_env(tmp_path, no_bot_port, DATABASE_URL=url.render_as_string(hide_password=False)))
    assert (done.returncode, done.stdout) == (3, ""), done.stderr
    [line] = done.stderr.splitlines()
    assert 'database "no_such_bot_database" does not exist' in line and "DATABASE_URL" in line
    assert PASSWORD not in line


SAME = [
    ("postgresql+asyncpg://bot:{pw}@127.0.0.1:5432/bot", "postgresql+asyncpg://admin@localhost/bot", True),
    ("postgresql+asyncpg://bot@db.internal:5432/bot", "postgresql+asyncpg://bot@DB.internal/bot", True),
    ("postgresql+asyncpg://bot@127.0.0.1:5432/bot", "postgresql+asyncpg://bot@127.0.0.1:5433/bot", False),
    ("postgresql+asyncpg://bot@127.0.0.1/bot", "postgresql+asyncpg://bot@127.0.0.1/bot_test", False),
    ("postgresql+asyncpg://bot@127.0.0.1/bot", "sqlite+aiosqlite:///bot", False),
    ("sqlite+aiosqlite:///{tmp}/a/bot.db", "sqlite+aiosqlite:///{tmp}/link/bot.db", True),
    ("sqlite+aiosqlite:///{tmp}/a/bot.db", "sqlite+aiosqlite:///{tmp}/a/other.db", False),
    ("sqlite+aiosqlite:///:memory:", "sqlite+aiosqlite:///:memory:", False),  # one per process
]


@pytest.mark.parametrize("first, second, same", SAME)
def test_which_urls_name_one_database(tmp_path, first, second, same):
    from database_identity import identity, same as one_database

    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "bot.db").touch()
    (tmp_path / "link").symlink_to(tmp_path / "a", target_is_directory=True)
    a, b = (identity(url.format(pw=PASSWORD, tmp=tmp_path)) for url in (first, second))
    assert one_database(a, b) is same and one_database(b, a) is same
    assert PASSWORD not in json.dumps(a)
