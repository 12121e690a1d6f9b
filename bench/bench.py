"""Side-by-side benchmark of the native `tribute_pay` against its pure-Python peer.

    python bench/bench.py                 # the full run (about ten minutes)
    python bench/bench.py --quick         # every count scaled down, for a smoke run
    python bench/bench.py --no-http       # only the in-process figures
    python bench/bench.py --http-only     # only the figures over HTTP
    python bench/bench.py --postgres-url postgresql+asyncpg://user@host:port/db
    python bench/bench.py --json out.json # also write every figure to a file

Prints one table, each figure beside its target (targets are printed, never asserted).

In-process figures rebind in-memory stand-ins on each module's namespace (database, Telegram,
query building, a null logger, a controlled clock) and drive the coroutines by hand, so they
measure the module's own work. The native module, the Python peer and, for the credited
delivery, the floor (the calls every implementation has to make, in sequence in one Python
coroutine) run in interleaved rounds in this one process: each round times one batch of each,
the order alternates between rounds, the collector is off inside a batch (as with `timeit`),
and the minimum batch of all rounds is kept. The glue of a side is its cost above the floor.

HTTP figures start the reference bot's runner (examples/bot/run.py) in subprocesses, offline
(no Telegram), on SQLite and, when a PostgreSQL URL is given or .ci/postgres.sh can start a
server, on PostgreSQL: one process per module, and three processes of the native module
sharing one database. Load comes from separate client processes at a total concurrency of 64
with keep-alive; a bare aiohttp server that only answers "ok" gives the ceiling of this
machine and client. Rounds interleave the servers and the best round of each is kept; every
credited delivery is counted in the database afterwards.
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
KEY_BYTES = KEY.encode("utf-8")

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
        # The in-memory session is no SQLAlchemy session for the bot's event ledger to use.
        claim_tribute_event=None,
    )
    names.update(more)
    return names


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
    "credited": ("credited", 61.0, {}, (200, "ok"), "payments", 0.80),
    "duplicate": ("credited", 61.0, {"async_session_maker": dup_session_maker}, (200, "ok"), None, 0.90),
    "replay": ("replay", 0.0, {}, (200, "ok"), None, 0.90),
    "ignored": ("ignored", 61.0, {}, (200, "ok"), None, 0.90),
    "400 bad payload": ("bad_payload", 61.0, {}, (400, "bad payload"), None, 0.90),
    "401 bad signature": ("bad_signature", 0.0, {}, (401, "bad signature"), None, 0.90),
    "500 body not JSON": ("not_json", 61.0, {}, (500, "error"), None, 0.90),
    "500 database fails": ("credited", 61.0, {"_failing": True}, (500, "error"), None, 0.90),
}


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

    def __init__(self, mod, kind, step, extra, batch):
        extra = dict(extra)
        failing = extra.pop("_failing", False)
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
        for i in range(n):
            clock.t += step
            drive(wh(reqs[i % k]))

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
    the replay lock and the clock, decoding and parsing the body, the amount in Decimal, a
    payment lock, the session, the Moscow time a minute ago, the duplicate query, the three
    calls into the bot, one log line and the answer. What a side spends above this is glue."""

    def __init__(self, batch):
        import pytz
        from aiohttp import web

        self.credits = Credits()
        self.clock = Clock(1_000_000.0)
        self.replay_lock = asyncio.Lock()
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
        async with self.replay_lock:
            self.clock.time()
        json.loads(raw.decode("utf-8"))
        amount = (Decimal(amount_text) / Decimal(100)).quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)
        credits = self.credits
        async with asyncio.Lock():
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
        calls, credited = self.calls, self.credited
        k = len(calls)
        for i in range(n):
            self.clock.t += 61.0
            drive(credited(*calls[i % k]))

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
    floor = _Floor(batch)
    for label, (kind, step, extra, expect, counter, _target) in WEBHOOK_PATHS.items():
        runners = {name: _PathRunner(mod, kind, step, extra, batch) for name, mod in mods.items()}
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


def _dialogue_floor(peer, names, chat_id: int, user, preset: str, typed: int):
    """The four handlers' calls into the host, and nothing else, in sequence in one Python
    coroutine each: the same stand-ins (the light keyboards of `names`) called with arguments
    made beforehand. Reading the update's fields, splitting and parsing the callback data and
    the typed amount, building the texts and the link are left out: what a side spends above
    this is its glue. Texts and values are the peer's own, built once here."""
    logger, builder, button, markup = (names[k] for k in ("logger", "InlineKeyboardBuilder",
                                                           "InlineKeyboardButton", "InlineKeyboardMarkup"))
    get_key_count, check_user_exists, add_user = names["get_key_count"], names["check_user_exists"], names["add_user"]
    get_temporary_data, edit_or_send = names["get_temporary_data"], names["edit_or_send_message"]
    options = peer.PAYMENT_OPTIONS
    if len(options) != 5:
        raise SystemExit("the dialogue's floor is written for five payment options")
    opt = [(o["text"], f"trubute_amount|{o['callback_data']}") for o in options]
    back, pay, link, states = peer.BACK, peer.PAY_2, peer.TRIBUTE_LINK, peer.TributeBalanceState
    choosing, waiting = states.choosing_amount_trubute, states.waiting_for_custom_amount_trubute
    menu_started = f"User {chat_id} initiated Tribute payment."
    menu_new_user = f"[DB] Новый пользователь {chat_id} создан через Tribute."
    menu_shown = f"Displayed Tribute amount selection for user {chat_id}."
    preset_got = f"Получены данные callback_data: {preset}"
    amount = int(preset.split("|")[2])
    preset_text = peer.DEFAULT_PAYMENT_MESSAGE.format(amount=amount)
    preset_sent = f"Tribute link sent to user {chat_id}: {link}"
    prompt_chose = f"User {chat_id} chose to enter a custom amount for Tribute."
    enter_sum = peer.ENTER_SUM
    typed_text = (f"Вы выбрали пополнение на {typed} {peer._currency_symbol(peer.TRIBUTE_CURRENCY)}."
                  " Перейдите по ссылке для оплаты:")
    uid, username, first, last, lang, bot = (user.id, user.username, user.first_name, user.last_name,
                                             user.language_code, user.is_bot)
    (t0, c0), (t1, c1), (t2, c2), (t3, c3), (t4, c4) = opt

    async def menu(message, state, session):
        logger.info(menu_started)
        await get_key_count(session, chat_id)
        await check_user_exists(session, chat_id)
        await add_user(tg_id=uid, username=username, first_name=first, last_name=last,
                       language_code=lang, is_bot=bot, session=session)
        logger.info(menu_new_user)
        b = builder()
        b.row(button(text=t0, callback_data=c0), button(text=t1, callback_data=c1))
        b.row(button(text=t2, callback_data=c2), button(text=t3, callback_data=c3))
        b.row(button(text=t4, callback_data=c4))
        b.row(button(text="💵 Ввести свою сумму", callback_data="enter_custom_amount_trubute"))
        b.row(button(text=back, callback_data="balance"))
        await message.delete()
        await message.answer(text="Выберите сумму пополнения через Tribute:", reply_markup=b.as_markup())
        await state.update_data(message_id=7, chat_id=chat_id)
        await state.set_state(choosing)
        logger.info(menu_shown)

    async def preset_amount(message, state):
        logger.info(preset_got)
        keyboard = markup(inline_keyboard=[[button(text=pay, url=link)],
                                           [button(text=back, callback_data="pay_trubute")]])
        await edit_or_send(target_message=message, text=preset_text, reply_markup=keyboard, force_text=True)
        logger.info(preset_sent)

    async def prompt(message, state):
        logger.info(prompt_chose)
        b = builder()
        b.row(button(text=back, callback_data="pay_trubute"))
        await edit_or_send(target_message=message, text=enter_sum, reply_markup=b.as_markup(), force_text=True)
        await state.set_state(waiting)

    async def typed_amount(message, state, session):
        await get_temporary_data(session, chat_id)
        b = builder()
        b.row(button(text=pay, url=link))
        b.row(button(text=back, callback_data="pay_trubute"))
        await edit_or_send(target_message=message, text=typed_text, reply_markup=b.as_markup())
        await state.clear()

    return {
        "process_callback_pay_tribute": menu,
        "process_amount_selection_triute": preset_amount,
        "process_custom_amount_selection_tribute": prompt,
        "handle_custom_amount_input_trubite": typed_amount,
    }


DIALOGUE_CASES = {
    # handler, how to call it
    "menu (pay_trubute)": "process_callback_pay_tribute",
    "preset amount": "process_amount_selection_triute",
    "custom prompt": "process_custom_amount_selection_tribute",
    "custom amount input": "handle_custom_amount_input_trubite",
}




def bench_dialogue(mods, scale, light_keyboards):
    batch = 200 if light_keyboards else 40
    rounds = max(15, int((120 if light_keyboards else 30) * scale))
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
    names = {name: dialogue_standins(light_keyboards) for name in mods}
    timed = {}
    floor = None
    if light_keyboards:
        # The floor is handed what the handlers reach through the update: the message itself.
        floor = _dialogue_floor(mods["python"], dialogue_standins(True), 123, menu_cq.from_user,
                                preset_cq.data, int(typed.text))
        floor_calls = {
            "process_callback_pay_tribute": lambda f: f(menu_cq.message, state, None),
            "process_amount_selection_triute": lambda f: f(preset_cq.message, state),
            "process_custom_amount_selection_tribute": lambda f: f(prompt_cq.message, state),
            "handle_custom_amount_input_trubite": lambda f: f(typed, state, None),
        }

    def floor_runner(fname):
        f, call, count = floor[fname], floor_calls[fname], [None]

        def run(n):
            for _ in range(n):
                drive(call(f))

        def timed_batch():
            run(1)
            if count[0] is None:
                count[0] = calibrated(run)
            return batch_seconds(run, count[0])

        return timed_batch

    for label, fname in DIALOGUE_CASES.items():
        call = calls[fname]

        def runner(name, fname=fname, call=call):
            count = [None]

            def run(n):
                f = getattr(mods[name], fname)
                for _ in range(n):
                    drive(call(f))

            def timed_batch():
                with Rebound(mods[name], **names[name]):
                    run(1)
                    if count[0] is None:
                        count[0] = calibrated(run)
                    return batch_seconds(run, count[0])

            return timed_batch

        for name in mods:
            timed[(label, name)] = runner(name)
        if floor:
            timed[(label, "floor")] = floor_runner(fname)
    results: dict = {}
    for (label, name), us in interleaved(timed, rounds).items():
        results.setdefault(label, {})[name] = us

    def profile():
        def run():
            for fname in DIALOGUE_CASES.values():
                f = getattr(mods["native"], fname)
                for _ in range(batch * 20):
                    drive(calls[fname](f))

        return _profile(Rebound(mods["native"], **names["native"]), run)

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


def _rss_kib(pid: str = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# --------------------------------------------------------------------------------------------


# --------------------------------------------------------------------------------------------
# figures: the reference bot over HTTP

CONCURRENCY = 64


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


class Server:
    """One server process: the reference bot's runner (native or Python plug-in) or the bare
    "ok" handler. Its output goes to a log file, shown when it fails."""

    def __init__(self, kind: str, database_url: str | None, workdir: str, label: str):
        self.kind, self.database_url, self.label = kind, database_url, label
        self.port = _free_port()
        self.data_dir = tempfile.mkdtemp(prefix=f"{label}-", dir=workdir)
        self.log_path = Path(self.data_dir) / "server.log"
        if kind != "ok" and database_url is None:
            # The SQLite file of this server alone, in its own folder.
            self.database_url = database_url = f"sqlite+aiosqlite:///{self.data_dir}/bot.db"
        env = dict(os.environ)
        env.pop("TRIBUTE_PAY_IMPL", None)
        env.update(BOT_TOKEN="", TRIBUTE_API_KEY=KEY, WEB_HOST="127.0.0.1", WEB_PORT=str(self.port),
                   BOT_DATA_DIR=self.data_dir, LOG_LEVEL="INFO")
        if kind == "ok":
            cmd = [sys.executable, str(Path(__file__).resolve()), "--serve-ok", str(self.port)]
        else:
            env["DATABASE_URL"] = database_url
            if kind == "peer":
                env["TRIBUTE_PAY_IMPL"] = "peer"
            cmd = [sys.executable, str(BOT_DIR / "run.py")]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def log_tail(self, lines: int = 8) -> str:
        try:
            text = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join("      " + line for line in text[-lines:])

    def wait_ready(self, timeout: float = 60.0) -> str | None:
        """None once it answers its health check, else why not."""
        import urllib.request

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return f"{self.label} exited with {self.proc.returncode} before it was ready:\n{self.log_tail()}"
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=2) as r:
                    if r.status == 200:
                        return None
            except OSError:
                pass
            time.sleep(0.1)
        return f"{self.label} did not answer within {timeout:.0f} s:\n{self.log_tail()}"

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def rss_kib(self) -> int:
        try:
            return _rss_kib(str(self.proc.pid))
        except OSError:
            return 0

    def cpu_seconds(self) -> float | None:
        """User and system time the process has used so far (Linux), None where unknown."""
        try:
            fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            return None


# ---- the load: separate client processes, so the client is not what is measured


def _load_main() -> int:
    """A client process: reads its share of the load as JSON on stdin, builds and signs its
    deliveries, says "ready", waits for "go", posts them and prints what it saw as JSON."""
    import aiohttp

    job = json.loads(sys.stdin.readline())
    ports, first, count, concurrency = job["ports"], job["first"], job["count"], job["concurrency"]
    deliveries = []
    for i in range(count):
        body = event_body(first + i, amount=10000)
        deliveries.append((f"http://127.0.0.1:{ports[(first + i) % len(ports)]}/tribute/webhook", body, sign(body)))
    deliveries.reverse()

    async def post_all():
        statuses: dict[str, int] = {}
        connector = aiohttp.TCPConnector(limit=concurrency, limit_per_host=0)
        async with aiohttp.ClientSession(connector=connector) as http:
            # One request to each server before the clock starts.
            await asyncio.gather(*(http.get(f"http://127.0.0.1:{p}/healthz") for p in ports))

            async def worker():
                while deliveries:
                    url, body, sig = deliveries.pop()
                    async with http.post(url, data=body, headers={"trbt-signature": sig,
                                                                  "Content-Type": "application/json"}) as r:
                        key = f"{r.status} {await r.text()}"
                        statuses[key] = statuses.get(key, 0) + 1

            print("ready", flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
            t0 = time.monotonic()
            await asyncio.gather(*(worker() for _ in range(concurrency)))
            return t0, time.monotonic(), statuses

    t0, t1, statuses = asyncio.run(post_all())
    print(json.dumps({"t0": t0, "t1": t1, "statuses": statuses}), flush=True)
    return 0


def load_round(ports, first: int, count: int, clients: int, concurrency: int = CONCURRENCY):
    """Deliveries per second of one round: `count` fresh payments spread over `ports`, from
    `clients` processes that start together; the clock runs from the first start to the last
    finish (the monotonic clock is one for all processes)."""
    procs = []
    share = count // clients
    for j in range(clients):
        n = share if j < clients - 1 else count - share * (clients - 1)
        p = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--load"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        job = dict(ports=ports, first=first + j * share, count=n,
                    concurrency=max(1, concurrency // clients + (j < concurrency % clients)))
        p.stdin.write(json.dumps(job) + "\n")
        p.stdin.flush()
        procs.append(p)
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            raise SystemExit("a load client failed to start")
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = []
    for p in procs:
        out, _ = p.communicate(timeout=600)
        if p.returncode != 0:
            raise SystemExit(f"a load client failed ({p.returncode})")
        results.append(json.loads(out.strip().splitlines()[-1]))
    elapsed = max(r["t1"] for r in results) - min(r["t0"] for r in results)
    statuses: dict[str, int] = {}
    for r in results:
        for k, v in r["statuses"].items():
            statuses[k] = statuses.get(k, 0) + v
    return count / elapsed, statuses


# ---- PostgreSQL


def _pg_plain(url: str) -> str:
    return url.replace("postgresql+asyncpg://", "postgresql://", 1)


class Postgres:
    """The database for the PostgreSQL figures: the one given, or a fresh database on a
    server that .ci/postgres.sh starts (or finds running); what the bench started it stops."""

    def __init__(self, given: str | None):
        self.url, self.admin, self.database, self.started, self.why = given, None, None, False, ""
        if given:
            return
        script = ROOT / ".ci" / "postgres.sh"
        try:
            done = subprocess.run(["bash", str(script)], capture_output=True, text=True, timeout=300)
        except (OSError, subprocess.TimeoutExpired) as error:
            self.why = f".ci/postgres.sh did not run: {error}"
            return
        if done.returncode != 0 or not done.stdout.strip():
            self.why = ".ci/postgres.sh could not start a server: " + done.stderr.strip()[-300:]
            return
        base = done.stdout.strip().splitlines()[-1]
        self.started = "starting the server" in done.stderr
        # A database of its own, so runs neither see nor leave each other's rows.
        from sqlalchemy.engine import make_url

        parsed = make_url(base)
        self.database = f"tribute_bench_{os.getpid()}"
        self.admin = _pg_plain(parsed.set(username="postgres", database="postgres").render_as_string(False))
        try:
            asyncio.run(self._admin(f'CREATE DATABASE "{self.database}" OWNER "{parsed.username}"'))
        except Exception as error:  # noqa: BLE001 - any failure means no PostgreSQL figure
            self.why = f"cannot create a database on the started server: {error}"
            self.database = None
            return
        self.url = parsed.set(database=self.database).render_as_string(False)

    async def _admin(self, statement: str) -> None:
        import asyncpg

        conn = await asyncpg.connect(self.admin)
        try:
            await conn.execute(statement)
        finally:
            await conn.close()

    def close(self) -> None:
        if self.database:
            try:
                asyncio.run(self._admin(f'DROP DATABASE IF EXISTS "{self.database}" WITH (FORCE)'))
            except Exception as error:  # noqa: BLE001
                print(f"note: could not drop the bench database {self.database}: {error}", file=sys.stderr)
        if self.started:
            subprocess.run(["bash", str(ROOT / ".ci" / "postgres.sh"), "stop"], capture_output=True)


def _count_payments(database_url: str, first: int, count: int) -> int:
    query = "select count(*) from payments where tg_id >= {} and tg_id < {}".format(first, first + count)
    if database_url.startswith("sqlite"):
        path = database_url.split(":///", 1)[1]
        with sqlite3.connect(path) as conn:
            return conn.execute(query).fetchone()[0]

    async def count_pg():
        import asyncpg

        conn = await asyncpg.connect(_pg_plain(database_url))
        try:
            return await conn.fetchval(query)
        finally:
            await conn.close()

    return asyncio.run(count_pg())


def _db_dir() -> str:
    """Where the SQLite files go: memory-backed storage when the machine has it, so the figure
    shows the servers' work rather than this disk's flush latency."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        global _SHM
        if _SHM is None:
            _SHM = tempfile.TemporaryDirectory(prefix="tribute-bench-", dir=shm)
        return _SHM.name
    return _TMP.name


_SHM = None


def bench_http(scale, pg_url: str | None, clients: int):
    """Credited deliveries per second of each server set, the best of interleaved rounds."""
    n = max(300, int(2000 * scale))
    rounds = 1 if scale < 1 else 3
    warm = 100
    workdir = _db_dir()
    servers: list[Server] = []
    targets: dict[str, tuple[list[Server], str | None]] = {}
    notes: list[str] = []

    def start(kind, url, label):
        s = Server(kind, url, workdir, label)
        servers.append(s)
        why = s.wait_ready()
        return s, why

    try:
        for kind in ("native", "peer"):
            s, why = start(kind, None, f"sqlite-{kind}")
            if why:
                raise SystemExit(why)
            targets[f"sqlite {kind}"] = ([s], s.database_url)
        s, why = start("ok", None, "ok")
        if why:
            raise SystemExit(why)
        targets["ok"] = ([s], None)
        if pg_url:
            first = None
            for kind in ("native", "peer"):
                # Started one after the other: each creates the schema when it starts.
                s, why = start(kind, pg_url, f"pg-{kind}")
                if why:
                    notes.append(f"PostgreSQL {kind}: {why}")
                    continue
                targets[f"pg {kind} x1"] = ([s], pg_url)
                if kind == "native":
                    first = s
            if first is not None:
                more = []
                for i in (2, 3):
                    s, why = start("native", pg_url, f"pg-native-{i}")
                    if why:
                        notes.append("three processes on one PostgreSQL database: skipped, the "
                                     f"process {i} could not run beside the first: {why}")
                        break
                    more.append(s)
                else:
                    targets["pg native x3"] = ([first] + more, pg_url)

        base = 10**12 + (int(time.time()) % 10**6) * 10**6  # fresh payments in any database
        used: list[tuple[str, str, int, int]] = []
        best: dict[str, dict] = {}
        labels = list(targets)

        def cpu(group):
            used_s = [s.cpu_seconds() for s in group]
            return None if None in used_s else sum(used_s)

        def one(label, count):
            nonlocal base
            group, url = targets[label]
            cpu0 = cpu(group)
            per_s, statuses = load_round([s.port for s in group], base, count, clients)
            cpu1 = cpu(group)
            if url:
                used.append((label, url, base, count))
            base += count
            # The servers' own CPU time per delivery: the work a delivery costs them, which moves
            # less than the rate when other work shares the machine.
            ms = (cpu1 - cpu0) / count * 1e3 if cpu0 is not None and cpu1 is not None else None
            return per_s, statuses, ms

        for label in labels:
            one(label, warm)
        for r in range(rounds):
            for label in labels if r % 2 == 0 else reversed(labels):
                per_s, statuses, ms = one(label, n)
                entry = best.setdefault(label, dict(per_s=0.0, statuses={}, n=0, cpu_ms=None, rates=[]))
                entry["per_s"] = max(entry["per_s"], per_s)
                entry["rates"].append(per_s)
                if ms is not None:
                    entry["cpu_ms"] = ms if entry["cpu_ms"] is None else min(entry["cpu_ms"], ms)
                entry["n"] += n
                for k, v in statuses.items():
                    entry["statuses"][k] = entry["statuses"].get(k, 0) + v
        for label, entry in best.items():
            group, _ = targets[label]
            entry["rss_kib"] = max(s.rss_kib() for s in group)
    finally:
        for s in servers:
            s.stop()
    for label, url, first, count in used:
        credited = _count_payments(url, first, count)
        if credited != count:
            raise SystemExit(f"{label}: {credited} of {count} deliveries credited in the database")
    for label, entry in best.items():
        if label != "ok" and set(entry["statuses"]) != {"200 ok"}:
            raise SystemExit(f"{label}: answers {entry['statuses']}")
    return best, notes, n, rounds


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


# --------------------------------------------------------------------------------------------
# the table


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, native=None, python=None, unit="µs", ratio=None, target="", met=None, note="",
            ratio_suffix=""):
        self.rows.append(dict(figure=figure, native=native, python=python, unit=unit, ratio=ratio,
                              ratio_suffix=ratio_suffix, target=target, met=met, note=note))

    @staticmethod
    def _value(v, unit):
        if v is None:
            return ""
        if isinstance(v, str):
            return v
        if unit == "µs":
            return f"{v:.2f} µs"
        if unit == "/s":
            return f"{v:,.0f}/s"
        return f"{v}{unit}"

    def print(self):
        headers = ("figure", "native (C++)", "Python peer", "ratio", "target", "met", "note")
        cells = []
        for r in self.rows:
            met = "" if r["met"] is None else ("yes" if r["met"] else "NO")
            ratio = "" if r["ratio"] is None else f"{r['ratio']:.2f}{r['ratio_suffix']}"
            cells.append((r["figure"], self._value(r["native"], r["unit"]), self._value(r["python"], r["unit"]),
                          ratio, r["target"], met, r["note"]))
        widths = [max(len(str(c[i])) for c in cells + [headers]) for i in range(len(headers))]
        line = "  ".join("{:<%d}" % w for w in widths)
        print(line.format(*headers))
        print(line.format(*("-" * w for w in widths)))
        for c in cells:
            print(line.format(*c).rstrip())


def compare(paths) -> int:
    """The spread of every figure between runs written with --json: (max - min) / min."""
    runs = [json.loads(Path(p).read_text()) for p in paths]
    print(f"{'figure':58s} {'native':>8s} {'Python':>8s} {'ratio':>8s}")
    worst = {}
    for row in runs[0]["rows"]:
        same = [next((r for r in run["rows"] if r["figure"] == row["figure"]), None) for run in runs]
        if any(s is None for s in same):
            continue
        cells = []
        for key in ("native", "python", "ratio"):
            values = [s[key] for s in same]
            if all(isinstance(v, (int, float)) and v for v in values):
                spread = (max(values) - min(values)) / min(abs(v) for v in values)
                worst[key] = max(worst.get(key, 0.0), spread)
                cells.append(f"{spread:7.1%}")
            else:
                cells.append(f"{'':>7s}")
        print(f"{row['figure'][:58]:58s} " + " ".join(f"{c:>8s}" for c in cells))
    print("largest spread: " + ", ".join(f"{k} {v:.1%}" for k, v in worst.items()))
    return 0


def bench_db_in_process(scale, pg_url: str | None) -> dict:
    """Credited deliveries per second of process CPU with the reference bot's own database
    module, in this process and without HTTP: each side's webhook handed requests one after
    another, its names bound to the bot's real database functions (SQLite file, PostgreSQL
    when there is one). The log lines and the payment notification are left out, so this is
    the module and its database transaction alone: no process of the bot can credit faster
    over HTTP, whatever the server and the client cost on top."""
    import sqlalchemy

    import database
    import tribute_pay as native
    import tribute_pay_py as peer

    async def no_notification(tg_id, amount, session):
        pass

    n = max(200, int(1500 * scale))
    rounds = 2 if scale < 1 else 5
    urls = {"sqlite": f"sqlite+aiosqlite:///{_db_dir()}/in-process-{os.getpid()}.db"}
    if pg_url:
        urls["pg"] = pg_url
    results: dict = {}
    # Users (hence events) no earlier run on the same database has seen.
    next_user = iter(range(time.time_ns() // 1000, 1 << 62))

    async def one_database(name: str, url: str) -> None:
        engine = database.make_engine(url)
        await database.create_schema(engine)
        maker = database.make_session_maker(engine)
        sides = {"native": native, "python": peer}

        async def payments() -> int:
            async with engine.connect() as conn:
                return (await conn.execute(sqlalchemy.select(sqlalchemy.func.count()).select_from(
                    database.Payment.__table__))).scalar_one()

        try:
            before = await payments()
            for r in range(1 + rounds):  # the first round warms the pool, the caches and the sites
                for side in (list(sides) if r % 2 == 0 else list(reversed(sides))):
                    mod = sides[side]
                    requests = [signed_request(event_body(next(next_user), amount=10000)) for _ in range(n)]
                    with Rebound(mod, async_session_maker=maker, select=sqlalchemy.select, and_=sqlalchemy.and_,
                                 Payment=database.Payment, update_balance=database.update_balance,
                                 add_payment=database.add_payment, claim_tribute_event=database.claim_tribute_event,
                                 send_payment_success_notification=no_notification, logger=NullLogger(), time=time,
                                 TRIBUTE_API_KEY=KEY, _recent_sigs={}, _recent_sigs_lock=asyncio.Lock()):
                        webhook = mod.tribute_webhook
                        c0 = time.process_time()
                        for request in requests:
                            response = await webhook(request)
                            if response.status != 200:
                                raise SystemExit(f"{side} on {name}: answered {response.status} {response.text!r}")
                        cpu = (time.process_time() - c0) / n
                    if r:
                        slot = results.setdefault(name, {}).setdefault(side, [])
                        slot.append(cpu)
            counted = await payments() - before
            if counted != n * (1 + rounds) * len(sides):
                raise SystemExit(f"in process on {name}: {counted} payments recorded, expected "
                                 f"{n * (1 + rounds) * len(sides)}")
        finally:
            await engine.dispose()

    async def all_databases() -> None:
        for name, url in urls.items():
            await one_database(name, url)

    asyncio.run(all_databases())
    return {name: {side: 1 / min(cpus) for side, cpus in sides.items()} for name, sides in results.items()}


def _http_figures(args, table, notes, scale, usable) -> None:
    """The reference bot's rows over HTTP."""
    pg = None
    if args.no_postgres:
        notes.append("PostgreSQL figures left out (--no-postgres)")
    else:
        print("starting the servers for the HTTP figures...", flush=True)
        pg = Postgres(args.postgres_url)
        if not pg.url:
            notes.append(f"PostgreSQL figures skipped: {pg.why}")
    try:
        http, http_notes, n, rounds = bench_http(scale, pg.url if pg else None, max(1, args.clients))
        print("the module and the bot's database in this process...", flush=True)
        in_process = bench_db_in_process(scale, pg.url if pg else None)
    finally:
        if pg is not None:
            pg.close()
    notes.extend(http_notes)
    ok = http["ok"]["per_s"]
    table.add(f"HTTP: bare aiohttp 'ok' handler, c={CONCURRENCY}", ok, unit="/s", target="(ceiling)",
              note=f"best of {rounds} rounds of {n:,}, {args.clients} client processes")

    def cost(*labels):
        # Server CPU per delivery (least of the rounds), native then Python where both ran.
        shown = [http[k]["cpu_ms"] for k in labels if k in http and http[k].get("cpu_ms") is not None]
        return "server CPU " + " / ".join(f"{v:.2f}" for v in shown) + " ms per delivery" if shown else ""

    def spread(label):
        rates = http[label]["rates"]
        return f"rounds {min(rates):,.0f}-{max(rates):,.0f}/s" if len(rates) > 1 else ""

    def note(*parts):
        return "; ".join(p for p in parts if p)

    sn, sp = http["sqlite native"]["per_s"], http["sqlite peer"]["per_s"]
    table.add("HTTP: reference bot on SQLite, credited", sn, sp, unit="/s", ratio=sn / sp,
              target=">= 600/s, >= 20% of ceiling", met=sn >= 600 and sn >= 0.2 * ok,
              note=note(f"native {sn / ok:.0%} of the ceiling", cost("sqlite native", "sqlite peer"),
                        spread("sqlite native")))
    if "pg native x1" in http:
        pn = http["pg native x1"]["per_s"]
        pp = http["pg peer x1"]["per_s"] if "pg peer x1" in http else None
        table.add("HTTP: reference bot on PostgreSQL, credited", pn, pp, unit="/s",
                  ratio=pn / pp if pp else None, target=">= 600/s", met=pn >= 600,
                  note=note(f"native {pn / ok:.0%} of the ceiling", cost("pg native x1", "pg peer x1"),
                            spread("pg native x1")))
        if "pg native x3" in http:
            p3 = http["pg native x3"]["per_s"]
            enough = usable >= 4
            table.add("HTTP: three native processes on PostgreSQL", p3, unit="/s", ratio=p3 / pn, ratio_suffix="x",
                      target=">= 2.5x one process", met=(p3 / pn >= 2.5) if enough else None,
                      note=note(f"against one process; {usable} cores" + ("" if enough else ", target needs 4+"),
                                cost("pg native x3"), spread("pg native x3")))
        else:
            table.add("HTTP: three native processes on PostgreSQL", "skipped", unit="", target=">= 2.5x one",
                      note="see below")
    else:
        table.add("HTTP: reference bot on PostgreSQL", "skipped", unit="", target=">= 600/s", note="see below")
    for name, label in (("sqlite", "SQLite"), ("pg", "PostgreSQL")):
        if name in in_process:
            rn, rp = in_process[name]["native"], in_process[name]["python"]
            table.add(f"in process, no HTTP: module + {label}, credited", rn, rp, unit="/s", ratio=rn / rp,
                      target="(info)", note=f"per second of process CPU: {1e3 / rn:.2f} / {1e3 / rp:.2f} ms "
                                            "per delivery; caps one process over HTTP")


def _report(args, table, notes, hints, started, cores, usable) -> int:
    print()
    table.print()
    print(f"\nratio = native / Python: of the times (lower is better), of the rates over HTTP (higher is "
          f"better), of the native module with N entries against an empty cache for the replay cache; "
          f"times are the minimum batch of interleaved rounds. Whole run {time.perf_counter() - started:.0f} s.")
    for note in notes:
        print("note: " + note)
    for h in hints:
        print("\n" + h)
    if args.json:
        Path(args.json).write_text(json.dumps(dict(python=sys.version.split()[0], cores=cores, usable=usable,
                                                   quick=args.quick, rows=table.rows, notes=notes), indent=1))
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="scale every count down (smoke run)")
    ap.add_argument("--no-http", action="store_true", help="leave out the figures over HTTP")
    ap.add_argument("--http-only", action="store_true", help="only the figures over HTTP")
    ap.add_argument("--no-postgres", action="store_true", help="leave out the PostgreSQL figures")
    ap.add_argument("--postgres-url", metavar="URL", default=os.environ.get("TRIBUTE_BENCH_POSTGRES_URL"),
                    help="a throw-away PostgreSQL database (postgresql+asyncpg://...); without it, "
                         ".ci/postgres.sh starts a server when it can")
    ap.add_argument("--clients", type=int, default=2, help="load client processes over HTTP (default 2)")
    ap.add_argument("--profile", action="store_true", help="add where the native module's time goes")
    ap.add_argument("--json", metavar="PATH", help="also write every figure to PATH")
    ap.add_argument("--compare", nargs="+", metavar="JSON", help="print the spread between runs written with --json")
    ap.add_argument("--serve-ok", type=int, metavar="PORT", help=argparse.SUPPRESS)
    ap.add_argument("--load", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_ok:
        _serve_ok(args.serve_ok)
        return 0
    if args.load:
        return _load_main()
    if args.compare:
        return compare(args.compare)
    scale = 0.1 if args.quick else 1.0

    try:
        import tribute_pay as native
    except ImportError as error:
        print(f"the native module is not installed here ({error}); build it first: "
              "pip install --no-build-isolation .", file=sys.stderr)
        return 2
    import tribute_pay_py as peer

    mods = {"native": native, "python": peer}
    started = time.perf_counter()
    table, notes, hints = Table(), [], []
    cores = os.cpu_count() or 1
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    print(f"tribute_pay bench on Python {sys.version.split()[0]}, {cores} cores ({usable} usable)"
          f"{' (--quick)' if args.quick else ''}; running...", flush=True)
    if args.http_only:
        _http_figures(args, table, notes, scale, usable)
        return _report(args, table, notes, hints, started, cores, usable)

    wh = bench_webhook(mods, scale)
    for label, (_k, _s, _e, _x, _c, target) in WEBHOOK_PATHS.items():
        v = wh[label]
        r = v["native"] / v["python"]
        table.add(f"webhook: {label}", v["native"], v["python"], ratio=r, target=f"<= {target:.2f}", met=r <= target)
    credited = wh["credited"]
    fl = credited["floor"]
    table.add("webhook: floor under a credited delivery", fl, fl, target="(info)",
              note="the calls any implementation makes, in one coroutine")
    gn, gp = credited["native"] - fl, credited["python"] - fl
    table.add("webhook: glue above the floor (credited)", gn, gp, ratio=gn / gp if gp > 0 else None,
              target="<= 0.33", met=gp > 0 and gn / gp <= 1 / 3)
    if args.profile:
        runner = _PathRunner(native, "credited", 61.0, {}, 200)
        hints.append("webhook, credited (native):\n" + _profile(
            Rebound(native, **runner.names), lambda: runner.run(20_000)))

    for light in (True, False):
        dl, dl_profile = bench_dialogue(mods, scale, light_keyboards=light)
        tn = sum(v["native"] for v in dl.values())
        tp = sum(v["python"] for v in dl.values())
        if light:
            for label, v in dl.items():
                table.add(f"dialogue: {label}", v["native"], v["python"], ratio=v["native"] / v["python"],
                          target="(info)")
            table.add("dialogue: the four handlers", tn, tp, ratio=tn / tp, target="<= 0.85", met=tn / tp <= 0.85,
                      note="light keyboard stand-ins")
            tf = sum(v["floor"] for v in dl.values())
            table.add("dialogue: floor under the four", tf, tf, target="(info)",
                      note="their calls into the host, in one coroutine each")
            table.add("dialogue: glue above the floor (the four)", tn - tf, tp - tf,
                      ratio=(tn - tf) / (tp - tf) if tp > tf else None, target="(info)")
            if args.profile:
                hints.append("dialogue (native, light keyboards):\n" + dl_profile())
        else:
            table.add("dialogue: the four, aiogram's keyboards", tn, tp, ratio=tn / tp, target="(info)",
                      note="keyboard objects dominate")

    rp, rp_check = bench_replay(mods, scale)
    for size in (10_000, 100_000):
        rn = rp[size]["native"] / rp[0]["native"]
        rpp = rp[size]["python"] / rp[0]["python"]
        table.add(f"replay cache: {size:,} live entries", rp[size]["native"], rp[size]["python"],
                  ratio=rn, ratio_suffix="x", target="<= 1.30x empty", met=rn <= 1.3,
                  note=f"against the empty cache: native {rn:.2f}x, Python {rpp:.0f}x")
    table.add("replay cache: contents after each delivery", rp_check["native"], rp_check["python"], unit="",
              target="exact", met=rp_check["native"] == "ok")

    mem, _mem_n = bench_memory(mods, scale)
    for name in mods:
        if mem[name]["statuses"] != [200, 200, 200, 200, 200, 400, 401, 500, 500]:
            raise SystemExit(f"{name}: the memory run's deliveries were answered {mem[name]['statuses']}")
    mn, mp = mem["native"], mem["python"]
    table.add(f"memory: RSS growth over {mn['deliveries']:,} deliveries", f"{mn['rss_kib']} KiB",
              f"{mp['rss_kib']} KiB", target="< 1024 KiB", met=mn["rss_kib"] < 1024, note="mixed paths, errors too")
    table.add("memory: allocated blocks growth", f"{mn['blocks']:+d}", f"{mp['blocks']:+d}", target="flat",
              met=abs(mn["blocks"]) < 1000)

    if not args.no_http:
        _http_figures(args, table, notes, scale, usable)

    return _report(args, table, notes, hints, started, cores, usable)


if __name__ == "__main__":
    sys.exit(main())
