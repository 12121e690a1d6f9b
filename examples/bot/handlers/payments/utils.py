"""Telling a user that a payment was credited."""
from __future__ import annotations

from aiogram.exceptions import TelegramAPIError
from aiogram.utils.keyboard import InlineKeyboardBuilder
from sqlalchemy.ext.asyncio import AsyncSession

import bot_holder
from database import balance_written, get_balance
from handlers.buttons import BALANCE
from handlers.texts import PAYMENT_SUCCESS, money
from logger import logger


def _balance_keyboard():
    keyboard = InlineKeyboardBuilder()
    keyboard.button(text=BALANCE, callback_data="balance")
    return keyboard.as_markup()


# The same button under every notification: built once.
_BALANCE_KEYBOARD = _balance_keyboard()


async def send_payment_success_notification(tg_id: int, amount: float, session: AsyncSession) -> None:
    # The balance the credit just wrote in this session, else (called on its own) the stored one.
    balance = balance_written(session, tg_id)
    if balance is None:
        balance = await get_balance(session, tg_id)
    try:
        await bot_holder.get_bot().send_message(
            chat_id=tg_id,
            text=PAYMENT_SUCCESS.format(amount=money(amount), balance=money(balance)),
            reply_markup=_BALANCE_KEYBOARD,
        )
    except TelegramAPIError as error:
        # The money has arrived whether or not the user can be told (blocked bot, deleted
        # chat, Telegram down): failing here would undo the credit and the payment service
        # would retry into the same wall for a day.
        logger.warning(f"payment notification to {tg_id} not delivered: {error}")
