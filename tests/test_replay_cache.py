"""The replay cache holds, after every delivery, exactly what walking every entry would leave,
whatever the host does to it in between and however the clock moves."""

import asyncio
import hashlib
import hmac
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

KEY = "replay-test-key"


class Clock:
    def __init__(self):
        self.now = 1_000_000.0

    def time(self):
        return self.now


class Quiet:
    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(text)

    error = warning = exception = info


class Request:
    def __init__(self, body, sig):
        self.body = body
        self.headers = {"trbt-signature": sig}

    async def read(self):
        return self.body


def walk(cache, sig, now, ttl):
    """What purging every entry, then checking and recording, leaves and answers."""
    for k in list(cache):
        if now - cache[k] > ttl:
            cache.pop(k, None)
    if sig in cache:
        return True
    cache[sig] = now
    return False


def deliver(tp, n):
    body = json.dumps({"name": "not_a_balance_event", "n": n}).encode()
    sig = hmac.new(KEY.encode(), body, hashlib.sha256).hexdigest()
    coro = tp.tribute_webhook(Request(body, sig))
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value.status == 200
    return sig


steps = st.lists(
    st.one_of(
        st.tuples(st.just("deliver"), st.integers(0, 12), st.floats(-5, 70)),  # body number, clock step
        st.tuples(st.just("host_set"), st.integers(0, 12), st.floats(-100, 100)),
        st.tuples(st.just("host_del"), st.integers(0, 12), st.just(0.0)),
        st.tuples(st.just("host_rebind"), st.just(0), st.just(0.0)),
        st.tuples(st.just("ttl"), st.sampled_from([60.0, 60, 0.5, 1e9]), st.just(0.0)),
    ),
    max_size=40,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(steps=steps)
def test_cache_matches_the_full_walk(tp, monkeypatch, steps):
    clock, log = Clock(), Quiet()
    monkeypatch.setattr(tp, "time", clock)
    monkeypatch.setattr(tp, "logger", log)
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", KEY)
    monkeypatch.setattr(tp, "_RECENT_TTL", 60.0)
    monkeypatch.setattr(tp, "_recent_sigs_lock", asyncio.Lock())
    model = {}
    monkeypatch.setattr(tp, "_recent_sigs", {})
    sigs = {}
    if True:
        for op, n, x in steps:
            if op == "deliver":
                clock.now += x
                body = json.dumps({"name": "not_a_balance_event", "n": n}).encode()
                sig = hmac.new(KEY.encode(), body, hashlib.sha256).hexdigest()
                sigs[n] = sig
                before = len(log.lines)
                expected_repeat = walk(model, sig, clock.now, tp._RECENT_TTL)
                deliver(tp, n)
                assert (len(log.lines) == before) is expected_repeat
            elif op == "host_set":
                key = sigs.get(n, f"foreign-{n}")
                tp._recent_sigs[key] = clock.now + x
                model[key] = clock.now + x
            elif op == "host_del":
                key = sigs.get(n, f"foreign-{n}")
                tp._recent_sigs.pop(key, None)
                model.pop(key, None)
            elif op == "host_rebind":
                monkeypatch.setattr(tp, "_recent_sigs", dict(tp._recent_sigs))
            else:
                monkeypatch.setattr(tp, "_RECENT_TTL", n)  # the time-to-live rides in the middle field
            assert list(tp._recent_sigs.items()) == list(model.items())


def test_an_entry_exactly_at_the_time_to_live_stays(tp, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(tp, "time", clock)
    monkeypatch.setattr(tp, "logger", Quiet())
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", KEY)
    monkeypatch.setattr(tp, "_recent_sigs", {})
    first = deliver(tp, 1)
    clock.now += 60.0
    deliver(tp, 2)
    assert first in tp._recent_sigs
    clock.now += 0.001
    deliver(tp, 3)
    assert first not in tp._recent_sigs

