# Type stub of the native module `tribute_pay`.
import asyncio
from typing import Any, Optional

from aiogram import Router, types
from aiogram.fsm.context import FSMContext
from aiogram.fsm.state import State, StatesGroup
from aiohttp import web
from sqlalchemy.ext.asyncio import AsyncSession
from pytz.tzinfo import BaseTzInfo

router: Router
MOSCOW_TZ: BaseTzInfo
_recent_sigs: dict[str, float]
_recent_sigs_lock: asyncio.Lock
_RECENT_TTL: float
_payment_locks: dict[tuple[int, Any], list[Any]]

TRIBUTE_LINK: str
TRIBUTE_API_KEY: str
TRIBUTE_CURRENCY: str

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
