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
