"""What every figure of the bench shares: the configuration the reference bot reads at import,
the in-memory stand-ins, signed deliveries, and the interleaved timing."""
from __future__ import annotations

import asyncio
import gc
import hashlib
import hmac
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BOT_DIR = ROOT / "examples" / "bot"
BENCH_DIR = ROOT / "bench"
# The one command: the server and client processes are started through it too.
BENCH_SCRIPT = BENCH_DIR / "bench.py"
KEY = "bench-webhook-key"
KEY_BYTES = KEY.encode("utf-8")

# Configuration is read by the reference bot at import: settle it before anything imports it.
_TMP = tempfile.TemporaryDirectory(prefix="tribute-bench-")
os.environ["TRIBUTE_API_KEY"] = KEY
os.environ.setdefault("TRIBUTE_CURRENCY", "RUB")
os.environ["BOT_DATA_DIR"] = _TMP.name
# The bot's own database, on which its lighter webhook session is measured: an SQLite file
# unless TRIBUTE_BENCH_DATABASE_URL names another (PostgreSQL, for that row's target).
os.environ["DATABASE_URL"] = os.environ.get("TRIBUTE_BENCH_DATABASE_URL") or f"sqlite+aiosqlite:///{_TMP.name}/inproc.db"
for p in (str(BENCH_DIR), str(BOT_DIR)):
    if p not in sys.path:
        sys.path.insert(0, p)


# --------------------------------------------------------------------------------------------
# stand-ins shared by the in-memory figures


class NullLogger:
    __slots__ = ()

    def info(self, msg):
        pass

    def warning(self, msg):
        pass

    def error(self, msg):
        pass

    def exception(self, msg):
        pass


class Clock:
    """`time` for the module: `time()` gives `t`, which the bench moves between deliveries."""

    __slots__ = ("t",)

    def __init__(self, t: float):
        self.t = t

    def time(self) -> float:
        return self.t


class _NoRow:
    __slots__ = ()

    def scalar_one_or_none(self):
        return None


_NO_ROW = _NoRow()


class MemSession:
    __slots__ = ()

    async def execute(self, query, params=None):
        return _NO_ROW


_SESSION = MemSession()


class MemTransaction:
    __slots__ = ()

    async def __aenter__(self):
        return _SESSION

    async def __aexit__(self, exc_type, exc, tb):
        return False


_TRANSACTION = MemTransaction()


def mem_session_maker():
    return _TRANSACTION


class Credits:
    """Counts what the module hands to the database stand-ins (checked after each figure)."""

    def __init__(self):
        self.balance = 0
        self.payments = 0
        self.notified = 0

    async def update_balance(self, session, tg_id, amount):
        self.balance += 1

    async def add_payment(self, session, tg_id, amount, system):
        self.payments += 1

    async def notify(self, tg_id, amount, session):
        self.notified += 1


class _Query:
    __slots__ = ()

    def where(self, condition):
        return self


_QUERY = _Query()


def mem_select(model):
    return _QUERY


def mem_and(*conditions):
    return conditions


class _Column:
    __slots__ = ()

    def __eq__(self, other):
        return True

    def __ge__(self, other):
        return True

    __hash__ = object.__hash__


class MemPayment:
    tg_id = _Column()
    amount = _Column()
    status = _Column()
    created_at = _Column()
    payment_system = _Column()


class Request:
    """What the webhook reads of aiohttp's request: `read()` and `headers.get`."""

    __slots__ = ("headers", "_body")

    def __init__(self, body: bytes, headers):
        from multidict import CIMultiDict, CIMultiDictProxy

        self._body = body
        self.headers = CIMultiDictProxy(CIMultiDict(headers))

    async def read(self):
        return self._body


def drive(coro):
    """Run a coroutine that never suspends (every stand-in completes at once)."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("a stand-in suspended: the in-memory figures need none to")


# How a figure's coroutines are run: "send" drives each by hand (the tightest loop, what the
# figures have always used); "await" awaits them one after another from one Python coroutine,
# as aiohttp's request handler awaits the application's; "task" gives each its own task on a
# running event loop, as aiohttp does for each request.
DRIVERS = ("send", "await", "task")
# The timed figures await, as the frameworks do: a handler driven by hand pays for a return
# from C (and its StopIteration) that aiohttp's and aiogram's awaits never pay, which cost the
# Python peer some 3,000 instructions a call and the module about 1,000.
DRIVER = "await"


async def _awaited(make, n):
    for i in range(n):
        await make(i)


async def _tasked(make, n):
    create = asyncio.get_running_loop().create_task
    for i in range(n):
        await create(make(i))


_LOOP = None


def run_driven(make, n: int, driver: str) -> None:
    """Runs the n coroutines `make(0)`..`make(n - 1)` the way `driver` names (see DRIVERS)."""
    global _LOOP
    if driver == "send":
        for i in range(n):
            drive(make(i))
    elif driver == "await":
        drive(_awaited(make, n))
    elif driver == "task":
        if _LOOP is None:
            _LOOP = asyncio.new_event_loop()
        _LOOP.run_until_complete(_tasked(make, n))
    else:
        raise ValueError(f"unknown driver {driver!r}: one of {', '.join(DRIVERS)}")


def sign(body: bytes) -> str:
    return hmac.new(KEY.encode(), body, hashlib.sha256).hexdigest()


def event_body(tg_id: int, amount=10000, name="new_donation", currency="rub", **extra) -> bytes:
    import tribute_events

    event = tribute_events.build_event(name=name, telegram_user_id=tg_id, amount=amount, currency=currency, **extra)
    return tribute_events.encode(event)


def signed_request(body: bytes, sig: str | None = None) -> Request:
    return Request(body, {"trbt-signature": sign(body) if sig is None else sig})


class Rebound:
    """Rebinds names on a module namespace and puts the old values back on exit."""

    def __init__(self, mod, **names):
        self.mod, self.names, self.saved = mod, names, {}

    def __enter__(self):
        for name, value in self.names.items():
            self.saved[name] = getattr(self.mod, name)
            setattr(self.mod, name, value)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            setattr(self.mod, name, value)


def webhook_standins(credits: Credits, clock: Clock, **more):
    names = dict(
        logger=NullLogger(),
        time=clock,
        async_session_maker=mem_session_maker,
        update_balance=credits.update_balance,
        add_payment=credits.add_payment,
        send_payment_success_notification=credits.notify,
        select=mem_select,
        and_=mem_and,
        Payment=MemPayment,
        TRIBUTE_API_KEY=KEY,
        _recent_sigs={},
        _recent_sigs_lock=asyncio.Lock(),
        # The in-memory session is no SQLAlchemy session for the bot's event ledger or its
        # record of events to use.
        claim_tribute_event=None,
        record_tribute_event=None,
    )
    names.update(more)
    return names


def _rss_kib(pid: str = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0



def cpu_model() -> str:
    """The processor's name as the kernel reports it (Linux), for saying where figures were taken."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    import platform

    return platform.processor() or "unknown processor"


# --------------------------------------------------------------------------------------------
# timing


def batch_seconds(run, n: int) -> float:
    """Seconds per call of `run(n)` (which makes n calls), with the collector off as `timeit`
    has it: a collection landing in one side's batch says nothing about that side."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter()
        run(n)
        return (time.perf_counter() - t0) / n
    finally:
        if enabled:
            gc.enable()


BATCH_SECONDS = 0.004


def calibrated(run, least: int = 20) -> int:
    """Calls per batch so that one batch takes about BATCH_SECONDS: short figures get as many
    rounds spread over time as long ones, and no figure fits inside one slow moment."""
    per_call = batch_seconds(run, least)
    return max(least, int(BATCH_SECONDS / max(per_call, 1e-9)))


def interleaved(runners, rounds: int) -> dict:
    """The minimum of `rounds` batches of each runner, in µs per call.

    Each round runs one batch of every runner, in an order that reverses every other round, so
    drift of the machine (frequency, neighbours) reaches every runner alike; the minimum is
    the batch that the fewest interruptions reached, which is what two runs agree on."""
    best = {name: float("inf") for name in runners}
    names = list(runners)
    for i in range(rounds):
        for name in names if i % 2 == 0 else reversed(names):
            best[name] = min(best[name], runners[name]())
    return {name: value * 1e6 for name, value in best.items()}


# --------------------------------------------------------------------------------------------
# figure: every webhook path, and the floor under a credited delivery
