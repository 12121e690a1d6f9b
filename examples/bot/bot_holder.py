"""The running Bot instance, for code that has to reach Telegram outside a handler
(the payment notification runs inside a webhook request, where no update carries a bot)."""
from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from aiogram import Bot

bot: "Bot | None" = None


def set_bot(new_bot: "Bot | None") -> None:
    global bot
    bot = new_bot


def get_bot() -> "Bot":
    if bot is None:
        raise RuntimeError("no Bot has been set: the runner (or a test) must call set_bot()")
    return bot
