"""In process: every webhook path of both sides and the floor under a credited delivery, the
replay cache under load, and memory over many deliveries."""
from __future__ import annotations

import asyncio
import gc
import hashlib
import hmac
import json
import sys
import time
from datetime import datetime, timedelta
from decimal import ROUND_HALF_UP, Decimal

from bench_common import DRIVER, Clock, Credits, KEY_BYTES, MemPayment, NullLogger, Rebound, Request, _rss_kib, batch_seconds, calibrated, drive, event_body, interleaved, mem_and, mem_select, mem_session_maker, run_driven, sign, signed_request, webhook_standins


class FailingCredits(Credits):
    async def update_balance(self, session, tg_id, amount):
        raise RuntimeError("the database is down")


class _Found:
    __slots__ = ()

    def scalar_one_or_none(self):
        return self


_FOUND = _Found()


class DupSession:
    """A session whose duplicate query finds a recorded payment."""

    __slots__ = ()

    async def execute(self, query):
        return _FOUND


class _DupTransaction:
    __slots__ = ()

    async def __aenter__(self):
        return DupSession()

    async def __aexit__(self, exc_type, exc, tb):
        return False


def dup_session_maker():
    return _DupTransaction()


# label: (how the requests are made, clock step per delivery, extra stand-ins, expected answer,
#         counter that must move per delivery, target ratio)
WEBHOOK_PATHS = {
    "credited": ("credited", 61.0, {}, (200, "ok"), "payments", 0.75),
    "duplicate": ("credited", 61.0, {"async_session_maker": dup_session_maker}, (200, "ok"), None, 0.75),
    "replay": ("replay", 0.0, {}, (200, "ok"), None, 0.75),
    "ignored": ("ignored", 61.0, {}, (200, "ok"), None, 0.75),
    "400 bad payload": ("bad_payload", 61.0, {}, (400, "bad payload"), None, 0.75),
    "401 bad signature": ("bad_signature", 0.0, {}, (401, "bad signature"), None, 0.65),
    "500 body not JSON": ("not_json", 61.0, {}, (500, "error"), None, 0.75),
    "500 database fails": ("credited", 61.0, {"_failing": True}, (500, "error"), None, 0.75),
    # As the reference bot runs it: the duplicate query built by SQLAlchemy's own expression
    # builders on the bot's Payment model, and the event ledger's statement and values.
    "credited, SQLAlchemy's query + event ledger": ("credited", 61.0, {"_sqlalchemy": True}, (200, "ok"),
                                                     "payments", 0.70),
}


def sqlalchemy_standins() -> dict:
    """The bot's real query building in place of the in-memory stand-ins; the statements
    still go to the in-memory session."""
    import sqlalchemy

    import database

    from database import record

    claim = database._build_statements("sqlite")["claim"]

    async def claim_tribute_event(session, key):
        # What the bot's ledger does before the database: its statement and its values (the
        # claim writes the delivery's record as a credit).
        params = record._record_params({"key": key, "outcome": "credited"}, database.moscow_now())
        await session.execute(claim, params)
        return True

    return dict(select=sqlalchemy.select, and_=sqlalchemy.and_, Payment=database.Payment,
                claim_tribute_event=claim_tribute_event)


def _path_requests(kind: str, n: int):
    if kind == "credited":
        return [signed_request(event_body(1000 + i, amount=10000 + i)) for i in range(n)]
    if kind == "replay":
        # One delivery, recorded once and then repeated: the cache holds that one entry, as
        # it does in every other path, so the path costs what a replay costs, not a purge.
        return [signed_request(event_body(77, amount=10000))]
    if kind == "ignored":
        return [signed_request(event_body(1000 + i, name="cancelled_subscription")) for i in range(n)]
    if kind == "bad_payload":
        return [signed_request(event_body(0, amount=100 + i)) for i in range(n)]
    if kind == "bad_signature":
        return [signed_request(event_body(1000 + i), sig="0" * 64) for i in range(n)]
    if kind == "not_json":
        return [signed_request(b"{not json " + str(i).encode()) for i in range(n)]
    raise ValueError(kind)


class _PathRunner:
    """One module on one path: its stand-ins, its clock, its requests."""

    def __init__(self, mod, kind, step, extra, batch, driver="send"):
        self.driver = driver
        extra = dict(extra)
        failing = extra.pop("_failing", False)
        if extra.pop("_sqlalchemy", False):
            extra.update(sqlalchemy_standins())
        self.credits = FailingCredits() if failing else Credits()
        self.clock = Clock(1_000_000.0)
        self.names = webhook_standins(self.credits, self.clock, **extra)
        self.mod, self.step, self.batch, self.calls = mod, step, batch, None
        self.requests = _path_requests(kind, batch)
        if kind == "replay":
            with Rebound(mod, **self.names):
                drive(mod.tribute_webhook(self.requests[0]))

    def run(self, n):
        wh, clock, step, reqs = self.mod.tribute_webhook, self.clock, self.step, self.requests
        k = len(reqs)
        if self.driver == "send":
            for i in range(n):
                clock.t += step
                drive(wh(reqs[i % k]))
            return

        def make(i):
            clock.t += step
            return wh(reqs[i % k])

        run_driven(make, n, self.driver)

    def once(self):
        self.clock.t += self.step
        return drive(self.mod.tribute_webhook(self.requests[0]))

    def timed(self):
        with Rebound(self.mod, **self.names):
            self.run(1)  # refills whatever the rebinding made stale, on either side
            if self.calls is None:
                self.calls = calibrated(self.run)
            return batch_seconds(self.run, self.calls)


class _Floor:
    """The calls a credited delivery cannot avoid, made in sequence in one coroutine on the
    same stand-ins: reading the request and its header, HMAC and the constant-time compare,
    the clock, decoding and parsing the body, the amount in Decimal, the session, the Moscow
    time a minute ago, the duplicate query, the three calls into the bot, one log line and the
    answer. What a side spends above this is glue.

    The replay and payment locks are not in it: a free asyncio.Lock is taken and released with
    no call into Python at all (the module does it as the lock's own methods would), so their
    calls are glue, not floor; with them in, the native module ran below its floor."""

    def __init__(self, batch, driver="send"):
        import pytz

        self.driver = driver
        from aiohttp import web

        self.credits = Credits()
        self.clock = Clock(1_000_000.0)
        self.moscow = pytz.timezone("Europe/Moscow")
        self.response = web.Response
        self.logger = NullLogger()
        self.batch, self.count = batch, None
        self.calls = []
        for i in range(batch):
            body = event_body(1000 + i, amount=10000 + i)
            self.calls.append((signed_request(body), 1000 + i, str(10000 + i)))

    async def credited(self, request, tg_id, amount_text):
        raw = await request.read()
        given = request.headers.get("trbt-signature")
        hmac.compare_digest(given, hmac.new(KEY_BYTES, raw, hashlib.sha256).hexdigest())
        self.clock.time()
        json.loads(raw.decode("utf-8"))
        amount = (Decimal(amount_text) / Decimal(100)).quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)
        credits = self.credits
        async with mem_session_maker() as session:
            recent = datetime.now(self.moscow).replace(tzinfo=None) - timedelta(minutes=1)
            result = await session.execute(mem_select(MemPayment).where(mem_and(
                MemPayment.tg_id == tg_id, MemPayment.amount == float(amount),
                MemPayment.status == "success", MemPayment.created_at >= recent,
                MemPayment.payment_system == "tribute")))
            result.scalar_one_or_none()
            await credits.update_balance(session, tg_id, float(amount))
            await credits.add_payment(session, tg_id, float(amount), "tribute")
            await credits.notify(tg_id, float(amount), session)
        self.logger.info("[Tribute] Payment successful.")
        return self.response(text="ok")

    def run(self, n):
        calls, credited, clock = self.calls, self.credited, self.clock
        k = len(calls)
        if self.driver == "send":
            for i in range(n):
                clock.t += 61.0
                drive(credited(*calls[i % k]))
            return

        def make(i):
            clock.t += 61.0
            return credited(*calls[i % k])

        run_driven(make, n, self.driver)

    def timed(self):
        self.run(1)
        if self.count is None:
            self.count = calibrated(self.run)
        return batch_seconds(self.run, self.count)


def bench_webhook(mods, scale):
    """Every path of both sides and the floor in one interleaved loop: each figure's rounds
    are spread over the whole section, so a slow spell of the machine reaches few of them."""
    batch = 200
    rounds = max(15, int(120 * scale))
    timed = {}
    floor = _Floor(batch, DRIVER)
    for label, (kind, step, extra, expect, counter, _target) in WEBHOOK_PATHS.items():
        runners = {name: _PathRunner(mod, kind, step, extra, batch, DRIVER) for name, mod in mods.items()}
        # Untimed: both sides answer the path as it is meant, and credit only where they should.
        for name, r in runners.items():
            with Rebound(r.mod, **r.names):
                before = r.credits.payments
                resp = r.once()
                if (resp.status, resp.text) != expect:
                    raise SystemExit(f"{name}, {label}: answered {resp.status} {resp.text!r}, expected {expect}")
                moved = r.credits.payments - before
                if moved != (1 if counter else 0):
                    raise SystemExit(f"{name}, {label}: {moved} payments recorded for one delivery")
            timed[(label, name)] = r.timed
        if label == "credited":
            resp = drive(floor.credited(*floor.calls[0]))
            assert (resp.status, resp.text) == (200, "ok")
            timed[(label, "floor")] = floor.timed
    results: dict = {}
    for (label, name), us in interleaved(timed, rounds).items():
        results.setdefault(label, {})[name] = us
    return results


# --------------------------------------------------------------------------------------------
# figure: the four dialogue handlers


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
    budget = 1.5 * max(scale, 0.3)  # seconds per measurement: a cache walked in full is slow
    pool = [signed_request(event_body(50_000 + i, amount=777)) for i in range(count)]
    timed_runs = {}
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
                    gc.disable()  # as in every other timed batch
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
                    elapsed = (time.perf_counter() - t0) / done
                    gc.enable()
                    expected = size + 1 if size else 1
                    if len(cache) != expected:
                        raise SystemExit(f"{name}: the cache holds {len(cache)} entries after the replay run, "
                                         f"expected {expected}")
                return elapsed

            return timed

        for name in mods:
            timed_runs[(size, name)] = runner(name)
    # One loop for every size: the figure is a ratio to the empty cache, so both ends of it
    # must see the same machine.
    results: dict = {}
    for (size, name), us in interleaved(timed_runs, rounds=7).items():
        results.setdefault(size, {})[name] = us
    check = {name: _replay_consistency(mod) for name, mod in mods.items()}

    return results, check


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


# --------------------------------------------------------------------------------------------


# --------------------------------------------------------------------------------------------
