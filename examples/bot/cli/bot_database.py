"""The bot's database as the CLI opens it: `target` chooses it (the running bot's, or none)
and opens it without ever making a file or a table."""
from __future__ import annotations

from .target import own_choice, open_existing


def _bot_engine(url: str):
    """An engine on the existing database at `url`, not checked against the running bot
    (`target.bot_database` is): a missing SQLite file is a CliError naming its path."""
    return open_existing(own_choice(url))
