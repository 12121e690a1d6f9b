"""The reference bot's SQLite sync setting and its log lines written off the event loop's thread."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
from sqlalchemy import text

import database

BOT = Path(__file__).resolve().parents[1] / "examples" / "bot"


@pytest.mark.parametrize("setting, pragma", [("NORMAL", 1), ("FULL", 2)])
async def test_sqlite_syncs_as_set(tmp_path, monkeypatch, setting, pragma):
    monkeypatch.setattr(database.config, "SQLITE_SYNCHRONOUS", setting)
    engine = database.make_engine(f"sqlite+aiosqlite:///{tmp_path / 'sync.db'}")
    try:
        async with engine.connect() as conn:
            assert (await conn.execute(text("PRAGMA synchronous"))).scalar_one() == pragma
    finally:
        await engine.dispose()


def test_an_unknown_sqlite_setting_is_refused(tmp_path):
    # Read at import, and put into a PRAGMA: only SQLite's own words pass.
    done = subprocess.run([sys.executable, "-c", "import database"], cwd=BOT, capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "BOT_DATA_DIR": str(tmp_path),
                               "SQLITE_SYNCHRONOUS": "FULL; DROP TABLE users"})
    assert done.returncode != 0 and "SQLITE_SYNCHRONOUS must be" in done.stderr


def test_log_lines_keep_their_arguments_as_at_the_call_and_are_all_written():
    # The writer's thread formats later: a mutable argument changed after the call must not
    # change the line, and flush_logs must leave nothing unwritten.
    script = (
        "import logging, logger\n"
        "logger.setup_logging('INFO')\n"
        "box = ['before']\n"
        "logging.getLogger('bot').info('value %s', box)\n"
        "box[0] = 'after'\n"
        "for i in range(200): logging.getLogger('bot').info(f'line {i}')\n"
        "logger.flush_logs()\n"
        "print('FLUSHED', flush=True)\n"
        "import os; os._exit(0)\n"  # no exit handlers: what flush_logs wrote is all there is
    )
    done = subprocess.run([sys.executable, "-c", script], cwd=BOT, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert "value ['before']" in lines[0]
    assert len(lines) == 201 and lines[-1].endswith("line 199")
