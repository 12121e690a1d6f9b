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

import asyncio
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
    when the block ends normally, rolled back when it raises. On SQLite the block is a
    savepoint of the group writer's transaction instead (GroupSession), and ends once the
    commit that holds it is on disk."""

    def __init__(self, engine: AsyncEngine, write_timeout: float | None = None):
        super().__init__(engine, write_timeout)
        if self.write_turn is not None:
            # The writer takes the process's write turn for each batch: its sessions do not.
            writer = _GroupWriter(engine, self.write_turn)
            self.write_turn = None
            self._maker = lambda: GroupSession(engine, writer)
        else:
            self._maker = lambda: WebhookSession(engine)


class _GroupWriter:
    """SQLite's group commit: one connection writes the deliveries of this process, each in a
    savepoint of its own, and one commit (one flush of the log) makes a whole batch durable.

    A batch holds a pooled connection and the process's write turn from its BEGIN IMMEDIATE to
    its commit, so the bot's other writers wait for it as for any writer, and it holds SQLite's
    write lock throughout: its statements then never wait, and run in place on the event
    loop's thread; the BEGIN and the commit, which may wait for the lock or the disk, run on
    the connection's thread. The commit is made by a task queued behind the deliveries waiting
    to write: every delivery that reached the writer before it is in its batch."""

    def __init__(self, engine: AsyncEngine, turn: Any):
        self.engine, self.turn = engine, turn
        self._lock: asyncio.Lock | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._connection: AsyncConnection | None = None
        self._driver: Any = None  # the aiosqlite connection under it
        self._held: asyncio.Lock | None = None  # the write turn, while a batch is open
        self._batch: asyncio.Future | None = None  # done when the open batch is committed
        self._committer: asyncio.Task | None = None

    def _current(self) -> asyncio.Lock:
        loop = asyncio.get_running_loop()
        if self._lock is None or self._loop is not loop:
            # A new event loop (a test's, a restarted runner's): what the old one had is gone.
            self._lock, self._loop = asyncio.Lock(), loop
            self._connection = self._driver = self._held = self._batch = self._committer = None
        return self._lock

    async def _take(self) -> asyncio.Lock:
        lock = self._current()
        async with asyncio.timeout(self.turn.timeout):
            await lock.acquire()
        return lock

    def _in_place(self, on: bool) -> None:
        if self._driver is not None:
            self._driver.in_place = on

    async def enter(self) -> AsyncConnection:
        """This delivery's turn on the writer, in a savepoint of the open batch."""
        lock = await self._take()
        try:
            if self._held is None:
                await self._open()
            assert self._connection is not None
            await self._connection.exec_driver_sql("SAVEPOINT delivery")
        except BaseException:
            lock.release()
            raise
        return self._connection

    async def _open(self) -> None:
        held = await self.turn.acquire()
        try:
            if self._connection is None:
                self._connection = await self.engine.connect()
                raw = await self._connection.get_raw_connection()
                driver = raw.driver_connection
                self._driver = driver if hasattr(type(driver), "in_place") else None
            self._in_place(False)
            await self._connection.exec_driver_sql("BEGIN IMMEDIATE")
            self._in_place(True)
        except BaseException:
            held.release()
            await self._discard()
            raise
        self._held, self._batch = held, asyncio.get_running_loop().create_future()

    async def leave(self, ok: bool) -> asyncio.Future | None:
        """Ends this delivery's savepoint: kept, or rolled back alone. Gives the batch to wait
        for (a kept delivery is durable once it is done), None for one rolled back."""
        assert self._connection is not None and self._lock is not None
        lock, batch = self._lock, self._batch
        try:
            if not ok:
                await self._connection.exec_driver_sql("ROLLBACK TO delivery")
            await self._connection.exec_driver_sql("RELEASE delivery")
        except BaseException as error:
            # The transaction is in no known state: the whole batch fails, and none is answered.
            await self._end(error)
            lock.release()
            raise
        if self._committer is None or self._committer.done():
            self._committer = asyncio.ensure_future(self._commit())
        lock.release()
        return batch if ok else None

    async def _commit(self) -> None:
        lock = await self._take()
        try:
            if self._held is not None:
                await self._end(None)
        finally:
            lock.release()

    async def _end(self, failure: BaseException | None) -> None:
        """Commits the open batch (or, after `failure`, rolls it back) and gives up the turn."""
        batch, held, self._batch, self._held = self._batch, self._held, None, None
        self._in_place(False)
        try:
            if failure is None:
                assert self._connection is not None
                await self._connection.commit()
        except BaseException as error:
            failure = error
        if failure is not None:
            await self._discard()
        else:
            # Back to the pool between batches: an engine disposed of finds it there.
            connection, self._connection, self._driver = self._connection, None, None
            assert connection is not None
            await connection.close()
        if held is not None:
            held.release()
        if batch is not None and not batch.done():
            if failure is None:
                batch.set_result(None)
            else:
                batch.set_exception(failure)
                batch.exception()  # seen here: a batch of rolled-back deliveries has no waiter

    async def _discard(self) -> None:
        connection, self._connection, self._driver = self._connection, None, None
        if connection is not None:
            try:
                await connection.invalidate()
            finally:
                await connection.close()


class GroupSession:
    """The webhook's session on SQLite: what WebhookSession gives, as a savepoint of the group
    writer's batch, taken at the first statement. Ending it well waits for the batch's commit."""

    __slots__ = ("bind", "info", "_writer", "_connection")

    def __init__(self, engine: AsyncEngine, writer: _GroupWriter):
        self.bind = engine
        self.info: dict[str, Any] = {}
        self._writer = writer
        self._connection: AsyncConnection | None = None

    async def execute(self, statement: Any, params: Any = None) -> Any:
        if self._connection is None:
            self._connection = await self._writer.enter()
        result = await self._connection.execute(statement, params)
        entity = _entity(statement)
        return result if entity is None else _Entities(result, entity)

    async def commit(self) -> None:
        if self._connection is not None:
            self._connection = None
            batch = await self._writer.leave(True)
            if batch is not None:
                await batch

    async def rollback(self) -> None:
        if self._connection is not None:
            self._connection = None
            await self._writer.leave(False)

    async def close(self) -> None:
        await self.rollback()


def make_webhook_session_maker(engine: AsyncEngine, write_timeout: float | None = None) -> WebhookSessionMaker:
    return WebhookSessionMaker(engine, write_timeout)


webhook_session_maker = make_webhook_session_maker(sessions.engine)
