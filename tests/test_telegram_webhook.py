"""Telegram's update endpoint in webhook mode takes updates only with the secret token, over
HTTP on 127.0.0.1 (Telegram's servers replaced by the stand-in session)."""
from __future__ import annotations

import asyncio
import socket

import pytest
from aiogram import Bot
from aiogram.methods import SetWebhook

import updates
from telegram_standin import StandInSession

SECRET = "s3cret_Token-for-tests"
PATH = "/telegram/webhook"
HEADER = "X-Telegram-Bot-Api-Secret-Token"


async def eventually(condition, seconds: float = 10.0) -> bool:
    for _ in range(int(seconds / 0.02)):
        if condition():
            return True
        await asyncio.sleep(0.02)
    return condition()


@pytest.fixture
async def webhook_app(tp, db, monkeypatch):
    from aiohttp.test_utils import TestClient, TestServer

    import bot_holder
    import run

    standin = StandInSession()
    bot = Bot(token="1000001:webhook", session=standin)
    monkeypatch.setattr(bot_holder, "bot", bot)
    dp = run.build_dispatcher(tp, db.maker)
    app = run.build_app(tp, bot, dp, tribute_path="/tribute/webhook", telegram_path=PATH, secret=SECRET,
                        offline=False)
    client = TestClient(TestServer(app, host="127.0.0.1", port=0))
    await client.start_server()
    try:
        yield client, standin
    finally:
        await client.close()
        run.release_routers(dp)


def press(user_id: int) -> dict:
    return updates.callback_update("pay_trubute", user_id=user_id)


@pytest.mark.parametrize(
    "headers",
    [{}, {HEADER: ""}, {HEADER: "wrong"}, {HEADER: SECRET[:-1]}, {HEADER: SECRET + "x"}, {HEADER: SECRET.upper()}],
    ids=["none", "empty", "wrong", "prefix", "longer", "other case"],
)
async def test_an_update_without_the_secret_is_refused(webhook_app, db, headers):
    client, standin = webhook_app
    async with client.post(PATH, json=press(55), headers=headers) as response:
        assert response.status == 401
    await asyncio.sleep(0.1)
    assert standin.requests == []
    assert await db.user(55) is None


async def test_a_header_of_raw_bytes_is_refused_not_failed(webhook_app, db):
    client, standin = webhook_app
    body = b'{"update_id": 1}'
    reader, writer = await asyncio.open_connection("127.0.0.1", client.port)
    writer.write(f"POST {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n".encode()
                 + HEADER.encode() + b": \xff\xfe\xc3\xa9\r\n"
                 + f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    await writer.drain()
    head = (await reader.read()).split(b"\r\n", 1)[0]
    writer.close()
    assert head == b"HTTP/1.1 401 Unauthorized"


async def test_an_update_with_the_secret_is_handled(webhook_app, db):
    client, standin = webhook_app
    async with client.post(PATH, json=press(56), headers={HEADER: SECRET}) as response:
        assert response.status == 200
    # aiogram answers at once and handles the update in the background.
    assert await eventually(lambda: len(standin.requests) > 0)
    assert await eventually(lambda: any(getattr(r, "chat_id", None) == 56 for r in standin.requests))


def test_webhook_mode_cannot_be_built_without_a_secret(tp, db, bot):
    import run

    dp = run.build_dispatcher(tp, db.maker)
    try:
        with pytest.raises(ValueError):
            run.build_app(tp, bot, dp, telegram_path=PATH, secret="", offline=False)
    finally:
        run.release_routers(dp)


@pytest.fixture
def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("configured", ["", "configured_Secret-1"], ids=["generated", "configured"])
async def test_the_runner_registers_the_secret_it_checks(tp, db, monkeypatch, free_port, configured):
    import aiohttp

    import bot_holder
    import config
    import run

    standin = StandInSession()
    monkeypatch.setattr(run, "Bot", lambda token, **kwargs: Bot(token=token, session=standin))
    monkeypatch.setattr(run, "setup_logging", lambda level: None)
    monkeypatch.setattr(bot_holder, "bot", None)
    for name, value in {"BOT_TOKEN": "1000001:webhook-mode", "BOT_MODE": "webhook",
                        "TELEGRAM_WEBHOOK_URL": "https://bot.example.org", "TELEGRAM_WEBHOOK_SECRET": configured,
                        "WEB_HOST": "127.0.0.1", "WEB_PORT": free_port, "TRIBUTE_API_KEY": "k"}.items():
        monkeypatch.setattr(config, name, value)

    main = asyncio.create_task(run.main())
    try:
        assert await eventually(lambda: standin.calls(SetWebhook) or main.done())
        assert not main.done(), main.result()
        [registered] = standin.calls(SetWebhook)
        assert registered.url == "https://bot.example.org" + config.TELEGRAM_WEBHOOK_PATH
        secret = registered.secret_token
        if configured:
            assert secret == configured
        else:
            assert len(secret) >= 32 and secret.replace("-", "").replace("_", "").isalnum()

        url = f"http://127.0.0.1:{free_port}{config.TELEGRAM_WEBHOOK_PATH}"
        async with aiohttp.ClientSession() as http:
            async with http.post(url, json=press(57)) as response:
                assert response.status == 401
            async with http.post(url, json=press(57), headers={HEADER: secret}) as response:
                assert response.status == 200
        assert await eventually(lambda: any(getattr(r, "chat_id", None) == 57 for r in standin.requests))
    finally:
        main.cancel()
        await asyncio.gather(main, return_exceptions=True)
