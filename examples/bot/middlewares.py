"""Dispatcher middleware that gives every handler a database `session`."""
from __future__ import annotations

from typing import Any, Awaitable, Callable

from aiogram import BaseMiddleware
from aiogram.types import TelegramObject

import database


class DbSessionMiddleware(BaseMiddleware):
    """One transaction per update: committed after the handler, rolled back if it raises.

    Without an explicit maker it uses `database.async_session_maker` as it is at call time.
    """

    def __init__(self, session_maker: Callable[[], Any] | None = None):
        self.session_maker = session_maker

    async def __call__(
        self,
        handler: Callable[[TelegramObject, dict[str, Any]], Awaitable[Any]],
        event: TelegramObject,
        data: dict[str, Any],
    ) -> Any:
        maker = self.session_maker or database.async_session_maker
        async with maker() as session:
            data["session"] = session
            return await handler(event, data)
