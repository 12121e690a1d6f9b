# Type stub of the native module `tribute_pay`: every name the module binds.
import asyncio as asyncio
import hashlib as hashlib
import hmac as hmac
import json as json
import time as time
from datetime import datetime as datetime, timedelta as timedelta
from decimal import ROUND_HALF_UP as ROUND_HALF_UP, Context, Decimal as Decimal
from typing import Any, Awaitable, Callable, Optional as Optional

from aiogram import F as F, Router as Router, types as types
from aiogram.fsm.context import FSMContext as FSMContext
from aiogram.fsm.state import State as State, StatesGroup as StatesGroup
from aiogram.types import InlineKeyboardButton as InlineKeyboardButton, InlineKeyboardMarkup as InlineKeyboardMarkup
from aiogram.utils.keyboard import InlineKeyboardBuilder as InlineKeyboardBuilder
from aiohttp import web as web
from pytz import timezone as timezone
from pytz.tzinfo import BaseTzInfo
from sqlalchemy import and_ as and_, select as select
from sqlalchemy.ext.asyncio import AsyncSession as AsyncSession

# Bound from the host bot's own modules at import.
from config import TRIBUTE_API_KEY as TRIBUTE_API_KEY, TRIBUTE_CURRENCY as TRIBUTE_CURRENCY, TRIBUTE_LINK as TRIBUTE_LINK
from database import (
    Payment as Payment,
    add_payment as add_payment,
    add_user as add_user,
    async_session_maker as async_session_maker,
    check_user_exists as check_user_exists,
    get_key_count as get_key_count,
    get_temporary_data as get_temporary_data,
    update_balance as update_balance,
)
# Optional: bound only when the bot's database offers its ledger of credited events,
# `async def claim_tribute_event(session, key: str) -> bool` (see docs/integration.md, the database contract).
from database import claim_tribute_event as claim_tribute_event
# Optional: bound (from database) only when the bot keeps a record of every verified event; the
# record's keys: key, name, tg_id, amount, currency, created_at, outcome, error, body (see
# docs/integration.md, the database contract).
record_tribute_event: Callable[[AsyncSession | None, dict[str, Any]], Awaitable[object]]
from handlers.buttons import BACK as BACK, PAY_2 as PAY_2
from handlers.payments.utils import send_payment_success_notification as send_payment_success_notification
from handlers.texts import DEFAULT_PAYMENT_MESSAGE as DEFAULT_PAYMENT_MESSAGE, ENTER_SUM as ENTER_SUM, PAYMENT_OPTIONS as PAYMENT_OPTIONS
from handlers.utils import edit_or_send_message as edit_or_send_message
from logger import logger as logger

router: Router
MOSCOW_TZ: BaseTzInfo
_recent_sigs: dict[str, float]
_recent_sigs_lock: asyncio.Lock
_RECENT_TTL: float
# Deliveries past the replay guard not yet answered: signature -> None, or the future of the
# answer ((status, text), or None when the delivery was cancelled) once a repeat waits for it.
_inflight_sigs: dict[str, asyncio.Future[tuple[int, str] | None] | None]
# An event whose created_at is older than this is not credited.
_EVENT_MAX_AGE: timedelta
_EVENT_MAX_AHEAD: timedelta
# (tg_id, amount in major units) -> [lock, deliveries holding or waiting for it]
_payment_locks: dict[tuple[int, Decimal], asyncio.Lock]
_MONEY_CONTEXT: Context

class TributeBalanceState(StatesGroup):
    choosing_amount_trubute: State
    waiting_for_custom_amount_trubute: State

def _currency_symbol(code: str) -> str: ...
def generate_tribute_link(tg_id: int, amount: Optional[int] = None) -> str: ...
async def process_callback_pay_tribute(
    callback_query: types.CallbackQuery, state: FSMContext, session: AsyncSession
) -> None: ...
async def process_amount_selection_triute(callback_query: types.CallbackQuery, state: FSMContext) -> None: ...
async def process_custom_amount_selection_tribute(callback_query: types.CallbackQuery, state: FSMContext) -> None: ...
async def handle_custom_amount_input_trubite(
    message: types.Message | types.CallbackQuery,
    state: FSMContext | None = None,
    session: AsyncSession | None = None,
) -> None: ...
def _normalize_sig(h: str | None) -> str: ...
def _verify_tribute_signature(raw_body: bytes, signature: str | None) -> bool: ...
def _minor_scale(curr: str) -> int: ...
async def tribute_webhook(request: web.Request) -> web.StreamResponse: ...
