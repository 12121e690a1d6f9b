"""Side-by-side benchmark of the native `tribute_pay` against its pure-Python peer.

    python bench/bench.py                 # the full run (about ten minutes)
    python bench/bench.py --quick         # every count scaled down, for a smoke run
    python bench/bench.py --no-http       # only the in-process figures
    python bench/bench.py --http-only     # only the figures over HTTP
    python bench/bench.py --postgres-url postgresql+asyncpg://user@host:port/db
    python bench/bench.py --json out.json # also write every figure to a file

Prints one table, each figure beside its target (targets are printed, never asserted).

In-process figures rebind in-memory stand-ins on each module's namespace (database, Telegram,
query building, a null logger, a controlled clock) and await the handlers from one Python
coroutine, as aiohttp and aiogram await them (no event loop: nothing suspends), so they measure
the module's own work. The native module, the Python peer and, for the credited delivery, the
floor (the calls every implementation has to make, in sequence in one Python coroutine) run in
interleaved rounds in this one process: each round times one batch of each, the order
alternates between rounds, the collector is off inside a batch (as with `timeit`; no batch of
either side reaches a collection with it on), and the minimum batch of all rounds is kept. The
glue of a side is its cost above the floor. bench/instructions.py counts the same loops in
instructions under callgrind, and shows that both sides spend the same inside the stand-ins.

The in-process database rows hand the module the reference bot's own database functions and its
session (SQLAlchemy's AsyncSession, and the bot's lighter webhook session where it has one), and
count credits per second of process CPU. Durability labels are what the database reports on the
connection used (PRAGMA synchronous, SHOW fsync and synchronous_commit), never what was asked.

HTTP figures start the reference bot's runner (examples/bot/run.py) in subprocesses, offline
(no Telegram), on SQLite and, when a PostgreSQL URL is given or .ci/postgres.sh can start a
server, on PostgreSQL: one process per module, and three processes of the native module
sharing one database. Load comes from separate client processes at a total concurrency of 64
with keep-alive; a bare aiohttp server that only answers "ok" gives the ceiling of this
machine and client. Rounds interleave the servers and the best round of each is kept; every
credited delivery is counted in the database afterwards.
"""
from __future__ import annotations

import argparse
import os
import sys
import time

# The figures live in modules by what they measure; every name the bench has offered stays
# importable from here, for the loops and tests that reach for its stand-ins.
from bench_common import (  # noqa: F401
    BATCH_SECONDS, BENCH_DIR, BOT_DIR, Clock, Credits, KEY, KEY_BYTES, MemPayment, MemSession,
    MemTransaction, NullLogger, ROOT, Rebound, Request, _Column, _NO_ROW, _NoRow, _QUERY, _Query,
    _SESSION, _TMP, _TRANSACTION, _rss_kib, batch_seconds, calibrated, cpu_model, drive, event_body,
    interleaved, mem_and, mem_select, mem_session_maker, sign, signed_request, webhook_standins,
)
from bench_webhook import (  # noqa: F401
    DupSession, FailingCredits, T0, WEBHOOK_PATHS, _DupSession, _DupTransaction, _FOUND, _Floor,
    _Found, _PathRunner, _memory_run, _path_requests, _replay_consistency, _replay_setup,
    bench_memory, bench_replay, bench_webhook, dup_session_maker, sqlalchemy_standins,
)
from bench_dialogue import (  # noqa: F401
    DIALOGUE_CASES, _Builder, _Callback, _Chat, _Markup, _Message, _User, _button, _dialogue_floor,
    _false, _none, _null_state_class, _sink, _zero, bench_dialogue, dialogue_standins,
)
from bench_procs import (  # noqa: F401
    CONCURRENCY, Postgres, Server, _count_payments, _db_dir, _free_port, _load_main,
    _pg_plain, _serve_ok, load_round,
)
from bench_http import (  # noqa: F401
    _http_figures, bench_db_in_process, bench_http, db_in_process_rows,
)
from bench_report import (  # noqa: F401
    Table, _count_gc, _profile, _report, compare,
)


def c_dialogue_floor(scale) -> dict | None:
    """The dialogue's floor taken from C for the four handlers, where bench/dialogue_floor.py is
    present (its own interleaved rounds of the native module, the peer and the floor, in µs);
    None without it."""
    try:
        import dialogue_floor
    except ImportError:
        return None
    return dialogue_floor.measure(max(15, int(120 * scale)), quiet=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="scale every count down (smoke run)")
    ap.add_argument("--no-http", action="store_true", help="leave out the figures over HTTP")
    ap.add_argument("--http-only", action="store_true", help="only the figures over HTTP")
    ap.add_argument("--no-postgres", action="store_true", help="leave out the PostgreSQL figures")
    ap.add_argument("--postgres-url", metavar="URL", default=os.environ.get("TRIBUTE_BENCH_POSTGRES_URL"),
                    help="a throw-away PostgreSQL database (postgresql+asyncpg://...); without it, "
                         ".ci/postgres.sh starts a server when it can")
    ap.add_argument("--clients", type=int, default=2, help="load client processes over HTTP (default 2)")
    ap.add_argument("--profile", action="store_true", help="add where the native module's time goes")
    ap.add_argument("--json", metavar="PATH", help="also write every figure to PATH")
    ap.add_argument("--compare", nargs="+", metavar="JSON", help="print the spread between runs written with --json")
    ap.add_argument("--serve-ok", type=int, metavar="PORT", help=argparse.SUPPRESS)
    ap.add_argument("--load", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_ok:
        _serve_ok(args.serve_ok)
        return 0
    if args.load:
        return _load_main()
    if args.compare:
        return compare(args.compare)
    scale = 0.1 if args.quick else 1.0

    try:
        import tribute_pay as native
    except ImportError as error:
        print(f"the native module is not installed here ({error}); build it first: "
              "pip install --no-build-isolation .", file=sys.stderr)
        return 2
    import tribute_pay_py as peer

    mods = {"native": native, "python": peer}
    started = time.perf_counter()
    table, notes, hints = Table(), [], []
    cores = os.cpu_count() or 1
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    print(f"tribute_pay bench on Python {sys.version.split()[0]}, {cpu_model()}, {cores} cores ({usable} usable)"
          f"{' (--quick)' if args.quick else ''}; running...", flush=True)
    if args.http_only:
        _http_figures(args, table, notes, scale, usable)
        return _report(args, table, notes, hints, started, cores, usable)

    wh = bench_webhook(mods, scale)
    for label, (_k, _s, _e, _x, _c, target) in WEBHOOK_PATHS.items():
        v = wh[label]
        r = v["native"] / v["python"]
        table.add(f"webhook: {label}", v["native"], v["python"], ratio=r, target=f"<= {target:.2f}", met=r <= target)
    credited = wh["credited"]
    fl = credited["floor"]
    table.add("webhook: floor under a credited delivery", fl, fl, target="(info)",
              note="the calls any implementation makes, in one coroutine")
    gn, gp = credited["native"] - fl, credited["python"] - fl
    table.add("webhook: glue above the floor (credited)", gn, gp, ratio=gn / gp if gp > 0 else None,
              target="<= 0.33", met=gp > 0 and gn / gp <= 1 / 3)
    if args.profile:
        runner = _PathRunner(native, "credited", 61.0, {}, 200)
        hints.append("webhook, credited (native):\n" + _profile(
            Rebound(native, **runner.names), lambda: runner.run(20_000)))

    for light in (True, False):
        dl, dl_profile = bench_dialogue(mods, scale, light_keyboards=light)
        tn = sum(v["native"] for v in dl.values())
        tp = sum(v["python"] for v in dl.values())
        if light:
            for label, v in dl.items():
                table.add(f"dialogue: {label}", v["native"], v["python"], ratio=v["native"] / v["python"],
                          target="<= 0.85", met=v["native"] / v["python"] <= 0.85)
            table.add("dialogue: the four handlers", tn, tp, ratio=tn / tp, target="<= 0.75", met=tn / tp <= 0.75,
                      note="light keyboard stand-ins")
            tf = sum(v["floor"] for v in dl.values())
            table.add("dialogue: floor under the four", tf, tf, target="(info)",
                      note="their calls into the host, in one coroutine each")
            table.add("dialogue: glue above the floor (the four)", tn - tf, tp - tf,
                      ratio=(tn - tf) / (tp - tf) if tp > tf else None, target="(info)")
            c_floor = c_dialogue_floor(scale)
            if c_floor is not None:
                # Its own rounds: the native module and the peer timed beside the floor, so the
                # floor's ratio is to the peer of the same rounds.
                table.add("dialogue: the four, beside the C floor", c_floor["native"], c_floor["python"],
                          ratio=c_floor["native_ratio"], target="<= 0.75", met=c_floor["native_ratio"] <= 0.75)
                table.add("dialogue: floor in C under the four", c_floor["floor"], c_floor["python"],
                          ratio=c_floor["floor_ratio"], target="(info)",
                          note="the same host calls made from C with nothing else (bench/dialogue_floor.py)")
            if args.profile:
                hints.append("dialogue (native, light keyboards):\n" + dl_profile())
        else:
            table.add("dialogue: the four, aiogram's keyboards", tn, tp, ratio=tn / tp, target="(info)",
                      note="keyboard objects dominate")

    rp, rp_check = bench_replay(mods, scale)
    for size in (10_000, 100_000):
        rn = rp[size]["native"] / rp[0]["native"]
        rpp = rp[size]["python"] / rp[0]["python"]
        table.add(f"replay cache: {size:,} live entries", rp[size]["native"], rp[size]["python"],
                  ratio=rn, ratio_suffix="x", target="<= 1.30x empty", met=rn <= 1.3,
                  note=f"against the empty cache: native {rn:.2f}x, Python {rpp:.0f}x")
    table.add("replay cache: contents after each delivery", rp_check["native"], rp_check["python"], unit="",
              target="exact", met=rp_check["native"] == "ok")

    mem, _mem_n = bench_memory(mods, scale)
    for name in mods:
        if mem[name]["statuses"] != [200, 200, 200, 200, 200, 400, 401, 500, 500]:
            raise SystemExit(f"{name}: the memory run's deliveries were answered {mem[name]['statuses']}")
    mn, mp = mem["native"], mem["python"]
    table.add(f"memory: RSS growth over {mn['deliveries']:,} deliveries", f"{mn['rss_kib']} KiB",
              f"{mp['rss_kib']} KiB", target="< 1024 KiB", met=mn["rss_kib"] < 1024, note="mixed paths, errors too")
    table.add("memory: allocated blocks growth", f"{mn['blocks']:+d}", f"{mp['blocks']:+d}", target="flat",
              met=abs(mn["blocks"]) < 1000)

    if not args.no_http:
        _http_figures(args, table, notes, scale, usable)
    else:
        # Without HTTP no server is started: PostgreSQL only when given.
        db_in_process_rows(table, scale, None if args.no_postgres else args.postgres_url)

    return _report(args, table, notes, hints, started, cores, usable)


if __name__ == "__main__":
    sys.exit(main())
