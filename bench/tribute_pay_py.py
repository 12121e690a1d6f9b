import asyncio
import hashlib
import hmac
import json
import math
import re
import time
from typing import Optional
import decimal
from decimal import Decimal, ROUND_HALF_UP

from aiogram import F, Router, types
from aiogram.fsm.context import FSMContext
from aiogram.fsm.state import State, StatesGroup
from aiogram.types import InlineKeyboardButton, InlineKeyboardMarkup
from aiogram.utils.keyboard import InlineKeyboardBuilder
from aiohttp import web
from sqlalchemy import select, and_
from sqlalchemy.ext.asyncio import AsyncSession
from datetime import datetime, timedelta
import datetime as _datetime  # the stdlib's UTC zone: `timezone` below is pytz's
from pytz import timezone

from config import TRIBUTE_LINK, TRIBUTE_API_KEY, TRIBUTE_CURRENCY
from database import (
    add_payment,
    add_user,
    async_session_maker,
    check_user_exists,
    get_key_count,
    get_temporary_data,
    update_balance,
    Payment,
)
try:  # the bot's optional ledger of credited events
    from database import claim_tribute_event
except ImportError:
    pass
try:  # and its optional record of every verified event
    from database import record_tribute_event
except ImportError:
    pass
from handlers.buttons import BACK, PAY_2
from handlers.payments.utils import send_payment_success_notification
from handlers.texts import DEFAULT_PAYMENT_MESSAGE, ENTER_SUM, PAYMENT_OPTIONS
from handlers.utils import edit_or_send_message
from logger import logger

router = Router()

MOSCOW_TZ = timezone("Europe/Moscow")


class TributeBalanceState(StatesGroup):
    choosing_amount_trubute = State()
    waiting_for_custom_amount_trubute = State()


def _currency_symbol(code: str) -> str:
    return {
        "RUB": "₽",
        "EUR": "€",
        "USD": "$",
        "GBP": "£",
        "UAH": "₴",
        "KZT": "₸",
    }.get((code or "").upper(), "")


def generate_tribute_link(tg_id: int, amount: Optional[int] = None) -> str:
    # Tribute's page takes the amount itself; the webhook credits what it reports.
    return TRIBUTE_LINK


@router.callback_query(F.data == "pay_trubute")
async def process_callback_pay_tribute(
    callback_query: types.CallbackQuery, state: FSMContext, session: AsyncSession
):
    tg_id = callback_query.message.chat.id
    logger.info(f"User {tg_id} initiated Tribute payment.")

    key_count = await get_key_count(session, tg_id)
    if key_count == 0:
        exists = await check_user_exists(session, tg_id)
        if not exists:
            from_user = callback_query.from_user
            await add_user(
                tg_id=from_user.id,
                username=from_user.username,
                first_name=from_user.first_name,
                last_name=from_user.last_name,
                language_code=from_user.language_code,
                is_bot=from_user.is_bot,
                session=session,
            )
            logger.info(f"[DB] Новый пользователь {tg_id} создан через Tribute.")

    # The whole menu is built before the old message goes, so a broken option
    # leaves the user's screen as it was.
    builder = InlineKeyboardBuilder()
    for i in range(0, len(PAYMENT_OPTIONS), 2):
        if i + 1 < len(PAYMENT_OPTIONS):
            builder.row(
                InlineKeyboardButton(
                    text=PAYMENT_OPTIONS[i]["text"],
                    callback_data=f"trubute_amount|{PAYMENT_OPTIONS[i]['callback_data']}",
                ),
                InlineKeyboardButton(
                    text=PAYMENT_OPTIONS[i + 1]["text"],
                    callback_data=f"trubute_amount|{PAYMENT_OPTIONS[i + 1]['callback_data']}",
                ),
            )
        else:
            builder.row(
                InlineKeyboardButton(
                    text=PAYMENT_OPTIONS[i]["text"],
                    callback_data=f"trubute_amount|{PAYMENT_OPTIONS[i]['callback_data']}",
                )
            )
    builder.row(
        InlineKeyboardButton(
            text="💵 Ввести свою сумму", callback_data="enter_custom_amount_trubute"
        )
    )
    builder.row(InlineKeyboardButton(text=BACK, callback_data="balance"))

    await callback_query.message.delete()
    new_message = await callback_query.message.answer(
        text="Выберите сумму пополнения через Tribute:",
        reply_markup=builder.as_markup(),
    )
    await state.update_data(
        message_id=new_message.message_id, chat_id=new_message.chat.id
    )
    await state.set_state(TributeBalanceState.choosing_amount_trubute)
    logger.info(f"Displayed Tribute amount selection for user {tg_id}.")


@router.callback_query(F.data.startswith("trubute_amount|"))
async def process_amount_selection_triute(
    callback_query: types.CallbackQuery, state: FSMContext
):
    logger.info(f"Получены данные callback_data: {callback_query.data}")
    data = callback_query.data.split("|")
    if len(data) != 3 or data[1] != "amount":
        logger.error("Ошибка: callback_data не соответствует формату (Tribute).")
        await edit_or_send_message(
            target_message=callback_query.message,
            text="Ошибка: данные повреждены.",
            reply_markup=types.InlineKeyboardMarkup(inline_keyboard=[]),
            force_text=True,
        )
        return

    amount_str = data[2]
    try:
        amount = int(amount_str)
        if amount <= 0:
            raise ValueError("Сумма должна быть положительным числом.")
    except ValueError as e:
        logger.error(f"Некорректное значение суммы (Tribute): {amount_str}. Ошибка: {e}")
        await edit_or_send_message(
            target_message=callback_query.message,
            text="Некорректная сумма.",
            reply_markup=types.InlineKeyboardMarkup(inline_keyboard=[]),
            force_text=True,
        )
        return

    tg_id = callback_query.message.chat.id
    link = generate_tribute_link(tg_id, amount)
    confirm_keyboard = InlineKeyboardMarkup(
        inline_keyboard=[
            [InlineKeyboardButton(text=PAY_2, url=link)],
            [InlineKeyboardButton(text=BACK, callback_data="pay_trubute")],
        ]
    )
    await edit_or_send_message(
        target_message=callback_query.message,
        text=DEFAULT_PAYMENT_MESSAGE.format(amount=amount),
        reply_markup=confirm_keyboard,
        force_text=True,
    )
    logger.info(f"Tribute link sent to user {tg_id}: {link}")


@router.callback_query(F.data == "enter_custom_amount_trubute")
async def process_custom_amount_selection_tribute(
    callback_query: types.CallbackQuery, state: FSMContext
):
    tg_id = callback_query.message.chat.id
    logger.info(f"User {tg_id} chose to enter a custom amount for Tribute.")

    builder = InlineKeyboardBuilder()
    builder.row(InlineKeyboardButton(text=BACK, callback_data="pay_trubute"))
    await edit_or_send_message(
        target_message=callback_query.message,
        text=ENTER_SUM,
        reply_markup=builder.as_markup(),
        force_text=True,
    )
    # Only a prompt the user has actually seen may switch the chat to reading amounts.
    await state.set_state(TributeBalanceState.waiting_for_custom_amount_trubute)


@router.message(TributeBalanceState.waiting_for_custom_amount_trubute)
async def handle_custom_amount_input_trubite(
    message: types.Message | types.CallbackQuery,
    state: FSMContext = None,
    session: AsyncSession = None,
):
    if isinstance(message, types.CallbackQuery):
        tg_id = message.message.chat.id
        target_message = message.message
        text = message.data or ""
    else:
        tg_id = message.chat.id
        target_message = message
        text = (message.text or "").strip()

    amount = None
    # A pending key purchase or renewal fixes the amount; an unreadable record
    # must not block a plain top-up, so it is dropped silently.
    try:
        user_data = await get_temporary_data(session, tg_id)
        if user_data:
            required_amount = user_data["data"].get("required_amount", 0) or 0
            amount = int(required_amount)
    except Exception:
        user_data = None

    if not amount:
        try:
            amount = int(text)
        except Exception:
            amount = None

    if amount is None or amount <= 0:
        await edit_or_send_message(
            target_message=target_message,
            text="Некорректная сумма. Введите положительное целое число.",
            reply_markup=types.InlineKeyboardMarkup(inline_keyboard=[]),
        )
        return

    link = generate_tribute_link(tg_id, amount)
    builder = InlineKeyboardBuilder()
    builder.row(InlineKeyboardButton(text=PAY_2, url=link))
    builder.row(InlineKeyboardButton(text=BACK, callback_data="pay_trubute"))

    message_text = (
        f"Вы выбрали пополнение на {amount} {_currency_symbol(TRIBUTE_CURRENCY)}."
        " Перейдите по ссылке для оплаты:"
    )
    if user_data:
        state_type = user_data.get("state")
        if state_type == "waiting_for_payment":
            message_text = (
                f"Вы выбрали пополнение на {amount} {_currency_symbol(TRIBUTE_CURRENCY)}"
                " для создания нового ключа. Перейдите по ссылке для оплаты:"
            )
        elif state_type == "waiting_for_renewal_payment":
            message_text = (
                f"Вы выбрали пополнение на {amount} {_currency_symbol(TRIBUTE_CURRENCY)}"
                " для продления ключа. Перейдите по ссылке для оплаты:"
            )

    await edit_or_send_message(
        target_message=target_message,
        text=message_text,
        reply_markup=builder.as_markup(),
    )
    if isinstance(state, FSMContext):
        await state.clear()


_recent_sigs: dict[str, float] = {}
_recent_sigs_lock = asyncio.Lock()
_RECENT_TTL = 60.0
# The deliveries past the replay guard and not yet answered: signature -> None, or the future
# of the answer once a repeat waits for it.
_inflight_sigs = {}
# An event older than this is not credited; the bot's ledger must keep keys at least as long.
_EVENT_MAX_AGE = timedelta(days=7)
# An event dated further ahead than this is not credited: its key could be pruned before its
# created_at came of age, and the body replayed then.
_EVENT_MAX_AHEAD = timedelta(hours=1)

# (tg_id, amount_major) -> the lock of the deliveries of that payment in flight. Only an index:
# each delivery holds its lock itself, and the number of deliveries using a lock is kept in
# _payment_lock_users (id of the lock -> [lock, users]), out of the host's reach.
_payment_locks = {}
_payment_lock_users: dict[int, list] = {}

# Money is computed in decimal's default context, whatever the context of the running task.
_MONEY_CONTEXT = decimal.Context(
    prec=28,
    rounding=decimal.ROUND_HALF_EVEN,
    Emin=-999999,
    Emax=999999,
    capitals=1,
    clamp=0,
    flags=[],
    traps=[decimal.InvalidOperation, decimal.DivisionByZero, decimal.Overflow],
)


def _normalize_sig(h: str | None) -> str:
    if not h:
        return ""
    h = h.strip()
    if h.lower().startswith("sha256="):
        h = h[7:]
    return h.lower()


def _verify_tribute_signature(raw_body: bytes, signature: str | None) -> bool:
    if not TRIBUTE_API_KEY:
        logger.error("TRIBUTE_API_KEY is not configured")
        return False
    given = _normalize_sig(signature)
    if not given:
        return False
    calc = hmac.new(
        TRIBUTE_API_KEY.encode("utf-8"), raw_body, hashlib.sha256
    ).hexdigest().lower()
    # Text that is not ASCII, or longer than any hex digest, can never be the signature; it is
    # refused before compare_digest, which would raise on non-ASCII text.
    if isinstance(given, str) and (len(given) > 64 or not given.isascii()):
        return False
    return hmac.compare_digest(given, calc)


def _minor_scale(curr: str) -> int:
    return {
        "RUB": 100,
        "EUR": 100,
        "USD": 100,
        "GBP": 100,
        "UAH": 100,
        "KZT": 100,
        "BYN": 100,
        "JPY": 1,
        "KRW": 1,
    }.get((curr or "").upper(), 100)


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def _canonical_deep(event):
    # The same text written without recursion, for an event nested deeper than json.dumps
    # may go: what json.loads accepted always has a key.
    escapes = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f",
               "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    floats = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}

    def text(s):
        out = ['"']
        for ch in s:
            o = ord(ch)
            if ch in escapes:
                out.append(escapes[ch])
            elif o < 0x20 or 0xD800 <= o < 0xE000:
                out.append("\\u%04x" % o)
            else:
                out.append(ch)
        out.append('"')
        return "".join(out)

    parts = []
    todo = [(False, event, True)]
    while todo:
        raw, v, top = todo.pop()
        if raw:
            parts.append(v)
        elif v is None:
            parts.append("null")
        elif v is True or v is False:
            parts.append("true" if v else "false")
        elif isinstance(v, int):
            parts.append(int.__repr__(v))
        elif isinstance(v, float):
            r = float.__repr__(v)
            parts.append(floats.get(r, r))
        elif isinstance(v, str):
            parts.append(text(v))
        elif isinstance(v, dict):
            items = []
            for k, x in dict.items(v):
                if not isinstance(k, str):
                    raise TypeError(f"event keys must be text, not {type(k).__name__}")
                if not (top and str.__eq__(k, "sent_at")):
                    items.append((k, x))
            items.sort(key=lambda kx: str.__str__(kx[0]))
            seq = [(True, "{", False)]
            for i, (k, x) in enumerate(items):
                seq.append((True, ("," if i else "") + text(k) + ":", False))
                seq.append((False, x, False))
            seq.append((True, "}", False))
            todo.extend(reversed(seq))
        elif isinstance(v, (list, tuple)):
            seq = [(True, "[", False)]
            for i, x in enumerate(tuple(v)):
                if i:
                    seq.append((True, ",", False))
                seq.append((False, x, False))
            seq.append((True, "]", False))
            todo.extend(reversed(seq))
        else:
            raise TypeError(f"Object of type {type(v).__name__} is not JSON serializable")
    return "".join(parts)


def _event_key(event):
    # SHA-256 of the event's canonical JSON without its top-level sent_at: sorted keys, no
    # spaces, text as it is in UTF-8, and a lone surrogate (which UTF-8 cannot carry) written
    # as its \\uXXXX escape. The event came from json.loads, so every key is text.
    rest = {k: v for k, v in event.items() if k != "sent_at"}
    try:
        canonical = json.dumps(rest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    except RecursionError:
        canonical = _canonical_deep(event)
    try:
        data = canonical.encode("utf-8")
    except UnicodeEncodeError:
        data = _LONE_SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), canonical).encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def _inexact(amount_major, float_amount):
    """None when float_amount (float(amount_major)) gives the positive two-place amount_major
    back to the cent, else why not.

    "Gives back" is exact: both usual ways from a float to cents must land on the amount: the
    float's exact binary value rounded half-up to the cent (Decimal(x).quantize), and the
    shortest decimal that reads back as the float (repr(x), what a host that rounds the printed
    float reads) rounded half-up to the cent. A positive x rounds half-up to the cent A exactly
    when A - 1/200 <= x < A + 1/200; with x = p/q and A = n/d as exact ratios that is
    -q*d <= 200*(p*d - n*q) < q*d, on whole numbers, so no decimal context rounds or traps."""
    reason = f"the amount {amount_major} has no float that gives it back to the cent (the float is {float_amount!r})"
    if not math.isfinite(float_amount):
        return reason
    n, d = amount_major.as_integer_ratio()
    for x in (float_amount, Decimal(repr(float_amount))):
        p, q = x.as_integer_ratio()
        if not -q * d <= 200 * (p * d - n * q) < q * d:
            return reason
    return None


def _event_record(raw, data, key, name, tg_id, amount, currency, outcome, error=None):
    # The ledger's key when it was computed; else the event's, or for a body that is no JSON
    # object (or an event whose key cannot be written) the hash of the body itself.
    if key is None and isinstance(data, dict):
        try:
            key = _event_key(data)
        except Exception:
            pass
    if key is None:
        from hashlib import sha256

        key = sha256(raw).hexdigest()
    created_at = data.get("created_at") if isinstance(data, dict) else None
    return {
        "key": key,
        "name": name,
        "tg_id": tg_id,
        "amount": amount,
        "currency": currency,
        "created_at": None if created_at is None else str(created_at),
        "outcome": outcome,
        "error": error if error is None or isinstance(error, str) else f"{type(error).__name__}: {error}".split("\n", 1)[0],
        "body": raw if error is not None else None,
    }


async def tribute_webhook(request: web.Request) -> web.StreamResponse:
    try:
        try:
            raw = await request.read()
        except web.HTTPRequestEntityTooLarge:
            # Anyone can send a large body: a warning, not an alarm with a traceback.
            logger.warning("[Tribute] request body too large")
            return web.Response(status=413, text="body too large")
        sig = request.headers.get("trbt-signature") or request.headers.get(
            "Trbt-Signature"
        )
        if not _verify_tribute_signature(raw, sig):
            logger.error("[Tribute] bad signature")
            return web.Response(status=401, text="bad signature")

        sig_norm = _normalize_sig(sig)
        # Purge, check and record form one step: of two overlapping deliveries
        # with the same signature only one gets past here; the other waits for its answer.
        while True:
            async with _recent_sigs_lock:
                now = time.time()
                for k in list(_recent_sigs.keys()):
                    if now - _recent_sigs[k] > _RECENT_TTL:
                        _recent_sigs.pop(k, None)
                if sig_norm in _inflight_sigs:
                    first = _inflight_sigs[sig_norm]
                    if first is None:
                        first = _inflight_sigs[sig_norm] = asyncio.get_running_loop().create_future()
                elif sig_norm in _recent_sigs:
                    return web.Response(text="ok")
                else:
                    _recent_sigs[sig_norm] = now
                    _inflight_sigs[sig_norm] = None
                    break
            # Shielded: a waiter that is cancelled leaves the future to the others.
            answer = await asyncio.shield(first)
            if answer is not None:
                status, text = answer
                return web.Response(text=text) if status == 200 else web.Response(status=status, text=text)
            # The first was cancelled: through the guard again.
    except Exception as e:
        logger.exception(f"[Tribute] webhook error: {e}")
        return web.Response(status=500, text="error")

    # Past the guard the delivery holds its signature in flight until it has its answer.
    response = None
    try:
        response = await _credit_payment_event(raw)
        return response
    finally:
        async with _recent_sigs_lock:
            first = _inflight_sigs.pop(sig_norm, None)
            # One that failed or was cancelled is processed again when sent again.
            if response is None or response.status == 500:
                _recent_sigs.pop(sig_norm, None)
            if first is not None and not first.done():
                first.set_result(None if response is None else (response.status, response.text))


async def _credit_payment_event(raw):
    data = ledger_key = name = tg_id = currency = amount_major = None
    # While the body is read and checked: a failure then is the body's, no retry can credit.
    reading = True
    try:
        data = json.loads(raw.decode("utf-8"))
        name = str(data.get("name", "")).strip()
        p = data.get("payload") or {}
        tg_id = int(p.get("telegram_user_id") or 0)
        currency = str(p.get("currency") or TRIBUTE_CURRENCY).upper()
        money = _MONEY_CONTEXT
        amount_minor = Decimal(str(p.get("amount") or "0"), money)
        scale = _minor_scale(currency)
        amount_major = money.divide(amount_minor, Decimal(scale)).quantize(
            Decimal("0.01"), ROUND_HALF_UP, money
        )
        reading = False

        balance_events = {
            "new_subscription",
            "new_donation",
            "new_digital_product",
            "recurrent_donation",
        }
        if name not in balance_events:
            logger.info(f"[Tribute] Event '{name}' received, ignored for balance. payload={p}")
            if (record := globals().get("record_tribute_event")) is not None:
                await record(None, _event_record(raw, data, ledger_key, name, tg_id, amount_major, currency, "ignored"))
            return web.Response(text="ok")

        reading = True  # NaN passes the conversion and fails here
        if tg_id <= 0 or money.compare_signal(amount_major, 0) <= 0:
            logger.error(
                f"[Tribute] invalid payload for balance credit: tg_id={tg_id} amount_major={amount_major}"
            )
            if (record := globals().get("record_tribute_event")) is not None:
                await record(None, _event_record(raw, data, ledger_key, name, tg_id, amount_major, currency, "invalid"))
            return web.Response(status=400, text="bad payload")
        # The bot is handed the amount as a float: one that cannot give it back to the cent
        # would credit another sum than the one recorded.
        inexact = _inexact(amount_major, float(amount_major))
        reading = False
        if inexact is not None:
            logger.error(f"[Tribute] inexact amount not credited: tg_id={tg_id}, amount_major={amount_major}: {inexact}")
            if (record := globals().get("record_tribute_event")) is not None:
                await record(None, _event_record(raw, data, ledger_key, name, tg_id, amount_major, currency, "invalid",
                                                 inexact))
            return web.Response(status=400, text="bad payload")

        # A signed body captured once must not credit again after the ledger forgot its key:
        # neither an old one nor one dated ahead, which would be fresh when its key is pruned.
        created_at = data.get("created_at")
        if created_at is not None:
            created_at = str(created_at)
            try:
                created = datetime.fromisoformat(created_at)
            except (ValueError, TypeError):
                created = None
            if created is not None:
                if created.tzinfo is None:
                    created = created.replace(tzinfo=_datetime.timezone.utc)
                age = datetime.now(_datetime.timezone.utc) - created
                if age > _EVENT_MAX_AGE:
                    logger.warning(
                        f"[Tribute] stale event not credited: created_at={created_at}, tg_id={tg_id}, amount_major={amount_major}"
                    )
                    if (record := globals().get("record_tribute_event")) is not None:
                        await record(None, _event_record(raw, data, ledger_key, name, tg_id, amount_major, currency, "stale"))
                    return web.Response(text="ok")
                if -age > _EVENT_MAX_AHEAD:
                    logger.warning(
                        f"[Tribute] future event not credited: created_at={created_at}, tg_id={tg_id}, amount_major={amount_major}"
                    )
                    if (record := globals().get("record_tribute_event")) is not None:
                        await record(None, _event_record(raw, data, ledger_key, name, tg_id, amount_major, currency,
                                                         "future", f"created_at {created_at} is more than {_EVENT_MAX_AHEAD} ahead"))
                    return web.Response(text="ok")

        # Re-sends of one payment under different signatures may overlap; the
        # second must find the first one's row, so the duplicate check and the
        # credit run one delivery at a time per payment.
        key = (tg_id, amount_major)
        lock = _payment_locks.get(key)
        use = _payment_lock_users.get(id(lock))
        if use is None or use[0] is not lock:
            lock = _payment_locks[key] = asyncio.Lock()
            use = _payment_lock_users[id(lock)] = [lock, 0]
        use[1] += 1
        try:
            async with lock:
                async with async_session_maker() as session:
                    # In this transaction: a credit that fails rolls the claim back.
                    claim = globals().get("claim_tribute_event")
                    if claim is not None:

                        ledger_key = _event_key(data)
                        if not await claim(session, ledger_key):
                            logger.warning(
                                f"[Tribute] event already processed: tg_id={tg_id}, amount_major={amount_major}"
                            )
                            if (record := globals().get("record_tribute_event")) is not None:
                                await record(session, _event_record(raw, data, ledger_key, name, tg_id, amount_major,
                                                                    currency, "processed"))
                            return web.Response(text="ok")
                    recent_time = datetime.now(MOSCOW_TZ).replace(tzinfo=None) - timedelta(
                        minutes=1
                    )
                    result = await session.execute(
                        select(Payment).where(
                            and_(
                                Payment.tg_id == tg_id,
                                Payment.amount == float(amount_major),
                                Payment.status == "success",
                                Payment.created_at >= recent_time,
                                Payment.payment_system == "tribute",
                            )
                        )
                    )
                    duplicate = result.scalar_one_or_none()
                    if duplicate:
                        logger.warning(
                            f"[Tribute] duplicate webhook: tg_id={tg_id}, amount_major={amount_major}"
                        )
                        if (record := globals().get("record_tribute_event")) is not None:
                            await record(session, _event_record(raw, data, ledger_key, name, tg_id, amount_major,
                                                                currency, "duplicate"))
                        return web.Response(text="ok")

                    await update_balance(session, tg_id, float(amount_major))
                    await add_payment(session, tg_id, float(amount_major), "tribute")
                    # In the credit's transaction, before the user is told: a failing record undoes it.
                    if (record := globals().get("record_tribute_event")) is not None:
                        await record(session, _event_record(raw, data, ledger_key, name, tg_id, amount_major,
                                                            currency, "credited"))
                    # The money is in; a user who blocked the bot must not turn
                    # that into a failed delivery that Tribute would send again.
                    try:
                        await send_payment_success_notification(
                            tg_id, float(amount_major), session
                        )
                    except Exception as e:
                        logger.exception(
                            f"[Tribute] payment notification failed for tg_id={tg_id}: {e}"
                        )
        finally:
            use[1] -= 1
            if not use[1]:
                del _payment_lock_users[id(lock)]
                if _payment_locks.get(key) is lock:
                    del _payment_locks[key]

        logger.info(
            f"[Tribute] Payment successful. {amount_minor} (minor) -> {amount_major} {currency} credited for tg_id={tg_id}."
        )
        return web.Response(text="ok")
    except Exception as e:
        logger.exception(f"[Tribute] webhook error: {e}")
        try:
            if (record := globals().get("record_tribute_event")) is not None:
                await record(None, _event_record(raw, data, ledger_key, name, tg_id, amount_major, currency,
                                                 "invalid" if reading else "failed", e))
        except Exception as unrecorded:
            # Only logged: the delivery has failed already, and its answer says so.
            logger.exception(f"[Tribute] event record failed: {unrecorded}")
        return web.Response(status=500, text="error")
