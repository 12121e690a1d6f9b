"""The table, the spread between runs, and where the native module's time goes under cProfile."""
from __future__ import annotations

import cProfile
import gc
import json
import pstats
import sys
import time
from pathlib import Path

from bench_common import BENCH_DIR, cpu_model


# profile hints


def _profile(ctx, run, per: int = 1) -> str:
    """Where the native module's time goes, as far as cProfile can see: the Python-level
    functions it calls directly (stand-ins and framework code), by cumulative time, and how
    much is left for the module itself and the C-level calls it makes."""
    prof = cProfile.Profile()
    with ctx:
        t0 = time.perf_counter()
        prof.enable()
        gc_runs = _count_gc(run)
        prof.disable()
        total = time.perf_counter() - t0
    stats = pstats.Stats(prof).stats
    here = {str(BENCH_DIR / f) for f in ("bench_common.py", "bench_webhook.py", "bench_dialogue.py")}

    def native(entry):
        # The profiler cannot see inside native frames: what the module calls shows up as
        # called by its coroutine's `send` (or by the bench loop, for its plain functions).
        return (entry[0] in here and entry[2] in ("run", "drive", "<lambda>")) or (
            entry[0] == "~" and "tribute_pay" in entry[2])

    direct, callee_time = [], 0.0
    for entry, (cc, nc, tt, ct, callers) in stats.items():
        if native(entry):
            continue
        mine = [v for c, v in callers.items() if native(c)]
        if mine:
            ct_direct = sum(v[3] for v in mine)
            n_direct = sum(v[1] for v in mine)
            filename, line, func = entry
            direct.append((ct_direct, n_direct, f"{Path(filename).name}:{line}({func})" if filename != "~" else func))
            callee_time += ct_direct
    direct.sort(reverse=True)
    lines = [f"    under cProfile: {total * 1e3:.0f} ms in all; the Python-level and builtin calls made straight "
             f"from the native module take {callee_time * 1e3:.0f} ms, the module itself and what it runs in C "
             f"the other {(total - callee_time) * 1e3:.0f} ms; {gc_runs} garbage collections"]
    for ct, nc, where in direct[:12]:
        lines.append(f"    {ct * 1e3:8.1f} ms  {nc:7d} calls  {ct / max(nc, 1) * 1e6:7.2f} µs/call  {where}")
    return "\n".join(lines)


def _count_gc(run) -> int:
    runs = [0]

    def callback(phase, info):
        if phase == "start":
            runs[0] += 1

    gc.callbacks.append(callback)
    try:
        run()
    finally:
        gc.callbacks.remove(callback)
    return runs[0]


# --------------------------------------------------------------------------------------------
# the table


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, native=None, python=None, unit="µs", ratio=None, target="", met=None, note="",
            ratio_suffix=""):
        self.rows.append(dict(figure=figure, native=native, python=python, unit=unit, ratio=ratio,
                              ratio_suffix=ratio_suffix, target=target, met=met, note=note))

    @staticmethod
    def _value(v, unit):
        if v is None:
            return ""
        if isinstance(v, str):
            return v
        if unit == "µs":
            return f"{v:.2f} µs"
        if unit == "/s":
            return f"{v:,.0f}/s"
        return f"{v}{unit}"

    def print(self):
        headers = ("figure", "native (C++)", "Python peer", "ratio", "target", "met", "note")
        cells = []
        for r in self.rows:
            met = "" if r["met"] is None else ("yes" if r["met"] else "NO")
            ratio = "" if r["ratio"] is None else f"{r['ratio']:.2f}{r['ratio_suffix']}"
            cells.append((r["figure"], self._value(r["native"], r["unit"]), self._value(r["python"], r["unit"]),
                          ratio, r["target"], met, r["note"]))
        widths = [max(len(str(c[i])) for c in cells + [headers]) for i in range(len(headers))]
        line = "  ".join("{:<%d}" % w for w in widths)
        print(line.format(*headers))
        print(line.format(*("-" * w for w in widths)))
        for c in cells:
            print(line.format(*c).rstrip())


def compare(paths) -> int:
    """The spread of every figure between runs written with --json: (max - min) / min."""
    runs = [json.loads(Path(p).read_text()) for p in paths]
    print(f"{'figure':58s} {'native':>8s} {'Python':>8s} {'ratio':>8s}")
    worst = {}
    for row in runs[0]["rows"]:
        same = [next((r for r in run["rows"] if r["figure"] == row["figure"]), None) for run in runs]
        if any(s is None for s in same):
            continue
        cells = []
        for key in ("native", "python", "ratio"):
            values = [s[key] for s in same]
            if all(isinstance(v, (int, float)) and v for v in values):
                spread = (max(values) - min(values)) / min(abs(v) for v in values)
                worst[key] = max(worst.get(key, 0.0), spread)
                cells.append(f"{spread:7.1%}")
            else:
                cells.append(f"{'':>7s}")
        print(f"{row['figure'][:58]:58s} " + " ".join(f"{c:>8s}" for c in cells))
    print("largest spread: " + ", ".join(f"{k} {v:.1%}" for k, v in worst.items()))
    return 0


def _report(args, table, notes, hints, started, cores, usable) -> int:
    print()
    table.print()
    print(f"\nratio = native / Python: of the times (lower is better), of the rates over HTTP (higher is "
          f"better), of the native module with N entries against an empty cache for the replay cache; "
          f"times are the minimum batch of interleaved rounds, rates over HTTP the median round. Whole run {time.perf_counter() - started:.0f} s.")
    for note in notes:
        print("note: " + note)
    for h in hints:
        print("\n" + h)
    if args.json:
        Path(args.json).write_text(json.dumps(dict(python=sys.version.split()[0], cpu=cpu_model(), cores=cores,
                                                   usable=usable,
                                                   quick=args.quick, rows=table.rows, notes=notes), indent=1))
    return 0
