"""The entry point of the operator's tool (scripts/cli runs it): the commands live in the
`cli` package beside this file, whose docstring lists them.

    python examples/bot/cli.py send-event --user 123 --amount 150 --currency RUB
    python examples/bot/cli.py events --outcome failed
"""
from __future__ import annotations

import sys
from pathlib import Path


def _wrong_interpreter() -> str | None:
    """One line naming the command to run instead, when this interpreter lacks what the CLI
    needs (it is run with `python cli.py` from some other environment than the bot's)."""
    import importlib.util
    import os
    import shlex

    missing = [m for m in ("aiohttp", "sqlalchemy", "aiosqlite", "pytz") if importlib.util.find_spec(m) is None]
    if not missing:
        return None
    wrapper = Path(__file__).resolve().parents[2] / "scripts" / "cli"
    shown = os.path.relpath(wrapper) if wrapper.is_relative_to(Path.cwd()) else str(wrapper)
    return (f"error: {sys.executable} has no {', '.join(missing)}; "
            f"run {shlex.join([shown, *sys.argv[1:]])} instead (it uses the bot's environment)")


if __name__ == "__main__" and (_advice := _wrong_interpreter()):
    print(_advice, file=sys.stderr)
    sys.exit(2)

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli import main  # noqa: E402 - the package, which takes precedence over this file

if __name__ == "__main__":
    sys.exit(main())
