"""The type stub agrees with the module and type-checks with the reference bot."""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "tribute_pay.pyi"


def test_the_stub_declares_every_name_the_module_binds(tp):
    import ast

    declared = set()
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            declared |= {a.asname for a in node.names if a.asname}
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            declared.add(node.name)
    bound = {name for name in vars(tp) if not name.startswith("__")}
    # Bound only when the bot's database has them.
    optional = {"claim_tribute_event", "record_tribute_event"}
    assert bound - optional == declared - optional
    assert bound & optional <= declared


@pytest.mark.slow
def test_mypy_accepts_the_stub_and_the_reference_bot(tmp_path, monkeypatch):
    api = pytest.importorskip("mypy.api")
    monkeypatch.setenv("MYPYPATH", str(ROOT / "src"))
    out, err, status = api.run(
        ["--ignore-missing-imports", "--cache-dir", str(tmp_path), str(ROOT / "examples" / "bot"), str(STUB)]
    )
    assert status == 0, out + err
