"""The drain of the spool is exact: a drainer killed with SIGKILL at any point, and the next
drain, leave every event's delivery count and outcome as one drain without a kill does."""
from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import time
from datetime import datetime, timedelta
from decimal import Decimal
from pathlib import Path

import pytest
from sqlalchemy import func, select

import database

BOT = Path(__file__).resolve().parents[1] / "examples" / "bot"
LINES = 2000
# Each event's deliveries, in spool order: what the drain must count and which outcome wins.
OUTCOMES = [("failed",), ("ignored", "ignored"), ("failed", "stale", "failed"), ("invalid", "failed", "failed", "stale")]

# A drainer of its own: the bot's drain on the spool folder and database it is given.
DRAINER = """
import asyncio, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import database
database.SPOOL_FILE = Path(sys.argv[2])
async def main():
    engine = database.make_engine(sys.argv[3])
    try:
        print(await database.drain_tribute_spool(database.make_session_maker(engine)), flush=True)
    finally:
        await engine.dispose()
asyncio.run(main())
"""


def _spool_lines() -> list[bytes]:
    lines: list[bytes] = []
    start = datetime(2026, 12, 21, 8)
    n = 0
    while len(lines) < LINES:
        outcomes = OUTCOMES[n % len(OUTCOMES)]
        for i, outcome in enumerate(outcomes[:LINES - len(lines)]):
            record = {"key": f"{n:064x}", "name": "new_donation", "tg_id": n + 1, "amount": Decimal("1.50"),
                      "currency": "RUB", "created_at": "2026-12-21T08:00:00Z", "outcome": outcome,
                      "error": "OperationalError: gone" if outcome == "failed" else None,
                      "body": b"{}" if outcome == "failed" else None}
            lines.append(database._spool_line(database._record_params(record, start + timedelta(seconds=n, microseconds=i))))
        n += 1
    return lines


async def _outcomes(db) -> dict[str, tuple[int, str]]:
    E = database.TributeEvent
    async with db.maker() as session:
        return {key: (deliveries, outcome) for key, deliveries, outcome in
                await session.execute(select(E.key, E.deliveries, E.outcome))}


async def _applied(db) -> int:
    async with db.maker() as session:
        return int((await session.execute(select(func.count()).select_from(database.SpoolApplied))).scalar_one())


async def _fresh(db) -> None:
    await database.drop_schema(db.engine)
    await database.create_schema(db.engine)


def _drainer(spool: Path, url: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", DRAINER, str(BOT), str(spool), url],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={**os.environ, "BOT_DATA_DIR": str(spool.parent)})


async def _kill_when(db, drainer: subprocess.Popen, applied: int) -> int:
    """SIGKILL once at least `applied` lines are in (or at once with 0); gives how many were."""
    deadline = time.monotonic() + 120
    while applied and await _applied(db) < applied:
        assert drainer.poll() is None, drainer.communicate()
        assert time.monotonic() < deadline, "the drainer made no progress"
        await asyncio.sleep(0.005)
    drainer.send_signal(signal.SIGKILL)
    drainer.wait()
    return await _applied(db)


async def test_a_drain_killed_at_any_point_counts_every_delivery_once(db, tmp_path):
    lines = _spool_lines()
    assert len(lines) == LINES

    reference = tmp_path / "reference" / "tribute_events.spool"
    reference.parent.mkdir()
    reference.write_bytes(b"".join(lines))
    drained = await asyncio.to_thread(subprocess.run, [sys.executable, "-c", DRAINER, str(BOT), str(reference), db.url],
                                      capture_output=True, text=True, timeout=300)
    assert drained.stdout.strip() == str(LINES), drained.stderr
    expected = await _outcomes(db)
    assert sum(d for d, _ in expected.values()) == LINES

    await _fresh(db)
    killed = tmp_path / "killed" / "tribute_events.spool"
    killed.parent.mkdir()
    killed.write_bytes(b"".join(lines))
    # Kill points: before the first line, early, midway, late, and twice more on what is left.
    points = []
    for target in (0, 1, 300, 1100, 1900):
        points.append(await _kill_when(db, _drainer(killed, db.url), target))
    assert any(0 < p < LINES for p in points), points  # some kills did land mid-drain
    leftovers = list(killed.parent.iterdir())
    assert leftovers, "the kills left nothing to drain"
    last = await asyncio.to_thread(subprocess.run, [sys.executable, "-c", DRAINER, str(BOT), str(killed), db.url],
                                   capture_output=True, text=True, timeout=300)
    assert last.returncode == 0, last.stderr
    assert [p.name for p in killed.parent.iterdir()] == []
    after = await _outcomes(db)
    assert after == expected
    assert await _applied(db) == LINES
    print(f"kill points (lines in when killed): {points}; the last drain wrote {last.stdout.strip()}; "
          f"{len(after)} events, {sum(d for d, _ in after.values())} deliveries, as without a kill")


async def test_a_line_spooled_by_an_earlier_bot_is_drained_as_before(db, tmp_path, monkeypatch):
    """A line without an id (spooled before lines had one) is written as it is."""
    import json

    params = database._record_params({"key": "b" * 64, "outcome": "failed", "error": "x", "body": b"{}"},
                                     datetime(2026, 12, 21, 8))
    old = json.loads(database._spool_line(params))
    del old["id"], old["amount_read"]
    spool = tmp_path / "tribute_events.spool"
    spool.write_bytes(json.dumps(old).encode() + b"\n")
    monkeypatch.setattr(database, "SPOOL_FILE", spool)
    assert await database.drain_tribute_spool(db.maker) == 1
    assert await _outcomes(db) == {"b" * 64: (1, "failed")}
