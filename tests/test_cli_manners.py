"""The CLI's manners: every command exits quietly when its reader goes away early
(`scripts/cli events | head -1`), and each command's --help ends with examples that work as
typed, run here against this module's own bot."""
from __future__ import annotations

import json
import os
import shlex
import subprocess
import sys

import pytest

from test_cli import BOT, bot_process, cli  # noqa: F401 - bot_process: this module's own bot


def _subcommands() -> list[str]:
    sys.path.insert(0, str(BOT))
    import cli as tool

    [commands] = [a for a in tool.build_parser()._actions if a.dest == "command"]
    return sorted(commands.choices)


def _examples(help_text: str) -> list[str]:
    head, _, examples = help_text.rstrip("\n").rpartition("\nexamples:\n")
    assert head, f"no examples at the end of:\n{help_text}"
    return [line.strip() for line in examples.splitlines()]


def _example_args(example: str) -> list[str]:
    """The words after scripts/cli, the comment left out."""
    words = shlex.split(example, comments=True)
    assert words[0] == "scripts/cli", example
    return words[1:]


@pytest.mark.parametrize("command", [None, *_subcommands()])
def test_each_help_ends_with_examples_that_run_as_typed(bot_process, command):
    shown = cli(*([command] if command else []), "--help")
    assert shown.returncode == 0, shown.stderr
    examples = _examples(shown.stdout)
    assert 2 <= len(examples) <= 3, examples
    for example in examples:
        args = _example_args(example)
        assert command is None or command in args[:1] or args[0] == "events", example
        if any(word.isupper() for word in args):
            continue  # a placeholder the operator fills in (KEY)
        done = cli(*args, env=bot_process["env"])
        assert done.returncode == 0, (example, done.stdout, done.stderr)
        assert "Traceback" not in done.stderr


def _recorded_key(env: dict[str, str]) -> str:
    sent = cli("send-event", "--user", "555", "--amount", "420", env=env)
    assert sent.stdout == "200 ok\n", sent.stderr
    listed = cli("events", "--user", "555", "--json", env=env)
    return json.loads(listed.stdout)[0]["key"]


CLOSED_PIPE = {
    "events": ["events"],
    "events --json": ["events", "--json"],
    "balance": ["balance", "123"],
    "credit": ["credit", "{key}"],
    "send-event": ["send-event", "--user", "123", "--amount", "150"],
    "send-event --repeat": ["send-event", "--user", "124", "--repeat", "3", "--distinct"],
    "press": ["press", "123", "pay_trubute"],
    "say": ["say", "123", "750"],
    "--help": ["--help"],
    "events --help": ["events", "--help"],
}


@pytest.mark.parametrize("args", CLOSED_PIPE.values(), ids=CLOSED_PIPE.keys())
def test_every_command_exits_quietly_on_a_closed_pipe(bot_process, args):
    env = bot_process["env"]
    if "{key}" in args:
        args = ["credit", _recorded_key(env)]
    reader, writer = os.pipe()
    os.close(reader)  # the reader went away (head had its line) before the command wrote
    try:
        done = subprocess.run([sys.executable, str(BOT / "cli.py"), *args], env=env, stdout=writer,
                              stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(writer)
    # Nothing but the line --json writes beside its document.
    said = [line for line in done.stderr.splitlines() if not line.startswith("database: ")]
    assert (done.returncode, said) == (0, []), done.stderr


def test_a_pipe_to_head_as_typed(bot_process):
    for args in (["events", "--limit", "1000"], ["--help"]):
        line = shlex.join([sys.executable, str(BOT / "cli.py"), *args]) + " | head -1"
        done = subprocess.run(["bash", "-o", "pipefail", "-c", line], env=bot_process["env"], capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), line
        assert len(done.stdout.splitlines()) == 1
