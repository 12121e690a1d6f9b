"""The tables (users, keys, payments, the Tribute event record, per-user temporary data), and
bringing a database made by an earlier version of the bot up to them."""
from __future__ import annotations

from datetime import datetime
from decimal import Decimal
from typing import Any, cast

from sqlalchemy import JSON, BigInteger, Boolean, DateTime, Float, Index, Integer, LargeBinary, String, Table, Text
from sqlalchemy import column, insert, select, text, true
from sqlalchemy import table as sql_table
from sqlalchemy.ext.asyncio import AsyncEngine
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column

from .clock import moscow_now
from .money import Money, to_money


class Base(DeclarativeBase):
    pass


class User(Base):
    __tablename__ = "users"

    tg_id: Mapped[int] = mapped_column(BigInteger, primary_key=True, autoincrement=False)
    username: Mapped[str | None] = mapped_column(String(64))
    first_name: Mapped[str | None] = mapped_column(String(128))
    last_name: Mapped[str | None] = mapped_column(String(128))
    language_code: Mapped[str | None] = mapped_column(String(16))
    is_bot: Mapped[bool] = mapped_column(Boolean, default=False)
    balance: Mapped[Decimal] = mapped_column(Money, default=Decimal("0.00"), nullable=False)
    created_at: Mapped[datetime] = mapped_column(DateTime, default=moscow_now)


class Key(Base):
    __tablename__ = "keys"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tg_id: Mapped[int] = mapped_column(BigInteger, index=True)
    name: Mapped[str] = mapped_column(String(128))
    created_at: Mapped[datetime] = mapped_column(DateTime, default=moscow_now)
    expires_at: Mapped[datetime | None] = mapped_column(DateTime)


class Payment(Base):
    __tablename__ = "payments"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tg_id: Mapped[int] = mapped_column(BigInteger, index=True)
    amount: Mapped[Decimal] = mapped_column(Money, nullable=False)
    status: Mapped[str] = mapped_column(String(32), nullable=False)
    created_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
    payment_system: Mapped[str] = mapped_column(String(32), nullable=False)


# The outcomes of a record that may still be owed to a user: not credited, and nobody has
# dismissed them (a dismissed event's outcome is "dismissed").
OWED = ("failed", "duplicate", "future", "invalid")
_OWED_WHERE = f"outcome IN ({', '.join(repr(o) for o in OWED)})"


class SpoolApplied(Base):
    """The spooled lines already written to the database, by the id each line carries: written
    in the transaction of the line's record, so a drain killed at any point and run again
    writes each line once."""

    __tablename__ = "tribute_spool_applied"

    id: Mapped[str] = mapped_column(String(32), primary_key=True)
    applied_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)


class TributeEvent(Base):
    """One row per Tribute event key (the plug-in's SHA-256 of the event): the ledger of events
    processed, and the record of every verified delivery of them.

    `claimed` is the ledger: set by `claim_tribute_event` in the crediting transaction (so a
    failed credit leaves it unset) and by `scripts/cli credit`; `recorded_at` is when, on the
    same Moscow wall clock as payments. The rest is the record (`record_tribute_event`): what
    the event was, what became of its deliveries, and for a failed one the error and the body,
    so that nobody has to dig the money out of the logs. Rows from before the record have only
    the ledger's columns (and count as claimed)."""

    __tablename__ = "tribute_events"

    key: Mapped[str] = mapped_column(String(64), primary_key=True)
    recorded_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
    claimed: Mapped[bool] = mapped_column(Boolean, nullable=False, server_default=true())
    # Text: what the (signed) body says, of any length.
    name: Mapped[str | None] = mapped_column(Text)
    tg_id: Mapped[int | None] = mapped_column(BigInteger)
    amount: Mapped[Decimal | None] = mapped_column(Money)
    # The amount as the plug-in read it, exact, also when `amount` cannot hold it (NaN, or
    # beyond what a balance holds).
    amount_read: Mapped[str | None] = mapped_column(Text)
    currency: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[str | None] = mapped_column(Text)
    first_delivery_at: Mapped[datetime | None] = mapped_column(DateTime)
    last_delivery_at: Mapped[datetime | None] = mapped_column(DateTime)
    deliveries: Mapped[int] = mapped_column(Integer, nullable=False, server_default=text("0"))
    outcome: Mapped[str | None] = mapped_column(String(16))
    error: Mapped[str | None] = mapped_column(Text)
    body: Mapped[bytes | None] = mapped_column(LargeBinary)
    credited_at: Mapped[datetime | None] = mapped_column(DateTime)
    credited_by: Mapped[str | None] = mapped_column(String(16))
    # `scripts/cli dismiss`: when, by whom, why, and the outcome the event had then.
    dismissed_at: Mapped[datetime | None] = mapped_column(DateTime)
    dismissed_by: Mapped[str | None] = mapped_column(Text)
    dismissed_reason: Mapped[str | None] = mapped_column(Text)
    dismissed_outcome: Mapped[str | None] = mapped_column(String(16))

    __table_args__ = (
        # The failed events nobody credited yet: what /metrics and an operator ask for, among
        # a month of credited ones. Only those rows are in it, so a credit never writes to it.
        Index("ix_tribute_events_failed", "recorded_at",
              postgresql_where=text("outcome = 'failed'"), sqlite_where=text("outcome = 'failed'")),
        # Everything that may be owed, for the gauge and `events --owed` likewise.
        Index("ix_tribute_events_owed", "outcome", postgresql_where=text(_OWED_WHERE), sqlite_where=text(_OWED_WHERE)),
    )


class TemporaryData(Base):
    __tablename__ = "temporary_data"

    tg_id: Mapped[int] = mapped_column(BigInteger, primary_key=True, autoincrement=False)
    state: Mapped[str | None] = mapped_column(Text)
    data: Mapped[dict[str, Any] | None] = mapped_column(JSON)
    updated_at: Mapped[datetime] = mapped_column(DateTime, default=moscow_now, onupdate=moscow_now)


# The tables themselves, for statements built on them rather than on the ORM classes.
_users, _payments, _events, _applied = (cast(Table, model.__table__)
                                        for model in (User, Payment, TributeEvent, SpoolApplied))


# Any fixed number, the same in every process of the bot.
_SCHEMA_LOCK = 0x7472_6962


async def create_schema(engine: AsyncEngine) -> None:
    async with engine.begin() as conn:
        # Processes started together would each see no tables and race to create them; on
        # PostgreSQL the losers fail on the catalogue's unique index. One at a time, the later
        # ones find the tables there. SQLite's single writer serialises this already.
        if conn.dialect.name == "postgresql":
            await conn.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": _SCHEMA_LOCK})
        await conn.run_sync(_migrate)
        await conn.run_sync(Base.metadata.create_all)


async def drop_schema(engine: AsyncEngine) -> None:
    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.drop_all)


# The columns that hold money, by table: binary floats in databases made before they were exact.
_MONEY_COLUMNS = {"users": ("balance",), "payments": ("amount",)}


def _migrate(conn: Any) -> None:
    """Brings a database made by an earlier version of the bot to the current tables, in place
    and in the schema transaction: float money columns become exact (each value rounded to two
    places as it prints, so 1747.5000000000007 becomes 1747.50), and the ledger gains the
    record's columns (its rows stay claimed). A fresh or current database is left alone."""
    from sqlalchemy import inspect

    inspector = inspect(conn)
    tables = set(inspector.get_table_names())
    for name, columns in _MONEY_COLUMNS.items():
        if name not in tables:
            continue
        types = {c["name"]: c["type"] for c in inspector.get_columns(name)}
        floats = [c for c in columns if isinstance(types.get(c), Float)]
        if floats:
            _exact_money(conn, Base.metadata.tables[name], floats)
    if _events.name in tables:
        present = {c["name"] for c in inspector.get_columns(_events.name)}
        for added in _events.columns:
            if added.name not in present:
                ddl = added.type.compile(conn.dialect)
                clause = ""
                if added.server_default is not None:
                    default = cast(Any, added.server_default).arg
                    clause = f" NOT NULL DEFAULT {default.compile(dialect=conn.dialect)}"
                conn.execute(text(f"ALTER TABLE {_events.name} ADD COLUMN {added.name} {ddl}{clause}"))
        for index in _events.indexes:
            index.create(conn, checkfirst=True)


def _exact_money(conn: Any, table: Table, columns: list[str]) -> None:
    if conn.dialect.name == "postgresql":
        for name in columns:
            # float8 to numeric keeps 15 significant digits: the float as it prints.
            conn.execute(text(f"ALTER TABLE {table.name} ALTER COLUMN {name} TYPE NUMERIC(20, 2) "
                              f"USING round({name}::numeric, 2)"))
        return
    # SQLite cannot change a column's type: the table is made anew and the rows copied over,
    # each amount rounded as to_money rounds it, in Python rather than with SQLite's ROUND.
    legacy = f"_{table.name}_before_exact_money"
    for (index_name,) in conn.execute(text(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = :t AND sql IS NOT NULL"),
            {"t": table.name}):
        conn.execute(text(f'DROP INDEX "{index_name}"'))
    conn.execute(text(f'ALTER TABLE "{table.name}" RENAME TO "{legacy}"'))
    table.create(conn)
    names = [c.name for c in table.columns]
    old_names = {row[1] for row in conn.execute(text(f'PRAGMA table_info("{legacy}")'))}
    kept = [n for n in names if n in old_names]
    # Read with the columns' own types (datetimes as datetimes), the money as the floats it was.
    typed = [column(n, type_=Float() if n in columns else table.c[n].type) for n in kept]
    rows = conn.execute(select(*typed).select_from(sql_table(legacy))).mappings().all()
    if rows:
        converted = []
        for row in rows:
            values = dict(row)
            for name in columns:
                if values.get(name) is not None:
                    values[name] = to_money(values[name])
            converted.append(values)
        conn.execute(insert(table), converted)
    conn.execute(text(f'DROP TABLE "{legacy}"'))
