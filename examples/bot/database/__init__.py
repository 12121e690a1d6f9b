"""The bot's database: users with balances, keys, payments, per-user temporary data, and the
record of Tribute events (with the ledger of those already processed).

SQLAlchemy 2 async on SQLite (through aiosqlite, the default) or PostgreSQL (through asyncpg).
`async_session_maker()` gives a transaction: `async with async_session_maker() as session:`
commits when the block ends normally and rolls back when it raises, so a credit that fails
part-way leaves nothing behind.

The crediting path is the example to copy: each of its effects is one SQL statement (the
plug-in's duplicate query, `claim_tribute_event`, `update_balance`, `add_payment`,
`record_tribute_event`), with no flush or read-back of its own. `update_balance` returns the
new balance in the same statement, and the payment notification reads it from the session
instead of asking the database again.

One concept per part:

    engines    which databases, how the bot connects to them, their settings
    sessions   the bot's engine and its maker of transactions (the dialogue's, the CLI's)
    clock      the Moscow wall clock everything is recorded on
    money      exact amounts and their column type
    schema     the tables, and migrating a database made by an earlier bot
    users      users, their keys, their pending purchase (temporary data)
    payments   balances and payments
    ledger     claiming an event's key, and forgetting old keys
    record     the record of every verified event, and which outcome wins a key
    limits     what the columns hold, and text made storable
    spool      a record the database could not take: kept on disk, written later (once)
    unstorable a record the database refused: kept in sight until credited or dismissed
    review     what is owed, the recorded events, crediting and dismissing by hand
    webhook    the webhook's lighter session (webhook_session_maker)

Everything is importable from here (`from database import update_balance`). A name set here
(`database.SPOOL_FILE = ...`, a test's monkeypatch) is set in the part that uses it too.
"""
from __future__ import annotations

import sys
import types
from datetime import datetime  # noqa: F401 - the clock's, set here to fix the time

import config  # noqa: F401

from . import clock, engines, ledger, limits, money, payments, record, review, schema, sessions, spool, unstorable
from . import users, webhook
from .clock import MOSCOW, moscow_now
from .engines import (POOL_OVERFLOW, POOL_SIZE, SQLITE_BUSY_TIMEOUT, SQLITE_FILE, SQLITE_SYNCHRONOUS_LEVELS,
                      make_engine, sqlite_synchronous)
from .ledger import EVENT_KEEP, EVENT_PRUNE_EVERY, claim_tribute_event, keep_tribute_events_pruned
from .ledger import prune_tribute_events
from .money import Money, to_money
from .payments import add_payment, balance_written, get_balance, get_payments, update_balance
from .record import DELIVERY, OUTCOMES, RECORD_OBSERVERS, RECORD_TIMEOUT, _record_params, _write_record
from .review import DISMISSABLE, UNSTORABLE, count_failed_uncredited, count_uncredited, credit_tribute_event
from .review import dismiss_tribute_event, list_owed_events, list_tribute_events
from .unstorable import rejected_file, rejected_records
from .schema import OWED, Base, Key, Payment, SpoolApplied, TemporaryData, TributeEvent, User, create_schema, drop_schema
from .sessions import TransactionalSessionMaker, async_session_maker, engine, make_session_maker
from .spool import SPOOL_DRAIN_EVERY, SPOOL_FILE, _spool_line, drain_tribute_spool, keep_tribute_spool_drained
from .spool import record_tribute_event, spool_tribute_record
from .users import add_user, check_user_exists, clear_temporary_data, create_key, get_key_count, get_temporary_data
from .users import get_user, set_temporary_data
from .webhook import WebhookSession, WebhookSessionMaker, make_webhook_session_maker, webhook_session_maker

_PARTS = (clock, engines, sessions, money, limits, schema, users, payments, ledger, record, spool, unstorable, review,
          webhook)


def _build_statements(dialect: str) -> dict[str, object]:
    """The crediting path's statements for `dialect`, by name (the bench builds with them)."""
    return {name: statement for part in (payments, record) for name, statement in
            part._statements.of(dialect).items()}


_UNSET = object()


class _Package(types.ModuleType):
    """Rebinding a name of the package rebinds it in each part that holds the same object:
    the parts read their settings, clock and session maker as their own globals, and a caller
    that sets `database.async_session_maker` or `database.SPOOL_FILE` means the one they use."""

    def __setattr__(self, name: str, value: object) -> None:
        old = self.__dict__.get(name, _UNSET)
        super().__setattr__(name, value)
        if old is _UNSET:
            return
        for part in _PARTS:
            if part.__dict__.get(name, _UNSET) is old:
                setattr(part, name, value)


sys.modules[__name__].__class__ = _Package
