"""Every shell command the README and the guides in docs/ show is run, as written.

A command is a line of a fenced block marked `sh`, `bash` or `shell`, or a `$ ` line of a
`console` block (the lines after it, up to a blank line, are what it prints). Commands of the
CLI (`scripts/cli ...`) and `curl` are run here against a reference bot that this test starts
with `scripts/run-bot`, each guide on a bot of its own; every other command must be named in
ELSEWHERE with the test or CI script that runs it. The links between the guides are checked
too, and that no command hides in an indented block, where it would escape all of this.
"""
from __future__ import annotations

import ast
import hashlib
import hmac
import os
import re
import shutil
import subprocess
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SHELL_BLOCKS = {"sh", "bash", "shell"}
RUN_HERE = ("scripts/cli ", "curl ")  # the first words of the commands this test runs itself
DEFAULT_PORT = "127.0.0.1:8080"  # the bot's default address, which the guides show
SEVERAL = "tests/test_several_processes.py::test_two_processes_started_as_the_operations_guide_says"

# Commands run somewhere else: the command as the guide shows it (comments and runs of spaces
# aside) -> (the runner, what of the command the runner's source holds). A runner is
# "tests/FILE.py::FUNCTION" or ".ci/run".
ELSEWHERE: dict[str, tuple[str, tuple[str, ...]]] = {
    # This test's own bot, and the suite's other bots started the same way.
    "scripts/run-bot": ("tests/test_docs.py::_start_bot", ('"run-bot"',)),
    "$ scripts/run-bot": ("tests/test_docs.py::_start_bot", ('"run-bot"',)),
    "scripts/test": (".ci/run", ("scripts/test",)),
    # The wrapper as written, with bench.py stood in: the bench itself takes 2 to 11 minutes and
    # is run by hand (docs/performance.md), never by the suite.
    "scripts/bench": ("tests/test_start_scripts.py::test_bench_runs_in_the_environment_that_was_built",
                      ('"scripts" / "bench"',)),
    "scripts/bench --quick": ("tests/test_start_scripts.py::test_bench_runs_in_the_environment_that_was_built",
                              ('"scripts" / "bench"', '"--quick"')),
    # The key is the guide's placeholder for the one `events` shows.
    "$ scripts/cli events --outcome failed": ("tests/test_bot_event_record.py::test_events_lists_the_record_and_credit_credits_once",
                                              ('"--outcome", "failed"',)),
    "$ scripts/cli dismiss 3f9c... --reason \"not JSON; Tribute support confirms no payment\"": (
        "tests/test_owed.py::test_dismiss_clears_a_non_json_record_and_the_gauges_read_0",
        ('_cli(spool_file, "dismiss"', '"--reason"')),
    "$ scripts/cli credit 3f9c...": ("tests/test_bot_event_record.py::test_events_lists_the_record_and_credit_credits_once",
                                     ('cli("credit"',)),
    # The several-processes walk-through, on the CI's PostgreSQL and Redis and on ports of its own.
    "export DATABASE_URL=$(.ci/postgres.sh) REDIS_URL=$(.ci/redis.sh)": (".ci/run", (".ci/postgres.sh", ".ci/redis.sh")),
    "WEB_PORT=8081 scripts/run-bot > bot1.log 2>&1 &": (SEVERAL, ('"run-bot"', "WEB_PORT=", "DATABASE_URL=", "REDIS_URL=")),
    "WEB_PORT=8082 scripts/run-bot > bot2.log 2>&1 &": (SEVERAL, ('"run-bot"', "WEB_PORT=")),
    # It waits for each bot's /healthz instead of its log's listening line.
    "until grep -q listening bot1.log && grep -q listening bot2.log; do sleep 1; done": (SEVERAL, ("/healthz",)),
    "WEB_PORT=8081 scripts/cli press 123 pay_trubute": (SEVERAL, ('"press", user, "pay_trubute"',)),
    "WEB_PORT=8081 scripts/cli press 123 enter_custom_amount_trubute": (SEVERAL, ('"press", user, "enter_custom_amount_trubute"',)),
    "WEB_PORT=8082 scripts/cli say 123 750": (SEVERAL, ('"say", user, "750"',)),
    "WEB_PORT=8082 scripts/cli send-event --user 123 --amount 150": (SEVERAL, ('"send-event", "--user", user, "--amount", "150"',)),
    "WEB_PORT=8081 scripts/cli balance 123": (SEVERAL, ('"balance", user',)),
    "kill %1 %2": (SEVERAL, ("bot.terminate()",)),
}


@dataclass(frozen=True)
class Command:
    doc: str         # the file, relative to the project
    line: int        # where the command is
    text: str        # the command as typed, without its comment
    console: bool    # a `$ ` line of a console block
    output: tuple[str, ...]  # what a console block shows it printing

    @property
    def key(self) -> str:
        return ("$ " if self.console else "") + " ".join(self.text.split())

    def __str__(self) -> str:
        return f"{self.doc}:{self.line}: `{self.text}`"


def _strip_comment(line: str) -> str:
    """The line without a shell comment: a `#` at a word's start, outside quotes."""
    quote = ""
    for i, char in enumerate(line):
        if quote:
            quote = "" if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i].rstrip()
    return line.rstrip()


def _fences(path: Path):
    """(language, first line number, lines) of each fenced block, and the lines outside them."""
    blocks, outside, current = [], [], None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        fence = re.match(r"^(`{3,}|~{3,})\s*([\w+-]*)", line)
        if current is None and fence:
            current = (fence.group(1), fence.group(2).lower(), number + 1, [])
        elif current is not None and line.strip() == current[0]:
            blocks.append(current[1:])
            current = None
        elif current is not None:
            current[3].append(line)
        else:
            outside.append((number, line))
    assert current is None, f"{path}: the block opened at line {current[2] - 1} is never closed"
    return blocks, outside


def commands(path: Path) -> list[Command]:
    doc = str(path.relative_to(ROOT))
    found = []
    for language, first, lines in _fences(path)[0]:
        if language in SHELL_BLOCKS:
            pending, start = "", first
            for number, line in enumerate(lines, first):
                if not pending:
                    start = number
                text = _strip_comment(line)
                if text.endswith("\\"):
                    pending += text[:-1] + " "
                    continue
                text = (pending + text).strip()
                pending = ""
                if text:
                    found.append(Command(doc, start, text, False, ()))
        elif language == "console":
            for i, line in enumerate(lines):
                if not line.startswith("$ "):
                    continue
                output = []
                for after in lines[i + 1:]:
                    if not after.strip() or after.startswith("$ "):
                        break
                    output.append(after)
                found.append(Command(doc, first + i, _strip_comment(line[2:]), True, tuple(output)))
    return found


ALL = [command for path in DOCS for command in commands(path)]


def _runs_here(command: Command) -> bool:
    return command.key not in ELSEWHERE and command.text.startswith(RUN_HERE)


def test_every_command_has_a_runner():
    unrun = [str(c) for c in ALL if not _runs_here(c) and c.key not in ELSEWHERE]
    assert not unrun, (
        "commands in the guides that no test runs:\n  " + "\n  ".join(unrun) + "\n"
        "Commands starting with " + " or ".join(w.strip() for w in RUN_HERE) + " are run by this test "
        "against its bot, as written. For any other, add it to ELSEWHERE in tests/test_docs.py, keyed "
        "by the command as written (a console line with its '$ '), naming the test "
        "('tests/FILE.py::FUNCTION') or '.ci/run' that runs it and the parts of the command that "
        "runner's source holds.")
    shown = {c.key for c in ALL}
    stale = sorted(set(ELSEWHERE) - shown)
    assert not stale, f"ELSEWHERE in tests/test_docs.py names commands no guide shows any more: {stale}"


def _runner_source(runner: str) -> str:
    if "::" not in runner:
        return (ROOT / runner).read_text()
    file, name = runner.split("::")
    source = (ROOT / file).read_text()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == name:
            return ast.get_source_segment(source, node)
    raise AssertionError(f"{runner}: no function {name} in {file}")


@pytest.mark.parametrize("key", sorted(ELSEWHERE))
def test_the_runner_named_for_a_command_runs_it(key):
    runner, parts = ELSEWHERE[key]
    assert (ROOT / runner.split("::")[0]).is_file(), f"{key}: its runner {runner} does not exist"
    source = _runner_source(runner)
    missing = [part for part in parts if part not in source]
    assert not missing, f"{key}: {runner} does not hold {missing}: does it still run the command?"


def test_no_command_hides_in_an_indented_block():
    # An indented block is code to Markdown, but no test would see a command in it.
    found = []
    for path in DOCS:
        previous = ""
        for number, line in _fences(path)[1]:
            if line.startswith("    ") and not previous.strip():
                found.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
            previous = line
    assert not found, "indented code blocks (fence them as ```sh, ```console or ```text):\n  " + "\n  ".join(found)


def _slug(heading: str) -> str:
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
    return text.replace(" ", "-")


def test_links_between_the_guides_lead_somewhere():
    broken = []
    for path in DOCS:
        text = "\n".join(line for _, line in _fences(path)[1])
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue  # a URL
            file, _, anchor = target.partition("#")
            linked = (path.parent / file).resolve() if file else path
            if not linked.exists():
                broken.append(f"{path.relative_to(ROOT)}: {target}: no such file")
            elif anchor and linked.suffix == ".md":
                headings = re.findall(r"^#+ (.+)$", "\n".join(l for _, l in _fences(linked)[1]), re.M)
                if anchor not in {_slug(h) for h in headings}:
                    broken.append(f"{path.relative_to(ROOT)}: {target}: no such heading")
    assert not broken, "\n".join(broken)


def test_the_readme_is_a_front_page():
    lines = (ROOT / "README.md").read_text().splitlines()
    assert len(lines) <= 250, f"README.md has {len(lines)} lines: move the detail into a guide in docs/"
    for guide in ("integration", "operations", "performance", "reliability"):
        assert f"(docs/{guide}.md)" in "\n".join(lines), f"the README's map of the guides lacks docs/{guide}.md"


# --- the commands run here, as written ------------------------------------------------------


def _shape(line: str) -> str:
    """A line with what differs between runs left out: event keys, every number, the spacing."""
    line = re.sub(r"\b[0-9a-f]{64}\b", "KEY", line)
    return " ".join(re.sub(r"\d+", "N", line).split())


def _env(data: Path, port: int | str) -> dict[str, str]:
    """The environment of a new shell: none of the bot's settings but where it runs. The
    sanitizer's preloaded runtime stays out: these are the plain environment's programs."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("BOT_", "WEB_", "DATABASE_URL", "REDIS_URL", "TRIBUTE_API_KEY", "TELEGRAM_",
                                "LD_PRELOAD", "ASAN_", "UBSAN_", "PYTHONMALLOC"))}
    # The interpreter scripts/test built the plain environment for, so that it is found built.
    env.update(BOT_DATA_DIR=str(data), WEB_PORT=str(port), PYTHON=os.environ.get("PYTHON", "python3"),
               PYTHONUNBUFFERED="1")
    return env


def _plain_environment_is_current(env: dict[str, str]) -> bool:
    script = ('. scripts/lib/venv.bash; venv=$(venv_dir "$PYTHON" plain); '
              'venv_is_current "$venv" "$(build_inputs_hash "$PYTHON")" bot')
    return subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, timeout=60).returncode == 0


LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+); try in another terminal:")


def _start_bot(data: Path) -> tuple[subprocess.Popen, int]:
    """scripts/run-bot as the guides start it, offline, on a port the system chooses."""
    log_path = data / "bot.log"
    with open(log_path, "w") as log:
        bot = subprocess.Popen([str(ROOT / "scripts" / "run-bot")], cwd=ROOT, env=_env(data, 0), stdout=log,
                               stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 120
    while not (found := LISTENING.search(log_path.read_text())):
        if bot.poll() is not None or time.monotonic() > deadline:
            bot.kill()
            raise AssertionError("scripts/run-bot did not start:\n" + log_path.read_text())
        time.sleep(0.2)
    return bot, int(found.group(1))


def _post_failed_event(data: Path, port: int) -> None:
    """A signed body that is no JSON: the bot answers 500 and records the event `invalid`."""
    key = (data / "tribute_demo.key").read_text().strip().encode()
    body = b"not json"
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/tribute/webhook", data=body, method="POST",
        headers={"trbt-signature": hmac.new(key, body, hashlib.sha256).hexdigest()})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=30)
    assert refused.value.code == 500


# What a command needs that the guide set up in prose: called with the bot's data folder and port
# before the command runs.
PREPARE = {
    "$ scripts/cli events --owed": _post_failed_event,
}

TO_RUN = {str(path.relative_to(ROOT)): [c for c in commands(path) if _runs_here(c)] for path in DOCS}


@pytest.mark.slow
@pytest.mark.parametrize("doc", [doc for doc, runs in TO_RUN.items() if runs])
def test_the_commands_of_a_guide_run_as_written(doc, tmp_path):
    env = _env(tmp_path, 0)
    if not _plain_environment_is_current(env):
        pytest.skip(f"the plain environment of PYTHON={env['PYTHON']} (.venv/plain-X.Y) holds no build of this "
                    "checkout, and scripts/run-bot would rebuild it under the running tests: run scripts/test "
                    "without TRIBUTE_PAY_SANITIZE first (with the same PYTHON)")
    if any(c.text.startswith("curl ") for c in TO_RUN[doc]) and shutil.which("curl") is None:
        pytest.skip(f"{doc} shows curl commands, and curl is not installed here (Debian: apt-get install curl)")
    bot, port = _start_bot(tmp_path)
    env["WEB_PORT"] = str(port)
    try:
        for command in TO_RUN[doc]:
            if command.key in PREPARE:
                PREPARE[command.key](tmp_path, port)
            done = subprocess.run(["bash", "-o", "pipefail", "-c", command.text.replace(DEFAULT_PORT, f"127.0.0.1:{port}")],
                                  cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
            printed = done.stdout + done.stderr
            assert done.returncode == 0, f"{command} exited {done.returncode}:\n{printed}"
            assert "Traceback" not in printed, f"{command}:\n{printed}"
            shapes = {_shape(line) for line in printed.splitlines()}
            # Lines the guide elides ("...") are not looked for.
            lacking = [line for line in command.output if "..." not in line and _shape(line) not in shapes]
            assert not lacking, (f"{command} printed:\n{printed}\nwhich lacks these lines the guide shows "
                                 "(numbers and event keys aside):\n" + "\n".join(lacking)
                                 + "\nUpdate the guide's output, or the command.")
    finally:
        bot.terminate()
        try:
            bot.wait(30)
        except subprocess.TimeoutExpired:
            bot.kill()
    # The one traceback allowed is that of the failed delivery a command was prepared with.
    log = (tmp_path / "bot.log").read_text()
    assert log.count("Traceback") == log.count("[Tribute] webhook error: "), log
