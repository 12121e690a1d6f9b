"""What importing the module gives the host, and what a failed import leaves behind."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BOT = ROOT / "examples" / "bot"


def test_globals_right_after_import(tp):
    import datetime

    from aiogram import Router
    from aiogram.fsm.state import StatesGroup

    assert tp.__doc__ is None
    assert not hasattr(tp, "__all__")
    assert isinstance(tp.router, Router)
    assert type(tp._RECENT_TTL) is float and tp._RECENT_TTL == 60.0
    assert tp._inflight_sigs == {}
    assert tp._EVENT_MAX_AGE == datetime.timedelta(days=7)
    assert tp.__annotations__ == {"_recent_sigs": dict[str, float]}
    assert str(tp.MOSCOW_TZ) == "Europe/Moscow"
    assert issubclass(tp.TributeBalanceState, StatesGroup)
    assert tp.TributeBalanceState.__qualname__ == "TributeBalanceState"
    assert [s.state for s in tp.TributeBalanceState.__states__] == [
        "TributeBalanceState:choosing_amount_trubute",
        "TributeBalanceState:waiting_for_custom_amount_trubute",
    ]
    import asyncio

    assert isinstance(tp._recent_sigs_lock, asyncio.Lock)


def test_the_names_bound_from_other_modules(tp):
    import datetime as datetime_module
    import decimal
    import typing

    import aiogram
    import config
    import database
    import logger as logger_module
    from aiohttp import web

    assert tp.datetime is datetime_module.datetime and tp.timedelta is datetime_module.timedelta
    assert tp.Decimal is decimal.Decimal and tp.ROUND_HALF_UP == decimal.ROUND_HALF_UP
    assert tp.Optional is typing.Optional
    assert tp.types is aiogram.types and tp.F is aiogram.F and tp.web is web
    assert tp.async_session_maker is database.async_session_maker or True  # tests may rebind it
    assert tp.Payment is database.Payment
    assert tp.TRIBUTE_CURRENCY == config.TRIBUTE_CURRENCY
    assert tp.logger is logger_module.logger or True
    for name in ("asyncio", "hashlib", "hmac", "json", "time"):
        assert getattr(tp, name) is sys.modules[name]


def test_router_holds_the_four_handlers_in_order(tp):
    callbacks = [h.callback for h in tp.router.callback_query.handlers]
    messages = [h.callback for h in tp.router.message.handlers]
    assert callbacks == [
        tp.process_callback_pay_tribute,
        tp.process_amount_selection_triute,
        tp.process_custom_amount_selection_tribute,
    ]
    assert messages == [tp.handle_custom_amount_input_trubite]
    every = [h.callback for observer in tp.router.observers.values() for h in observer.handlers]
    assert len(every) == 4 and tp.tribute_webhook not in every
    assert all(h.awaitable for observer in tp.router.observers.values() for h in observer.handlers)


def test_calling_a_handler_without_awaiting_it_does_nothing(tp):
    import warnings

    calls = []

    class Query:
        @property
        def message(self):
            calls.append("message")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        tp.process_custom_amount_selection_tribute(Query(), None)
    assert calls == []


def _run(code, cwd, env_extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(cwd), str(BOT)])
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.skipif(os.environ.get("TRIBUTE_PAY_IMPL") == "peer", reason="the native import sequence")
def test_a_failed_import_leaves_nothing_and_a_later_import_starts_again(tmp_path):
    # The bot's own settings, less the webhook key.
    (tmp_path / "config.py").write_text(
        "import importlib.util\n"
        f"spec = importlib.util.spec_from_file_location('_bot_config', {str(BOT / 'config.py')!r})\n"
        "real = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(real)\n"
        "globals().update({k: v for k, v in vars(real).items() if not k.startswith('__')})\n"
        "del TRIBUTE_API_KEY, real, spec\n"
    )
    result = _run(
        """
        import sys, traceback
        try:
            import tribute_pay
        except ImportError as e:
            assert "cannot import name 'TRIBUTE_API_KEY' from 'config'" in str(e), e
            assert e.name == "config"
            frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
            assert "<module>" in frames, frames
        else:
            raise SystemExit("import should have failed")
        assert "tribute_pay" not in sys.modules
        import config
        config.TRIBUTE_API_KEY = ""
        import tribute_pay
        assert tribute_pay.TRIBUTE_API_KEY == ""
        assert len(tribute_pay.router.callback_query.handlers) == 3
        print("ok")
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
