"""The webhook's session: one transaction on a Core connection, lighter than the ORM's
AsyncSession, which the bot binds as the plug-in's `async_session_maker`.

It gives the plug-in what its contract with the host asks, and no more: `execute` (the
duplicate query, a `select(Payment)`, answers a Payment or None), `commit`, `rollback`, and one
transaction for the block. The bot's own writes only execute Core statements, so they run on
it as on an AsyncSession; without the ORM's unit of work, identity map and per-statement
session machinery, a delivery costs a fraction of the interpreter's time.

No pre-ping at checkout: after a server restart every pooled connection is dead, and the first
statement of a transaction finds out. That statement, and only that one (nothing of the
transaction has reached the database, let alone been committed), is run again on a fresh
connection; the pool has by then dropped every connection older than the failure.
"""
from __future__ import annotations

from typing import Any

from sqlalchemy.exc import DBAPIError
from sqlalchemy.ext.asyncio import AsyncConnection, AsyncEngine

from . import sessions
from .sessions import TransactionalSessionMaker


class _Entities:
    """The result of an ORM entity select run on a Core connection: its rows as instances."""

    __slots__ = ("_result", "_entity")

    def __init__(self, result: Any, entity: type):
        self._result, self._entity = result, entity

    def _made(self, row: Any) -> Any:
        return None if row is None else self._entity(**row._mapping)

    def scalar_one_or_none(self) -> Any:
        return self._made(self._result.one_or_none())

    def scalar_one(self) -> Any:
        return self._made(self._result.one())

    def first(self) -> Any:
        return self._made(self._result.first())

    def scalars(self) -> list[Any]:
        return [self._made(row) for row in self._result]


def _entity(statement: Any) -> type | None:
    """The mapped class a `select(Class)` selects, None for any other statement."""
    subject = getattr(statement, "_propagate_attrs", {}).get("plugin_subject")
    if subject is None or not getattr(statement, "is_select", False):
        return None
    described = statement.column_descriptions
    if len(described) == 1 and described[0]["expr"] is subject.class_:
        return subject.class_
    return None


class WebhookSession:
    """A transaction on one pooled connection, taken at the first statement."""

    __slots__ = ("bind", "info", "_connection")

    def __init__(self, engine: AsyncEngine):
        self.bind = engine
        self.info: dict[str, Any] = {}
        self._connection: AsyncConnection | None = None

    async def execute(self, statement: Any, params: Any = None) -> Any:
        connection = self._connection
        if connection is None:
            result = await self._first(statement, params)
        else:
            result = await connection.execute(statement, params)
        entity = _entity(statement)
        return result if entity is None else _Entities(result, entity)

    async def _first(self, statement: Any, params: Any) -> Any:
        for retry in (True, False):
            connection = await self.bind.connect()
            try:
                await connection.begin()
                result = await connection.execute(statement, params)
            except DBAPIError as error:
                await connection.close()
                if retry and error.connection_invalidated:
                    continue
                raise
            except BaseException:
                await connection.close()
                raise
            self._connection = connection
            return result
        raise AssertionError("unreachable")

    async def commit(self) -> None:
        if self._connection is not None:
            await self._connection.commit()

    async def rollback(self) -> None:
        if self._connection is not None:
            await self._connection.rollback()

    async def close(self) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            await connection.close()


class WebhookSessionMaker(TransactionalSessionMaker):
    """Calling it gives `async with` a WebhookSession whose block is one transaction: committed
    when the block ends normally, rolled back when it raises; on SQLite, writers of this
    process take turns as with the bot's other sessions."""

    def __init__(self, engine: AsyncEngine, write_timeout: float | None = None):
        super().__init__(engine, write_timeout)
        self._maker = lambda: WebhookSession(engine)


def make_webhook_session_maker(engine: AsyncEngine, write_timeout: float | None = None) -> WebhookSessionMaker:
    return WebhookSessionMaker(engine, write_timeout)


webhook_session_maker = make_webhook_session_maker(sessions.engine)
