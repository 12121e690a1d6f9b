"""Intake of a delivery: the signature check, the replay guard and the error guard, over
HTTP on the reference bot's database (and a few direct calls for what HTTP cannot show)."""

import asyncio
import hashlib
import json

import database
import pytest
from aiogram.methods import SendMessage
from aiohttp import web

from webhook_helpers import (  # noqa: F401  (fixtures)
    BAD_SIGNATURE_LINE,
    NO_KEY_LINE,
    TOO_LARGE_LINE,
    BareRequest,
    clock,
    donation,
    encode,
    error_line,
    hook,
    raising,
    sign,
    spy,
    success_line,
)


async def test_signed_donation_is_credited_once_and_its_repeat_does_nothing(tp, hook, db, log, tg, spy, clock):
    body = encode(donation(tg_id=123, amount=150, currency="rub"))

    assert await hook.post(body) == (200, "ok")
    assert await db.balance(123) == 1.5
    rows = await db.payments()
    assert [(r.tg_id, r.amount, r.status, r.payment_system) for r in rows] == [(123, 1.5, "success", "tribute")]
    assert [m.chat_id for m in tg.calls(SendMessage)] == [123]
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    assert tp._recent_sigs == {sign(body, hook.key): clock.now}

    log.clear()
    assert await hook.post(body) == (200, "ok")
    assert log.lines == []
    assert spy.opened == 1
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1
    assert len(tg.calls(SendMessage)) == 1


# --- refused deliveries ----------------------------------------------------------------

BODY = encode(donation(tg_id=123, amount=150))


def _bad(case, key):
    good = sign(BODY, key)
    return {
        "no header": (BODY, None),
        "empty header": (BODY, ""),
        "blank header": (BODY, "sha256="),
        "other key": (BODY, sign(BODY, "another key")),
        "body differs in one byte": (BODY.replace(b'"rub"', b'"rUb"'), good),
        "body has a trailing newline": (BODY + b"\n", good),
        "space after the prefix": (BODY, "sha256= " + good),
        "doubled prefix": (BODY, "sha256=sha256=" + good),
        "digest cut short": (BODY, good[:-1]),
        "digest of the body without key": (BODY, hashlib.sha256(BODY).hexdigest()),
    }[case]


@pytest.mark.parametrize(
    "case",
    [
        "no header",
        "empty header",
        "blank header",
        "other key",
        "body differs in one byte",
        "body has a trailing newline",
        "space after the prefix",
        "doubled prefix",
        "digest cut short",
        "digest of the body without key",
    ],
)
async def test_bad_signature_is_refused_before_anything_else(tp, hook, db, log, spy, clock, case):
    tp._recent_sigs["older delivery"] = clock.now - 3600
    body, signature = _bad(case, hook.key)
    assert await hook.post(body, signature=signature) == (401, "bad signature")
    assert log.lines == [BAD_SIGNATURE_LINE]
    # Not even the purge runs for an unverified request.
    assert tp._recent_sigs == {"older delivery": clock.now - 3600}
    assert spy.opened == 0
    assert await db.payments() == []


@pytest.mark.parametrize("key", ["", None])
async def test_without_a_key_even_a_correct_signature_is_refused(tp, hook, monkeypatch, log, spy, key):
    signature = sign(BODY, hook.key)
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", key)
    assert await hook.post(BODY, signature=signature) == (401, "bad signature")
    assert log.lines == [NO_KEY_LINE, BAD_SIGNATURE_LINE]
    assert tp._recent_sigs == {}
    assert spy.opened == 0


async def test_key_rebound_on_the_module_is_the_one_used(tp, hook, monkeypatch, db):
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", "rotated key")
    assert await hook.post(BODY) == (401, "bad signature")
    assert await hook.post(BODY, key="rotated key") == (200, "ok")
    assert await db.balance(123) == 1.5


# --- accepted header forms -------------------------------------------------------------

FORMS = {
    "lower": lambda d: d,
    "upper": lambda d: d.upper(),
    "prefixed": lambda d: "sha256=" + d,
    "capital prefix, upper digest": lambda d: "SHA256=" + d.upper(),
    "mixed case, padded": lambda d: " \t Sha256=" + d[:20].upper() + d[20:] + "\t ",
}


@pytest.mark.parametrize("header", ["trbt-signature", "Trbt-Signature", "TRBT-SIGNATURE"])
@pytest.mark.parametrize("form", list(FORMS))
async def test_every_accepted_form_of_the_header_credits(tp, hook, db, log, clock, header, form):
    digest = sign(BODY, hook.key)
    status = await hook.post(BODY, signature=None, headers={header: FORMS[form](digest)})
    assert status == (200, "ok")
    assert await db.balance(123) == 1.5
    assert tp._recent_sigs == {digest: clock.now}
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]


@pytest.mark.parametrize("form", [f for f in FORMS if f != "lower"])
async def test_header_forms_of_one_signature_share_one_replay_key(tp, hook, db, log, spy, form):
    digest = sign(BODY, hook.key)
    assert await hook.post(BODY, signature=digest) == (200, "ok")
    log.clear()
    assert await hook.post(BODY, signature=FORMS[form](digest)) == (200, "ok")
    assert log.lines == []
    assert spy.opened == 1
    assert list(tp._recent_sigs) == [digest]
    assert await db.balance(123) == 1.5


def _plain_headers_request(body, headers):
    request = BareRequest(body)
    request.headers = dict(headers)  # a mapping whose lookup is exact
    return request


@pytest.mark.parametrize(
    "make_headers, verified",
    [
        (lambda good: {"trbt-signature": good}, True),
        (lambda good: {"Trbt-Signature": good}, True),
        (lambda good: {"trbt-signature": "", "Trbt-Signature": good}, True),
        (lambda good: {"trbt-signature": good, "Trbt-Signature": "not it"}, True),
        (lambda good: {"trbt-signature": "not it", "Trbt-Signature": good}, False),
        (lambda good: {"TRBT-SIGNATURE": good}, False),
    ],
)
async def test_the_two_header_names_and_their_order(tp, webhook_key, db, log, make_headers, verified):
    request = _plain_headers_request(BODY, make_headers(sign(BODY, webhook_key)))
    response = await tp.tribute_webhook(request)
    assert isinstance(response, web.Response)
    assert (response.status, response.text) == ((200, "ok") if verified else (401, "bad signature"))


# --- the replay window ----------------------------------------------------------------


@pytest.mark.parametrize(
    "later, processed",
    [(1.0, False), (59.9, False), (60.0, False), (60.01, True), (3600.0, True)],
)
async def test_replay_window(tp, hook, db, log, clock, spy, later, processed):
    digest = sign(BODY, hook.key)
    assert await hook.post(BODY) == (200, "ok")
    first = clock.now
    log.clear()
    clock.advance(later)

    assert await hook.post(BODY) == (200, "ok")
    if processed:
        # The purge dropped the old entry, so the repeat is processed again; the payment's
        # minute has passed as well, and only the bot's event ledger keeps it from a credit.
        assert log.lines == [("warning", "[Tribute] event already processed: tg_id=123, amount_major=1.50")]
        assert tp._recent_sigs == {digest: clock.now}
        assert await db.balance(123) == 1.5
        assert spy.opened == 2
    else:
        assert log.lines == []
        assert tp._recent_sigs == {digest: first}  # a repeat does not refresh the entry
        assert await db.balance(123) == 1.5
        assert spy.opened == 1


async def test_a_verified_delivery_purges_only_entries_past_the_ttl(tp, hook, clock):
    now = clock.now
    tp._recent_sigs.update({"stale": now - 60.5, "exactly ttl": now - 60.0, "fresh": now - 1.0})
    body = encode(donation(name="ping"))
    assert await hook.post(body) == (200, "ok")
    assert tp._recent_sigs == {"exactly ttl": now - 60.0, "fresh": now - 1.0, sign(body, hook.key): now}


async def test_a_repeat_also_purges(tp, hook, clock):
    assert await hook.post(BODY) == (200, "ok")
    clock.advance(30)
    tp._recent_sigs["stale"] = clock.now - 61
    assert await hook.post(BODY) == (200, "ok")
    assert "stale" not in tp._recent_sigs


async def test_a_failed_delivery_repeated_within_the_window_is_processed_again(tp, hook, db, log, spy, monkeypatch):
    failure = RuntimeError("database is locked")
    monkeypatch.setattr(tp, "update_balance", raising(failure))
    assert await hook.post(BODY) == (500, "error")
    assert log.lines == [error_line("database is locked")]
    assert log.records[0][2] is failure
    assert log.exc_infos[0][2] is not None

    # Its 500 told the sender to send it again; answering that "ok" unprocessed would lose it.
    monkeypatch.setattr(tp, "update_balance", database.update_balance)
    log.clear()
    assert await hook.post(BODY) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    assert spy.opened == 2
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1


# --- the error guard ------------------------------------------------------------------


@pytest.mark.parametrize(
    "body",
    [
        b"",
        b"not json",
        b'{"name": "new_donation",',
        b"\xff\xfe{}",
        '{"name": "caf\xe9"}'.encode("latin-1"),
        b'{"name": "new_donation"} trailing',
    ],
)
async def test_a_signed_body_that_is_not_json_text_fails_and_leaves_the_replay_cache(tp, hook, log, spy, clock, body):
    try:
        json.loads(body.decode("utf-8"))
    except ValueError as error:
        expected = error
    assert await hook.post(body) == (500, "error")
    assert log.lines == [error_line(str(expected))]
    assert type(log.records[0][2]) is type(expected)
    assert tp._recent_sigs == {} and tp._inflight_sigs == {}
    assert spy.opened == 0


@pytest.mark.parametrize("signed", [True, False], ids=["signed", "unsigned"])
async def test_a_body_over_the_servers_limit_is_refused_with_a_warning(tp, hook, log, spy, signed):
    body = b'{"name": "ping", "pad": "' + b"a" * (1024 * 1024) + b'"}'
    assert await hook.post(body, signature=... if signed else None) == (413, "body too large")
    assert log.lines == [TOO_LARGE_LINE]
    assert log.records[0][2] is None  # no traceback
    assert tp._recent_sigs == {}
    assert spy.opened == 0


async def test_only_the_too_large_failure_of_the_read_is_answered_413(tp, log):
    # Any other failure of the read still ends in the error guard.
    request = BareRequest(web.HTTPBadRequest(text="broken chunk"))
    response = await tp.tribute_webhook(request)
    assert (response.status, response.text) == (500, "error")
    assert [level for level, _ in log.lines] == ["exception"]

    log.clear()
    response = await tp.tribute_webhook(BareRequest(web.HTTPRequestEntityTooLarge(10, 20)))
    assert (response.status, response.text) == (413, "body too large")
    assert log.lines == [TOO_LARGE_LINE]


@pytest.mark.parametrize(
    "value",
    ["é" * 64, "sha256=" + "0" * 63 + "é", "\u00a0" * 3, "0" * 65, "sha256=" + "0" * 200],
)
async def test_a_signature_that_cannot_be_compared_is_a_bad_signature(tp, hook, log, spy, value):
    assert await hook.post(BODY, signature=None, headers={"trbt-signature": value}) == (401, "bad signature")
    assert log.lines == [BAD_SIGNATURE_LINE]
    assert tp._recent_sigs == {}
    assert spy.opened == 0


async def test_a_key_that_is_not_text_ends_in_the_error_guard(tp, hook, log, monkeypatch):
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", 12345)
    assert await hook.post(BODY) == (500, "error")
    assert [level for level, _ in log.lines] == ["exception"]
    assert log.lines[0][1].startswith("[Tribute] webhook error: ")
    assert tp._recent_sigs == {}


async def test_an_exception_without_text_gives_an_empty_placeholder(tp, hook, log, monkeypatch):
    monkeypatch.setattr(tp, "update_balance", raising(RuntimeError()))
    assert await hook.post(BODY) == (500, "error")
    assert log.lines == [error_line("")]


class FailingClock:
    def __init__(self, clock):
        self.clock = clock
        self.failures = 1

    def time(self):
        if self.failures:
            self.failures -= 1
            raise RuntimeError("clock unavailable")
        return self.clock.now


async def test_a_failure_of_the_clock_inside_the_replay_guard_releases_its_lock(tp, hook, db, log, clock, monkeypatch):
    monkeypatch.setattr(tp, "time", FailingClock(clock))
    assert await hook.post(BODY) == (500, "error")
    assert log.lines == [error_line("clock unavailable")]
    assert tp._recent_sigs == {}
    assert not tp._recent_sigs_lock.locked()

    # Nothing was recorded, so the same delivery goes through once the clock is back.
    assert await asyncio.wait_for(hook.post(BODY), 30) == (200, "ok")
    assert await db.balance(123) == 1.5


async def test_a_failure_of_the_purge_releases_the_lock(tp, hook, db, log, clock):
    tp._recent_sigs["corrupt"] = "not a time"
    assert await hook.post(BODY) == (500, "error")
    assert log.lines == [error_line("unsupported operand type(s) for -: 'float' and 'str'")]
    assert not tp._recent_sigs_lock.locked()
    assert sign(BODY, hook.key) not in tp._recent_sigs

    del tp._recent_sigs["corrupt"]
    assert await asyncio.wait_for(hook.post(BODY), 30) == (200, "ok")
    assert await db.balance(123) == 1.5


async def test_a_failure_to_read_the_body_ends_in_the_error_guard(tp, webhook_key, log):
    failure = ConnectionResetError("peer went away")
    response = await tp.tribute_webhook(BareRequest(failure, {"trbt-signature": "x"}))
    assert (response.status, response.text) == (500, "error")
    assert log.lines == [error_line("peer went away")]
    assert log.records[0][2] is failure
    assert tp._recent_sigs == {}


class Abort(BaseException):
    pass


@pytest.mark.parametrize("exc", [asyncio.CancelledError(), Abort("stop")], ids=["cancelled", "base exception"])
@pytest.mark.parametrize("where", ["read", "update_balance"])
async def test_exceptions_outside_the_exception_class_pass_through(tp, webhook_key, db, log, monkeypatch, exc, where):
    body = BODY
    request = BareRequest(exc if where == "read" else body, {"trbt-signature": sign(body, webhook_key)})
    if where == "update_balance":
        monkeypatch.setattr(tp, "update_balance", raising(exc))
    with pytest.raises(type(exc)):
        await tp.tribute_webhook(request)
    assert log.lines == []
    assert await db.balance(123) is None


@pytest.mark.parametrize("failing", ["update_balance", "send_payment_success_notification"])
async def test_the_logged_exception_does_not_stay_the_handled_one(tp, webhook_key, db, log, monkeypatch, failing):
    import sys

    monkeypatch.setattr(tp, failing, raising(RuntimeError("logged and handled")))
    body = encode(donation())
    response = await tp.tribute_webhook(BareRequest(body, {"trbt-signature": sign(body, webhook_key)}))
    assert response.status in (200, 500)
    assert log.records[0][2].args == ("logged and handled",)
    assert sys.exc_info() == (None, None, None)
    try:
        raise KeyError("later")
    except KeyError as later:
        assert later.__context__ is None
