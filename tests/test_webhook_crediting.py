"""What a verified, fresh delivery does with its event: the amount it credits, the events
and payloads it refuses or ignores, the duplicate window and the credit itself, over HTTP
on the reference bot's database."""

import asyncio
import decimal
from datetime import timedelta

import database
import pytest
from aiogram.methods import SendMessage
from sqlalchemy.exc import MultipleResultsFound

from webhook_helpers import (  # noqa: F401  (fixtures)
    MISSING,
    BareRequest,
    clock,
    donation,
    duplicate_line,
    encode,
    error_line,
    hook,
    ignored_line,
    invalid_line,
    raising,
    sign,
    spy,
    success_line,
)


async def _nothing_written(db):
    assert await db.payments() == []
    assert await db.balance(123) is None


# --- the amount ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "amount, currency, minor, major, shown",
    [
        (150, "rub", "150", "1.50", "RUB"),
        (125, "RUB", "125", "1.25", "RUB"),
        # Half a cent goes up, also where the binary float of the result would round down.
        (0.5, "rub", "0.5", "0.01", "RUB"),
        (100.5, "usd", "100.5", "1.01", "USD"),
        (1.5, "Eur", "1.5", "0.02", "EUR"),
        (1.49, "eur", "1.49", "0.01", "EUR"),
        ("150", "rub", "150", "1.50", "RUB"),
        (1.5e2, "rub", "150.0", "1.50", "RUB"),
        ("1.5e2", "rub", "1.5E+2", "1.50", "RUB"),
        (500, "JPY", "500", "500.00", "JPY"),
        (7, "krw", "7", "7.00", "KRW"),
        (2.5, "jpy", "2.5", "2.50", "JPY"),
        (999, "xyz", "999", "9.99", "XYZ"),
        # The code is not trimmed: unknown, so the fallback scale applies.
        (150, " rub", "150", "1.50", " RUB"),
        (12345678901234, "rub", "12345678901234", "123456789012.34", "RUB"),
    ],
)
async def test_amount_in_minor_units_is_credited_in_major_units(hook, db, log, tg, amount, currency, minor, major, shown):
    assert await hook.post(donation(tg_id=123, amount=amount, currency=currency)) == (200, "ok")
    credited = decimal.Decimal(major)
    assert await db.balance(123) == credited
    assert [(p.tg_id, p.amount, p.status, p.payment_system) for p in await db.payments()] == [
        (123, credited, "success", "tribute")
    ]
    assert log.lines == [success_line(minor, major, shown, 123)]
    assert [m.chat_id for m in tg.calls(SendMessage)] == [123]


@pytest.mark.parametrize("currency", [MISSING, None, "", 0, False])
async def test_without_a_currency_the_configured_one_is_used(tp, hook, db, log, monkeypatch, currency):
    monkeypatch.setattr(tp, "TRIBUTE_CURRENCY", "jpy")
    assert await hook.post(donation(amount=500, currency=currency)) == (200, "ok")
    assert await db.balance(123) == 500.0
    assert log.lines == [success_line(500, "500.00", "JPY", 123)]


async def test_credit_is_added_to_an_existing_balance(hook, db):
    await db.add_user(123, balance=10.0)
    assert await hook.post(donation(amount=150)) == (200, "ok")
    assert await db.balance(123) == 11.5


@pytest.mark.parametrize("tg_id, credited_to", [("123", 123), (12.9, 12), (" 42 ", 42), (1e2, 100)])
async def test_user_id_is_converted_to_an_integer(hook, db, log, tg, tg_id, credited_to):
    assert await hook.post(donation(tg_id=tg_id, amount=150)) == (200, "ok")
    assert await db.balance(credited_to) == 1.5
    assert [p.tg_id for p in await db.payments()] == [credited_to]
    assert log.lines == [success_line(150, "1.50", "RUB", credited_to)]
    assert [m.chat_id for m in tg.calls(SendMessage)] == [credited_to]


# --- refused and ignored events --------------------------------------------------------


@pytest.mark.parametrize(
    "event, tg_id, major",
    [
        (donation(tg_id=0), 0, "1.50"),
        (donation(tg_id=MISSING), 0, "1.50"),
        (donation(tg_id=None), 0, "1.50"),
        (donation(tg_id=""), 0, "1.50"),
        (donation(tg_id=-5), -5, "1.50"),
        (donation(tg_id="-5"), -5, "1.50"),
        (donation(tg_id=-0.5), 0, "1.50"),
        # The user id is tested first: a NaN amount is not compared at all.
        (donation(tg_id=0, amount=float("nan")), 0, "NaN"),
        (donation(amount=0), 123, "0.00"),
        (donation(amount=MISSING), 123, "0.00"),
        (donation(amount=None), 123, "0.00"),
        (donation(amount=""), 123, "0.00"),
        (donation(amount=0.4), 123, "0.00"),
        (donation(amount=0.4999), 123, "0.00"),
        (donation(amount=-100), 123, "-1.00"),
        (donation(amount=-0.4), 123, "-0.00"),
        (donation(currency="jpy", amount=0.004), 123, "0.00"),
        ({"name": "new_donation"}, 0, "0.00"),
        ({"name": "new_donation", "payload": None}, 0, "0.00"),
        ({"name": "new_donation", "payload": []}, 0, "0.00"),
        ({"name": "new_donation", "payload": {}}, 0, "0.00"),
        ({"name": "new_donation", "payload": ""}, 0, "0.00"),
        ({"name": "new_donation", "payload": 0}, 0, "0.00"),
    ],
)
async def test_balance_event_without_a_user_or_an_amount_is_refused(tp, hook, db, log, spy, clock, event, tg_id, major):
    body = encode(event)
    assert await hook.post(body) == (400, "bad payload")
    assert log.lines == [invalid_line(tg_id, major)]
    assert spy.opened == 0
    assert await db.payments() == []
    # The delivery stays recorded: the same body again is a repeat.
    assert tp._recent_sigs == {sign(body, hook.key): clock.now}


CREDITING_NAMES = ["new_subscription", "new_donation", "new_digital_product", "recurrent_donation"]


@pytest.mark.parametrize("name", CREDITING_NAMES + ["  new_donation  ", "\tnew_subscription\n"])
async def test_balance_events_credit(hook, db, log, name):
    assert await hook.post(donation(name=name)) == (200, "ok")
    assert await db.balance(123) == 1.5
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]


@pytest.mark.parametrize(
    "name, shown",
    [
        ("New_Donation", "New_Donation"),
        ("NEW_SUBSCRIPTION", "NEW_SUBSCRIPTION"),
        ("new donation", "new donation"),
        ("  cancelled_subscription ", "cancelled_subscription"),
        ("new_donation_refund", "new_donation_refund"),
        ("", ""),
        (MISSING, ""),
        (None, "None"),
        (False, "False"),
        (0, "0"),
        ([], "[]"),
    ],
)
async def test_other_events_are_ignored_with_their_payload_in_the_log(hook, db, log, spy, name, shown):
    event = donation(name=name)
    assert await hook.post(event) == (200, "ok")
    assert log.lines == [ignored_line(shown, event["payload"])]
    assert spy.opened == 0
    await _nothing_written(db)


@pytest.mark.parametrize("payload", [MISSING, None, [], {}])
async def test_ignored_event_without_a_payload_shows_an_empty_one(hook, log, payload):
    event = {"name": "ping"} if payload is MISSING else {"name": "ping", "payload": payload}
    assert await hook.post(event) == (200, "ok")
    assert log.lines == [ignored_line("ping", {})]


async def test_ignored_event_payload_is_shown_as_the_interpreter_shows_it(hook, log):
    payload = {"text": "it's", "n": 1.5, "flag": True, "none": None, "list": [1, "a"], "nested": {"ü": "ß"}}
    assert await hook.post({"name": "ping", "payload": payload}) == (200, "ok")
    assert log.lines == [
        ignored_line("ping", "{'text': \"it's\", 'n': 1.5, 'flag': True, 'none': None, 'list': [1, 'a'], 'nested': {'ü': 'ß'}}")
    ]


async def test_ignored_nan_amount_is_not_compared(hook, log):
    event = donation(name="ping", amount=float("nan"))
    assert await hook.post(event) == (200, "ok")
    assert [level for level, _ in log.lines] == ["info"]


# Failures before the event's name is looked at: each answers 500 whatever the event.
CONTENT_FAILURES = [
    ("list at the top", [1, 2], AttributeError),
    ("text at the top", "new_donation", AttributeError),
    ("null at the top", None, AttributeError),
    ("number at the top", 5, AttributeError),
    ("payload is text", {"name": "new_donation", "payload": "tg=123"}, AttributeError),
    ("payload is a list", {"name": "new_donation", "payload": [123, 150]}, AttributeError),
    ("payload is true", {"name": "new_donation", "payload": True}, AttributeError),
    ("user id with letters", donation(tg_id="abc"), ValueError),
    ("user id with a fraction", donation(tg_id="12.5"), ValueError),
    ("user id is a list", donation(tg_id=[123]), TypeError),
    ("amount with letters", donation(amount="abc"), decimal.InvalidOperation),
    ("amount with a comma", donation(amount="1,5"), decimal.InvalidOperation),
    ("amount is true", donation(amount=True), decimal.InvalidOperation),
    ("amount is a list", donation(amount=[150]), decimal.InvalidOperation),
    ("amount is infinite", donation(amount=float("inf")), decimal.InvalidOperation),
    ("amount is minus infinity", donation(amount="-Infinity"), decimal.InvalidOperation),
    ("amount too long for two places", donation(amount=1e30), decimal.InvalidOperation),
    ("amount is NaN", donation(amount=float("nan")), decimal.InvalidOperation),
]


def _as_other_event(event):
    if isinstance(event, dict):
        return dict(event, name="ping")
    return event


@pytest.mark.parametrize("event_name", ["balance event", "other event"])
@pytest.mark.parametrize("case, event, error", CONTENT_FAILURES, ids=[c[0] for c in CONTENT_FAILURES])
async def test_event_content_that_cannot_be_read_fails(tp, hook, db, log, spy, clock, event_name, case, event, error):
    if event_name == "other event":
        if case == "amount is NaN":
            pytest.skip("a NaN amount is only compared for a balance event with a user")
        event = _as_other_event(event)
    body = encode(event)
    assert await hook.post(body) == (500, "error")
    assert [level for level, _ in log.lines] == ["exception"]
    assert isinstance(log.records[0][2], error)
    assert log.lines[0][1] == f"[Tribute] webhook error: {log.records[0][2]}"
    assert spy.opened == 0
    await _nothing_written(db)
    assert tp._recent_sigs == {} and tp._inflight_sigs == {}


@pytest.mark.parametrize(
    "tg_id, text",
    [
        ("abc", "invalid literal for int() with base 10: 'abc'"),
        ("12.5", "invalid literal for int() with base 10: '12.5'"),
    ],
)
async def test_error_line_carries_the_conversion_message(hook, log, tg_id, text):
    assert await hook.post(donation(tg_id=tg_id)) == (500, "error")
    assert log.lines == [error_line(text)]


# --- the duplicate window -------------------------------------------------------------


@pytest.mark.parametrize(
    "later, duplicate",
    [(0.0, True), (59.0, True), (60.0, True), (60.5, False), (600.0, False)],
)
async def test_same_payment_with_another_signature_within_a_minute_is_a_duplicate(hook, db, log, tg, spy, clock, later, duplicate):
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    log.clear()
    clock.advance(later)
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    if duplicate:
        assert log.lines == [duplicate_line(123, "1.50")]
        assert await db.balance(123) == 1.5
        assert len(await db.payments()) == 1
        assert len(tg.calls(SendMessage)) == 1
    else:
        assert log.lines == [success_line(150, "1.50", "RUB", 123)]
        assert await db.balance(123) == 3.0
        assert len(await db.payments()) == 2
        assert len(tg.calls(SendMessage)) == 2
    assert spy.exits == [None, None]


@pytest.mark.parametrize(
    "second",
    [donation(tg_id=123, amount=151), donation(tg_id=124, amount=150), donation(tg_id=123, amount=15000)],
    ids=["another amount", "another user", "another order of magnitude"],
)
async def test_a_different_payment_within_the_minute_is_credited(hook, db, log, second):
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    log.clear()
    assert await hook.post(second) == (200, "ok")
    tg_id = second["payload"]["telegram_user_id"]
    assert log.lines[-1][0] == "info" and log.lines[-1][1].startswith("[Tribute] Payment successful.")
    assert len(await db.payments()) == 2
    assert (await db.payments(tg_id))[-1].amount == decimal.Decimal(second["payload"]["amount"]) / 100


async def _insert_payment(db, clock, *, tg_id=123, amount=1.5, status="success", system="tribute", age=10.0):
    created = database.datetime.now(database.MOSCOW).replace(tzinfo=None) - timedelta(seconds=age)
    async with db.maker() as session:
        session.add(database.Payment(tg_id=tg_id, amount=amount, status=status, created_at=created, payment_system=system))


@pytest.mark.parametrize(
    "row",
    [
        dict(system="yookassa"),
        dict(status="pending"),
        dict(tg_id=124),
        dict(amount=1.51),
        dict(age=61.0),
    ],
    ids=["another payment system", "not successful", "another user", "another amount", "older than a minute"],
)
async def test_only_a_matching_row_counts_as_a_duplicate(hook, db, log, clock, row):
    await _insert_payment(db, clock, **row)
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    assert log.lines == [success_line(150, "1.50", "RUB", 123)]
    assert await db.balance(123) == 1.5


async def test_a_matching_row_recorded_elsewhere_is_a_duplicate(hook, db, log, clock):
    await _insert_payment(db, clock, age=30.0)
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    assert log.lines == [duplicate_line(123, "1.50")]
    assert await db.balance(123) is None


async def test_more_than_one_matching_row_fails(hook, db, log, clock, spy):
    await _insert_payment(db, clock, age=20.0)
    await _insert_payment(db, clock, age=10.0)
    assert await hook.post(donation(tg_id=123, amount=150)) == (500, "error")
    assert [level for level, _ in log.lines] == ["exception"]
    assert isinstance(log.records[0][2], MultipleResultsFound)
    assert spy.exits == [MultipleResultsFound]
    assert await db.balance(123) is None


# --- the credit -----------------------------------------------------------------------


def _recording(func, calls, name):
    async def call(*args):
        calls.append((name, args))
        return await func(*args)

    return call


async def test_credit_operations_get_one_session_and_the_amount_as_a_float(tp, hook, db, monkeypatch):
    calls = []
    for name in ("update_balance", "add_payment", "send_payment_success_notification"):
        monkeypatch.setattr(tp, name, _recording(getattr(tp, name), calls, name))
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")

    assert [name for name, _ in calls] == ["update_balance", "add_payment", "send_payment_success_notification"]
    (_, balance_args), (_, payment_args), (_, notify_args) = calls
    session = balance_args[0]
    assert balance_args[1:] == (123, 1.5)
    assert payment_args[0] is session and payment_args[1:] == (123, 1.5, "tribute")
    assert notify_args[:2] == (123, 1.5) and notify_args[2] is session
    assert type(balance_args[1]) is int
    assert type(balance_args[2]) is float and type(payment_args[2]) is float and type(notify_args[1]) is float


async def test_a_failing_balance_update_writes_nothing(tp, hook, db, log, tg, spy, monkeypatch):
    failure = RuntimeError("balance column is locked")
    monkeypatch.setattr(tp, "update_balance", raising(failure))
    assert await hook.post(donation()) == (500, "error")
    assert log.lines == [error_line("balance column is locked")]
    assert log.records[0][2] is failure
    assert spy.exits == [RuntimeError]
    await _nothing_written(db)
    assert tg.calls(SendMessage) == []


async def test_a_failing_payment_record_rolls_the_balance_back(tp, hook, db, log, tg, spy, monkeypatch):
    await db.add_user(123, balance=10.0)
    failure = RuntimeError("payments table is full")
    monkeypatch.setattr(tp, "add_payment", raising(failure, after=database.add_payment))
    assert await hook.post(donation()) == (500, "error")
    assert log.lines == [error_line("payments table is full")]
    assert spy.exits == [RuntimeError]
    assert await db.balance(123) == 10.0
    assert await db.payments() == []
    assert tg.calls(SendMessage) == []


async def test_a_failure_to_open_the_session_fails(tp, hook, log, monkeypatch):
    def no_session():
        raise ConnectionRefusedError("database server is down")

    monkeypatch.setattr(tp, "async_session_maker", no_session)
    assert await hook.post(donation()) == (500, "error")
    assert log.lines == [error_line("database server is down")]


class _CommitFails:
    """A session maker whose sessions fail when they are left cleanly (a commit refused)."""

    def __init__(self, maker, log):
        self.maker = maker
        self.log = log
        self.lines_at_exit = []

    def __call__(self):
        outer = self
        inner = self.maker()

        class Context:
            async def __aenter__(self):
                return await inner.__aenter__()

            async def __aexit__(self, exc_type, exc, tb):
                outer.lines_at_exit.append(list(outer.log.lines))
                await inner.__aexit__(RuntimeError, RuntimeError("rolled back"), None)
                if exc_type is None:
                    raise RuntimeError("commit refused")
                return False

        return Context()


async def test_the_success_line_comes_only_after_the_session_was_left(tp, hook, db, log, monkeypatch):
    maker = _CommitFails(db.maker, log)
    monkeypatch.setattr(tp, "async_session_maker", maker)
    assert await hook.post(donation()) == (500, "error")
    assert maker.lines_at_exit == [[]]
    assert log.lines == [error_line("commit refused")]
    await _nothing_written(db)


@pytest.mark.parametrize(
    "failure, text",
    [
        (RuntimeError("telegram unreachable"), "telegram unreachable"),
        (KeyError(123), "123"),
        (ValueError(), ""),
    ],
)
async def test_a_failing_notification_does_not_undo_the_credit(tp, hook, db, log, spy, monkeypatch, failure, text):
    await db.add_user(123, balance=10.0)
    monkeypatch.setattr(tp, "send_payment_success_notification", raising(failure))
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    assert log.lines == [
        ("exception", f"[Tribute] payment notification failed for tg_id=123: {text}"),
        success_line(150, "1.50", "RUB", 123),
    ]
    assert log.records[0][2] is failure
    assert spy.exits == [None]
    assert await db.balance(123) == 11.5
    assert [(p.tg_id, p.amount) for p in await db.payments()] == [(123, 1.5)]


async def test_telegram_unreachable_during_the_notification_keeps_the_credit(hook, db, log, tg):
    tg.fail(SendMessage, OSError("network is unreachable"))
    assert await hook.post(donation(tg_id=123, amount=150)) == (200, "ok")
    assert log.lines == [
        ("exception", "[Tribute] payment notification failed for tg_id=123: network is unreachable"),
        success_line(150, "1.50", "RUB", 123),
    ]
    assert isinstance(log.records[0][2], OSError)
    assert await db.balance(123) == 1.5
    assert len(await db.payments()) == 1


async def test_a_repeat_after_a_failed_notification_is_still_a_repeat(tp, hook, db, log, monkeypatch):
    monkeypatch.setattr(tp, "send_payment_success_notification", raising(RuntimeError("blocked")))
    body = encode(donation())
    assert await hook.post(body) == (200, "ok")
    log.clear()
    assert await hook.post(body) == (200, "ok")
    assert log.lines == []
    assert await db.balance(123) == 1.5


async def test_a_cancelled_notification_is_not_swallowed(tp, webhook_key, db, log, monkeypatch):
    monkeypatch.setattr(tp, "send_payment_success_notification", raising(asyncio.CancelledError()))
    body = encode(donation())
    request = BareRequest(body, {"trbt-signature": sign(body, webhook_key)})
    with pytest.raises(asyncio.CancelledError):
        await tp.tribute_webhook(request)
    assert log.lines == []
    # The reference session rolls back on any exception, a cancellation included.
    await _nothing_written(db)
    assert getattr(tp, "_payment_locks", {}) == {}


async def test_direct_call_returns_the_response_object(tp, webhook_key, db, bot, log):
    body = encode(donation())
    response = await tp.tribute_webhook(BareRequest(body, {"trbt-signature": sign(body, webhook_key)}))
    assert (response.status, response.text) == (200, "ok")
    assert response.content_type == "text/plain"
