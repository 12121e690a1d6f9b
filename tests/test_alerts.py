"""The alerting rules shipped with the reference bot (examples/bot/alerts.yml): valid for
Prometheus, and firing as their unit tests (alerts_test.yml beside them) say. promtool comes
with the distribution's prometheus package; .ci/run installs it and sets TRIBUTE_CI, so there
a missing promtool fails instead of skipping."""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

BOT = Path(__file__).resolve().parents[1] / "examples" / "bot"


@pytest.fixture(scope="module")
def promtool() -> str:
    found = shutil.which("promtool")
    if found is None:
        if os.environ.get("TRIBUTE_CI"):
            pytest.fail("promtool is missing in CI (.ci/promtool.sh installs the prometheus package)")
        pytest.skip("promtool is not installed (Debian: apt-get install prometheus)")
    return found


def _promtool(promtool: str, *args: str) -> subprocess.CompletedProcess:
    # promtool is no Python program: the sanitizer runtimes preloaded for the module stay out.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([promtool, *args], cwd=BOT, env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("args", [("check", "rules", "alerts.yml"), ("test", "rules", "alerts_test.yml")],
                         ids=["check", "unit tests"])
def test_the_alerting_rules(promtool, args):
    done = _promtool(promtool, *args)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "SUCCESS" in done.stdout + done.stderr


def test_a_rule_that_does_not_fire_as_tested_fails(promtool, tmp_path):
    # The unit tests hold: a threshold moved past what they feed makes them fail.
    rules = (BOT / "alerts.yml").read_text()
    assert "* 60 > 5" in rules
    (tmp_path / "alerts.yml").write_text(rules.replace("* 60 > 5", "* 60 > 50"))
    shutil.copy(BOT / "alerts_test.yml", tmp_path / "alerts_test.yml")
    done = subprocess.run([promtool, "test", "rules", "alerts_test.yml"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    assert done.returncode != 0
    assert "TributeWebhookErrors" in done.stdout + done.stderr
