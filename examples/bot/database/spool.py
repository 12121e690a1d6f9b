"""Where a delivery's record goes: into the database now (`record_tribute_event`), or, when
the database cannot take it, into the spool file, synced before the delivery is answered, and
into the database later (`drain_tribute_spool`)."""
from __future__ import annotations

import asyncio
import base64
import json
import os
import time
import uuid
from datetime import datetime
from decimal import Decimal
from pathlib import Path
from typing import Any, cast

from sqlalchemy import bindparam, text
from sqlalchemy.engine import CursorResult
from sqlalchemy.ext.asyncio import AsyncSession

import config

from . import sessions
from .clock import moscow_now
from .engines import Statements
from .record import RECORD_OBSERVERS, RECORD_TIMEOUT, _record_params, _write_record
from .schema import _applied

SPOOL_DRAIN_EVERY = 30.0
# A failed record is spooled here when the database cannot take it (one JSON line each).
SPOOL_FILE = config.DATA_DIR / "tribute_events.spool"

_DRAINING = ".draining-"  # SPOOL_FILE + this + "<pid>-<n>": a spool taken by a drainer


async def record_tribute_event(session: AsyncSession | None, record: dict[str, Any]) -> None:
    """Records a verified delivery of a Tribute event and what became of it (`record` as the
    plug-in gives it: key, name, tg_id, amount, currency, created_at, outcome, error, body).

    With a session (credited, duplicate, processed): one statement in that transaction, so a
    credit and its record commit or roll back together. Without one: a transaction of its
    own; when the database cannot take it, the record is appended to SPOOL_FILE and synced
    before this returns, and written to the database later (drain_tribute_spool)."""
    at = moscow_now()
    params = _record_params(record, at)
    if session is not None:
        await _write_record(session, params)
    else:
        try:
            async with asyncio.timeout(RECORD_TIMEOUT):
                async with sessions.async_session_maker() as own:
                    await _write_record(own, params)
        except Exception as error:
            from logger import logger

            spool_tribute_record(params)
            reason = "no answer in time" if isinstance(error, TimeoutError) else f"{type(error).__name__}: {error}"
            logger.warning(f"event record: the database did not take the {params['outcome']} record of "
                           f"{params['key']}, kept in {SPOOL_FILE} until it does: {reason}")
        else:
            _drain_soon()
    for observer in RECORD_OBSERVERS:
        observer(params["outcome"])


def _spool_line(params: dict[str, Any]) -> bytes:
    # Its own id: the drain writes the ids it applied in the line's transaction (see _apply).
    data = {"id": uuid.uuid4().hex, **params}
    for name in ("now", "credited_at"):
        if data[name] is not None:
            data[name] = data[name].isoformat()
    if data["amount"] is not None:
        data["amount"] = str(data["amount"])
    if data["body"] is not None:
        data["body"] = base64.b64encode(data["body"]).decode("ascii")
    return (json.dumps(data, ensure_ascii=True, separators=(",", ":")) + "\n").encode("ascii")


def _spooled_params(line: bytes) -> dict[str, Any]:
    data = json.loads(line)
    data.setdefault("id", None)  # a line spooled by an earlier bot
    data.setdefault("amount_read", None if data["amount"] is None else str(data["amount"]))
    for name in ("now", "credited_at"):
        if data[name] is not None:
            data[name] = datetime.fromisoformat(data[name])
    if data["amount"] is not None:
        data["amount"] = Decimal(data["amount"])
    if data["body"] is not None:
        data["body"] = base64.b64decode(data["body"])
    return data


def _append_synced(path: Path, data: bytes) -> None:
    """Appends `data` to `path` in one write and syncs it (and the folder, for a new file).
    Under an exclusive lock, on the file still at `path`: a drainer renames the spool away
    under the same lock, and a line written to the renamed file after it was read would be
    lost."""
    import fcntl

    path.parent.mkdir(parents=True, exist_ok=True)
    while True:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                current = os.stat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                current = False
            if not current:
                continue
            new = os.fstat(fd).st_size == 0
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        if new:
            folder = os.open(path.parent, os.O_RDONLY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        return


def spool_tribute_record(params: dict[str, Any]) -> None:
    _append_synced(SPOOL_FILE, _spool_line(params))


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


_taken = 0


def _take_spools() -> list[Path]:
    """The spool files this process may drain: the spool itself, renamed away (new records go
    to a new one), and spools taken earlier by this process or by one that died since."""
    import fcntl

    global _taken
    folder, prefix = SPOOL_FILE.parent, SPOOL_FILE.name + _DRAINING
    mine: list[Path] = []
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return []
    for name in sorted(names):
        if name.startswith(prefix):
            pid = name[len(prefix):].split("-", 1)[0]
            if pid.isdigit() and (int(pid) == os.getpid() or not _alive(int(pid))):
                mine.append(folder / name)
    try:
        fd = os.open(SPOOL_FILE, os.O_RDONLY)
    except FileNotFoundError:
        return mine
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.stat(SPOOL_FILE).st_ino != os.fstat(fd).st_ino:
                return mine  # another drainer took it a moment ago
        except FileNotFoundError:
            return mine
        _taken += 1
        taken = folder / f"{prefix}{os.getpid()}-{time.time_ns()}-{_taken}"
        os.rename(SPOOL_FILE, taken)
        mine.append(taken)
    finally:
        os.close(fd)
    return mine


def _replace_synced(path: Path, lines: list[bytes]) -> None:
    """`path` now holds `lines` instead, atomically: a crash leaves the old or the new file."""
    staging = path.with_name(path.name + ".new")
    fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, b"".join(lines))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(staging, path)


async def drain_tribute_spool(maker: Any = None) -> int:
    """Writes the spooled records to the database, each in its own transaction, and gives how
    many. A spool file goes only once all its lines are in the database; when the database
    fails again, the lines not yet written stay. Each line is written once: its id is written
    with it, and a line whose id is there already is skipped (a drain killed after a commit
    meets its lines again). A line the database refuses while it answers goes to
    SPOOL_FILE.rejected, with an error in the log: `scripts/cli events --unstorable` lists
    those."""
    global _draining
    from logger import logger

    if _draining:  # the periodic round and one after a record may meet: one drains
        return 0
    _draining = True
    try:
        return await _drain(maker or sessions.async_session_maker, logger)
    finally:
        _draining = False


_draining = False


async def _drain(maker: Any, logger: Any) -> int:
    written = 0
    for path in _take_spools():
        lines = path.read_bytes().splitlines(keepends=True)
        for index, line in enumerate(lines):
            if not line.endswith(b"\n"):
                # Torn by a crash mid-write: its delivery was never answered as recorded.
                logger.error(f"event record: dropped a torn last line of {path}")
                continue
            try:
                params = _spooled_params(line)
                async with maker() as session:
                    applied = await _apply(session, params)
            except Exception as error:
                if await _reachable(maker):
                    logger.error(f"event record: the database refused a spooled record, kept in "
                                 f"{SPOOL_FILE}.rejected: {type(error).__name__}: {error}")
                    _append_synced(SPOOL_FILE.with_name(SPOOL_FILE.name + ".rejected"), line)
                    continue
                _replace_synced(path, lines[index:])
                raise
            written += applied
        path.unlink()
    return written


def _build(upsert: Any) -> dict[str, Any]:
    return {"applied": upsert(_applied).values(id=bindparam("id"), applied_at=bindparam("at"))
            .on_conflict_do_nothing(index_elements=[_applied.c.id])}


_statements = Statements(_build)


async def _apply(session: AsyncSession, params: dict[str, Any]) -> bool:
    """Writes a spooled line's record unless its id says it was written before: the id goes in
    with the record, in one transaction, so a drain killed after the commit but before the
    spool file was cut writes the line once however often it runs. False when it was."""
    line_id = params.get("id")
    if line_id is not None:
        fresh = cast(CursorResult[Any], await session.execute(
            _statements(session)["applied"], {"id": line_id, "at": moscow_now()}))
        if fresh.rowcount != 1:
            return False
    record = {k: v for k, v in params.items() if k != "id"}
    await _write_record(session, record)
    return True


async def _reachable(maker: Any) -> bool:
    try:
        async with asyncio.timeout(RECORD_TIMEOUT):
            async with maker() as session:
                await session.execute(text("SELECT 1"))
    except Exception:
        return False
    return True


def _spool_waiting() -> bool:
    try:
        return SPOOL_FILE.exists() or any(n.startswith(SPOOL_FILE.name + _DRAINING)
                                          for n in os.listdir(SPOOL_FILE.parent))
    except OSError:
        return False


_drain_task: asyncio.Task | None = None


def _drain_soon() -> None:
    """After a record reached the database: the spool too, in the background."""
    global _drain_task
    if (_drain_task is None or _drain_task.done()) and _spool_waiting():
        _drain_task = asyncio.ensure_future(_drain_logged())


async def _drain_logged(maker: Any = None) -> None:
    from logger import logger

    try:
        written = await drain_tribute_spool(maker)
    except Exception as error:
        logger.warning(f"event record: the spool waits for the database: {type(error).__name__}: {error}")
        return
    if written:
        logger.info(f"event record: wrote {written} spooled records to the database")


async def keep_tribute_spool_drained(every: float = SPOOL_DRAIN_EVERY, maker: Any = None) -> None:
    """Drains the spool now and then every `every` seconds, until cancelled."""
    while True:
        if _spool_waiting():
            await _drain_logged(maker)
        await asyncio.sleep(every)
