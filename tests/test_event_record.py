"""What the webhook tells the bot's optional record of events (record_tribute_event) about each
verified delivery, and the age past which an event is no longer credited."""

import asyncio
import hashlib
import json
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import database
import pytest

from webhook_helpers import (  # noqa: F401  (fixtures)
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

FIELDS = ["key", "name", "tg_id", "amount", "currency", "created_at", "outcome", "error", "body"]


def reference_key(event: dict) -> str:
    rest = {k: v for k, v in event.items() if k != "sent_at"}
    canonical = json.dumps(rest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


class Records:
    """A record_tribute_event that keeps what it is given; `fail` makes the next calls with
    that outcome raise (a transaction can be told from its absence: session is None or not)."""

    def __init__(self) -> None:
        self.calls: list[tuple[object, dict]] = []
        self.fail: dict[str, BaseException] = {}

    async def __call__(self, session, record):
        self.calls.append((session, record))
        if record["outcome"] in self.fail:
            raise self.fail[record["outcome"]]

    @property
    def outcomes(self) -> list[tuple[str, bool]]:
        """(outcome, whether it came with a session)."""
        return [(r["outcome"], s is not None) for s, r in self.calls]


@pytest.fixture
def records(tp, monkeypatch) -> Records:
    kept = Records()
    monkeypatch.setattr(tp, "record_tribute_event", kept, raising=False)
    return kept


def credited_record(event, **changes):
    record = {"key": reference_key(event), "name": "new_donation", "tg_id": 123, "amount": Decimal("1.50"),
              "currency": "RUB", "created_at": event.get("created_at"), "outcome": "credited", "error": None,
              "body": None}
    record.update(changes)
    return record


# --- one record per delivery, by outcome ----------------------------------------------


async def test_a_credit_is_recorded_in_its_transaction_before_the_user_is_told(tp, hook, db, log, records, tg,
                                                                                 monkeypatch):
    order = []
    real_notify = tp.send_payment_success_notification

    async def notify(*args):
        order.append(("notify", len(records.calls)))
        return await real_notify(*args)

    monkeypatch.setattr(tp, "send_payment_success_notification", notify)
    event = donation(tg_id=123, amount=150)
    assert await hook.post(event) == (200, "ok")
    assert records.outcomes == [("credited", True)]
    assert order == [("notify", 1)]
    session, record = records.calls[0]
    assert list(record) == FIELDS and record == credited_record(event)
    assert type(record["amount"]) is Decimal and type(record["tg_id"]) is int
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]


@pytest.mark.parametrize(
    "case, event, answer, changes",
    [
        ("ignored", donation(name=" ping "), (200, "ok"), {"name": "ping"}),
        ("invalid", donation(tg_id=0), (400, "bad payload"), {"tg_id": 0}),
        ("invalid", donation(amount=0), (400, "bad payload"), {"amount": Decimal("0.00")}),
        ("stale", {**donation(), "created_at": "2020-01-01T00:00:00Z"}, (200, "ok"), {"created_at": "2020-01-01T00:00:00Z"}),
        ("ignored", {**donation(name="ping"), "created_at": 17}, (200, "ok"), {"name": "ping", "created_at": "17"}),
        ("ignored", {k: v for k, v in donation(name="ping").items() if k != "created_at"}, (200, "ok"),
         {"name": "ping", "created_at": None}),
    ],
    ids=["ignored", "no user", "no amount", "stale", "created_at not text", "no created_at"],
)
async def test_outcomes_decided_outside_a_session_are_recorded_without_one(hook, spy, records, case, event, answer,
                                                                           changes):
    assert await hook.post(event) == answer
    assert records.outcomes == [(case, False)]
    expected = credited_record(event, outcome=case, **changes)
    assert records.calls[0][1] == expected
    assert spy.opened == 0


async def test_repeats_found_in_the_session_are_recorded_in_it(tp, hook, db, clock, records):
    event = donation(tg_id=123, amount=150)
    assert await hook.post({**event, "sent_at": "a"}) == (200, "ok")
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")  # same payment, other event
    clock.advance(120)
    assert await hook.post({**event, "sent_at": "b"}) == (200, "ok")  # the ledger knows it
    assert records.outcomes == [("credited", True), ("duplicate", True), ("processed", True)]
    assert records.calls[0][1]["key"] == records.calls[2][1]["key"] == reference_key(event)
    assert await db.balance(123) == 1.5


async def test_a_replay_cache_repeat_is_not_recorded(hook, records):
    body = encode(donation())
    assert await hook.post(body) == (200, "ok")
    assert await hook.post(body) == (200, "ok")
    assert records.outcomes == [("credited", True)]


@pytest.mark.parametrize(
    "body, error",
    [
        (b"not json", "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
        (b"[1, 2]", "AttributeError: 'list' object has no attribute 'get'"),
        (b"\xff", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ],
    ids=["not json", "not an object", "not utf-8"],
)
async def test_a_body_that_cannot_be_read_is_recorded_invalid_under_its_own_hash(hook, records, body, error):
    # The body's own fault: no retry of it can credit, so it is not "failed" (which a retry may mend).
    assert await hook.post(body) == (500, "error")
    assert records.calls == [(None, {"key": hashlib.sha256(body).hexdigest(), "name": None, "tg_id": None,
                                     "amount": None, "currency": None, "created_at": None, "outcome": "invalid",
                                     "error": error, "body": body})]


async def test_a_failure_part_way_records_what_was_learnt_and_the_first_line_of_the_error(tp, hook, records):
    event = donation(tg_id="12x", currency="eur")
    body = encode(event)
    assert await hook.post(body) == (500, "error")
    (session, record), = records.calls
    assert session is None
    assert record == {**credited_record(event, outcome="invalid", body=body), "tg_id": None, "amount": None,
                      "currency": None, "error": "ValueError: invalid literal for int() with base 10: '12x'"}

    class Multiline(Exception):
        pass

    records.calls.clear()
    other = donation()
    monkeypatch_error = Multiline("first line\nsecond line")
    tp.update_balance, real = raising(monkeypatch_error), tp.update_balance
    try:
        assert await hook.post(other) == (500, "error")
    finally:
        tp.update_balance = real
    assert records.calls[0][1]["error"] == "Multiline: first line"
    assert records.calls[0][1]["outcome"] == "failed"  # past the body's checks: a retry may credit
    assert records.calls[0][1]["amount"] == Decimal("1.50")


async def test_a_failing_credit_record_undoes_the_credit_and_the_retry_credits_once(tp, hook, db, log, spy, tg,
                                                                                     records):
    records.fail["credited"] = RuntimeError("record store down")
    body = encode(donation(tg_id=123, amount=150))
    assert await hook.post(body) == (500, "error")
    assert log.lines == [error_line("record store down")]
    assert spy.exits == [RuntimeError]
    assert records.outcomes == [("credited", True), ("failed", False)]
    assert records.calls[1][1]["error"] == "RuntimeError: record store down"
    assert tg.requests == []  # the user was not told of a credit that did not stay
    assert await db.balance(123) is None and await db.payments() == []

    del records.fail["credited"]
    assert await hook.post(body) == (200, "ok")
    assert await db.balance(123) == 1.5 and len(await db.payments()) == 1


async def test_a_failing_record_of_a_failure_is_logged_and_the_answer_stays_500(tp, hook, log, records, monkeypatch):
    records.fail["invalid"] = OSError("spool full")
    assert await hook.post(b"not json") == (500, "error")
    assert log.lines == [error_line("Expecting value: line 1 column 1 (char 0)"),
                         ("exception", "[Tribute] event record failed: spool full")]
    assert isinstance(log.records[1][2], OSError)
    assert records.outcomes == [("invalid", False)]


async def test_a_failing_record_outside_a_session_is_a_failed_delivery(hook, log, records):
    records.fail["ignored"] = RuntimeError("record store down")
    assert await hook.post(donation(name="ping")) == (500, "error")
    assert records.outcomes == [("ignored", False), ("failed", False)]
    assert log.lines[-1] == error_line("record store down")


async def test_a_cancelled_delivery_records_nothing(tp, hook, records, monkeypatch):
    monkeypatch.setattr(tp, "update_balance", raising(asyncio.CancelledError()))
    with pytest.raises(Exception):
        await hook.post(donation())
    assert records.calls == []


async def test_another_currency_is_credited_at_face_value_and_recorded_with_it(hook, db, log, records):
    assert await hook.post(donation(tg_id=123, amount=10000, currency="eur")) == (200, "ok")
    assert await db.balance(123) == 100.0
    assert records.calls[0][1]["currency"] == "EUR" and records.calls[0][1]["amount"] == Decimal("100.00")
    assert log.lines == [success_line(10000, "100.00", "EUR", 123)]


@pytest.mark.parametrize("absent", ["unbound", "None"])
async def test_without_a_record_function_nothing_is_recorded(tp, hook, db, monkeypatch, absent):
    if absent == "unbound":
        monkeypatch.delattr(tp, "record_tribute_event", raising=False)
    else:
        monkeypatch.setattr(tp, "record_tribute_event", None, raising=False)
    assert await hook.post(b"not json") == (500, "error")
    assert await hook.post(donation()) == (200, "ok")
    assert await db.balance(123) == 1.5


# --- stale events -----------------------------------------------------------------------


def _ago(clock, **delta) -> datetime:
    return datetime.fromtimestamp(clock.now, tz=timezone.utc) - timedelta(**delta)


@pytest.mark.parametrize(
    "created_at, credited",
    [
        (lambda c: _ago(c, days=7, seconds=1).isoformat().replace("+00:00", "Z"), False),
        (lambda c: _ago(c, days=7).isoformat().replace("+00:00", "Z"), True),  # older than: not at
        (lambda c: _ago(c, days=30).replace(tzinfo=None).isoformat(), False),  # naive: UTC
        (lambda c: _ago(c, days=8).astimezone(timezone(timedelta(hours=3))).isoformat(), False),
        (lambda c: _ago(c, hours=-1).isoformat(), True),  # an hour ahead: a clock a little fast
        (lambda c: "yesterday", True),
        (lambda c: 1_700_000_000, True),
        (lambda c: None, True),
    ],
    ids=["a second past seven days", "exactly seven days", "naive", "with an offset", "an hour ahead", "not a time",
         "a number", "null"],
)
async def test_an_event_older_than_seven_days_is_not_credited(hook, db, log, spy, clock, created_at, credited):
    value = created_at(clock)
    event = {**donation(tg_id=123, amount=150), "created_at": value}
    assert await hook.post(event) == (200, "ok")
    if credited:
        assert log.lines == [success_line(150, "1.50", "RUB", 123)]
        assert await db.balance(123) == 1.5
    else:
        assert log.lines == [("warning", f"[Tribute] stale event not credited: created_at={value}, tg_id=123, "
                                         "amount_major=1.50")]
        assert spy.opened == 0
        assert await db.balance(123) is None


async def test_a_captured_body_replayed_after_the_ledger_forgot_it_is_not_credited(tp, hook, db, log, clock,
                                                                                 monkeypatch):
    body = encode({**donation(tg_id=123, amount=150), "created_at": _ago(clock).isoformat()})
    assert await hook.post(body) == (200, "ok")
    clock.advance(31 * 86400)
    assert await database.prune_tribute_events(db.maker) == 1
    log.clear()
    assert await hook.post(body) == (200, "ok")
    assert [level for level, _ in log.lines] == ["warning"] and "stale event" in log.lines[0][1]
    assert await db.balance(123) == 1.5 and len(await db.payments()) == 1


async def test_the_age_limit_is_read_at_each_delivery(tp, hook, db, clock, monkeypatch):
    monkeypatch.setattr(tp, "_EVENT_MAX_AGE", timedelta(hours=1))
    assert await hook.post({**donation(), "created_at": _ago(clock, hours=2).isoformat()}) == (200, "ok")
    assert await db.balance(123) is None
