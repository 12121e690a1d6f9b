"""Showing a screen: edit the bot's message in place when possible, else send a new one."""
from __future__ import annotations

from aiogram.exceptions import TelegramBadRequest
from aiogram.types import FSInputFile, InputMediaPhoto, Message

from logger import logger

_MEDIA_FIELDS = ("photo", "video", "animation", "document", "audio", "voice")


def _has_media(message: Message) -> bool:
    return any(getattr(message, field, None) for field in _MEDIA_FIELDS)


def _is_own_message(message: Message) -> bool:
    # Only the bot's own messages can be edited; a user's typed message is answered instead.
    author = message.from_user
    if author is None:
        return True
    bot = message.bot
    return bool(author.is_bot) and (bot is None or author.id == bot.id)


def _not_modified(error: TelegramBadRequest) -> bool:
    return "message is not modified" in str(error).lower()


async def edit_or_send_message(
    target_message,
    text: str,
    reply_markup=None,
    media_path: str | None = None,
    force_text: bool = False,
):
    """Show `text` with `reply_markup` for `target_message`; returns the message shown.

    - force_text: the screen is plain text: `media_path` is ignored and a message with media
      (whose caption is all that could be edited) is answered with a new text message;
    - media_path: the screen is a photo with `text` as caption (edits a photo in place);
    - otherwise the text of the bot's own message is edited, falling back to a new message
      when Telegram refuses the edit (too old, deleted, not the bot's).
    """
    if not isinstance(target_message, Message):
        # An inaccessible message (too old to be read) still names its chat.
        return await target_message.bot.send_message(
            chat_id=target_message.chat.id, text=text, reply_markup=reply_markup
        )

    own = _is_own_message(target_message)
    media = _has_media(target_message)

    if media_path and not force_text:
        photo = FSInputFile(media_path)
        if own and target_message.photo:
            try:
                return await target_message.edit_media(
                    media=InputMediaPhoto(media=photo, caption=text), reply_markup=reply_markup
                )
            except TelegramBadRequest as error:
                if _not_modified(error):
                    return target_message
                logger.warning(f"edit_media failed, sending a new photo: {error}")
        return await target_message.answer_photo(photo=photo, caption=text, reply_markup=reply_markup)

    if own and media and not force_text:
        try:
            return await target_message.edit_caption(caption=text, reply_markup=reply_markup)
        except TelegramBadRequest as error:
            if _not_modified(error):
                return target_message
            logger.warning(f"edit_caption failed, sending a new message: {error}")
    elif own and not media:
        try:
            return await target_message.edit_text(text=text, reply_markup=reply_markup)
        except TelegramBadRequest as error:
            if _not_modified(error):
                return target_message
            logger.warning(f"edit_text failed, sending a new message: {error}")

    return await target_message.answer(text=text, reply_markup=reply_markup)
