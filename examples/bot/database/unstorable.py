"""The records the database refused while it answered (SPOOL_FILE.rejected, one spooled line
each): what may be owed among them stays in sight (`scripts/cli events --unstorable`, the
gauge's "unstorable") until an operator credits or dismisses it, which writes a storable
form of it to the database first."""
from __future__ import annotations

import os
from pathlib import Path
from typing import Any

from . import spool
from .spool import _apply, _replace_synced, _spooled_params


def rejected_file() -> Path:
    return spool.SPOOL_FILE.with_name(spool.SPOOL_FILE.name + ".rejected")


def rejected_records() -> list[dict[str, Any]]:
    """The refused records, one per event key (its latest line), oldest first; a line that
    cannot be read at all is listed under the key "?" with its error."""
    try:
        lines = rejected_file().read_bytes().splitlines()
    except FileNotFoundError:
        return []
    by_key: dict[str, dict[str, Any]] = {}
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            params = _spooled_params(line)
        except Exception as error:  # noqa: BLE001 - shown, not hidden
            params = {"key": f"?{number}", "outcome": "unreadable", "error": f"{type(error).__name__}: {error}"}
        by_key.pop(params["key"], None)
        by_key[params["key"]] = params
    return list(by_key.values())


def _storable_form(params: dict[str, Any]) -> dict[str, Any]:
    """What the database takes of a record it refused: its text in ASCII (repr's escapes), so
    nothing in it can be refused again; the body, amount and user stay as they were."""
    safe = dict(params)
    for name in ("name", "currency", "created_at", "error", "amount_read"):
        if isinstance(safe.get(name), str) and not safe[name].isascii():
            safe[name] = ascii(safe[name])
    return safe


async def take_in(key: str, maker: Any) -> bool:
    """Writes the refused record of `key` to the database (in the storable form when the
    database refuses it as it is), then drops its lines from the rejected file. False when the
    file holds no record of `key`."""
    found = [p for p in rejected_records() if p.get("key") == key]
    if not found:
        return False
    params = found[-1]
    try:
        async with maker() as session:
            await _apply(session, params)
    except Exception:
        params = _storable_form(params)
        async with maker() as session:
            await _apply(session, {**params, "id": None, "body": None})
    _drop(key)
    return True


def _drop(key: str) -> None:
    import fcntl

    path = rejected_file()
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # as _append_synced takes it: no line is lost meanwhile
        kept = []
        for line in path.read_bytes().splitlines(keepends=True):
            try:
                if _spooled_params(line)["key"] == key:
                    continue
            except Exception:  # noqa: BLE001 - an unreadable line stays for the operator
                pass
            kept.append(line)
        _replace_synced(path, kept)
    finally:
        os.close(fd)

