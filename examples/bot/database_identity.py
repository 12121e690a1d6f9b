"""Which database a URL names, without its credentials: what the running bot tells the CLI
(GET /ops/database), and what the CLI compares with its own setting before it reads or writes.

    identity("postgresql+asyncpg://bot:pw@127.0.0.1:5432/bot")
        {"dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "database": "bot"}
    identity("sqlite+aiosqlite:///data/bot.db")
        {"dialect": "sqlite", "file": "/abs/path/to/data/bot.db"}

Neither the password nor the user is part of it: two roles on one database are one database,
and the answer is served over HTTP.
"""
from __future__ import annotations

import os
import socket
from typing import Any

from sqlalchemy.engine import URL, make_url

# Where the bot answers with the identity of its database (ops.py), and the CLI asks.
DATABASE_PATH = "/ops/database"
PG_PORT = 5432
_LOOPBACK = {"localhost", "127.0.0.1", "::1", "ip6-localhost"}


def identity(url: str | URL) -> dict[str, Any]:
    parsed = make_url(url)
    backend = parsed.get_backend_name()
    if backend == "sqlite":
        name = parsed.database or ""
        if not name or name == ":memory:" or name.startswith("file:") and "mode=memory" in name:
            return {"dialect": "sqlite", "file": None, "memory": True}
        if name.startswith("file:"):
            name = name[len("file:"):].split("?", 1)[0]
        # Resolved here, in the process that opens it: a relative path means its working folder.
        return {"dialect": "sqlite", "file": os.path.realpath(name)}
    # asyncpg's defaults: the server on this machine, the database named as the user.
    host = parsed.host or parsed.query.get("host") or "localhost"
    if isinstance(host, tuple):  # several ?host= given: the first is tried first
        host = host[0]
    return {"dialect": backend, "host": host, "port": parsed.port or PG_PORT,
            "database": parsed.database or parsed.username or ""}


def describe(ident: dict[str, Any]) -> str:
    if ident.get("dialect") == "sqlite":
        return "an in-memory SQLite database" if ident.get("memory") else f"SQLite file {ident.get('file')}"
    name = {"postgresql": "PostgreSQL"}.get(ident.get("dialect", ""), ident.get("dialect", "?"))
    return f"{name} database {ident.get('database')} at {_host_port(ident)}"


def _host_port(ident: dict[str, Any]) -> str:
    host = str(ident.get("host"))
    return f"[{host}]:{ident.get('port')}" if ":" in host else f"{host}:{ident.get('port')}"


def url_for(ident: dict[str, Any]) -> str:
    """A URL that reaches the database `ident` names, with placeholders for what it leaves out."""
    if ident.get("dialect") == "sqlite":
        return f"sqlite+aiosqlite:///{ident.get('file')}"
    return f"postgresql+asyncpg://USER:PASSWORD@{_host_port(ident)}/{ident.get('database')}"


def _addresses(host: str, port: int) -> set[str]:
    if host.lower() in _LOOPBACK:
        return {"loopback"}
    try:
        found = {str(info[4][0]) for info in socket.getaddrinfo(host, port, proto=socket.IPPROTO_TCP)}
    except (OSError, UnicodeError):
        return {host.lower()}
    return {"loopback" if a in _LOOPBACK or a.startswith("127.") else a for a in found}


def same(a: dict[str, Any], b: dict[str, Any]) -> bool:
    """Whether the two name one database (as seen from this machine)."""
    if a.get("dialect") != b.get("dialect"):
        return False
    if a.get("dialect") == "sqlite":
        if a.get("memory") or b.get("memory"):
            return False  # each process has its own
        first, second = a.get("file"), b.get("file")
        if first == second:
            return True
        try:
            return os.path.samefile(str(first), str(second))
        except OSError:
            return False
    if (a.get("port"), a.get("database")) != (b.get("port"), b.get("database")):
        return False
    first, second = str(a.get("host")), str(b.get("host"))
    return first.lower() == second.lower() or bool(_addresses(first, a["port"]) & _addresses(second, b["port"]))
