""".ci/run's own logic, on stand-in interpreters, test command and database scripts: which
stage runs what where, the database stage's servers, and the exit status."""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

FAKE_TEST = """#!/usr/bin/env bash
# Stands in for scripts/test: records how it was called, answers as told in outcomes/.
line="PYTHON=$PYTHON SANITIZE=${TRIBUTE_PAY_SANITIZE:-} WERROR=${TRIBUTE_PAY_WERROR:-} \\
PG=${TEST_POSTGRES_URL:-} REDIS=${TEST_REDIS_URL:-} ARGS=$*"
echo "$line" >> "$(dirname "$0")/../calls"
n=$(wc -l < "$(dirname "$0")/../calls")
rc=$(cat "$(dirname "$0")/../outcomes/$n" 2>/dev/null || echo 0)
case $rc in
  0) echo "3 passed in 0.10s" ;;
  1) echo "1 failed, 2 passed in 0.10s" ;;
  5) echo "no tests ran in 0.01s" ;;
esac
exit "$rc"
"""


@pytest.fixture
def ci(tmp_path):
    """A tree with the real .ci/run, and stand-ins for everything it calls."""
    tree = tmp_path / "tree"
    (tree / ".ci").mkdir(parents=True)
    shutil.copy(ROOT / ".ci" / "run", tree / ".ci" / "run")
    (tree / "scripts").mkdir()
    (tree / "outcomes").mkdir()
    _script(tree / "scripts" / "test", FAKE_TEST)
    versions = tmp_path / "pyenv" / "versions"
    for version in ("3.11.9", "3.12.4", "3.13.1"):
        _script(versions / version / "bin" / "python", f'#!/bin/sh\necho "Python {version}"\n')
    bin_dir = tmp_path / "bin"
    _script(bin_dir / "pyenv", f'#!/bin/sh\necho "{tmp_path / "pyenv"}"\n')
    _script(bin_dir / "nproc", "#!/bin/sh\necho 2\n")

    class Tree:
        root = tree
        versions_dir = versions

        def server(self, name: str, url: str | None) -> None:
            """.ci/NAME.sh printing URL, or failing (None)."""
            body = f'#!/bin/sh\necho "{url}"\n' if url else "#!/bin/sh\necho 'no server' >&2\nexit 1\n"
            _script(tree / ".ci" / name, body)

        def outcome(self, call: int, code: int) -> None:
            (tree / "outcomes" / str(call)).write_text(str(code))

        def run(self) -> tuple[int, str, list[str]]:
            # What the caller's shell may hold (this suite's own run under the sanitizer, say)
            # must not change the stages.
            env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "HOME": str(tmp_path),
                   "TRIBUTE_PAY_SANITIZE": "ON", "TEST_POSTGRES_URL": "postgresql://elsewhere/x",
                   "TEST_REDIS_URL": "redis://elsewhere/1"}
            for name in ("PYTHON", "TRIBUTE_CI_WORKERS", "LD_PRELOAD"):
                env.pop(name, None)
            done = subprocess.run(["bash", str(tree / ".ci" / "run")], env=env, capture_output=True, text=True,
                                  timeout=60)
            calls = (tree / "calls").read_text().splitlines() if (tree / "calls").exists() else []
            return done.returncode, done.stdout + done.stderr, calls

    return Tree()


def _script(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def test_stages_and_where_each_runs(ci):
    ci.server("postgres.sh", "postgresql+asyncpg://u@127.0.0.1:1/db")
    ci.server("redis.sh", "redis://127.0.0.1:2/0")
    code, out, calls = ci.run()
    assert code == 0, out
    py = {v: str(ci.versions_dir / v / "bin" / "python") for v in ("3.11.9", "3.12.4", "3.13.1")}
    parallel = "-q -p no:cacheprovider -n 2 --dist worksteal"
    sensitive = ("tests/test_import.py tests/test_native_layer.py tests/test_runtime.py tests/test_fast_paths.py "
                 "tests/test_attr_cache.py tests/test_typing.py tests/test_routing.py tests/test_webhook_leaks.py tests/test_dialogue_leaks.py")
    assert calls == [
        f"PYTHON={py['3.12.4']} SANITIZE= WERROR=ON PG= REDIS= ARGS={parallel}",
        f"PYTHON={py['3.11.9']} SANITIZE= WERROR=ON PG= REDIS= ARGS={parallel} {sensitive}",
        f"PYTHON={py['3.13.1']} SANITIZE= WERROR=ON PG= REDIS= ARGS={parallel} {sensitive}",
        f"PYTHON={py['3.12.4']} SANITIZE=ON WERROR=ON PG= REDIS= ARGS={parallel} -m not slow",
        f"PYTHON={py['3.12.4']} SANITIZE= WERROR=ON PG=postgresql+asyncpg://u@127.0.0.1:1/db "
        f"REDIS=redis://127.0.0.1:2/0 ARGS={parallel} -m postgres or redis",
    ]
    summary = out[out.index("=== summary"):].splitlines()
    assert len(summary) == 6 and all(line.startswith("ok ") and line.endswith("3 passed in 0.10s")
                                     for line in summary[1:]), out


@pytest.mark.parametrize("failing_call", [1, 2, 4, 5], ids=["whole suite", "other interpreter", "sanitizer",
                                                            "database"])
def test_any_failing_stage_fails_the_run_and_the_rest_still_runs(ci, failing_call):
    ci.server("postgres.sh", "postgresql+asyncpg://u@127.0.0.1:1/db")
    ci.outcome(failing_call, 1)
    code, out, calls = ci.run()
    assert code == 1
    assert len(calls) == 5
    [failed] = [line for line in out.splitlines() if line.startswith("FAIL ")]
    assert failed.endswith("1 failed, 2 passed in 0.10s")


def test_nothing_collected_fails_a_test_stage_but_not_the_database_stage(ci):
    ci.server("postgres.sh", "postgresql+asyncpg://u@127.0.0.1:1/db")
    ci.outcome(5, 5)  # the database stage: no tests for these servers (yet)
    code, out, _ = ci.run()
    assert code == 0, out
    assert "no tests collected" in out

    ci.outcome(1, 5)
    (ci.root / "calls").unlink()
    code, out, _ = ci.run()
    assert code == 1


def test_servers_that_cannot_start_or_are_missing_are_said_and_their_stage_left_out(ci):
    ci.server("postgres.sh", None)
    code, out, calls = ci.run()
    assert code == 0, out
    assert len(calls) == 4  # no database stage without a server
    assert "PostgreSQL could not be started here; its tests were skipped" in out
    assert "no .ci/redis.sh: the Redis tests are skipped" in out

    ci.server("redis.sh", "redis://127.0.0.1:2/0")
    (ci.root / "calls").unlink()
    code, out, calls = ci.run()
    assert calls[-1].endswith("-m postgres or redis") and "PG= REDIS=redis://127.0.0.1:2/0" in calls[-1]


def test_promtool_is_made_sure_of_before_the_stages(ci):
    # The stand-in says where it was called from, and whether the stages will know they are CI.
    _script(ci.root / ".ci" / "promtool.sh",
            '#!/bin/sh\necho "promtool.sh TRIBUTE_CI=$TRIBUTE_CI $(wc -l < calls 2>/dev/null || echo 0)" >> promtool.log\n')
    code, out, calls = ci.run()
    assert code == 0, out
    # Once, before the first stage, with CI said to the stages' tests.
    assert (ci.root / "promtool.log").read_text() == "promtool.sh TRIBUTE_CI=1 0\n"

    _script(ci.root / ".ci" / "promtool.sh", "#!/bin/sh\nexit 1\n")
    code, out, _ = ci.run()
    assert code == 0  # the rules' tests then fail in their stage, which says why
    assert "promtool could not be installed here: the alerting rules' tests fail" in out
