"""Side-by-side benchmark of the native `tribute_pay` against its pure-Python peer.

    python bench/bench.py            # the full run (a few minutes on 2 cores)
    python bench/bench.py --quick    # every count scaled down, for a smoke run

Prints one table. Each figure is measured for both modules in the same run, interleaved, and
shown as native / peer; the target is printed beside it and never asserted. When the native
module misses a target, a profile hint follows the table: where its time goes (the Python-level
framework and stand-in calls it makes, as cProfile sees them) and what the library calls a
delivery cannot avoid cost on their own.

In-memory figures rebind in-memory stand-ins on each module's namespace (database, Telegram,
query building, a null logger, a controlled clock) and drive the coroutines by hand, so they
measure the module's own work. The HTTP figure runs the reference bot's runner
(examples/bot/run.py) on SQLite in a subprocess, once per module, and a bare aiohttp server
that only answers "ok".
"""
from __future__ import annotations

import argparse
import asyncio
import cProfile
import gc
import hashlib
import hmac
import json
import os
import pstats
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta
from decimal import ROUND_HALF_UP, Decimal
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parents[1]
BOT_DIR = ROOT / "examples" / "bot"
BENCH_DIR = ROOT / "bench"
KEY = "bench-webhook-key"

# Configuration is read by the reference bot at import: settle it before anything imports it.
_TMP = tempfile.TemporaryDirectory(prefix="tribute-bench-")
os.environ["TRIBUTE_API_KEY"] = KEY
os.environ.setdefault("TRIBUTE_CURRENCY", "RUB")
os.environ["BOT_DATA_DIR"] = _TMP.name
os.environ["DATABASE_URL"] = f"sqlite+aiosqlite:///{_TMP.name}/inproc.db"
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

    async def execute(self, query):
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
    )
    names.update(more)
    return names


# --------------------------------------------------------------------------------------------
# timing helpers


def per_call_us(fn, n: int) -> float:
    """Microseconds per call of `fn(n)` (which runs n calls)."""
    gc.collect()
    t0 = time.perf_counter()
    fn(n)
    return (time.perf_counter() - t0) / n * 1e6


def side_by_side(make_runs, rounds: int):
    """Median per-call time of each runner; runners alternate, so drift hits both alike."""
    samples = {name: [] for name in make_runs}
    for _ in range(rounds):
        for name, run in make_runs.items():
            samples[name].append(run())
    return {name: statistics.median(values) for name, values in samples.items()}


# --------------------------------------------------------------------------------------------
# figure: webhook own cost


def bench_webhook(mods, scale):
    n = max(2000, int(20000 * scale))
    bodies = [event_body(1000 + i, amount=10000 + i) for i in range(n)]
    requests = [signed_request(b) for b in bodies]
    contexts, credits = {}, {}
    for name, mod in mods.items():
        credits[name] = Credits()
        clock = Clock(1_000_000.0)
        contexts[name] = (Rebound(mod, **webhook_standins(credits[name], clock)), clock)

    def runner(name):
        mod = mods[name]
        ctx, clock = contexts[name]

        def run(count=n):
            wh = mod.tribute_webhook
            for req in requests[:count]:
                # Every delivery comes 61 s after the last one: each purge drops the previous
                # signature, so the cache stays at one entry and every body is fresh.
                clock.t += 61.0
                drive(wh(req))

        def timed():
            with ctx:
                return per_call_us(run, n)

        return timed

    # Check once, untimed, that every delivery is credited by both.
    for name, mod in mods.items():
        ctx, clock = contexts[name]
        with ctx:
            for req in requests[:200]:
                clock.t += 61.0
                resp = drive(mod.tribute_webhook(req))
                if (resp.status, resp.text) != (200, "ok"):
                    raise SystemExit(f"{name}: webhook answered {resp.status} {resp.text!r} in the bench setup")
        if credits[name].payments != 200:
            raise SystemExit(f"{name}: {credits[name].payments} of 200 deliveries credited in the bench setup")

    result = side_by_side({name: runner(name) for name in mods}, rounds=5)
    def profile():
        ctx, clock = contexts["native"]

        def run():
            for req in requests:
                clock.t += 61.0
                drive(mods["native"].tribute_webhook(req))

        return _profile(ctx, run)

    return result, profile


# --------------------------------------------------------------------------------------------
# figure: the four dialogue handlers


class _Chat:
    __slots__ = ("id",)

    def __init__(self, chat_id):
        self.id = chat_id


class _User:
    __slots__ = ("id", "username", "first_name", "last_name", "language_code", "is_bot")

    def __init__(self, uid):
        self.id, self.username, self.first_name = uid, "user", "First"
        self.last_name, self.language_code, self.is_bot = None, "ru", False


class _Message:
    __slots__ = ("chat", "message_id", "text")

    def __init__(self, chat_id, text=None):
        self.chat, self.message_id, self.text = _Chat(chat_id), 7, text

    async def delete(self):
        return True

    async def answer(self, text=None, reply_markup=None):
        return self


class _Callback:
    __slots__ = ("message", "from_user", "data")

    def __init__(self, chat_id, data):
        self.message, self.from_user, self.data = _Message(chat_id), _User(chat_id), data


def _null_state_class():
    from aiogram.fsm.context import FSMContext

    class NullState(FSMContext):
        # Part of the handlers' contract is `isinstance(state, FSMContext)`.
        def __init__(self):
            pass

        async def set_state(self, state=None):
            pass

        async def update_data(self, data=None, **kwargs):
            return kwargs

        async def clear(self):
            pass

    return NullState


class _Builder:
    __slots__ = ("rows",)

    def __init__(self):
        self.rows = []

    def row(self, *buttons):
        self.rows.append(buttons)
        return self

    def as_markup(self):
        return self.rows


def _button(**fields):
    return fields


class _Markup:
    __slots__ = ("inline_keyboard",)

    def __init__(self, inline_keyboard):
        self.inline_keyboard = inline_keyboard


async def _zero(session, tg_id):
    return 0


async def _false(session, tg_id):
    return False


async def _none(session, tg_id):
    return None


async def _sink(**kwargs):
    return None


def dialogue_standins(light_keyboards: bool):
    from aiogram import types as aiogram_types

    names = dict(
        logger=NullLogger(),
        get_key_count=_zero,
        check_user_exists=_false,
        add_user=_sink,
        get_temporary_data=_none,
        edit_or_send_message=_sink,
    )
    if light_keyboards:
        names.update(
            InlineKeyboardBuilder=_Builder,
            InlineKeyboardButton=_button,
            InlineKeyboardMarkup=_Markup,
            types=SimpleNamespace(
                CallbackQuery=aiogram_types.CallbackQuery,
                Message=aiogram_types.Message,
                InlineKeyboardMarkup=_Markup,
            ),
        )
    return names


DIALOGUE_CASES = {
    # handler, how to call it
    "menu (pay_trubute)": "process_callback_pay_tribute",
    "preset amount": "process_amount_selection_triute",
    "custom prompt": "process_custom_amount_selection_tribute",
    "custom amount input": "handle_custom_amount_input_trubite",
}


def bench_dialogue(mods, scale, light_keyboards):
    n = max(1000, int(20000 * scale)) if light_keyboards else max(300, int(3000 * scale))
    state = _null_state_class()()
    menu_cq = _Callback(123, "pay_trubute")
    preset_cq = _Callback(123, "trubute_amount|amount|500")
    prompt_cq = _Callback(123, "enter_custom_amount_trubute")
    typed = _Message(123, " 750 ")
    calls = {
        "process_callback_pay_tribute": lambda f: f(menu_cq, state, None),
        "process_amount_selection_triute": lambda f: f(preset_cq, state),
        "process_custom_amount_selection_tribute": lambda f: f(prompt_cq, state),
        "handle_custom_amount_input_trubite": lambda f: f(typed, state, None),
    }
    contexts = {name: Rebound(mod, **dialogue_standins(light_keyboards)) for name, mod in mods.items()}
    results = {}
    for label, fname in DIALOGUE_CASES.items():
        call = calls[fname]

        def runner(name, fname=fname, call=call):
            def run(count=n):
                f = getattr(mods[name], fname)
                for _ in range(count):
                    drive(call(f))

            def timed():
                with contexts[name]:
                    return per_call_us(run, n)

            return timed

        results[label] = side_by_side({name: runner(name) for name in mods}, rounds=5 if light_keyboards else 3)
    def profile():
        def run():
            for fname in DIALOGUE_CASES.values():
                f = getattr(mods["native"], fname)
                for _ in range(n):
                    drive(calls[fname](f))

        return _profile(contexts["native"], run)

    return results, profile


# --------------------------------------------------------------------------------------------
# figure: the replay cache under load

T0 = float(2**20)  # keeps every stamp below exactly representable


def _replay_setup(size: int, deliveries: int):
    """Stamps for a cache of `size` live entries in which each delivery ages out exactly one.

    Entry i (1..size) is stamped T0 - 60 + i*step and delivery j (1..deliveries) runs at
    T0 + j*step, so delivery j removes entry j-1 and the cache keeps size+1 entries.
    """
    step = 2.0**-11  # size * step stays under the 60 s window for 100,000 entries
    cache = {f"{i:064x}": T0 - 60.0 + i * step for i in range(1, size + 1)}
    return cache, step


def bench_replay(mods, scale):
    sizes = [0, 10_000, 100_000]
    count = max(500, int(5000 * scale))
    budget = 3.0 * max(scale, 0.3)  # seconds per measurement: a cache walked in full is slow
    pool = [signed_request(event_body(50_000 + i, amount=777)) for i in range(count)]
    results = {}
    for size in sizes:
        def runner(name, size=size):
            mod = mods[name]

            def timed():
                n = min(count, size) if size else count
                cache, step = _replay_setup(size, n)
                clock = Clock(T0)
                with Rebound(mod, **webhook_standins(Credits(), clock, _recent_sigs=cache)):
                    wh = mod.tribute_webhook
                    gc.collect()
                    t0 = time.perf_counter()
                    done = 0
                    while done < n:
                        # Steady state: each delivery ages out exactly one entry (or, for the
                        # empty cache, comes after the last one has expired).
                        clock.t = T0 + (done + 1) * (step if size else 61.0)
                        drive(wh(pool[done]))
                        done += 1
                        if not done & 15 and time.perf_counter() - t0 > budget:
                            break
                    elapsed = (time.perf_counter() - t0) / done * 1e6
                    expected = size + 1 if size else 1
                    if len(cache) != expected:
                        raise SystemExit(f"{name}: the cache holds {len(cache)} entries after the replay run, "
                                         f"expected {expected}")
                return elapsed

            return timed

        results[size] = side_by_side({name: runner(name) for name in mods}, rounds=3)
    check = {name: _replay_consistency(mod) for name, mod in mods.items()}

    def profile():
        n = 300
        cache, step = _replay_setup(100_000, n)
        clock = Clock(T0)
        ctx = Rebound(mods["native"], **webhook_standins(Credits(), clock, _recent_sigs=cache))

        def run():
            for j in range(n):
                clock.t = T0 + (j + 1) * step
                drive(mods["native"].tribute_webhook(pool[j]))

        return _profile(ctx, run)

    return results, check, profile


def _replay_consistency(mod) -> str:
    """The cache after each delivery is exactly what the purge leaves, also when the bot reads
    or changes it between deliveries."""
    import random

    rnd = random.Random(5)
    cache, step = _replay_setup(3000, 400)
    model = dict(cache)
    clock = Clock(T0)
    bodies = [event_body(90_000 + i, amount=555) for i in range(400)]
    with Rebound(mod, **webhook_standins(Credits(), clock, _recent_sigs=cache)):
        for j in range(400):
            clock.t = now = T0 + (j + 1) * step * 3
            # What the bot may do between deliveries: drop, add (also stale), restamp.
            op = rnd.random()
            if op < 0.2 and cache:
                k = rnd.choice(list(cache))
                del cache[k]
                del model[k]
            elif op < 0.4:
                k = f"{rnd.getrandbits(200):064x}"[-64:]
                cache[k] = model[k] = now - rnd.choice([0.0, 30.0, 60.0, 61.0, 3600.0])
            elif op < 0.5 and cache:
                k = rnd.choice(list(cache))
                cache[k] = model[k] = now - rnd.choice([0.0, 59.0, 120.0])
            body = bodies[j]
            sig = sign(body)
            drive(mod.tribute_webhook(Request(body, {"trbt-signature": sig})))
            for k in [k for k, t in model.items() if now - t > 60.0]:
                del model[k]
            model.setdefault(sig, now)
            if cache != model:
                missing = len(model.keys() - cache.keys())
                extra = len(cache.keys() - model.keys())
                return f"FAILED at delivery {j}: {missing} missing, {extra} extra"
    return "ok"


# --------------------------------------------------------------------------------------------
# figure: memory over many deliveries


class _DupSession:
    """Finds a recorded payment for the users the memory run marks as duplicates."""

    __slots__ = ("dup",)

    def __init__(self):
        self.dup = False

    async def execute(self, query):
        return self

    def scalar_one_or_none(self):
        return object() if self.dup else None


def bench_memory(mods, scale):
    n = max(20_000, int(1_000_000 * scale))
    results = {}
    for name, mod in mods.items():
        results[name] = _memory_run(mod, n)
    return results, n


def _memory_run(mod, n):
    clock = Clock(1_000_000.0)
    session = _DupSession()

    class Tx:
        async def __aenter__(self):
            return session

        async def __aexit__(self, *exc):
            return False

    tx = Tx()

    async def notify(tg_id, amount, s):
        if tg_id % 10 == 9:
            raise RuntimeError("blocked by the user")

    # One "slot" of deliveries per clock value; the clock then jumps past the window.
    slot = []

    def add(body, sig=None, dup=False):
        slot.append((signed_request(body, sig), dup))

    b = event_body(11, amount=15000)
    add(b)                                                     # credited
    add(b, sig="  SHA256=" + sign(b).upper() + " ")            # replay of the same delivery
    add(event_body(19, amount=15000))                          # credited, notification fails
    add(event_body(21, amount=15000), dup=True)                # duplicate payment
    add(event_body(31, name="cancelled_subscription"))        # ignored event
    add(event_body(0, amount=100))                             # bad payload
    add(event_body(41, amount=100), sig="0" * 64)              # bad signature
    add(event_body(51, amount="lots"))                         # error: not a number
    add(b"{not json", sig=None)                                # error: not JSON
    slots = max(1, n // len(slot))
    credits = Credits()
    names = webhook_standins(credits, clock, async_session_maker=lambda: tx, send_payment_success_notification=notify)
    with Rebound(mod, **names):
        wh = mod.tribute_webhook

        def run(k):
            for _ in range(k):
                clock.t += 61.0
                for req, dup in slot:
                    session.dup = dup
                    drive(wh(req))

        run(max(200, slots // 50))  # warm-up: caches, free lists, arenas
        gc.collect()
        blocks0, rss0 = sys.getallocatedblocks(), _rss_kib()
        t0 = time.perf_counter()
        run(slots)
        elapsed = time.perf_counter() - t0
        gc.collect()
        blocks1, rss1 = sys.getallocatedblocks(), _rss_kib()
        clock.t += 61.0
        statuses = []
        for req, dup in slot:
            session.dup = dup
            statuses.append(drive(wh(req)).status)
        statuses.sort()
    return dict(deliveries=slots * len(slot), blocks=blocks1 - blocks0, rss_kib=rss1 - rss0,
                us=elapsed / (slots * len(slot)) * 1e6, statuses=statuses)


def _rss_kib(pid: str = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# --------------------------------------------------------------------------------------------
# figure: end to end over HTTP


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _serve_ok(port: int) -> None:
    from aiohttp import web

    async def ok(request):
        await request.read()
        return web.Response(text="ok")

    app = web.Application()
    app.router.add_post("/tribute/webhook", ok)
    app.router.add_get("/healthz", ok)
    web.run_app(app, host="127.0.0.1", port=port, print=None, access_log=None)


def _start_server(kind: str, port: int, data_dir: str) -> subprocess.Popen:
    env = dict(os.environ)
    env.update(
        BOT_TOKEN="", TRIBUTE_API_KEY=KEY, WEB_HOST="127.0.0.1", WEB_PORT=str(port),
        BOT_DATA_DIR=data_dir, DATABASE_URL=f"sqlite+aiosqlite:///{data_dir}/bot.db", LOG_LEVEL="INFO",
    )
    env.pop("TRIBUTE_PAY_IMPL", None)
    if kind == "ok":
        cmd = [sys.executable, str(Path(__file__).resolve()), "--serve-ok", str(port)]
    else:
        if kind == "peer":
            env["TRIBUTE_PAY_IMPL"] = "peer"
        cmd = [sys.executable, str(BOT_DIR / "run.py")]
    return subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


async def _wait_ready(port: int, proc: subprocess.Popen) -> None:
    import aiohttp

    deadline = time.monotonic() + 30
    async with aiohttp.ClientSession() as http:
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise SystemExit(f"the server exited with {proc.returncode} before it was ready")
            try:
                async with http.get(f"http://127.0.0.1:{port}/healthz") as r:
                    if r.status == 200:
                        return
            except aiohttp.ClientError:
                pass
            await asyncio.sleep(0.1)
    raise SystemExit("the server did not come up within 30 s")


async def _post_all(port: int, deliveries, concurrency: int):
    import aiohttp

    url = f"http://127.0.0.1:{port}/tribute/webhook"
    statuses = {}
    queue = list(reversed(deliveries))
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=concurrency)) as http:

        async def worker():
            while queue:
                body, sig = queue.pop()
                async with http.post(url, data=body, headers={"trbt-signature": sig,
                                                              "Content-Type": "application/json"}) as r:
                    key = (r.status, await r.text())
                    statuses[key] = statuses.get(key, 0) + 1

        t0 = time.perf_counter()
        await asyncio.gather(*(worker() for _ in range(concurrency)))
        return time.perf_counter() - t0, statuses


def _db_dir() -> str:
    """Where the HTTP figure keeps its SQLite files: in memory-backed storage when the machine
    has it, so the figure shows the servers' work rather than the disk's flush latency."""
    global _SHM
    shm = Path("/dev/shm")
    if _SHM is None and shm.is_dir() and os.access(shm, os.W_OK):
        _SHM = tempfile.TemporaryDirectory(prefix="tribute-bench-", dir=shm)
    return _SHM.name if _SHM is not None else _TMP.name


_SHM = None


def bench_http(scale):
    n = max(200, int(2000 * scale))
    warm = 50
    concurrency = 16
    results = {}
    for kind in ("native", "peer", "ok"):
        data_dir = tempfile.mkdtemp(prefix=f"e2e-{kind}-", dir=_db_dir())
        port = _free_port()
        proc = _start_server(kind, port, data_dir)
        try:
            asyncio.run(_wait_ready(port, proc))
            bodies = [event_body(7_000_000 + i, amount=10000 + i) for i in range(n + warm)]
            deliveries = [(b, sign(b)) for b in bodies]
            asyncio.run(_post_all(port, deliveries[:warm], concurrency))
            elapsed, statuses = asyncio.run(_post_all(port, deliveries[warm:], concurrency))
            rss = _rss_kib(str(proc.pid))
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        credited = n
        if kind != "ok":
            with sqlite3.connect(f"{data_dir}/bot.db") as conn:
                credited = conn.execute("select count(*) from payments").fetchone()[0] - warm
        results[kind] = dict(per_s=credited / elapsed, credited=credited, n=n, statuses=statuses, rss_kib=rss)
    return results, concurrency


# --------------------------------------------------------------------------------------------
# profile hints


def _profile(ctx, run, per: int = 1) -> str:
    """Where the native module's time goes, as far as cProfile can see: the Python-level
    functions it calls directly (stand-ins and framework code), by cumulative time, and how
    much is left for the module itself and the C-level calls it makes."""
    prof = cProfile.Profile()
    with ctx:
        t0 = time.perf_counter()
        prof.enable()
        gc_runs = _count_gc(run)
        prof.disable()
        total = time.perf_counter() - t0
    stats = pstats.Stats(prof).stats
    here = str(Path(__file__).resolve())

    def native(entry):
        # The profiler cannot see inside native frames: what the module calls shows up as
        # called by its coroutine's `send` (or by the bench loop, for its plain functions).
        return (entry[0] == here and entry[2] in ("run", "drive", "<lambda>")) or (
            entry[0] == "~" and "tribute_pay" in entry[2])

    direct, callee_time = [], 0.0
    for entry, (cc, nc, tt, ct, callers) in stats.items():
        if native(entry):
            continue
        mine = [v for c, v in callers.items() if native(c)]
        if mine:
            ct_direct = sum(v[3] for v in mine)
            n_direct = sum(v[1] for v in mine)
            filename, line, func = entry
            direct.append((ct_direct, n_direct, f"{Path(filename).name}:{line}({func})" if filename != "~" else func))
            callee_time += ct_direct
    direct.sort(reverse=True)
    lines = [f"    under cProfile: {total * 1e3:.0f} ms in all; the Python-level and builtin calls made straight "
             f"from the native module take {callee_time * 1e3:.0f} ms, the module itself and what it runs in C "
             f"the other {(total - callee_time) * 1e3:.0f} ms; {gc_runs} garbage collections"]
    for ct, nc, where in direct[:12]:
        lines.append(f"    {ct * 1e3:8.1f} ms  {nc:7d} calls  {ct / max(nc, 1) * 1e6:7.2f} µs/call  {where}")
    return "\n".join(lines)


def _count_gc(run) -> int:
    runs = [0]

    def callback(phase, info):
        if phase == "start":
            runs[0] += 1

    gc.callbacks.append(callback)
    try:
        run()
    finally:
        gc.callbacks.remove(callback)
    return runs[0]


def webhook_breakdown(mods) -> str:
    """Cost of each webhook path and of the plain functions, native against peer."""
    n = 2000
    paths = {
        "bad signature (401)": [signed_request(event_body(3000 + i), sig="0" * 64) for i in range(n)],
        "ignored event (200)": [signed_request(event_body(3000 + i, name="other")) for i in range(n)],
        "bad payload (400)": [signed_request(event_body(0, amount=100 + i)) for i in range(n)],
        "credited (200)": [signed_request(event_body(3000 + i, amount=10000 + i)) for i in range(n)],
    }
    out = ["    per path, µs per delivery (native / peer), and garbage collections per 1,000 deliveries:"]
    for label, requests in paths.items():
        cells = []
        for name, mod in mods.items():
            clock = Clock(1_000_000.0)
            with Rebound(mod, **webhook_standins(Credits(), clock)):
                def run():
                    for req in requests:
                        clock.t += 61.0
                        drive(mod.tribute_webhook(req))

                run()
                t0 = time.perf_counter()
                gcs = _count_gc(run)
                cells.append(((time.perf_counter() - t0) / n * 1e6, gcs * 1000 // n))
        out.append(f"      {label:22s} {cells[0][0]:7.1f} / {cells[1][0]:7.1f}   gc {cells[0][1]} / {cells[1][1]}")
    body = event_body(123, amount=15000)
    sig = "  SHA256=" + sign(body).upper()
    plain = {
        "_normalize_sig": lambda f: f(sig),
        "_verify_tribute_signature": lambda f: f(body, sig),
        "_minor_scale": lambda f: f("rub"),
        "_currency_symbol": lambda f: f("usd"),
        "generate_tribute_link": lambda f: f(123, 500),
    }
    out.append("    plain functions, µs per call (native / peer):")
    for fname, call in plain.items():
        cells = []
        for mod in mods.values():
            with Rebound(mod, TRIBUTE_API_KEY=KEY, logger=NullLogger()):
                f = getattr(mod, fname)
                t0 = time.perf_counter()
                for _ in range(n * 5):
                    call(f)
                cells.append((time.perf_counter() - t0) / (n * 5) * 1e6)
        out.append(f"      {fname:26s} {cells[0]:6.2f} / {cells[1]:6.2f}")
    return "\n".join(out)


def library_floor() -> str:
    """What the unavoidable library calls of one credited delivery cost on their own."""
    from aiohttp import web
    from multidict import CIMultiDict, CIMultiDictProxy
    import pytz

    body = event_body(123, amount=15000)
    sig = sign(body)
    headers = CIMultiDictProxy(CIMultiDict({"trbt-signature": sig}))
    tz = pytz.timezone("Europe/Moscow")
    n = 20000
    parts = {
        "hmac.new().hexdigest()": lambda: hmac.new(KEY.encode(), body, hashlib.sha256).hexdigest(),
        "hmac.compare_digest": lambda: hmac.compare_digest(sig, sig),
        "json.loads(body.decode())": lambda: json.loads(body.decode("utf-8")),
        "Decimal divide+quantize": lambda: (Decimal(str(15000)) / Decimal(100)).quantize(
            Decimal("0.01"), rounding=ROUND_HALF_UP),
        "datetime.now(tz) - 1 min": lambda: datetime.now(tz).replace(tzinfo=None) - timedelta(minutes=1),
        "web.Response(text='ok')": lambda: web.Response(text="ok"),
        "headers.get": lambda: headers.get("trbt-signature"),
        "asyncio.Lock() + acquire": lambda: drive(asyncio.Lock().acquire()),
    }
    out = []
    total = 0.0
    for label, fn in parts.items():
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        us = (time.perf_counter() - t0) / n * 1e6
        total += us
        out.append(f"{label} {us:.2f}")
    return f"    library floor of one credited delivery ~{total:.1f} µs: " + ", ".join(out)


# --------------------------------------------------------------------------------------------


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="scale every count down (smoke run)")
    ap.add_argument("--no-http", action="store_true", help="leave out the end-to-end HTTP figure")
    ap.add_argument("--serve-ok", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_ok:
        _serve_ok(args.serve_ok)
        return 0
    scale = 0.1 if args.quick else 1.0

    try:
        import tribute_pay as native
    except ImportError as error:
        print(f"the native module is not installed here ({error}); build it first: "
              "pip install --no-build-isolation .", file=sys.stderr)
        return 2
    import tribute_pay_py as peer

    mods = {"native": native, "peer": peer}
    started = time.perf_counter()
    rows, hints = [], []

    def row(figure, native_v, peer_v, ratio, target, ok, note=""):
        rows.append((figure, native_v, peer_v, ratio, target, "yes" if ok else "NO", note))

    print(f"tribute_pay bench on Python {sys.version.split()[0]}, {os.cpu_count()} CPUs"
          f"{' (--quick)' if args.quick else ''}; running...", flush=True)

    wh, wh_profile = bench_webhook(mods, scale)
    r = wh["native"] / wh["peer"]
    row("webhook, own cost per delivery", f"{wh['native']:.2f} µs", f"{wh['peer']:.2f} µs", f"{r:.2f}", "<= 0.33",
        r <= 1 / 3)
    if r > 1 / 3:
        hints.append("webhook own cost (native, in-memory stand-ins):\n" + wh_profile() + "\n"
                     + webhook_breakdown(mods) + "\n" + library_floor())

    for light in (True, False):
        dl, dl_profile = bench_dialogue(mods, scale, light_keyboards=light)
        total_n = sum(v["native"] for v in dl.values())
        total_p = sum(v["peer"] for v in dl.values())
        for label, v in dl.items():
            rr = v["native"] / v["peer"]
            if light:
                row(f"dialogue: {label}", f"{v['native']:.2f} µs", f"{v['peer']:.2f} µs", f"{rr:.2f}", "<= 0.50",
                    rr <= 0.5)
        rr = total_n / total_p
        if light:
            row("dialogue: the four handlers", f"{total_n:.2f} µs", f"{total_p:.2f} µs", f"{rr:.2f}", "<= 0.50",
                rr <= 0.5)
            if any(v["native"] / v["peer"] > 0.5 for v in dl.values()) or rr > 0.5:
                hints.append("dialogue (native, in-memory stand-ins, light keyboards):\n" + dl_profile())
        else:
            row("dialogue, with aiogram's keyboards", f"{total_n:.2f} µs", f"{total_p:.2f} µs", f"{rr:.2f}",
                "(info)", True, "keyboard objects dominate")

    rp, rp_check, rp_profile = bench_replay(mods, scale)
    missed = False
    for size in (10_000, 100_000):
        rn = rp[size]["native"] / rp[0]["native"]
        rpp = rp[size]["peer"] / rp[0]["peer"]
        row(f"replay cache, {size:,} live entries vs empty",
            f"{rp[size]['native']:.2f} µs ({rn:.2f}x)", f"{rp[size]['peer']:.1f} µs ({rpp:.0f}x)",
            f"{rn:.2f}x", "<= 1.30x", rn <= 1.3, "ratio to the empty cache")
        missed |= rn > 1.3
    row("replay cache contents after each delivery", rp_check["native"], rp_check["peer"], "", "exact",
        rp_check["native"] == "ok")
    if missed:
        hints.append("replay cache with 100,000 live entries (native):\n" + rp_profile())

    mem, mem_n = bench_memory(mods, scale)
    for name in ("native", "peer"):
        m = mem[name]
        if m["statuses"] != [200, 200, 200, 200, 200, 400, 401, 500, 500]:
            raise SystemExit(f"{name}: the memory run's deliveries were answered {m['statuses']}")
    mn, mp = mem["native"], mem["peer"]
    row(f"memory: RSS growth over {mn['deliveries']:,} deliveries", f"{mn['rss_kib']} KiB", f"{mp['rss_kib']} KiB",
        "", "< 1024 KiB", mn["rss_kib"] < 1024, "mixed paths, errors included")
    row("memory: allocated blocks growth", f"{mn['blocks']:+d}", f"{mp['blocks']:+d}", "", "flat",
        abs(mn["blocks"]) < 1000, f"{mn['us']:.1f} vs {mp['us']:.1f} µs/delivery")

    if not args.no_http:
        http, conc = bench_http(scale)
        hn, hp, ho = http["native"], http["peer"], http["ok"]
        for name, h in http.items():
            if name != "ok" and (h["credited"] != h["n"] or set(h["statuses"]) != {(200, "ok")}):
                raise SystemExit(f"{name}: HTTP run credited {h['credited']} of {h['n']}, answers {h['statuses']}")
        row(f"HTTP end to end, credited/s (SQLite, c={conc})", f"{hn['per_s']:.0f}/s", f"{hp['per_s']:.0f}/s",
            f"{hn['per_s'] / hp['per_s']:.2f}x", "(info)", True,
            f"bare 'ok' handler {ho['per_s']:.0f}/s; native {hn['per_s'] / ho['per_s']:.0%}, "
            f"peer {hp['per_s'] / ho['per_s']:.0%} of it")

    headers = ("figure", "native (C++)", "peer (Python)", "ratio", "target", "met", "note")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print(line.format(*headers))
    print(line.format(*("-" * w for w in widths)))
    for r_ in rows:
        print(line.format(*r_))
    print(f"\nratio = native / peer (lower is better; for the replay cache: native with N entries / native "
          f"empty). Whole run {time.perf_counter() - started:.0f} s.")
    if hints:
        print("\nprofile hints (targets missed):")
        for h in hints:
            print(h)
    return 0


if __name__ == "__main__":
    sys.exit(main())
