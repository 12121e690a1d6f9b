"""The reference bot's stop, as an operator meets it: a SIGTERM or SIGINT says what the stop waits
for (deliveries in flight, records in the spool), lets the deliveries finish and says when it is
done; a second signal stops it at once, after one line, and leaves nothing half-credited.

A delivery is kept in flight by holding SQLite's write lock from this test (another process, as
far as the bot can tell): its credit waits in the busy timeout until the lock goes.
"""
from __future__ import annotations

import asyncio
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from decimal import Decimal
from pathlib import Path

import pytest

import database
import tribute_events

ROOT = Path(__file__).resolve().parents[1]
RUN = ROOT / "examples" / "bot" / "run.py"
KEY = "stop-test-key"
LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)")
STOPPING = re.compile(r"stopping: (\d+) deliveries in flight, spool (\d+) records$", re.M)


def _env(data: Path) -> dict[str, str]:
    from test_bot_start import _env as start_env

    return start_env(data, TRIBUTE_API_KEY=KEY)


def _prepare(data: Path, spooled: int) -> Path:
    """The bot's database made beforehand (so that its start writes nothing), and `spooled`
    records in its spool, as a database outage earlier would have left them."""
    path = data / "bot.db"

    async def make() -> None:
        engine = database.make_engine(f"sqlite+aiosqlite:///{path}")
        await database.create_schema(engine)
        await engine.dispose()

    asyncio.run(make())
    lines = [database._spool_line(database._record_params(
        {"key": f"{n:064x}", "name": "new_donation", "tg_id": 9, "amount": Decimal("1.00"), "currency": "RUB",
         "created_at": None, "outcome": "ignored", "error": None, "body": None}, database.moscow_now()))
        for n in range(spooled)]
    if lines:
        (data / "tribute_events.spool").write_bytes(b"".join(lines))
    return path


class Bot:
    def __init__(self, data: Path):
        self.log = data / "bot.log"
        with open(self.log, "w") as out:
            self.process = subprocess.Popen([sys.executable, str(RUN)], env=_env(data), stdout=out,
                                            stderr=subprocess.STDOUT)
        self.port = int(self.wait_for(LISTENING).group(1))

    def wait_for(self, pattern: re.Pattern, timeout: float = 60) -> re.Match:
        deadline = time.monotonic() + timeout
        while not (found := pattern.search(self.log.read_text())):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError(f"no {pattern.pattern!r} in the bot's log:\n{self.log.read_text()}")
            time.sleep(0.05)
        return found

    def in_flight(self) -> float:
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=10) as answer:
            page = answer.read().decode()
        return float(re.search(r"^tribute_webhook_in_flight (\S+)$", page, re.M).group(1))

    def deliver(self, amount: int) -> dict:
        """Posts a signed delivery in a thread; the dict gets its answer ("status") or the error."""
        body = tribute_events.encode(tribute_events.build_event("new_donation", 7, amount, "RUB"))
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/tribute/webhook", data=body, method="POST",
            headers={"Content-Type": "application/json", tribute_events.SIGNATURE_HEADER: tribute_events.sign(body, KEY)})
        outcome: dict = {}

        def post() -> None:
            try:
                with urllib.request.urlopen(request, timeout=60) as answer:
                    outcome["status"] = answer.status
            except urllib.error.HTTPError as error:
                outcome["status"] = error.code
            except Exception as error:  # noqa: BLE001 - no answer at all
                outcome["error"] = error

        outcome["thread"] = threading.Thread(target=post)
        outcome["thread"].start()
        deadline = time.monotonic() + 30
        while self.in_flight() < 1:
            assert time.monotonic() < deadline, "the delivery never reached the webhook"
            time.sleep(0.05)
        return outcome

    def signal(self, sig: int) -> None:
        self.process.send_signal(sig)

    def wait(self, timeout: float) -> int:
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise


def _locked(path: Path) -> sqlite3.Connection:
    """SQLite's write lock on the bot's file, held until the connection's transaction ends."""
    holder = sqlite3.connect(path, isolation_level=None, timeout=30)
    holder.execute("BEGIN IMMEDIATE")
    return holder


def _balance(path: Path, tg_id: int) -> Decimal:
    async def read() -> Decimal:
        engine = database.make_engine(f"sqlite+aiosqlite:///{path}")
        try:
            async with database.make_session_maker(engine)() as session:
                return await database.get_balance(session, tg_id)
        finally:
            await engine.dispose()

    return asyncio.run(read())


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_says_what_it_waits_for_lets_it_finish_and_says_when_done(tmp_path, sig):
    path = _prepare(tmp_path, spooled=2)
    holder = _locked(path)  # before the start: the spool cannot be drained either
    bot = Bot(tmp_path)
    try:
        delivery = bot.deliver(150)
        bot.signal(sig)
        said = bot.wait_for(STOPPING)
        assert said.groups() == ("1", "2")
        time.sleep(0.5)
        assert bot.process.poll() is None, "it stopped without waiting for the delivery in flight"
        holder.rollback()
        assert bot.wait(60) == 0
    finally:
        holder.close()
        if bot.process.poll() is None:
            bot.process.kill()
    delivery["thread"].join(30)
    assert delivery.get("status") == 200, delivery  # answered before the server went
    log = bot.log.read_text()
    lines = log.splitlines()
    assert lines[-1].endswith(" INFO    bot: stopped"), log
    assert log.count("stopping: ") == 1 and "Traceback" not in log
    assert _balance(path, 7) == Decimal("1.50")


def test_a_second_signal_stops_at_once(tmp_path):
    path = _prepare(tmp_path, spooled=0)
    holder = _locked(path)
    bot = Bot(tmp_path)
    try:
        delivery = bot.deliver(250)
        bot.signal(signal.SIGTERM)
        assert bot.wait_for(STOPPING).groups() == ("1", "0")
        bot.signal(signal.SIGTERM)
        # At once: not after the delivery's busy timeout (30 s) or aiohttp's wait for it (60 s).
        started = time.monotonic()
        assert bot.wait(15) == 128 + signal.SIGTERM
        assert time.monotonic() - started < 10
    finally:
        holder.rollback()
        holder.close()
        if bot.process.poll() is None:
            bot.process.kill()
    delivery["thread"].join(30)
    assert "status" not in delivery, delivery  # no answer: Tribute sends it again
    log = bot.log.read_text()
    [said] = [line for line in log.splitlines() if "again" in line]
    assert said.endswith("SIGTERM again: stopping at once; 1 deliveries in flight get no answer, and Tribute "
                         "sends them again"), log
    assert " bot: stopped" not in log
    assert _balance(path, 7) == 0  # nothing of the cut-off credit was committed
