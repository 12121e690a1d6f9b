"""The reference bot's start as an operator meets it: settings that cannot work, and stores it
cannot reach, are one line and a non-zero exit before it listens; the dialogue storage it uses
is said."""
from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
RUN = ROOT / "examples" / "bot" / "run.py"
REDIS_URL = os.environ.get("TEST_REDIS_URL", "")


def _env(tmp_path: Path, **settings: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TRIBUTE_", "BOT_", "DATABASE_URL", "WEB_", "TELEGRAM_", "REDIS_URL"))}
    env.update({"BOT_DATA_DIR": str(tmp_path), "WEB_PORT": "0", "PYTHONUNBUFFERED": "1", **settings})
    return env


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(tmp_path: Path, **settings: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(RUN)], env=_env(tmp_path, **settings), capture_output=True,
                          text=True, timeout=120)


REFUSED = {
    "a mode without a token": ({"BOT_MODE": "webhook"}, "BOT_MODE=webhook needs BOT_TOKEN"),
    "polling without a token": ({"BOT_MODE": "polling"}, "BOT_MODE=polling needs BOT_TOKEN"),
    "an unknown mode": ({"BOT_MODE": "sideways"}, "BOT_MODE must be polling or webhook, not 'sideways'"),
    "an unknown mode with a token": ({"BOT_TOKEN": "1:x", "BOT_MODE": "hook"}, "BOT_MODE must be polling or webhook"),
    "webhook without its URL": ({"BOT_TOKEN": "1:x", "BOT_MODE": "webhook"}, "needs TELEGRAM_WEBHOOK_URL"),
    "a secret Telegram refuses": ({"BOT_TOKEN": "1:x", "BOT_MODE": "webhook", "TELEGRAM_WEBHOOK_URL": "https://h",
                                   "TELEGRAM_WEBHOOK_SECRET": "no spaces allowed"}, "TELEGRAM_WEBHOOK_SECRET must be"),
    "a port that is no number": ({"WEB_PORT": "eighty"}, "WEB_PORT must be a port number from 0 to 65535, not 'eighty'"),
    "a port out of range": ({"WEB_PORT": "70000"}, "WEB_PORT must be a port number"),
    "a synchronous PostgreSQL driver": ({"DATABASE_URL": "postgresql://bot:pw@127.0.0.1/bot"},
                                        "DATABASE_URL must name the asyncpg driver"),
    "no database URL": ({"DATABASE_URL": "bot.db"}, "DATABASE_URL is not a database URL"),
    "a database other than the two": ({"DATABASE_URL": "mysql+aiomysql://bot:pw@127.0.0.1/bot"},
                                      "DATABASE_URL must be SQLite (sqlite+aiosqlite:///PATH) or PostgreSQL"),
    "a Redis URL of another scheme": ({"REDIS_URL": "http://127.0.0.1:6379"}, "REDIS_URL must start with redis://"),
    "one path for both webhooks": ({"TELEGRAM_WEBHOOK_PATH": "/tribute/webhook"}, "must differ"),
    "a path without its slash": ({"TRIBUTE_WEBHOOK_PATH": "tribute"}, "TRIBUTE_WEBHOOK_PATH must start with /"),
}


@pytest.mark.parametrize("settings, said", REFUSED.values(), ids=REFUSED.keys())
def test_settings_that_cannot_work_are_one_line_and_exit_2(tmp_path, settings, said):
    done = start(tmp_path, **settings)
    assert done.returncode == 2, done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith("error: ") and said in line
    assert "pw" not in line and done.stdout == ""
    assert not (tmp_path / "bot.db").exists()  # refused before anything was opened


def test_a_missing_driver_names_the_command_that_installs_it(monkeypatch):
    import importlib.util

    import config
    import run

    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name in ("asyncpg", "redis")
                        else real(name, *a))
    monkeypatch.setattr(config, "DATABASE_URL", "postgresql+asyncpg://bot:pw@127.0.0.1/bot")
    monkeypatch.setattr(config, "REDIS_URL", "redis://127.0.0.1:6379/0")
    database_line, redis_line = run.refusals()
    assert database_line.startswith(f"DATABASE_URL needs asyncpg, which {sys.executable} lacks; scripts/run-bot")
    assert database_line.endswith(f"-m pip install '{ROOT}[postgres]'")
    assert redis_line.startswith("REDIS_URL needs redis") and redis_line.endswith("[redis]'")


@pytest.mark.parametrize("store", ["redis", "database"])
def test_a_store_it_cannot_reach_at_start_is_one_line_and_exit_3(tmp_path, store):
    port = _free_port()
    if store == "redis":
        pytest.importorskip("redis")
        settings = {"REDIS_URL": f"redis://:hunter2@127.0.0.1:{port}/0"}
        said = f"error: cannot reach Redis at redis://:***@127.0.0.1:{port}/0 (REDIS_URL): "
    else:
        pytest.importorskip("asyncpg")
        settings = {"DATABASE_URL": f"postgresql+asyncpg://bot:hunter2@127.0.0.1:{port}/bot"}
        said = f"error: cannot open the database postgresql+asyncpg://bot:***@127.0.0.1:{port}/bot: "
    done = start(tmp_path, **settings)
    assert done.returncode == 3, done.stderr
    [line] = [line for line in done.stderr.splitlines() if line.startswith("error: ")]
    assert line.startswith(said)
    assert "hunter2" not in done.stderr and "Traceback" not in done.stderr
    assert "listening on" not in done.stderr


LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)")


def _start_until_listening(tmp_path: Path, **settings: str) -> tuple[subprocess.Popen, str]:
    log = tmp_path / "bot.log"
    with open(log, "w") as out:
        process = subprocess.Popen([sys.executable, str(RUN)], env=_env(tmp_path, **settings), stdout=out,
                                   stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 120
    while not LISTENING.search(log.read_text()):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            raise AssertionError("the bot did not start:\n" + log.read_text())
        time.sleep(0.1)
    return process, log.read_text()


def _stop(process: subprocess.Popen) -> None:
    process.terminate()
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()


def test_the_memory_storage_is_said_at_start(tmp_path):
    process, log = _start_until_listening(tmp_path)
    _stop(process)
    assert "dialogue state: in memory (this process only; REDIS_URL shares it between processes)" in log


@pytest.mark.redis
def test_the_redis_storage_is_said_at_start_and_checked_by_healthz(tmp_path):
    if not REDIS_URL:
        pytest.skip("TEST_REDIS_URL is not set (see .ci/redis.sh)")
    pytest.importorskip("redis")
    import urllib.request

    process, log = _start_until_listening(tmp_path, REDIS_URL=REDIS_URL)
    try:
        port = LISTENING.search(log).group(1)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as answer:
            assert (answer.status, answer.read()) == (200, b"ok")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
            page = answer.read().decode()
    finally:
        _stop(process)
    assert f"dialogue state: Redis at {REDIS_URL} (shared by every process on it)" in log
    assert 'tribute_health_ok{check="redis"} 1.0' in page
