"""The bot's database as the CLI opens it."""
from __future__ import annotations

from pathlib import Path

from .common import EXIT_UNREACHABLE, CliError


def _bot_engine(url: str):
    """An engine on the bot's existing database at `url` (a SQLite file must exist: a
    mistyped setting would otherwise make an empty database and report nothing)."""
    import database
    from sqlalchemy.engine import make_url

    try:
        parsed = make_url(url)
    except Exception as error:
        raise CliError(f"bad database URL {url!r}: {error}") from None
    if parsed.get_backend_name() == "sqlite" and parsed.database and parsed.database != ":memory:":
        if not Path(parsed.database).is_file():
            raise CliError(f"no bot database at {parsed.database} (has the bot run with this setting?)",
                           EXIT_UNREACHABLE)
    try:
        return database.make_engine(url)
    except Exception as error:
        raise CliError(f"bad database URL {url!r}: {error}") from None
