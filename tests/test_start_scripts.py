"""When scripts/run-bot rebuilds the module: only for a change of what the build reads (the
sources, CMakeLists.txt, pyproject.toml) or of the interpreter, never for anything else."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
LIB = ROOT / "scripts" / "lib" / "venv.bash"


@pytest.fixture
def checkout(tmp_path):
    """A copy of what the build reads, plus files it does not."""
    tree = tmp_path / "checkout"
    shutil.copytree(ROOT / "src", tree / "src")
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md"):
        shutil.copy(ROOT / name, tree / name)
    (tree / "tests").mkdir()
    (tree / "tests" / "test_x.py").write_text("def test_x(): pass\n")
    return tree


def bash(checkout: Path, script: str, python: str = sys.executable, venv: Path | None = None) -> str:
    env = {**os.environ, "PY": python, "VENV": str(venv or "")}
    done = subprocess.run(["bash", "-c", f'set -euo pipefail; . "{LIB}"; {script}'], cwd=checkout, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def inputs_hash(checkout: Path, python: str = sys.executable) -> str:
    return bash(checkout, 'build_inputs_hash "$PY"', python)


def _source(tree: Path) -> Path:
    return sorted((tree / "src").rglob("*.cpp"))[0]


def _append(path: Path, text: str = "\n# x\n") -> None:
    with path.open("a") as f:
        f.write(text)


EDITS = {
    "a source edited": (lambda t: _append(_source(t), "\n// x\n"), True),
    "a source added": (lambda t: (t / "src" / "pyrt" / "extra.hpp").write_text("#pragma once\n"), True),
    "a source removed": (lambda t: _source(t).unlink(), True),
    "a source renamed": (lambda t: _source(t).rename(_source(t).with_name("zz_renamed.cpp")), True),
    "CMakeLists.txt edited": (lambda t: _append(t / "CMakeLists.txt"), True),
    "pyproject.toml edited": (lambda t: _append(t / "pyproject.toml"), True),
    "a source touched, unchanged": (lambda t: os.utime(_source(t), (1, 1)), False),
    "README.md edited": (lambda t: _append(t / "README.md"), False),
    "a test edited": (lambda t: (t / "tests" / "test_x.py").write_text("def test_y(): pass\n"), False),
}


@pytest.mark.parametrize("edit, rebuilds", EDITS.values(), ids=EDITS.keys())
def test_what_changes_the_build_inputs(checkout, edit, rebuilds):
    before = inputs_hash(checkout)
    assert inputs_hash(checkout) == before  # the same tree hashes the same
    edit(checkout)
    assert (inputs_hash(checkout) != before) == rebuilds


def test_another_interpreter_needs_its_own_build(checkout):
    # Interpreters installed beside this one (pyenv keeps them side by side).
    others = [p for p in Path(sys.base_prefix).parent.glob("3.1[123].*/bin/python")
              if p.resolve() != Path(sys.executable).resolve()]
    other = str(others[0]) if others else getattr(sys, "_base_executable", "")
    if not other or Path(other).resolve() == Path(sys.executable).resolve():
        pytest.skip("no second interpreter on this machine")
    assert inputs_hash(checkout, other) != inputs_hash(checkout)


@pytest.fixture
def venv(tmp_path):
    """An existing environment whose python records how it is called (so no pip runs)."""
    folder = tmp_path / "venv"
    (folder / "bin").mkdir(parents=True)
    python = folder / "bin" / "python"
    python.write_text(f'#!/bin/sh\necho "$*" >> "{tmp_path}/calls"\n')
    python.chmod(0o755)
    return folder


def _pip_calls(venv: Path) -> list[str]:
    calls = venv.parent / "calls"
    return calls.read_text().splitlines() if calls.exists() else []


def test_start_builds_once_then_skips_until_an_input_changes(checkout, venv):
    ensure = 'ensure_bot_venv "$PY" "$VENV"'
    bash(checkout, ensure, venv=venv)  # no stamp yet: built
    assert [c.split()[:3] for c in _pip_calls(venv)] == [["-m", "pip", "install"]]
    assert ".[bot]" in _pip_calls(venv)[0]

    bash(checkout, ensure, venv=venv)
    bash(checkout, ensure, venv=venv)
    assert len(_pip_calls(venv)) == 1  # nothing changed: no pip, no compiler

    EDITS["a source edited"][0](checkout)
    bash(checkout, ensure, venv=venv)
    bash(checkout, ensure, venv=venv)
    assert len(_pip_calls(venv)) == 2


def test_a_failed_build_leaves_no_stamp(checkout, venv):
    (venv / "bin" / "python").write_text("#!/bin/sh\nexit 1\n")
    done = subprocess.run(["bash", "-c", f'set -euo pipefail; . "{LIB}"; ensure_bot_venv "{sys.executable}" "{venv}"'],
                          cwd=checkout, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert not (venv / ".tribute-pay-build").exists()  # the next start tries again


def _ensure(checkout: Path, venv: Path, **env: str) -> list[str]:
    """ensure_bot_venv with the bot's settings `env`; the pip calls it made."""
    import shlex

    settings = "".join(f"export {name}={shlex.quote(value)}; " for name, value in env.items())
    before = len(_pip_calls(venv))
    bash(checkout, f'unset DATABASE_URL REDIS_URL; {settings}ensure_bot_venv "$PY" "$VENV"', venv=venv)
    return _pip_calls(venv)[before:]


PG = "postgresql+asyncpg://bot@127.0.0.1:5432/bot"


def test_the_drivers_the_settings_name_are_installed_once(checkout, venv):
    [call] = _ensure(checkout, venv, DATABASE_URL=PG)
    assert ".[bot,postgres]" in call.split()
    assert _ensure(checkout, venv, DATABASE_URL=PG) == []
    # Redis as well: installed beside what is there.
    [call] = _ensure(checkout, venv, DATABASE_URL=PG, REDIS_URL="redis://127.0.0.1:6379/0")
    assert ".[bot,postgres,redis]" in call.split()
    # Fewer settings need nothing more; a SQLite URL needs no driver of its own.
    assert _ensure(checkout, venv) == []
    assert _ensure(checkout, venv, DATABASE_URL="sqlite+aiosqlite:///bot.db") == []
    # A rebuild keeps the extras installed before.
    EDITS["a source edited"][0](checkout)
    [call] = _ensure(checkout, venv)
    assert ".[bot,postgres,redis]" in call.split()


def test_an_environment_built_by_the_tests_has_every_driver(checkout, venv):
    # scripts/test installs the test extras, which hold the bot's and both drivers.
    bash(checkout, 'write_stamp "$VENV" "$(build_inputs_hash "$PY")" bot,postgres,redis,test', venv=venv)
    assert _ensure(checkout, venv, DATABASE_URL=PG, REDIS_URL="redis://127.0.0.1:6379/0") == []


def test_bots_started_together_build_once(checkout, venv, monkeypatch):
    monkeypatch.delenv("DATABASE_URL", raising=False)
    monkeypatch.delenv("REDIS_URL", raising=False)
    # A slow pip: the second start must wait for the first's build, then find it done.
    python = venv / "bin" / "python"
    python.write_text(f'#!/bin/sh\nsleep 1\necho "$*" >> "{venv.parent}/calls"\n')
    env = {**os.environ, "PY": sys.executable, "VENV": str(venv)}
    starts = [subprocess.Popen(["bash", "-c", f'set -euo pipefail; . "{LIB}"; ensure_bot_venv "$PY" "$VENV"'],
                               cwd=checkout, env=env) for _ in range(3)]
    assert [p.wait(60) for p in starts] == [0, 0, 0]
    assert len(_pip_calls(venv)) == 1


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["serial", "parallel"])
def test_the_postgres_hint_is_the_last_line_of_a_run(workers):
    env = {k: v for k, v in os.environ.items() if k not in ("TEST_POSTGRES_URL", "PYTEST_XDIST_WORKER",
                                                            "PYTEST_ADDOPTS")}
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:randomly",
                           *workers, "tests/test_ops.py::test_health_is_ok_while_the_database_answers"],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    *_, summary, hint = done.stdout.strip().splitlines()
    assert " passed" in summary
    assert hint == ("1 PostgreSQL variants deselected (no TEST_POSTGRES_URL); "
                    "run them with: TEST_POSTGRES_URL=$(.ci/postgres.sh) scripts/test -m postgres")


def test_bench_runs_in_the_environment_that_was_built(checkout):
    (checkout / "scripts" / "lib").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "bench", checkout / "scripts" / "bench")
    shutil.copy(LIB, checkout / "scripts" / "lib" / "venv.bash")
    version = "%d.%d" % sys.version_info[:2]
    venv = checkout / ".venv" / f"plain-{version}"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(f'#!/bin/sh\necho "$*" >> "{checkout}/calls"\n')
    (venv / "bin" / "python").chmod(0o755)
    bash(checkout, 'write_stamp "$VENV" "$(build_inputs_hash "$PY")" bot,postgres', venv=venv)
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "REDIS_URL")}
    done = subprocess.run([str(checkout / "scripts" / "bench"), "--quick", "--json", "a b.json"],
                          env={**env, "PYTHON": sys.executable}, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # No build (the stamp is current), and bench.py of the checkout with the arguments as given.
    assert (checkout / "calls").read_text() == f"{checkout}/bench/bench.py --quick --json a b.json\n"
