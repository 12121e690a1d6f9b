"""The bench's modules import in layers: each module of bench/ reaches only modules below it, so
none of them can see another half-initialised (the circle this guards against once made a
helper script fail with a partly imported bench.py)."""
from __future__ import annotations

import ast
import os
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1] / "bench"


def bench_modules() -> dict[str, Path]:
    return {p.stem: p for p in sorted(BENCH.glob("*.py"))}


def imported(path: Path, local: set[str]) -> set[str]:
    """The bench modules a file imports, anywhere in it (a deferred import inside a function
    closes a circle as surely as one at the top)."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names.add(node.module.split(".")[0])
    return names & local


def cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One circle of the graph as a path that returns to its start, or None."""
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state and (found := visit(nxt)):
                return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state and (found := visit(node)):
            return found
    return None


def test_the_bench_imports_have_no_circle():
    modules = bench_modules()
    graph = {name: imported(path, set(modules)) - {name} for name, path in modules.items()}
    assert "bench" in graph and graph["bench"], "bench.py imports the figure modules"
    found = cycle(graph)
    assert found is None, "import circle in bench/: " + " -> ".join(found)


def test_the_circle_finder_sees_a_circle():
    assert cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}) == ["a", "b", "c", "a"]
    assert cycle({"a": {"b"}, "b": set()}) is None


def test_each_bench_module_imports_on_its_own():
    # In a process of its own each: the bench sets the bot's configuration in the environment
    # at import, which this process's other tests must not see. The peer finds its host through
    # the path that the bench's base layer sets, as in every run of the bench.
    for name in bench_modules():
        done = subprocess.run([sys.executable, "-c", f"import bench_common, {name}"], cwd=BENCH, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=str(BENCH)), timeout=120)
        assert done.returncode == 0, f"import {name}:\n{done.stderr[-2000:]}"
