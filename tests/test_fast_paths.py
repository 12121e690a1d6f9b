"""Names the module resolves at call time are served from a cache between calls: whatever the
host rebinds, adds or deletes on the module's namespace or on the builtins between two calls is
what the next call uses, exactly as for the same handler written in Python."""

from __future__ import annotations

import asyncio
import builtins
import importlib
from typing import Any

import pytest

from conftest import RecordingLogger
from test_runtime import Env, request

IMPLS = ["tribute_pay", "tribute_pay_py"]


@pytest.fixture(params=IMPLS)
def mod(request):
    return importlib.import_module(request.param)


def deliver(mod: Any) -> tuple[int, str]:
    response = asyncio.run(mod.tribute_webhook(request()))
    return response.status, response.text


def warm(mod: Any) -> None:
    """A few deliveries, so that every name the webhook reads has been found before."""
    for _ in range(3):
        assert deliver(mod) == (200, "ok")


def test_a_module_name_rebound_between_calls_is_the_one_used(mod, monkeypatch):
    env = Env(mod, monkeypatch)
    warm(mod)
    later = RecordingLogger()
    monkeypatch.setattr(mod, "logger", later)
    monkeypatch.setattr(mod, "_verify_tribute_signature", lambda raw, sig: False)
    assert deliver(mod) == (401, "bad signature")
    assert later.lines == [("error", "[Tribute] bad signature")]
    assert ("error", "[Tribute] bad signature") not in env.log.lines
    monkeypatch.setattr(mod, "_verify_tribute_signature", lambda raw, sig: True)
    assert deliver(mod) == (200, "ok")


def test_a_module_name_deleted_between_calls_raises_the_interpreters_name_error(mod, monkeypatch):
    Env(mod, monkeypatch)
    warm(mod)
    monkeypatch.delattr(mod, "logger")
    with pytest.raises(NameError) as raised:
        deliver(mod)
    assert str(raised.value) == "name 'logger' is not defined"
    assert raised.value.name == "logger"
    monkeypatch.undo()
    Env(mod, monkeypatch)
    assert deliver(mod) == (200, "ok")


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_a_builtin_shadowed_or_replaced_between_calls_is_the_one_used(mod, monkeypatch, where):
    env = Env(mod, monkeypatch)
    warm(mod)
    real_float = builtins.float
    seen: list[Any] = []

    def recording_float(x: Any = 0.0) -> float:
        seen.append(x)
        return real_float(x)

    if where == "module":
        monkeypatch.setattr(mod, "float", recording_float, raising=False)
    else:
        monkeypatch.setattr(builtins, "float", recording_float)
    assert deliver(mod) == (200, "ok")
    monkeypatch.undo()  # the builtin itself again, from the next call on
    assert seen
    assert env.credits[-1] == (123, real_float(seen[0]))
    count = len(seen)
    Env(mod, monkeypatch)
    assert deliver(mod) == (200, "ok")
    assert len(seen) == count
