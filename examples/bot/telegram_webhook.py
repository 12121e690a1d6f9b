"""Telegram's update endpoint in webhook mode: only Telegram may post to it.

Telegram sends the secret token registered with `set_webhook(secret_token=...)` in the header
X-Telegram-Bot-Api-Secret-Token of every update. Without one, anyone who finds the URL could
post forged updates (presses and messages in any user's name), so a secret is always used:
the configured TELEGRAM_WEBHOOK_SECRET, or one made at each start.
"""
from __future__ import annotations

import hmac
import secrets
from typing import Any

from aiogram import Bot, Dispatcher
from aiogram.webhook.aiohttp_server import SimpleRequestHandler

def webhook_secret(configured: str) -> str:
    """The configured secret, or a new random one (registered anew at every start). Telegram
    accepts 1 to 256 characters of A-Z, a-z, 0-9, _ and -; token_urlsafe gives only those."""
    return configured or secrets.token_urlsafe(32)


class CheckedRequestHandler(SimpleRequestHandler):
    """aiogram's handler with a secret that is required, compared as bytes so that a header
    of any text is refused with 401 instead of failing the comparison."""

    def __init__(self, dispatcher: Dispatcher, bot: Bot, *, secret_token: str, **data: Any) -> None:
        if not secret_token:
            raise ValueError("the Telegram webhook needs a secret token")
        super().__init__(dispatcher, bot, secret_token=secret_token, **data)
        self._secret = secret_token.encode("utf-8")

    def verify_secret(self, telegram_secret_token: str, bot: Bot) -> bool:
        given = telegram_secret_token.encode("utf-8", "surrogatepass")
        return hmac.compare_digest(given, self._secret)
