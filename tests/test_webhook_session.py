"""The reference bot's webhook session (database.webhook_session_maker): what the plug-in's
contract asks of a session, the statements a delivery costs on it, and a pooled connection
that died under it."""
from __future__ import annotations

import json
from decimal import Decimal

import pytest
from sqlalchemy import and_, event, select
from sqlalchemy.exc import MultipleResultsFound

import database
from tribute_events import event_key
from webhook_helpers import donation


@pytest.fixture
def maker(tp, db, monkeypatch):
    """The webhook session on the test's database, bound as the plug-in's session maker."""
    made = database.make_webhook_session_maker(db.engine)
    monkeypatch.setattr(tp, "async_session_maker", made)
    return made


@pytest.fixture
async def bot_app(tp, db, bot, maker, webhook_key):
    """The reference bot's web application (run.build_app), served on 127.0.0.1."""
    from aiohttp.test_utils import TestClient, TestServer

    import run

    dp = run.build_dispatcher(tp, db.maker)
    run.release_routers(dp)
    client = TestClient(TestServer(run.build_app(tp, bot, dp, telegram_path=None), host="127.0.0.1", port=0))
    await client.start_server()

    async def post(event: dict) -> tuple[int, str]:
        from tribute_events import sign

        body = json.dumps(event).encode()
        async with client.post(run.config.TRIBUTE_WEBHOOK_PATH, data=body,
                               headers={"trbt-signature": sign(body, webhook_key)}) as response:
            return response.status, await response.text()

    try:
        yield post
    finally:
        await client.close()


class Statements:
    """The statements and commits an engine runs, by their first words."""

    def __init__(self, engine):
        self.engine, self.run, self.commits = engine.sync_engine, [], 0
        event.listen(self.engine, "before_cursor_execute", self._statement)
        event.listen(self.engine, "commit", self._commit)

    def _statement(self, conn, cursor, statement, parameters, context, executemany):
        # The transaction's own brackets are not statements of a delivery: on SQLite each
        # delivery is a savepoint of the group writer's transaction.
        if not statement.startswith(("BEGIN", "SAVEPOINT", "RELEASE")):
            self.run.append(" ".join(statement.split()[:3]))

    def _commit(self, conn):
        self.commits += 1

    def clear(self):
        self.run, self.commits = [], 0

    def close(self):
        event.remove(self.engine, "before_cursor_execute", self._statement)
        event.remove(self.engine, "commit", self._commit)


@pytest.fixture
def statements(db):
    counted = Statements(db.engine)
    yield counted
    counted.close()


async def _row(db, key):
    async with db.maker() as session:
        return (await session.execute(select(database.TributeEvent).where(database.TributeEvent.key == key))
                ).scalar_one_or_none()


async def test_a_credited_first_delivery_is_four_statements_and_one_commit(db, bot_app, statements):
    first = donation(tg_id=41, amount=250)
    statements.clear()
    assert await bot_app(first) == (200, "ok")
    # The claim that writes the record, the duplicate query, the balance, the payment.
    assert statements.run == ["INSERT INTO tribute_events", "SELECT payments.id, payments.tg_id,",
                              "INSERT INTO users", "INSERT INTO payments"], statements.run
    assert statements.commits == 1
    assert not db.engine.pool._pre_ping
    found = await _row(db, event_key(first))
    assert (found.outcome, found.claimed, found.deliveries, found.credited_by) == ("credited", True, 1, "webhook")
    assert (found.name, found.tg_id, found.amount, found.currency) == ("new_donation", 41, Decimal("2.50"), "RUB")
    assert await db.balance(41) == Decimal("2.50")

    # A repeat: the claim finds the key claimed, and the record counts the delivery.
    statements.clear()
    assert await bot_app(dict(first, sent_at="2026-12-21T08:05:00.000Z")) == (200, "ok")
    assert statements.run == ["INSERT INTO tribute_events", "INSERT INTO tribute_events"]
    assert ((await _row(db, event_key(first))).outcome, (await _row(db, event_key(first))).deliveries) == (
        "credited", 2)


async def test_a_duplicate_corrects_the_credit_its_claim_wrote(db, bot_app, statements):
    assert await bot_app(donation(tg_id=42, amount=300)) == (200, "ok")
    # Another event of the same user and amount within the minute: skipped as a duplicate.
    second = donation(tg_id=42, amount=300, donation_request_id=777)
    assert await bot_app(second) == (200, "ok")
    found = await _row(db, event_key(second))
    assert (found.outcome, found.claimed, found.deliveries) == ("duplicate", True, 1)
    assert (found.credited_at, found.credited_by, found.tg_id, found.amount) == (None, None, 42, Decimal("3.00"))
    assert await db.balance(42) == Decimal("3.00")


async def test_fields_the_body_did_not_tell_the_claim_are_written_by_the_record(db, bot_app, statements):
    # A user id given as text: the claim cannot read it the way the plug-in does, and leaves
    # the fields to the record call.
    odd = donation(tg_id="43", amount=120)
    statements.clear()
    assert await bot_app(odd) == (200, "ok")
    assert statements.run[-1] == "UPDATE tribute_events SET"
    found = await _row(db, event_key(odd))
    assert (found.outcome, found.tg_id, found.amount, found.deliveries) == ("credited", 43, Decimal("1.20"), 1)


async def test_the_duplicate_query_answers_a_payment_or_none(db, maker):
    async with db.maker() as session:
        await database.add_payment(session, 44, 1.5, "tribute")
    P = database.Payment
    async with maker() as session:
        found = (await session.execute(select(P).where(and_(P.tg_id == 44, P.amount == 1.5)))).scalar_one_or_none()
        assert isinstance(found, P) and (found.tg_id, found.amount, found.status) == (44, Decimal("1.50"), "success")
        assert (await session.execute(select(P).where(P.tg_id == 45))).scalar_one_or_none() is None
    async with db.maker() as session:
        await database.add_payment(session, 44, 1.5, "tribute")
    with pytest.raises(MultipleResultsFound):
        async with maker() as session:
            (await session.execute(select(P).where(P.tg_id == 44))).scalar_one_or_none()


@pytest.mark.parametrize("fails", [False, True], ids=["clean exit commits", "raising block rolls back"])
async def test_the_webhook_session_block_is_one_transaction(db, maker, fails):
    class Boom(Exception):
        pass

    try:
        async with maker() as session:
            assert await database.claim_tribute_event(session, "e" * 64) is True
            await database.update_balance(session, 46, 2.5)
            await database.add_payment(session, 46, 2.5, "tribute")
            assert database.balance_written(session, 46) == Decimal("2.50")
            if fails:
                raise Boom
    except Boom:
        pass
    assert await db.balance(46) == (None if fails else Decimal("2.50"))
    assert len(await db.payments(46)) == (0 if fails else 1)
    assert (await _row(db, "e" * 64) is None) == fails


async def test_a_pooled_connection_that_died_is_replaced_at_the_first_statement(db, bot_app):
    if db.engine.dialect.name != "postgresql":
        pytest.skip("a server that drops a pooled connection: PostgreSQL")
    assert await bot_app(donation(tg_id=47, amount=100)) == (200, "ok")
    import asyncpg
    from sqlalchemy.engine import make_url

    # From outside the bot's pool: every connection of this database, the pooled ones among them.
    admin = await asyncpg.connect(make_url(db.url).set(drivername="postgresql").render_as_string(False))
    try:
        await admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND pid <> pg_backend_pid()")
    finally:
        await admin.close()
    assert await bot_app(donation(tg_id=47, amount=200)) == (200, "ok")
    assert await db.balance(47) == Decimal("3.00")
