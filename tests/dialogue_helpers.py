"""Small tools shared by the dialogue and routing tests.

- `rows(markup)`: an inline keyboard as rows of ("cb", caption, data) / ("url", caption, url),
  so a whole keyboard compares in one assert with a readable diff.
- `Recorder`: an async stand-in for a bot function; records each call's positional and
  keyword arguments (keyword order kept) and whether the result was awaited.
- `shown(tg)`: what the user sees after a step: the texts and keyboards of the messages the
  bot sent or edited, in order.
"""
from __future__ import annotations

from typing import Any

from aiogram.methods import DeleteMessage, EditMessageText, SendMessage


def button(b) -> tuple:
    if b.url is not None:
        return ("url", b.text, b.url)
    return ("cb", b.text, b.callback_data)


def rows(markup) -> list[list[tuple]]:
    assert markup is not None, "no keyboard"
    return [[button(b) for b in row] for row in markup.inline_keyboard]


class _Awaited:
    def __init__(self, rec: "Recorder", index: int):
        self.rec = rec
        self.index = index

    def __await__(self):
        self.rec.awaited.append(self.index)
        if self.rec.side_effect is not None:
            result = self.rec.side_effect(*self.rec.calls[self.index][0], **self.rec.calls[self.index][1])
            if hasattr(result, "__await__"):
                result = yield from result.__await__()
            return result
        if self.rec.raises is not None:
            raise self.rec.raises
        return self.rec.result
        yield  # pragma: no cover - makes this a generator


class Recorder:
    """Async function double: `await rec(*a, **kw)` records the call, then returns
    `result`, raises `raises`, or delegates to `side_effect` (sync or async)."""

    def __init__(self, result: Any = None, raises: BaseException | None = None, side_effect=None):
        self.result = result
        self.raises = raises
        self.side_effect = side_effect
        self.calls: list[tuple[tuple, dict]] = []
        self.awaited: list[int] = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return _Awaited(self, len(self.calls) - 1)

    @property
    def call(self) -> tuple[tuple, dict]:
        assert len(self.calls) == 1, f"expected one call, got {len(self.calls)}"
        return self.calls[0]

    def all_awaited(self) -> bool:
        return self.awaited == list(range(len(self.calls)))


def shown(tg, since: int = 0) -> list[tuple[str, str, list]]:
    """("send"|"edit", text, keyboard rows) of every message the bot showed, from call
    number `since` of the stand-in on."""
    out = []
    for m in tg.requests[since:]:
        if isinstance(m, SendMessage):
            out.append(("send", m.text, rows(m.reply_markup) if m.reply_markup is not None else None))
        elif isinstance(m, EditMessageText):
            out.append(("edit", m.text, rows(m.reply_markup) if m.reply_markup is not None else None))
    return out


def deletions(tg, since: int = 0) -> list[tuple[int, int]]:
    return [(int(m.chat_id), m.message_id) for m in tg.requests[since:] if isinstance(m, DeleteMessage)]


# --- real aiogram objects for direct calls -----------------------------------------------


def callback_query(bot, data, chat_id: int = 123, user_id: int | None = None, message_id: int = 1, **profile):
    """A real CallbackQuery (bound to `bot`) as Telegram would send it."""
    import updates
    from aiogram.types import Update

    raw = updates.callback_update(
        data, user_id=chat_id if user_id is None else user_id, chat_id=chat_id,
        message_id=message_id, bot_id=bot.id, **profile,
    )
    return Update.model_validate(raw, context={"bot": bot}).callback_query


def user_message(bot, text, chat_id: int = 123, user_id: int | None = None, message_id: int = 2,
                 sticker: bool = False, **profile):
    """A real Message from the user (bound to `bot`)."""
    import updates
    from aiogram.types import Update

    raw = updates.message_update(
        text, user_id=chat_id if user_id is None else user_id, chat_id=chat_id,
        message_id=message_id, sticker=sticker, **profile,
    )
    return Update.model_validate(raw, context={"bot": bot}).message


def failing_storage(**failures: BaseException):
    """A MemoryStorage whose methods named in `failures` (set_state, set_data, ...) raise."""
    from aiogram.fsm.storage.memory import MemoryStorage

    class FailingStorage(MemoryStorage):
        pass

    for name, error in failures.items():
        async def fail(self, *args, _error=error, **kwargs):
            raise _error

        setattr(FailingStorage, name, fail)
    return FailingStorage()


def context(storage, chat_id: int = 123, user_id: int | None = None, bot_id: int = 42):
    from aiogram.fsm.context import FSMContext
    from aiogram.fsm.storage.base import StorageKey

    key = StorageKey(bot_id=bot_id, chat_id=chat_id, user_id=chat_id if user_id is None else user_id)
    return FSMContext(storage=storage, key=key)
