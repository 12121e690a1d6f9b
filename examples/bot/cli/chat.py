"""press and say: a user's button press or message fed into the running bot."""
from __future__ import annotations

import argparse
import asyncio
import json
import time
from typing import Any
from urllib.parse import urlsplit

import config
import updates

from .common import EXIT_ANSWER, SECRET_HEADER, CliError, _unreachable, default_telegram_url, positive, user_id
from .common import with_examples


def _bot_id() -> int:
    head = config.BOT_TOKEN.partition(":")[0]
    return int(head) if head.isdigit() else 1000001


async def _offline_chat(client, url: str, chat_id: int) -> dict[str, Any] | None:
    """What the offline bot knows of the chat (its last message id), or None elsewhere."""
    parts = urlsplit(url)
    try:
        async with client.get(f"{parts.scheme}://{parts.netloc}/offline/chats/{chat_id}") as response:
            if response.status == 200:
                return await response.json()
    except Exception:  # not the offline bot, or not reachable: the POST will tell
        return None
    return None


async def _feed(args: argparse.Namespace, build) -> int:
    import aiohttp

    timeout = aiohttp.ClientTimeout(total=args.timeout)
    async with aiohttp.ClientSession(timeout=timeout) as client:
        chat = await _offline_chat(client, args.url, args.user)
        update = build(chat or {})
        headers = {SECRET_HEADER: args.secret} if args.secret else {}
        try:
            async with client.post(args.url, json=update, headers=headers) as response:
                status = response.status
                text = await response.text()
        except (aiohttp.ClientConnectionError, asyncio.TimeoutError, OSError) as error:
            raise _unreachable(args.url, error) from None
        except aiohttp.InvalidURL as error:
            raise CliError(f"not a URL: {error}") from None
    try:
        answer = json.loads(text) if text else None
    except ValueError:
        answer = None
    if isinstance(answer, dict) and "transcript" in answer:
        for line in answer["transcript"]:
            print(line)
    else:
        print(status, text)
    return 0 if status == 200 else EXIT_ANSWER


async def _press(args: argparse.Namespace) -> int:
    def build(chat: dict[str, Any]) -> dict[str, Any]:
        message_id = args.message_id or chat.get("last_bot_message_id") or 1
        return updates.callback_update(
            args.data, user_id=args.user, message_id=message_id, bot_id=_bot_id(),
            first_name=args.first_name, username=args.username,
        )

    return await _feed(args, build)


async def _say(args: argparse.Namespace) -> int:
    if args.text is None and not args.sticker:
        raise CliError("say needs a TEXT, or --sticker for a message without text")

    def build(chat: dict[str, Any]) -> dict[str, Any]:
        message_id = args.message_id or chat.get("next_message_id") or int(time.time()) % 1_000_000
        return updates.message_update(
            args.text, user_id=args.user, message_id=message_id, sticker=args.sticker,
            first_name=args.first_name, username=args.username,
        )

    return await _feed(args, build)


def add_commands(commands: Any) -> None:
    def chat_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--url", default=default_telegram_url(),
                         help="the bot's Telegram update endpoint (default: %(default)s)")
        sub.add_argument("--secret", default=config.TELEGRAM_WEBHOOK_SECRET or None,
                         help="Telegram secret token, if the bot checks one (default: TELEGRAM_WEBHOOK_SECRET)")
        sub.add_argument("--message-id", type=positive, help="message id to use (default: from the offline bot)")
        sub.add_argument("--first-name", help="the user's first name")
        sub.add_argument("--username", help="the user's @username (without @)")
        sub.add_argument("--timeout", type=float, default=30.0, help="seconds (default: %(default)s)")

    press = commands.add_parser(
        "press", help="press an inline button as a user",
        **with_examples(
            "Feed a button press (callback data) for USER into the running bot; prints the bot's answer "
            "from the offline transcript.",
            "scripts/cli press 123 pay_trubute",
            "scripts/cli press 123 'trubute_amount|amount|500'   # quote the | from the shell",
            "scripts/cli press 123 enter_custom_amount_trubute"),
    )
    press.add_argument("user", type=user_id, metavar="USER", help="Telegram user id (also the chat id)")
    press.add_argument("data", metavar="DATA", help="callback data, e.g. pay_trubute or trubute_amount|amount|500")
    chat_options(press)
    press.set_defaults(run=_press)

    say = commands.add_parser(
        "say", help="send a message as a user",
        **with_examples(
            "Feed a message from USER into the running bot; prints the bot's answer.",
            "scripts/cli say 123 750",
            "scripts/cli say 123 /start",
            "scripts/cli say 123 --sticker   # a message without text"),
    )
    say.add_argument("user", type=user_id, metavar="USER", help="Telegram user id (also the chat id)")
    say.add_argument("text", nargs="?", metavar="TEXT", help="the message text, e.g. 500 or /start")
    say.add_argument("--sticker", action="store_true", help="send a sticker (a message without text)")
    chat_options(say)
    say.set_defaults(run=_say)
