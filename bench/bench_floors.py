"""What no bot process can beat on this machine: the disk's flush, and a credit's SQL (the
duplicate check, the event record, the balance and the payment, one transaction) run on the
raw drivers with the bot's schema and durability, without SQLAlchemy, aiohttp or the module.

SQLite commits one transaction at a time per file and has no group commit: with
synchronous=FULL each commit waits for one flush of the log, so credits per second on one file
are bounded by 1 / the flush latency. PostgreSQL flushes the log of several commits at once."""
from __future__ import annotations

import asyncio
import os
import sqlite3
import statistics
import time
from datetime import datetime, timedelta

from bench_common import _rss_kib  # noqa: F401  (sets the bot's configuration before its import)

CONCURRENCY = 64

_DUP = ("SELECT id FROM payments WHERE tg_id = {p} AND amount = {p} AND status = 'success' "
        "AND created_at >= {p} AND payment_system = 'tribute'")
_CLAIM = "INSERT INTO tribute_events (key, recorded_at) VALUES ({p}, {p}) ON CONFLICT (key) DO NOTHING"
_CREDIT = ("INSERT INTO users (tg_id, balance, is_bot, created_at) VALUES ({p}, {p}, false, {p}) ON CONFLICT (tg_id) "
           "DO UPDATE SET balance = users.balance + excluded.balance RETURNING balance")
_PAYMENT = ("INSERT INTO payments (tg_id, amount, status, created_at, payment_system) "
            "VALUES ({p}, {p}, 'success', {p}, 'tribute')")


def _numbered(sql: str) -> str:
    parts = sql.split("{p}")
    return "".join(part + (f"${i + 1}" if i < len(parts) - 1 else "") for i, part in enumerate(parts))


def _schema(url: str) -> None:
    """The bot's own tables, made by the bot's own code."""
    import database

    async def make():
        engine = database.make_engine(url)
        try:
            await database.create_schema(engine)
        finally:
            await engine.dispose()

    asyncio.run(make())


def flush_latency(folder: str, count: int) -> float:
    """Median seconds of one 4 KiB append and fdatasync, as a log commit does."""
    path = os.path.join(folder, "flush-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        block, times = b"\0" * 4096, []
        for _ in range(count):
            t0 = time.perf_counter()
            os.write(fd, block)
            os.fdatasync(fd)
            times.append(time.perf_counter() - t0)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times)


# What each connection reported after being asked for a level: the label is what it reported.
REPORTED: dict[str, str] = {}


def sqlite_credits(folder: str, pragma: str, count: int, first: int) -> float:
    """Credits per second of one writer on one SQLite file (WAL, `pragma`), with sqlite3 alone."""
    path = os.path.join(folder, f"floor-{pragma.lower()}-{os.getpid()}.db")
    _schema(f"sqlite+aiosqlite:///{path}")
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute(f"PRAGMA synchronous={pragma}")
        level = conn.execute("PRAGMA synchronous").fetchone()[0]
        REPORTED[pragma] = {0: "OFF", 1: "NORMAL", 2: "FULL", 3: "EXTRA"}.get(level, str(level))
        dup, claim, credit, payment = (s.format(p="?") for s in (_DUP, _CLAIM, _CREDIT, _PAYMENT))
        now = datetime(2024, 1, 1)
        t0 = time.perf_counter()
        for i in range(first, first + count):
            conn.execute("BEGIN IMMEDIATE")
            conn.execute(dup, (i, 100.0, now - timedelta(minutes=1))).fetchone()
            conn.execute(claim, (f"{i:064x}", now))
            conn.execute(credit, (i, 100.0, now)).fetchone()
            conn.execute(payment, (i, 100.0, now))
            conn.execute("COMMIT")
        return count / (time.perf_counter() - t0)
    finally:
        conn.close()
        for suffix in ("", "-wal", "-shm"):
            try:
                os.unlink(path + suffix)
            except OSError:
                pass


def pg_credits(url: str, count: int, first: int, pool_size: int) -> float:
    """Credits per second at a concurrency of 64 over `pool_size` connections, with asyncpg alone."""
    import asyncpg

    _schema(url)
    plain = url.replace("postgresql+asyncpg://", "postgresql://", 1)
    dup, claim, credit, payment = (_numbered(s.format(p="{p}")) for s in (_DUP, _CLAIM, _CREDIT, _PAYMENT))

    async def run() -> float:
        pool = await asyncpg.create_pool(plain, min_size=pool_size, max_size=pool_size)
        todo = list(range(first, first + count))
        now = datetime(2024, 1, 1)

        async def worker():
            while todo:
                i = todo.pop()
                async with pool.acquire() as conn, conn.transaction():
                    await conn.fetchrow(dup, i, 100.0, now - timedelta(minutes=1))
                    await conn.execute(claim, f"{i:064x}", now)
                    await conn.fetchval(credit, i, 100.0, now)
                    await conn.execute(payment, i, 100.0, now)

        try:
            t0 = time.perf_counter()
            await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))
            return count / (time.perf_counter() - t0)
        finally:
            await pool.close()

    return asyncio.run(run())


def measure(scale: float, folder: str, pg_url: str | None, core: set[int] | None) -> dict:
    """The floors, this thread on the bots' core: the median of three tries each."""
    import database

    saved = os.sched_getaffinity(0) if core and hasattr(os, "sched_setaffinity") else None
    if saved is not None:
        os.sched_setaffinity(0, core)
    first = 2 * 10**12 + (int(time.time()) % 10**6) * 10**6
    n = max(300, int(3000 * scale))
    rows = []
    try:
        lat = statistics.median(flush_latency(folder, max(100, int(500 * scale))) for _ in range(3))
        rows.append(("the disk's flush (4 KiB append + fdatasync)", 1 / lat,
                     f"{lat * 1e3:.2f} ms each: SQLite FULL's bound on one file"))
        for pragma in ("FULL", "NORMAL"):
            rates = []
            for _ in range(3):
                rates.append(sqlite_credits(folder, pragma, n, first))
                first += n
            rows.append((f"a credit's SQL on sqlite3, synchronous={REPORTED.get(pragma, 'unknown')}",
                         statistics.median(rates),
                         "one writer, WAL, no SQLAlchemy/aiohttp/module"))
        if pg_url:
            rates = []
            for _ in range(3):
                rates.append(pg_credits(pg_url, n, first, database.POOL_SIZE))
                first += n
            from bench_procs import Postgres

            rows.append((f"a credit's SQL on asyncpg, PostgreSQL ({Postgres._reported(pg_url)})",
                         statistics.median(rates),
                         f"c={CONCURRENCY} over {database.POOL_SIZE} connections, one process"))
    finally:
        if saved is not None:
            os.sched_setaffinity(0, saved)
    return {"rows": rows}
