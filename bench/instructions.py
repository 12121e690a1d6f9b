"""Instructions per delivery (or per dialogue set) on the bench's in-process stand-ins, counted
by callgrind: the figure that the shared machine's noise does not move, for judging a fast path
or a structural change by what it saves. A side (`--impl native` for the module installed beside
this interpreter, `python` for bench/tribute_pay_py.py, `floor` for the calls any implementation
makes) runs a path's loop of bench_webhook.py or bench_dialogue.py under `valgrind
--tool=callgrind` for N and for 2N iterations, and the figure is the difference of the two totals
divided by N, so start-up, warm-up and set-up cancel. One valgrind process imports everything
once with instrumentation off (aiogram's types are built on first use rather than at import,
which leaves the loops' counts as they are and saves most of a minute; `--full-import` builds
them), then forks a child per run; collection is on only inside the loop, which runs within a
call of `sorted`. The imports take about ten seconds under valgrind, each figure a few more, and
figures asked for together (`--path all --impl native,python`) share the imports and run in
parallel. The handlers are awaited from one Python coroutine, as the bench times them and as
aiohttp and aiogram call them (`--driver send` or `task` for the other ways). `--top K` adds the
K functions of the 2N run that spend the most instructions themselves (`callgrind_annotate`);
`--standins` (3.12+) the instructions spent inside each stand-in, which must match between the
sides for a comparison to be fair; `--simulate` callgrind's cache and branch model. It runs with
the interpreter that runs it and the module installed in that environment:

    .venv/plain-3.12/bin/python bench/instructions.py --path credited --impl native --count 200 --top 15
    .venv/plain-3.11/bin/python bench/instructions.py --path all --impl native,python
    .venv/plain-3.13/bin/python bench/instructions.py --path credited,dialogue --impl all --standins
"""
from __future__ import annotations

import argparse
import gc
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

# path name: the row of bench_webhook.WEBHOOK_PATHS it runs (the dialogue is its own loop)
PATHS = {
    "credited": "credited",
    "duplicate": "duplicate",
    "replay": "replay",
    "ignored": "ignored",
    "400": "400 bad payload",
    "401": "401 bad signature",
    "500": "500 body not JSON",
    "500db": "500 database fails",
    "sqlalchemy": "credited, SQLAlchemy's query + event ledger",
    "dialogue": None,
}
IMPLS = ("native", "python", "floor")
# The paths a floor is written for; the others print "n/a" in the floor's column.
FLOORED = ("credited", "dialogue")
# Collection is on only while this C function runs: the loop is called from inside it.
TOGGLE = "builtin_sorted"


# --------------------------------------------------------------------------------------------
# the child: one side's loop, under callgrind


def _module(impl: str):
    if impl == "native":
        import tribute_pay

        return tribute_pay
    import tribute_pay_py

    return tribute_pay_py


def _webhook_loop(label: str, impl: str, driver: str):
    """run(n) for one webhook path of one side, and the context its names are bound in."""
    import contextlib

    from bench_common import Rebound
    from bench_webhook import WEBHOOK_PATHS, _Floor, _PathRunner

    kind, step, extra, _expect, _counter, _target = WEBHOOK_PATHS[label]
    if impl == "floor":
        if label != "credited":
            raise SystemExit(f"the floor is written for the credited delivery only, not for {label!r}")
        floor = _Floor(200, driver)
        return floor.run, contextlib.nullcontext()
    mod = _module(impl)
    runner = _PathRunner(mod, kind, step, extra, 200, driver)
    return runner.run, Rebound(mod, **runner.names)


def _dialogue_loop(impl: str, driver: str):
    """run(n) for n sets of the four handlers (light keyboards), and the context of their names."""
    import contextlib

    from bench_common import Rebound, drive, run_driven
    from bench_dialogue import dialogue_set

    import tribute_pay_py

    mod = None if impl == "floor" else _module(impl)
    calls, names = dialogue_set(tribute_pay_py, floor=impl == "floor")
    if mod is not None:
        calls = [(getattr(mod, fname), call) for fname, call in calls]

    sets = len(calls)

    def make(i):
        f, call = calls[i % sets]
        return call(f)

    def run(n):
        if driver != "send":
            run_driven(make, n * sets, driver)
            return
        for _ in range(n):
            for f, call in calls:
                drive(call(f))

    return run, (contextlib.nullcontext() if mod is None else Rebound(mod, **names))


def _import_aiogram_unbuilt() -> None:
    """aiogram builds the validators of its 600-odd Telegram types at import (seconds natively,
    most of a minute under valgrind). Here each type is built when it is first used, with the
    namespace aiogram would have given it: the loops' counts are the same either way
    (`--full-import` shows it), and only the few types that the bot builds at import are built."""
    import pydantic

    rebuild = pydantic.BaseModel.__dict__["model_rebuild"].__func__
    namespace = {}

    def deferred(cls, *args, _types_namespace=None, **kwargs):
        if importing:
            namespace.update(_types_namespace or {})
            return None
        return rebuild(cls, *args, _types_namespace=_types_namespace or namespace, **kwargs)

    from pydantic._internal import _config

    importing = True
    pydantic.BaseModel.model_rebuild = classmethod(deferred)
    # aiogram's methods are models too, built at class creation unless deferred.
    default = _config.config_defaults.get("defer_build", False)
    _config.config_defaults["defer_build"] = True
    try:
        import aiogram  # noqa: F401
        import aiogram.types  # noqa: F401
    finally:
        _config.config_defaults["defer_build"] = default
        importing = False


def _run_job(path: str, impl: str, count: int, driver: str) -> None:
    """In a forked child of the server: one side's loop, collected."""
    label = PATHS[path]
    run, bound = _dialogue_loop(impl, driver) if label is None else _webhook_loop(label, impl, driver)
    with bound:
        run(50)  # warm: specialisation, the module's caches, free lists
        gc.collect()
        gc.disable()
        sorted((0,), key=lambda _: run(count))


def server(jobs: list[tuple[str, str, int]], parallel: int, driver: str) -> int:
    """Under valgrind: the imports once, then each job in a child of its own (fork), at most
    `parallel` at a time; prints "pid path impl count" per child for the parent."""
    import bench_common  # noqa: F401  (the configuration the bot's modules read at import)
    import bench_dialogue  # noqa: F401
    import bench_webhook  # noqa: F401
    import tribute_pay  # noqa: F401
    import tribute_pay_py  # noqa: F401

    # Instrumentation was off through the imports, which so run at nearly full speed; it is
    # switched on here, in this process, because a forked child is out of callgrind_control's reach.
    switched = subprocess.run(["callgrind_control", "-i", "on", str(os.getpid())], capture_output=True, text=True)
    if switched.returncode != 0 or "rror" in switched.stdout + switched.stderr:
        print(f"callgrind_control could not switch instrumentation on: {switched.stdout}{switched.stderr}",
              file=sys.stderr)
        return 3
    running: dict[int, tuple] = {}
    failed = 0
    pending = list(jobs)
    while pending or running:
        while pending and len(running) < parallel:
            job = pending.pop(0)
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    _run_job(*job, driver)
                except BaseException as error:  # noqa: BLE001  (reported, and the child's exit says so)
                    import traceback

                    traceback.print_exc()
                    code = 3 if not isinstance(error, SystemExit) else 4
                    print(f"{job[0]}/{job[1]}: {error}", file=sys.stderr)
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
            running[pid] = job
            print(pid, *job, flush=True)
        pid, status = os.wait()
        if running.pop(pid, None) is not None and status != 0:
            failed += 1
    return 3 if failed else 0


# --------------------------------------------------------------------------------------------
# the parent: the server under valgrind, and the differences of its children's counts


def _totals(out: Path) -> dict[str, int]:
    """The run's totals by event (Ir, and with the simulation the misses and mispredictions)."""
    text = out.read_text(errors="replace")
    events = re.search(r"^events:\s*(.+)$", text, re.M)
    totals = re.search(r"^(?:totals|summary):\s*([\d ]+)$", text, re.M)
    if not events or not totals:
        raise SystemExit(f"callgrind wrote no total into {out}")
    values = [int(v) for v in totals.group(1).split()]
    return dict(zip(events.group(1).split(), values + [0] * (len(events.group(1).split()) - len(values))))


# What the simulation adds, as printed: (label, the events summed)
SIMULATED = (("L1 data misses", ("D1mr", "D1mw")), ("last-level misses", ("ILmr", "DLmr", "DLmw")),
             ("mispredicted branches", ("Bcm", "Bim")))


def measure(paths, impls, count: int, workdir: Path, parallel: int = 4, full_import: bool = False,
            simulate: bool = False, standins: bool = False, driver: str = "await") -> dict:
    """{(path, impl): ({event: count per iteration}, the callgrind file of the 2N run)}."""
    jobs = [(path, impl, n) for path in paths for impl in impls for n in (count, 2 * count)
            if impl != "floor" or path in FLOORED]
    spec = ",".join(f"{p}:{i}:{n}" for p, i, n in jobs)
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={workdir}/cg.%p", "--instr-atstart=no",
           "--collect-atstart=no", f"--toggle-collect={TOGGLE}"]
    if simulate:
        cmd += ["--cache-sim=yes", "--branch-sim=yes"]
    # With the stand-ins' share asked for, every Python frame runs through a trampoline of its
    # own (3.12's perf support), which callgrind sees as a function and the map names.
    cmd += [sys.executable, *(["-X", "perf"] if standins else []), str(Path(__file__).resolve()),
            "--server", spec, "--parallel", str(parallel), "--driver", driver]
    if full_import:
        cmd.append("--full-import")
    # A fixed hash seed: the runs' dicts and sets probe alike.
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    pids = {}
    for line in proc.stdout.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0].isdigit():
            pids[(parts[1], parts[2], int(parts[3]))] = int(parts[0])
    if proc.returncode != 0 or len(pids) != len(jobs):
        tail = "\n".join([line for line in proc.stderr.splitlines() if not line.startswith("==")][-20:])
        raise SystemExit(f"the runs under callgrind failed (exit {proc.returncode}):\n{tail}")
    result = {}
    for path in paths:
        for impl in impls:
            if (path, impl, count) not in pids:
                continue
            small, large = (_totals(workdir / f"cg.{pids[(path, impl, n)]}") for n in (count, 2 * count))
            if small.get("Ir", 0) == 0 or large.get("Ir", 0) <= small["Ir"]:
                raise SystemExit(f"{path}/{impl}: callgrind counted {small.get('Ir')} and {large.get('Ir')} "
                                 f"instructions: the loop was not seen (is {TOGGLE} among the interpreter's symbols?)")
            per = {event: (large[event] - small.get(event, 0)) / count for event in large}
            if standins:
                shares = [_standin_shares(workdir / f"cg.{pids[(path, impl, n)]}", pids[(path, impl, n)])
                          for n in (count, 2 * count)]
                per["standins"] = {name: (shares[1].get(name, 0) - shares[0].get(name, 0)) / count
                                   for name in shares[0].keys() | shares[1].keys()}
            result[(path, impl)] = (per, workdir / f"cg.{pids[(path, impl, 2 * count)]}")
    if standins:
        for pid in pids.values():
            Path(f"/tmp/perf-{pid}.map").unlink(missing_ok=True)
        Path(f"/tmp/perf-{_server_pid(workdir, pids)}.map").unlink(missing_ok=True)
    return result


# The files of the stand-ins, and what in them is the bench's own driving, not host work.
STANDIN_FILES = ("bench_common.py", "bench_webhook.py", "bench_dialogue.py")
DRIVING = re.compile(r"(^|\.)(drive|run|timed|once|_PathRunner\..*|_Floor\..*|<lambda>|_dialogue_floor\..*)$")


def _standin_shares(out: Path, pid: int) -> dict[str, int]:
    """Instructions of the run spent inside each stand-in (inclusive), by its qualified name."""
    names = {}
    perf_map = Path(f"/tmp/perf-{pid}.map")
    if not perf_map.exists():
        raise SystemExit(f"no {perf_map}: the interpreter wrote no perf map (-X perf needs Python 3.12 or later)")
    for line in perf_map.read_text().splitlines():
        addr, _size, name = line.split(" ", 2)
        m = re.match(r"py::(.+):(.+)$", name)
        if m and Path(m.group(2)).name in STANDIN_FILES and not DRIVING.search(m.group(1)):
            names[int(addr, 16)] = m.group(1)
    ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)],
                         capture_output=True, text=True, check=True)
    shares: dict[str, int] = {}
    for line in ann.stdout.splitlines():
        m = re.match(r"\s*([\d,]+)\s.*\?\?\?:0x([0-9a-f]+) ", line)
        if m and int(m.group(2), 16) in names:
            name = names[int(m.group(2), 16)]
            shares[name] = shares.get(name, 0) + int(m.group(1).replace(",", ""))
    return shares


def _server_pid(workdir: Path, pids: dict) -> int:
    children = set(pids.values())
    for out in workdir.glob("cg.*"):
        pid = int(out.suffix[1:])
        if pid not in children:
            return pid
    return 0


def top(out: Path, k: int) -> str:
    ann = subprocess.run(["callgrind_annotate", "--inclusive=no", str(out)], capture_output=True, text=True)
    if ann.returncode != 0:
        return f"callgrind_annotate failed: {ann.stderr.strip()}"
    lines, started = [], False
    for line in ann.stdout.splitlines():
        if not started:
            started = "file:function" in line
            continue
        if line.strip() and not line.startswith("-"):
            lines.append(line)
        if len(lines) >= k:
            break
    return "\n".join(lines)


def _names(text: str, choices, what: str) -> list[str]:
    names = list(choices) if text == "all" else text.split(",")
    for name in names:
        if name not in choices:
            raise SystemExit(f"unknown {what} {name!r}: one of {', '.join(choices)}, a comma-separated list, or all")
    return names


def _print_standins(paths, impls, figures) -> None:
    print("\ninstructions spent inside the stand-ins per iteration (under -X perf, so every Python frame is "
          "entered alike; totals differ from the figures above):")
    for path in paths:
        shares = {impl: figures[(path, impl)][0]["standins"] for impl in impls if (path, impl) in figures}
        names = sorted(set().union(*shares.values()), key=lambda n: -max(s.get(n, 0) for s in shares.values()))
        print(f"  {path}")
        for name in names:
            if max(s.get(name, 0) for s in shares.values()) < 1:
                continue
            print(f"    {name:48s} " + "  ".join(f"{impl} {shares[impl].get(name, 0):>9,.0f}" for impl in shares))
        totals = {impl: sum(shares[impl].values()) for impl in shares}
        spread = (max(totals.values()) - min(totals.values())) / max(max(totals.values()), 1)
        print(f"    {'all stand-ins':48s} " + "  ".join(f"{impl} {totals[impl]:>9,.0f}" for impl in shares)
              + f"  (spread {spread:.1%})")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--path", default="credited", help=f"one of {', '.join(PATHS)}, a comma-separated list, or all")
    ap.add_argument("--impl", default="native", help="native, python, floor, a comma-separated list, or all")
    ap.add_argument("--count", type=int, default=200, help="N: the runs make N and 2N iterations (default 200)")
    ap.add_argument("--top", type=int, default=0, metavar="K", help="also print the K costliest functions (self)")
    ap.add_argument("--parallel", type=int, default=4, help="runs under valgrind at a time (default 4)")
    ap.add_argument("--simulate", action="store_true",
                    help="also simulate the caches and the branch predictor (callgrind's model, several times slower)")
    ap.add_argument("--standins", action="store_true",
                    help="also count the instructions spent inside each stand-in, to show both sides do the same "
                         "host work (Python 3.12+)")
    ap.add_argument("--driver", default="await", choices=("send", "await", "task"),
                    help="how the coroutines run: awaited from one Python coroutine (the default, as aiohttp and "
                         "aiogram await a handler, and as the bench times them), sent by hand, or each in a task "
                         "on an event loop")
    ap.add_argument("--keep", metavar="DIR", help="keep the callgrind files in DIR")
    ap.add_argument("--full-import", action="store_true",
                    help="let aiogram build its types' validators at import, as the bot does (slow under valgrind)")
    ap.add_argument("--server", metavar="JOBS", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.server:
        if not args.full_import:
            _import_aiogram_unbuilt()
        jobs = [(p, i, int(n)) for p, i, n in (job.split(":") for job in args.server.split(","))]
        return server(jobs, args.parallel, args.driver)
    if args.count < 1:
        ap.error("--count must be at least 1")
    paths, impls = _names(args.path, PATHS, "path"), _names(args.impl, IMPLS, "side")
    if impls == ["floor"] and any(p not in FLOORED for p in paths):
        ap.error("the floor is written for the credited delivery and the dialogue only")
    for tool in ("valgrind", "callgrind_control") + (("callgrind_annotate",) if args.top else ()):
        if shutil.which(tool) is None:
            print(f"{tool} is not on PATH: install valgrind (apt-get install valgrind)", file=sys.stderr)
            return 2
    if args.keep:
        workdir, tmp = Path(args.keep).resolve(), None
        workdir.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="tribute-callgrind-")
        workdir = Path(tmp.name)
    try:
        started = time.perf_counter()
        if args.standins and sys.version_info < (3, 12):
            print("--standins needs Python 3.12 or later (its perf trampolines name each Python frame for "
                  "callgrind); run it with .venv/plain-3.12/bin/python or .venv/plain-3.13/bin/python", file=sys.stderr)
            return 2
        figures = measure(paths, impls, args.count, workdir, args.parallel, args.full_import, args.simulate,
                          args.standins, args.driver)
        print(f"instructions per iteration on Python {sys.version.split()[0]}, driver {args.driver} (N={args.count}, "
              f"{time.perf_counter() - started:.0f} s):")
        for path in paths:
            unit = "dialogue set (four handlers)" if path == "dialogue" else "delivery"
            row = {impl: figures[(path, impl)][0]["Ir"] for impl in impls if (path, impl) in figures}
            ratio = (f"  native/python {row['native'] / row['python']:.3f}"
                     if "native" in row and "python" in row else "")
            if "floor" in row and "native" in row and "python" in row and row["python"] > row["floor"]:
                ratio += f"  glue {(row['native'] - row['floor']) / (row['python'] - row['floor']):.3f}"
            print(f"  {path:10s} " + "  ".join(f"{impl} {row[impl]:>10,.0f}" if impl in row else f"{impl} {'n/a':>10s}"
                                               for impl in impls) + f"  per {unit}{ratio}")
            if args.simulate:
                for label, events in SIMULATED:
                    print(f"  {'':10s} " + "  ".join(
                        f"{impl} {sum(figures[(path, impl)][0].get(e, 0) for e in events):>10,.0f}"
                        for impl in impls if (path, impl) in figures) + f"  {label}")
        if args.standins:
            _print_standins(paths, impls, figures)
        if args.top:
            for path, impl in figures:
                if True:
                    print(f"\n{path} {impl}: costliest functions (self, run of {2 * args.count} iterations):")
                    print(top(figures[(path, impl)][1], args.top))
    finally:
        if tmp is not None:
            tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
