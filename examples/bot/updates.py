"""Telegram updates as Telegram sends them (JSON-ready dicts): a button press and a message.

The CLI posts them to the bot's update endpoint; tests feed them to a Dispatcher.
"""
from __future__ import annotations

import itertools
import time
from typing import Any

_update_ids = itertools.count(int(time.time() * 1000) % 1_000_000_000)


def _user(user_id: int, first_name: str | None, username: str | None, last_name: str | None,
          language_code: str | None, is_bot: bool) -> dict[str, Any]:
    user: dict[str, Any] = {"id": user_id, "is_bot": is_bot, "first_name": first_name or f"User {user_id}"}
    if username is not None:
        user["username"] = username
    if last_name is not None:
        user["last_name"] = last_name
    if language_code is not None:
        user["language_code"] = language_code
    return user


def _chat(chat_id: int, user: dict[str, Any]) -> dict[str, Any]:
    if chat_id > 0:
        chat = {"id": chat_id, "type": "private", "first_name": user["first_name"]}
        if "username" in user:
            chat["username"] = user["username"]
        return chat
    return {"id": chat_id, "type": "supergroup", "title": "Group"}


def callback_update(
    data: str | None,
    *,
    user_id: int = 123,
    chat_id: int | None = None,
    message_id: int = 1,
    message_text: str = "…",
    bot_id: int = 1000001,
    first_name: str | None = None,
    username: str | None = None,
    last_name: str | None = None,
    language_code: str | None = None,
    is_bot: bool = False,
    update_id: int | None = None,
) -> dict[str, Any]:
    """A press of an inline button with `data` under the bot's message `message_id`."""
    chat_id = user_id if chat_id is None else chat_id
    user = _user(user_id, first_name, username, last_name, language_code, is_bot)
    query: dict[str, Any] = {
        "id": str(next(_update_ids)),
        "from": user,
        "chat_instance": str(chat_id),
        "message": {
            "message_id": message_id,
            "date": int(time.time()),
            "chat": _chat(chat_id, user),
            "from": {"id": bot_id, "is_bot": True, "first_name": "Bot"},
            "text": message_text,
        },
    }
    if data is not None:
        query["data"] = data
    return {"update_id": next(_update_ids) if update_id is None else update_id, "callback_query": query}


def message_update(
    text: str | None,
    *,
    user_id: int = 123,
    chat_id: int | None = None,
    message_id: int = 1,
    sticker: bool = False,
    first_name: str | None = None,
    username: str | None = None,
    last_name: str | None = None,
    language_code: str | None = None,
    is_bot: bool = False,
    update_id: int | None = None,
) -> dict[str, Any]:
    """A message from the user: `text`, or none (with `sticker`, a sticker instead)."""
    chat_id = user_id if chat_id is None else chat_id
    user = _user(user_id, first_name, username, last_name, language_code, is_bot)
    message: dict[str, Any] = {
        "message_id": message_id,
        "date": int(time.time()),
        "chat": _chat(chat_id, user),
        "from": user,
    }
    if text is not None:
        message["text"] = text
        if text.startswith("/"):
            command = text.split()[0]
            message["entities"] = [{"type": "bot_command", "offset": 0, "length": len(command)}]
    if sticker:
        message["sticker"] = {
            "file_id": "sticker", "file_unique_id": "sticker", "type": "regular",
            "width": 512, "height": 512, "is_animated": False, "is_video": False,
        }
    return {"update_id": next(_update_ids) if update_id is None else update_id, "message": message}
