"""The operator's CLI against a running reference bot (a real process, offline chat mode)."""
from __future__ import annotations

import json
import os
import re
import shlex
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BOT = ROOT / "examples" / "bot"


def _env(data_dir: Path, port: int, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TRIBUTE_API_KEY", "BOT_", "DATABASE_URL", "WEB_", "TELEGRAM_"))}
    env.update(BOT_DATA_DIR=str(data_dir), WEB_PORT=str(port), PYTHONUNBUFFERED="1", **extra)
    return env


LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+); try in another terminal:")


@pytest.fixture(scope="module")
def bot_process(tmp_path_factory):
    """The reference bot started the way the README's tour starts it, with no token and no key, on a
    port the system chooses (parallel workers each start their own)."""
    data = tmp_path_factory.mktemp("bot-data")
    env = _env(data, 0)
    log = open(data / "bot.log", "w")
    process = subprocess.Popen([sys.executable, str(BOT / "run.py")], env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 120
        while not (found := LISTENING.search((data / "bot.log").read_text())):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the bot did not start:\n" + (data / "bot.log").read_text())
            time.sleep(0.2)
        port = int(found.group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as answer:
            assert answer.status == 200
        env = {**env, "WEB_PORT": str(port)}
        yield {"env": env, "data": data, "port": port, "log": data / "bot.log"}
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
        log.close()


def cli(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(BOT / "cli.py"), *args], env=env or os.environ.copy(),
                          capture_output=True, text=True, timeout=120)


def test_demo_walkthrough(bot_process):
    env = bot_process["env"]
    sent = cli("send-event", "--user", "123", "--amount", "150", "--currency", "RUB", env=env)
    assert (sent.returncode, sent.stdout) == (0, "200 ok\n"), sent.stderr

    balance = cli("balance", "123", env=env)
    assert balance.returncode == 0, balance.stderr
    assert balance.stdout.splitlines()[:2] == [
        f"database: SQLite file {bot_process['data'] / 'bot.db'} (the one the bot on 127.0.0.1:{bot_process['port']} uses)",
        "user 123: balance 1.50"]
    assert "1.50  tribute  success" in balance.stdout

    menu = cli("press", "123", "pay_trubute", env=env)
    assert menu.returncode == 0, menu.stderr
    assert "Выберите сумму пополнения через Tribute:" in menu.stdout
    assert "[💵 Ввести свою сумму → enter_custom_amount_trubute]" in menu.stdout
    assert "Выберите сумму пополнения через Tribute:" in bot_process["log"].read_text()  # the bot's transcript

    prompt = cli("press", "123", "enter_custom_amount_trubute", env=env)
    assert "edits message" in prompt.stdout  # the menu message is edited in place
    wrong = cli("say", "123", "--sticker", env=env)
    assert "Некорректная сумма. Введите положительное целое число." in wrong.stdout
    link = cli("say", "123", "750", env=env)
    assert "Вы выбрали пополнение на 750 ₽. Перейдите по ссылке для оплаты:" in link.stdout
    assert "↗ https://" in link.stdout  # the pay button opens the link


def test_repeated_delivery_load_check(bot_process):
    env = bot_process["env"]
    before = cli("balance", "321", env=env).stdout
    assert before.splitlines()[1].startswith("user 321: not registered")

    run = cli("send-event", "--user", "321", "--amount", "1000", "--repeat", "12", "--concurrency", "4",
              "--same-body", env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("sent 12 deliveries of 1 event to ")
    assert "  200 ok               12" in run.stdout
    assert "latency ms:" in run.stdout
    # one delivery replayed twelve times credits once
    assert "credited: 1 of this run's 1 event\n" in run.stdout
    assert "recognised as repeats of a processed event: 11" in run.stdout
    assert cli("balance", "321", env=env).stdout.splitlines()[1] == "user 321: balance 10.00"


def _figures(out: str) -> dict[str, int]:
    """The summary's per-event figures by their label's first words."""
    found = {}
    for label, pattern in [("credited", r"^credited: (\d+) of this run's (\d+) event"),
                           ("duplicate", r"^skipped as a duplicate \(.*\): (\d+)$"),
                           ("failed", r"^failed: (\d+)"), ("repeats", r"^recognised as repeats of a processed event: (\d+)$")]:
        match = re.search(pattern, out, re.M)
        assert match, (label, out)
        found[label] = int(match.group(1))
        if label == "credited":
            found["events"] = int(match.group(2))
    return found


@pytest.mark.parametrize(
    "args, credited, duplicate, repeats, balance",
    [
        # Five events of one user and amount: the one-minute window keeps four from a credit.
        (["--repeat", "5"], 1, 4, 0, "1.00"),
        # Five payments of their own.
        (["--repeat", "5", "--distinct"], 5, 0, 0, "5.10"),
        # Two events, each delivered three times with a new sent_at: the ledger's repeats.
        (["--repeat", "2", "--distinct", "--resend", "2"], 2, 0, 4, "2.01"),
    ],
    ids=["repeat", "distinct", "resend"],
)
def test_the_summary_says_what_became_of_this_runs_events(bot_process, args, credited, duplicate, repeats, balance):
    env = bot_process["env"]
    user = str(400 + len(args) + ("--resend" in args) + 7 * ("--distinct" in args))
    run = cli("send-event", "--user", user, "--amount", "100", "--concurrency", "3", *args, env=env)
    assert run.returncode == 0, run.stderr
    assert _figures(run.stdout) == {"credited": credited, "events": credited + duplicate,
                                    "duplicate": duplicate, "failed": 0, "repeats": repeats}
    assert "(see scripts/cli events" not in run.stdout
    assert cli("balance", user, env=env).stdout.splitlines()[1] == f"user {user}: balance {balance}"


def test_concurrent_runs_each_report_their_own_events(bot_process):
    """Two load runs of one user and the same amounts at once: each reports its own deliveries
    and what became of its own events, not the other's credits."""
    env = bot_process["env"]
    args = [sys.executable, str(BOT / "cli.py"), "send-event", "--distinct", "--repeat", "60", "--resend", "1",
            "--user", "700", "--concurrency", "6"]
    runs = [subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(2)]
    outputs = [run.communicate(timeout=120) for run in runs]
    figures = []
    for run, (out, err) in zip(runs, outputs):
        assert run.returncode == 0, err
        assert out.startswith("sent 120 deliveries of 60 events to ")
        assert "  200 ok               120" in out
        found = _figures(out)
        # Each of its 60 events once: credited, or skipped because the other run paid that
        # amount a moment before.
        assert (found["events"], found["credited"] + found["duplicate"], found["failed"]) == (60, 60, 0), out
        assert found["repeats"] == 60, out
        assert "processed before this run" not in out and not re.search(r": -\d", out), out
        figures.append(found)
    # Every amount was paid by both runs within the minute, at one process: credited once.
    assert sum(f["credited"] for f in figures) == 60
    assert sum(f["duplicate"] for f in figures) == 60
    payments = cli("balance", "700", "--limit", "500", env=env).stdout.count("tribute  success")
    assert payments == 60


def _event(tool, amount: int) -> dict:
    return tool.tribute_events.build_event("new_donation", 9, amount, "RUB")


def test_the_summary_of_failed_and_unrecorded_events():
    """Outcomes the bot process cannot be made to give on demand: each counted once under its
    own line, the failed ones with where to find them."""
    sys.path.insert(0, str(BOT))
    import cli as tool

    events = [_event(tool, 100 + i) for i in range(6)]
    keys = [tool.tribute_events.event_key(e) for e in events]
    before = {keys[4]: "credited"}
    after = {keys[0]: "credited", keys[1]: "failed", keys[2]: "failed", keys[3]: "ignored", keys[4]: "credited"}
    # Two deliveries per event: event 1's both failed, event 0's second was a repeat.
    results = [(200, "ok", 0.0, 0), (200, "ok", 0.0, 0), (500, "error", 0.0, 1), (500, "error", 0.0, 1),
               (500, "error", 0.0, 2), (200, "ok", 0.0, 3), (200, "ok", 0.0, 4), (200, "ok", 0.0, 5)]
    assert tool._summary(events, results, before, after) == [
        "credited: 1 of this run's 6 events",
        "skipped as a duplicate (a payment of the same user and amount within a minute): 0",
        "failed: 2 (see scripts/cli events --outcome failed)",
        "ignored (not a balance event): 1",
        "processed before this run: 1",
        "recognised as repeats of a processed event: 2",
        "answered ok without a record of the event: 1",
    ]


OLD_SCHEMAS = {
    "ledger only": "CREATE TABLE tribute_events (key VARCHAR(64) PRIMARY KEY, recorded_at DATETIME NOT NULL)",
    "ledger with claims": "CREATE TABLE tribute_events (key VARCHAR(64) PRIMARY KEY, recorded_at DATETIME NOT NULL,"
                          " claimed BOOLEAN NOT NULL DEFAULT 1)",
}


@pytest.mark.parametrize("schema", [*OLD_SCHEMAS, "no ledger"])
def test_the_summary_from_a_database_without_outcomes(tmp_path, schema):
    """A bot on an older table (or none) still gets a summary: what it can tell."""
    import asyncio
    import sqlite3

    sys.path.insert(0, str(BOT))
    import cli as tool

    events = [_event(tool, 100 + i) for i in range(3)]
    keys = [tool.tribute_events.event_key(e) for e in events]
    path = tmp_path / "old.db"
    with sqlite3.connect(path) as db:
        if schema in OLD_SCHEMAS:
            db.execute(OLD_SCHEMAS[schema])
            db.execute("INSERT INTO tribute_events (key, recorded_at) VALUES (?, '2026-01-01')", (keys[0],))
        else:
            db.execute("CREATE TABLE users (tg_id INTEGER PRIMARY KEY)")
    ledger = tool.Ledger(f"sqlite+aiosqlite:///{path}")
    before = asyncio.run(ledger.read(set(keys)))
    with sqlite3.connect(path) as db:
        if schema in OLD_SCHEMAS:
            db.execute("INSERT INTO tribute_events (key, recorded_at) VALUES (?, '2026-01-02')", (keys[1],))
    after = asyncio.run(ledger.read(set(keys)))
    assert not ledger.outcomes
    results = [(200, "ok", 0.0, i) for i in (0, 1, 1, 2)]
    lines = tool._summary(events, results, before, after, ledger.outcomes)
    if schema == "no ledger":
        assert (before, after) == (True, True)
        assert lines == ["answered ok: 4 (the database keeps no ledger of processed events, so credits and "
                         "repeats are not told apart)"]
    else:
        assert lines == [
            "processed: 1 of this run's 3 events (credited, or skipped as a duplicate of a payment of the same "
            "user and amount within a minute; the bot's event ledger)",
            "processed before this run: 1",
            "recognised as repeats of a processed event: 2",
            "answered ok without processing (not a balance event): 1",
        ]


def test_a_bar_cut_short_ends_its_line_before_the_error():
    import io

    sys.path.insert(0, str(BOT))
    import cli as tool

    stream = io.StringIO()
    bar = tool.Progress(4, stream=stream, enabled=True)
    bar.step()
    bar.close()
    stream.write("error: cannot reach")
    assert stream.getvalue().splitlines()[-1] == "error: cannot reach"
    finished = io.StringIO()
    full = tool.Progress(1, stream=finished, enabled=True)
    full.step()
    full.close()
    assert finished.getvalue().count("\n") == 1


def test_errors_of_the_server_side(bot_process, tmp_path):
    env = bot_process["env"]
    wrong_key = cli("send-event", "--key", "not-the-key", env=env)
    assert (wrong_key.returncode, wrong_key.stdout) == (1, "401 bad signature\n")
    invalid = cli("send-event", "--user", "0", env=env)
    assert (invalid.returncode, invalid.stdout) == (1, "400 bad payload\n")


def test_start_names_its_address_and_commands_that_reach_it(bot_process):
    """The lines the bot suggests at start-up work as printed, from a terminal that has none of
    the bot's settings."""
    lines = bot_process["log"].read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if LISTENING.search(line))
    suggested = [line.strip() for line in lines[start + 1:start + 4]]
    bare = _env(bot_process["data"], 1)
    del bare["WEB_PORT"], bare["BOT_DATA_DIR"]
    outputs = []
    for line in suggested:
        words = shlex.split(line)
        settings = dict(word.split("=", 1) for word in words if "=" in word and not word.startswith("-"))
        command = words[len(settings):]
        assert (Path.cwd() / command[0]).resolve() == ROOT / "scripts" / "cli", line
        done = cli(*command[1:], env={**bare, **settings})
        assert done.returncode == 0, (line, done.stdout, done.stderr)
        outputs.append((command[1:], done.stdout))
    assert [args for args, _ in outputs] == [
        ["send-event", "--user", "123", "--amount", "150"], ["balance", "123"], ["press", "123", "pay_trubute"]]
    assert outputs[0][1] == "200 ok\n"
    assert outputs[1][1].splitlines()[1].startswith("user 123: balance ")
    assert "Выберите сумму пополнения через Tribute:" in outputs[2][1]


@pytest.mark.parametrize("inside", [True, False], ids=["from the project", "from elsewhere"])
def test_cli_run_by_an_interpreter_without_the_bots_dependencies_says_what_to_run(tmp_path, inside):
    # -S leaves out site-packages: the interpreter then has only its standard library.
    where = ROOT if inside else tmp_path
    done = subprocess.run([sys.executable, "-S", str(BOT / "cli.py"), "say", "123", "hello there"], cwd=where,
                          capture_output=True, text=True, timeout=60)
    wrapper = "scripts/cli" if inside else str(ROOT / "scripts" / "cli")
    assert (done.returncode, done.stdout) == (2, "")
    [line] = done.stderr.splitlines()
    assert "has no aiohttp" in line
    assert line.endswith(f"run {wrapper} say 123 'hello there' instead (it uses the bot's environment)")


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["send-event", "--currency", "XYZ"], 2, "unknown currency 'XYZ'"),
        (["send-event", "--user", "abc"], 2, "user id must be an integer, not 'abc'"),
        (["send-event", "--amount", "ten"], 2, "amount must be a number (minor units), not 'ten'"),
        (["send-event", "--amount", "NaN"], 2, "amount must be a finite number"),
        (["send-event", "--repeat", "0"], 2, "must be a whole number of at least 1"),
        (["send-event"], 2, "no webhook key: set TRIBUTE_API_KEY or pass --key"),
        (["send-event", "--key", "k", "--url", "http://127.0.0.1:{closed}/tribute/webhook"], 3,
         "cannot reach http://127.0.0.1:{closed}/tribute/webhook"),
        (["press", "12x", "pay_trubute"], 2, "user id must be an integer, not '12x'"),
        (["press", "5", "pay_trubute", "--url", "http://127.0.0.1:{closed}/telegram/webhook"], 3, "cannot reach"),
        (["say", "5"], 2, "say needs a TEXT, or --sticker"),
        (["balance", "1", "--database-url", "sqlite+aiosqlite:///{tmp}/none.db"], 3, "no bot database at"),
        (["frobnicate"], 2, "invalid choice"),
    ],
)
def test_bad_input_is_refused_clearly(tmp_path, args, code, message):
    with socket.socket() as held:
        # Bound but not listening: refused, and no other test can take the port meanwhile.
        held.bind(("127.0.0.1", 0))
        closed = held.getsockname()[1]
        args = [a.format(closed=closed, tmp=tmp_path) for a in args]
        env = _env(tmp_path / "empty-data", closed)  # no key anywhere, no bot running
        done = cli(*args, env=env)
    assert done.returncode == code, (done.stdout, done.stderr)
    assert message.format(closed=closed, tmp=tmp_path) in done.stderr
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "none.db").exists()


@pytest.mark.parametrize("command", [[], ["send-event"], ["press"], ["say"], ["balance"]])
def test_every_command_has_help(command):
    done = cli(*command, "--help")
    assert done.returncode == 0
    assert done.stdout.startswith("usage: cli.py")


def test_balance_lists_recent_payments_newest_first(tmp_path, no_bot_port):
    import asyncio

    import database

    url = f"sqlite+aiosqlite:///{tmp_path / 'bot.db'}"

    async def fill():
        engine = database.make_engine(url)
        await database.create_schema(engine)
        async with database.make_session_maker(engine)() as session:
            await database.update_balance(session, 7, 3.75)
            for amount in (1.25, 2.5):
                await database.add_payment(session, 7, amount, "tribute")
        await engine.dispose()

    asyncio.run(fill())
    done = cli("balance", "7", "--database-url", url, "--limit", "1", env=dict(os.environ, WEB_PORT=str(no_bot_port)))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # With no bot to compare with, the first line says which database was read.
    assert lines[0] == f"database: SQLite file {tmp_path / 'bot.db'} (--database-url; no bot answers on 127.0.0.1:{no_bot_port})"
    assert lines[1] == "user 7: balance 3.75"
    assert len(lines) == 4 and lines[3].split()[2:] == ["2.50", "tribute", "success"]
