"""The bot's own screens around the top-up dialogue: the start and balance screens."""
from __future__ import annotations

from aiogram import F, Router, types
from aiogram.filters import Command, CommandStart
from aiogram.fsm.context import FSMContext
from aiogram.utils.keyboard import InlineKeyboardBuilder
from sqlalchemy.ext.asyncio import AsyncSession

from database import add_user, check_user_exists, get_balance
from handlers.buttons import TOP_UP
from handlers.texts import BALANCE_TEXT, START_TEXT, money
from handlers.utils import edit_or_send_message

def balance_keyboard() -> types.InlineKeyboardMarkup:
    builder = InlineKeyboardBuilder()
    builder.button(text=TOP_UP, callback_data="pay_trubute")
    return builder.as_markup()


async def start(message: types.Message, state: FSMContext, session: AsyncSession) -> None:
    await state.clear()
    user = message.from_user
    if user is not None and not await check_user_exists(session, user.id):
        await add_user(
            tg_id=user.id,
            username=user.username,
            first_name=user.first_name,
            last_name=user.last_name,
            language_code=user.language_code,
            is_bot=user.is_bot,
            session=session,
        )
    balance = await get_balance(session, message.chat.id)
    await message.answer(START_TEXT.format(balance=money(balance)), reply_markup=balance_keyboard())


async def balance_command(message: types.Message, state: FSMContext, session: AsyncSession) -> None:
    await state.clear()
    balance = await get_balance(session, message.chat.id)
    await message.answer(BALANCE_TEXT.format(balance=money(balance)), reply_markup=balance_keyboard())


async def balance_screen(callback_query: types.CallbackQuery, state: FSMContext, session: AsyncSession) -> None:
    await state.clear()
    message = callback_query.message
    if message is None:  # too old for Telegram to tell which message it was
        return
    balance = await get_balance(session, message.chat.id)
    await edit_or_send_message(
        target_message=message,
        text=BALANCE_TEXT.format(balance=money(balance)),
        reply_markup=balance_keyboard(),
    )


def make_router() -> Router:
    """A new router with the bot's screens (a router can sit in one dispatcher only)."""
    router = Router(name="menu")
    router.message.register(start, CommandStart())
    router.message.register(balance_command, Command("balance"))
    router.callback_query.register(balance_screen, F.data == "balance")
    return router
