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
    """The reference bot started the way the README starts it, with no token and no key, on a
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
    assert balance.stdout.splitlines()[0] == "user 123: balance 1.50"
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
    assert before.startswith("user 321: not registered")

    run = cli("send-event", "--user", "321", "--amount", "1000", "--repeat", "12", "--concurrency", "4",
              "--same-body", env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("sent 12 deliveries of 1 event to ")
    assert "  200 ok               12" in run.stdout
    assert "latency ms:" in run.stdout
    # one delivery replayed twelve times credits once
    assert "processed: 1 of this run's 1 event (credited, or skipped" in run.stdout
    assert "recognised as repeats of a processed event: 11" in run.stdout
    assert cli("balance", "321", env=env).stdout.splitlines()[0] == "user 321: balance 10.00"


@pytest.mark.parametrize(
    "args, processed, repeats, balance",
    [
        # Five events of one user and amount: processed, and the one-minute window keeps four
        # from a credit.
        (["--repeat", "5"], 5, 0, 1.0),
        # Five payments of their own.
        (["--repeat", "5", "--distinct"], 5, 0, 5.1),
        # Two events, each delivered three times with a new sent_at: the ledger's repeats.
        (["--repeat", "2", "--distinct", "--resend", "2"], 2, 4, 2.01),
    ],
    ids=["repeat", "distinct", "resend"],
)
def test_the_summary_says_what_the_ledger_holds_of_this_run(bot_process, args, processed, repeats, balance):
    env = bot_process["env"]
    user = str(400 + len(args) + ("--resend" in args) + 7 * ("--distinct" in args))
    run = cli("send-event", "--user", user, "--amount", "100", "--concurrency", "3", *args, env=env)
    assert run.returncode == 0, run.stderr
    assert f"processed: {processed} of this run's {processed} events" in run.stdout
    assert f"recognised as repeats of a processed event: {repeats}\n" in run.stdout
    # Summed in the order the credits landed, so within a rounding of the exact sum.
    shown = cli("balance", user, env=env).stdout.splitlines()[0]
    assert shown.startswith(f"user {user}: balance ") and float(shown.rsplit(" ", 1)[1]) == pytest.approx(balance)


def test_concurrent_runs_each_report_their_own_events(bot_process):
    """Two load runs of one user and the same amounts at once: each counts its own deliveries
    and its own events in the ledger, not the other's credits."""
    env = bot_process["env"]
    args = [sys.executable, str(BOT / "cli.py"), "send-event", "--distinct", "--repeat", "60", "--resend", "1",
            "--user", "700", "--concurrency", "6"]
    runs = [subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(2)]
    outputs = [run.communicate(timeout=120) for run in runs]
    for run, (out, err) in zip(runs, outputs):
        assert run.returncode == 0, err
        assert out.startswith("sent 120 deliveries of 60 events to ")
        assert "  200 ok               120" in out
        assert "processed: 60 of this run's 60 events" in out
        assert "recognised as repeats of a processed event: 60\n" in out
        assert not re.search(r": -\d", out), out
    # Every amount was paid by both runs within the minute, at one process: credited once.
    payments = cli("balance", "700", "--limit", "500", env=env).stdout.count("tribute  success")
    assert payments == 60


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
    assert outputs[1][1].startswith("user 123: balance ")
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


def test_balance_lists_recent_payments_newest_first(tmp_path):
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
    done = cli("balance", "7", "--database-url", url, "--limit", "1")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "user 7: balance 3.75"
    assert len(lines) == 3 and lines[2].split()[2:] == ["2.50", "tribute", "success"]
