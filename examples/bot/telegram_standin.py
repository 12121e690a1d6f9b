"""A Telegram stand-in at aiogram's session level.

`StandInSession` answers every Bot API call locally with a plausible result (a Message for
the send and edit methods, True for the rest) and records the calls; nothing leaves the
machine. A call can be made to fail, as Telegram would refuse it. `TranscriptSession` also
prints each call as a chat transcript; the offline mode of the bot runs on it.
"""
from __future__ import annotations

import contextvars
import sys
from collections import deque
from datetime import datetime, timezone
from typing import Any, Callable, Iterable, MutableSequence, TextIO

from aiogram import Bot
from aiogram.client.session.base import BaseSession
from aiogram.exceptions import TelegramBadRequest
from aiogram.methods import (
    AnswerCallbackQuery,
    DeleteMessage,
    EditMessageCaption,
    EditMessageMedia,
    EditMessageReplyMarkup,
    EditMessageText,
    GetMe,
    SendMessage,
    SendPhoto,
    TelegramMethod,
)
from aiogram.types import Chat, InlineKeyboardMarkup, Message, PhotoSize, TelegramObject, User

_MESSAGE_EDITS = (EditMessageText, EditMessageCaption, EditMessageMedia, EditMessageReplyMarkup)

Failure = BaseException | Callable[[TelegramMethod[Any]], BaseException]


class StandInSession(BaseSession):
    """Records each Bot API call in `requests` and answers it without a network."""

    def __init__(self, bot_name: str = "Demo bot", bot_username: str = "demo_bot") -> None:
        super().__init__()
        self.bot_name = bot_name
        self.bot_username = bot_username
        self.requests: MutableSequence[TelegramMethod[Any]] = []
        self._failures: dict[type, list[Any]] = {}
        self._next_id: dict[int, int] = {}
        self.last_message_id: dict[int, int] = {}
        self.closed = False

    # --- failures --------------------------------------------------------------------

    def fail(self, method_type: type, error: Failure | None = None, times: int | None = None) -> None:
        """Make calls of `method_type` raise: `error` (an exception, or a function of the
        method giving one), by default TelegramBadRequest; `times` calls, or all of them."""
        self._failures[method_type] = [error, times]

    def clear_failures(self) -> None:
        self._failures.clear()

    def _failure_for(self, method: TelegramMethod[Any]) -> BaseException | None:
        entry = self._failures.get(type(method))
        if entry is None:
            return None
        error, times = entry
        if times is not None:
            if times <= 0:
                return None
            entry[1] = times - 1
        if error is None:
            return TelegramBadRequest(method=method, message="Bad Request: refused by the test")
        if isinstance(error, BaseException):
            return error
        return error(method)

    # --- records ---------------------------------------------------------------------

    def calls(self, *method_types: type) -> list[TelegramMethod[Any]]:
        """The recorded calls, only those of the given method classes when any are given."""
        if not method_types:
            return list(self.requests)
        return [m for m in self.requests if isinstance(m, method_types)]

    def reset(self) -> None:
        self.requests.clear()

    # --- message ids -----------------------------------------------------------------

    def next_message_id(self, chat_id: int) -> int:
        """Allocate the id of the next message in the chat."""
        message_id = self.peek_message_id(chat_id)
        self._next_id[chat_id] = message_id + 1
        return message_id

    def peek_message_id(self, chat_id: int) -> int:
        return self._next_id.get(chat_id, 1)

    def note_message_id(self, chat_id: int, message_id: int) -> None:
        """Keep later ids above one that came from outside (a user's message)."""
        self._next_id[chat_id] = max(self.peek_message_id(chat_id), message_id + 1)

    # --- BaseSession -----------------------------------------------------------------

    async def make_request(self, bot: Bot, method: TelegramMethod[Any], timeout: int | None = None) -> Any:
        self.requests.append(method)
        failure = self._failure_for(method)
        if failure is not None:
            self.on_failure(bot, method, failure)
            raise failure
        result = self.respond(bot, method)
        if isinstance(result, TelegramObject):
            result = result.as_(bot)
        self.on_call(bot, method, result)
        return result

    async def stream_content(self, url, headers=None, timeout=30, chunk_size=65536, raise_for_status=True):
        yield b""

    async def close(self) -> None:
        self.closed = True

    # --- plausible answers -----------------------------------------------------------

    def bot_user(self, bot: Bot) -> User:
        return User(id=bot.id, is_bot=True, first_name=self.bot_name, username=self.bot_username)

    def _message(self, bot: Bot, chat_id: Any, message_id: int | None, **fields: Any) -> Message:
        chat = _chat_id(chat_id)
        if message_id is None:
            message_id = self.next_message_id(chat)
        markup = fields.pop("reply_markup", None)
        if not isinstance(markup, InlineKeyboardMarkup):
            markup = None
        return Message(
            message_id=message_id,
            date=datetime.now(timezone.utc).replace(microsecond=0),
            chat=Chat(id=chat, type="private" if chat > 0 else "group"),
            from_user=self.bot_user(bot),
            reply_markup=markup,
            **fields,
        )

    def respond(self, bot: Bot, method: TelegramMethod[Any]) -> Any:
        if isinstance(method, GetMe):
            return self.bot_user(bot)
        if isinstance(method, SendMessage):
            message = self._message(bot, method.chat_id, None, text=method.text, reply_markup=method.reply_markup)
            self.last_message_id[message.chat.id] = message.message_id
            return message
        if isinstance(method, SendPhoto):
            message = self._message(
                bot,
                method.chat_id,
                None,
                photo=[PhotoSize(file_id="photo", file_unique_id="photo", width=640, height=480)],
                caption=method.caption,
                reply_markup=method.reply_markup,
            )
            self.last_message_id[message.chat.id] = message.message_id
            return message
        if isinstance(method, _MESSAGE_EDITS):
            if method.inline_message_id is not None:
                return True
            fields: dict[str, Any] = {"reply_markup": method.reply_markup}
            if isinstance(method, EditMessageText):
                fields["text"] = method.text
            elif isinstance(method, (EditMessageCaption, EditMessageMedia)):
                fields["photo"] = [PhotoSize(file_id="photo", file_unique_id="photo", width=640, height=480)]
                fields["caption"] = (
                    method.caption if isinstance(method, EditMessageCaption) else method.media.caption
                )
            return self._message(bot, method.chat_id, method.message_id, **fields)
        if isinstance(method, DeleteMessage):
            chat = _chat_id(method.chat_id)
            if self.last_message_id.get(chat) == method.message_id:
                del self.last_message_id[chat]
            return True
        return True

    # --- hooks for subclasses --------------------------------------------------------

    def on_call(self, bot: Bot, method: TelegramMethod[Any], result: Any) -> None:
        if self.transcribing():
            self.narrate(describe(method, result))

    def on_failure(self, bot: Bot, method: TelegramMethod[Any], error: BaseException) -> None:
        if self.transcribing():
            self.narrate([f"bot ✗ {method.__api_method__} failed: {error}"])

    def transcribing(self) -> bool:
        return _collector.get() is not None

    def narrate(self, lines: Iterable[str]) -> None:
        """Add lines to the transcript being collected (see `collect_transcript`)."""
        collected = _collector.get()
        if collected is not None:
            collected.extend(lines)


def _chat_id(chat_id: Any) -> int:
    try:
        return int(chat_id)
    except (TypeError, ValueError):
        return 0


# --- transcript ------------------------------------------------------------------------

_collector: contextvars.ContextVar[list[str] | None] = contextvars.ContextVar("transcript", default=None)


class collect_transcript:
    """`with collect_transcript() as lines:` gathers the transcript of calls made inside."""

    def __enter__(self) -> list[str]:
        self.lines: list[str] = []
        self._token = _collector.set(self.lines)
        return self.lines

    def __exit__(self, *exc: Any) -> None:
        _collector.reset(self._token)


def keyboard_lines(markup: Any) -> list[str]:
    rows = getattr(markup, "inline_keyboard", None)
    if not rows:
        return []
    lines = []
    for row in rows:
        cells = []
        for button in row:
            if button.url:
                cells.append(f"[{button.text} ↗ {button.url}]")
            elif button.callback_data is not None:
                cells.append(f"[{button.text} → {button.callback_data}]")
            else:
                cells.append(f"[{button.text}]")
        lines.append("    " + " ".join(cells))
    return lines


def describe(method: TelegramMethod[Any], result: Any = None) -> list[str]:
    """The transcript lines of one Bot API call: who gets what, and its buttons."""
    chat = getattr(method, "chat_id", None)
    body: str | None
    if isinstance(method, SendMessage):
        number = f" #{result.message_id}" if isinstance(result, Message) else ""
        head = f"bot → {chat}: new message{number}"
        body = method.text
    elif isinstance(method, SendPhoto):
        number = f" #{result.message_id}" if isinstance(result, Message) else ""
        photo = method.photo
        name = getattr(photo, "path", None) or getattr(photo, "filename", None) or (
            photo if isinstance(photo, str) else "photo"
        )
        head = f"bot → {chat}: new photo{number} ({name})"
        body = method.caption or ""
    elif isinstance(method, EditMessageText):
        head = f"bot → {chat}: edits message #{method.message_id}"
        body = method.text
    elif isinstance(method, EditMessageCaption):
        head = f"bot → {chat}: edits the caption of message #{method.message_id}"
        body = method.caption or ""
    elif isinstance(method, EditMessageMedia):
        head = f"bot → {chat}: replaces the photo of message #{method.message_id}"
        body = method.media.caption or ""
    elif isinstance(method, EditMessageReplyMarkup):
        head = f"bot → {chat}: new buttons on message #{method.message_id}"
        body = None
    elif isinstance(method, DeleteMessage):
        return [f"bot → {chat}: deletes message #{method.message_id}"]
    elif isinstance(method, (AnswerCallbackQuery, GetMe)):
        return []
    else:
        return [f"bot: {method.__api_method__}"]
    lines = [head]
    if body:
        lines.extend("    " + line for line in str(body).splitlines())
    lines.extend(keyboard_lines(getattr(method, "reply_markup", None)))
    return lines


class TranscriptSession(StandInSession):
    """A stand-in that prints every call as a readable chat transcript."""

    # Calls kept in `requests`: the runner's stand-in lives as long as the bot and makes a
    # call per payment notification; the transcript is its record.
    KEPT_CALLS = 100

    def __init__(self, out: TextIO | None = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.out = out
        self.requests = deque(maxlen=self.KEPT_CALLS)

    def transcribing(self) -> bool:
        return True

    def narrate(self, lines: Iterable[str]) -> None:
        lines = list(lines)
        if not lines:
            return
        super().narrate(lines)
        out = self.out or sys.stdout
        out.write("\n".join(lines) + "\n")
        out.flush()


OFFLINE_TOKEN = "1000001:offline-demo"


def make_bot(session: BaseSession, token: str = OFFLINE_TOKEN) -> Bot:
    return Bot(token=token, session=session)
