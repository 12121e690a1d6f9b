"""The reference bot's figures: over HTTP from separate client processes, and its database
in this process without HTTP."""
from __future__ import annotations

import asyncio
import os
import statistics
import time

from bench_common import KEY, NullLogger, Rebound, event_body, signed_request
from bench_procs import CONCURRENCY, Cores, Postgres, Server, _count_payments, _db_dir, _disk_dir, load_round


# The SQLite settings a bot is measured with: every commit flushed, or only at checkpoints.
SQLITE_MODES = {"full": "FULL", "normal": "NORMAL"}


def bench_http(scale, pg_url: str | None, clients: int, cores: Cores | None = None):
    """Credited deliveries per second of each server set: the median of interleaved rounds.

    Only one set is loaded at a time; every single bot process runs on the same core and the
    three-process set on three, so sets compare on the same hardware and nothing else of the
    bench shares their cores."""
    n = max(300, int(2000 * scale))
    rounds = 1 if scale < 1 else 5
    warm = 200
    workdir = _disk_dir()
    cores = cores or Cores(clients)
    one_core = cores.bots[0]
    servers: list[Server] = []
    targets: dict[str, tuple[list[Server], str | None]] = {}
    notes: list[str] = []

    def start(kind, url, label, env=None, where=one_core):
        s = Server(kind, url, workdir, label, env_extra=env, cores=where)
        servers.append(s)
        why = s.wait_ready()
        return s, why

    try:
        for mode, pragma in SQLITE_MODES.items():
            for kind in ("native", "peer"):
                s, why = start(kind, None, f"sqlite-{mode}-{kind}", env={"SQLITE_SYNCHRONOUS": pragma})
                if why:
                    raise SystemExit(why)
                targets[f"sqlite {mode} {kind}"] = ([s], s.database_url)
        s, why = start("ok", None, "ok")
        if why:
            raise SystemExit(why)
        targets["ok"] = ([s], None)
        if pg_url:
            first = None
            for kind in ("native", "peer"):
                # Started one after the other: each creates the schema when it starts.
                s, why = start(kind, pg_url, f"pg-{kind}")
                if why:
                    notes.append(f"PostgreSQL {kind}: {why}")
                    continue
                targets[f"pg {kind} x1"] = ([s], pg_url)
                if kind == "native":
                    first = s
            if first is not None:
                # The single process is the first of the three: with the peer's, five pools of
                # connections would pass the server's default limit.
                group = [first]
                for i in (2, 3):
                    s, why = start("native", pg_url, f"pg-native-{i}-of-3", where=cores.bots[i - 1])
                    if why:
                        notes.append("three processes on one PostgreSQL database: skipped, the "
                                     f"process {i} could not run beside the others: {why}")
                        break
                    group.append(s)
                else:
                    targets["pg native x3"] = (group, pg_url)

        base = 10**12 + (int(time.time()) % 10**6) * 10**6  # fresh payments in any database
        used: list[tuple[str, str, int, int]] = []
        results: dict[str, dict] = {}
        labels = list(targets)

        def cpu(group):
            used_s = [s.cpu_seconds() for s in group]
            return None if None in used_s else sum(used_s)

        def one(label, count):
            nonlocal base
            group, url = targets[label]
            cpu0 = cpu(group)
            per_s, statuses = load_round([s.port for s in group], base, count, clients, cores=cores.clients)
            cpu1 = cpu(group)
            if url:
                used.append((label, url, base, count))
            base += count
            # The servers' own CPU time per delivery: the work a delivery costs them.
            ms = (cpu1 - cpu0) / count * 1e3 if cpu0 is not None and cpu1 is not None else None
            return per_s, statuses, ms

        for label in labels:
            _, statuses, _ = one(label, warm)
            if label != "ok" and set(statuses) != {"200 ok"}:
                tails = "\n".join(s.log_errors() for s in targets[label][0])
                raise SystemExit(f"{label}: the warm-up round was answered {statuses}\n{tails}")
        for r in range(rounds):
            for label in labels if r % 2 == 0 else reversed(labels):
                per_s, statuses, ms = one(label, n)
                entry = results.setdefault(label, dict(statuses={}, n=0, cpu=[], rates=[]))
                entry["rates"].append(per_s)
                if ms is not None:
                    entry["cpu"].append(ms)
                entry["n"] += n
                for k, v in statuses.items():
                    entry["statuses"][k] = entry["statuses"].get(k, 0) + v
        for label, entry in results.items():
            group, _ = targets[label]
            entry["per_s"] = statistics.median(entry["rates"])
            entry["cpu_ms"] = statistics.median(entry["cpu"]) if entry["cpu"] else None
            entry["rss_kib"] = max(s.rss_kib() for s in group)
    finally:
        for s in servers:
            s.stop()
    for label, url, first, count in used:
        credited = _count_payments(url, first, count)
        if credited != count:
            raise SystemExit(f"{label}: {credited} of {count} deliveries credited in the database")
    for label, entry in results.items():
        if label != "ok" and set(entry["statuses"]) != {"200 ok"}:
            raise SystemExit(f"{label}: answers {entry['statuses']}")
    return results, notes, n, rounds


def sqlite_reported(level: str) -> str:
    """PRAGMA synchronous as the reference bot's own engine reports it on its connection when
    started with SQLITE_SYNCHRONOUS=level: read in a process of its own, since the bot reads
    its settings at import."""
    import subprocess
    import sys

    from bench_common import BOT_DIR

    probe = ("import asyncio, database, bench_http\n"
             "print(asyncio.run(bench_http.reported_durability(database.engine)))")
    env = dict(os.environ, SQLITE_SYNCHRONOUS=level, PYTHONPATH=os.pathsep.join([str(BOT_DIR), os.path.dirname(__file__)]))
    env["DATABASE_URL"] = f"sqlite+aiosqlite:///{_disk_dir()}/probe-{level}.db"
    done = subprocess.run([sys.executable, "-c", "import bench_common\n" + probe], capture_output=True, text=True,
                          env=env, timeout=120)
    if done.returncode != 0 or not done.stdout.strip():
        return f"synchronous unknown: {done.stderr.strip().splitlines()[-1] if done.stderr.strip() else 'no answer'}"
    return done.stdout.strip().splitlines()[-1]


async def reported_durability(engine) -> str:
    """What the database says of a commit's durability on this engine's own connection: SQLite's
    PRAGMA synchronous (a setting of each connection, so it is read where the bot set it) or
    PostgreSQL's fsync and synchronous_commit; never what was asked for."""
    async with engine.connect() as conn:
        if engine.dialect.name == "sqlite":
            level = (await conn.exec_driver_sql("PRAGMA synchronous")).scalar()
            names = {0: "OFF", 1: "NORMAL", 2: "FULL", 3: "EXTRA"}
            return f"synchronous={names.get(level, level)}"
        if engine.dialect.name == "postgresql":
            fsync = (await conn.exec_driver_sql("SHOW fsync")).scalar()
            commit = (await conn.exec_driver_sql("SHOW synchronous_commit")).scalar()
            return f"fsync={fsync}, synchronous_commit={commit}"
    return f"durability unknown for {engine.dialect.name}"


# The lighter session the reference bot may hand its webhook, where the bot has one.
WEBHOOK_SESSION = "webhook_session_maker"
LIGHT_TARGET = 2000  # credits per CPU-second, the module with that session on PostgreSQL


def bench_db_in_process(scale, pg_url: str | None) -> dict:
    """Credited deliveries per second of process CPU with the reference bot's own database
    module, in this process and without HTTP: each side's webhook handed requests one after
    another, its names bound to the bot's real database functions. Two sessions: SQLAlchemy's
    AsyncSession from the bot's session maker, on an SQLite file and on PostgreSQL when there
    is one, and the bot's lighter webhook session where it has one (`database.webhook_session_maker`,
    on the bot's own database). The log lines and the payment notification are left out, so
    this is the module and its database transaction alone: no process of the bot can credit
    faster over HTTP, whatever the server and the client cost on top.

    Returns {row: {"native": per_s, "python": per_s, "durability": text, "database": text}}."""
    import sqlalchemy

    import database
    import tribute_pay as native
    import tribute_pay_py as peer

    async def no_notification(tg_id, amount, session):
        pass

    n = max(200, int(1500 * scale))
    rounds = 2 if scale < 1 else 5
    urls = {"sqlite": f"sqlite+aiosqlite:///{_db_dir()}/in-process-{os.getpid()}.db"}
    if pg_url:
        urls["pg"] = pg_url
    results: dict = {}
    # Users (hence events) no earlier run on the same database has seen.
    next_user = iter(range(time.time_ns() // 1000, 1 << 62))

    async def one_session(row: str, engine, maker) -> None:
        sides = {"native": native, "python": peer}

        async def payments() -> int:
            async with engine.connect() as conn:
                return (await conn.execute(sqlalchemy.select(sqlalchemy.func.count()).select_from(
                    database.Payment.__table__))).scalar_one()

        entry = results.setdefault(row, {"durability": await reported_durability(engine),
                                          "database": engine.dialect.name})
        before = await payments()
        for r in range(1 + rounds):  # the first round warms the pool, the caches and the sites
            for side in (list(sides) if r % 2 == 0 else list(reversed(sides))):
                mod = sides[side]
                requests = [signed_request(event_body(next(next_user), amount=10000)) for _ in range(n)]
                with Rebound(mod, async_session_maker=maker, select=sqlalchemy.select, and_=sqlalchemy.and_,
                             Payment=database.Payment, update_balance=database.update_balance,
                             add_payment=database.add_payment, claim_tribute_event=database.claim_tribute_event,
                             record_tribute_event=database.record_tribute_event,
                             send_payment_success_notification=no_notification, logger=NullLogger(), time=time,
                             TRIBUTE_API_KEY=KEY, _recent_sigs={}, _recent_sigs_lock=asyncio.Lock()):
                    webhook = mod.tribute_webhook
                    c0 = time.process_time()
                    for request in requests:
                        response = await webhook(request)
                        if response.status != 200:
                            raise SystemExit(f"{side}, {row}: answered {response.status} {response.text!r}")
                    cpu = (time.process_time() - c0) / n
                if r:
                    entry.setdefault(side, []).append(cpu)
        counted = await payments() - before
        if counted != n * (1 + rounds) * len(sides):
            raise SystemExit(f"in process, {row}: {counted} payments recorded, expected "
                             f"{n * (1 + rounds) * len(sides)}")

    async def all_sessions() -> None:
        for name, url in urls.items():
            engine = database.make_engine(url)
            try:
                await database.create_schema(engine)
                await one_session(f"AsyncSession {name}", engine, database.make_session_maker(engine))
            finally:
                await engine.dispose()
        light = getattr(database, WEBHOOK_SESSION, None)
        if light is not None:
            # Bound to the bot's own engine (its DATABASE_URL), as the bot binds it.
            await database.create_schema(database.engine)
            await one_session("webhook session", database.engine, light)

    asyncio.run(all_sessions())
    out = {}
    for row, entry in results.items():
        out[row] = {side: 1 / min(entry[side]) for side in ("native", "python")}
        out[row].update(durability=entry["durability"], database=entry["database"])
    return out


def db_in_process_rows(table, scale, pg_url: str | None) -> None:
    """The in-process rows: the module with the bot's AsyncSession and with its lighter session."""
    print("the module and the bot's database in this process...", flush=True)
    in_process = bench_db_in_process(scale, pg_url)
    for name, label in (("sqlite", "SQLite"), ("pg", "PostgreSQL")):
        row = in_process.get(f"AsyncSession {name}")
        if row is None:
            table.add(f"in process, no HTTP: module + AsyncSession, {label}", "skipped", unit="", target="(info)",
                      note="no PostgreSQL: give --postgres-url (or run without --no-http to start one)")
            continue
        rn, rp = row["native"], row["python"]
        table.add(f"in process, no HTTP: module + AsyncSession, {label} ({row['durability']})", rn, rp, unit="/s",
                  ratio=rn / rp, target="(info)", note=f"per second of process CPU: {1e3 / rn:.2f} / {1e3 / rp:.2f} "
                                                       "ms per delivery; caps one process over HTTP")
    light = in_process.get("webhook session")
    target = f">= {LIGHT_TARGET:,} credits per CPU-second on PostgreSQL"
    if light is None:
        print(f"lighter webhook session: not in this bot (database.{WEBHOOK_SESSION} missing)")
        table.add("in process, no HTTP: module + lighter webhook session", "not in this bot", unit="",
                  target=target, note=f"database.{WEBHOOK_SESSION} missing")
    else:
        rn, rp = light["native"], light["python"]
        on_pg = light["database"] == "postgresql"
        table.add(f"in process, no HTTP: module + lighter webhook session, {light['database']} "
                  f"({light['durability']})", rn, rp, unit="/s", ratio=rn / rp, target=target,
                  met=(rn >= LIGHT_TARGET) if on_pg else None,
                  note=("" if on_pg else "the bot's database is not PostgreSQL: set TRIBUTE_BENCH_DATABASE_URL to a "
                                         "PostgreSQL URL for the target's figure; ")
                  + f"per CPU-second; {1e3 / rn:.2f} / {1e3 / rp:.2f} ms per delivery")


def _http_figures(args, table, notes, scale, usable) -> None:
    """The reference bot's rows over HTTP, with the floors under them taken on this machine."""
    import bench_floors

    cores = Cores(max(1, args.clients))
    notes.append("HTTP processes " + cores.why)
    pg = None
    if args.no_postgres:
        notes.append("PostgreSQL figures left out (--no-postgres)")
    else:
        print("starting the servers for the HTTP figures...", flush=True)
        pg = Postgres(args.postgres_url, cores.database)
        if not pg.url:
            notes.append(f"PostgreSQL figures skipped: {pg.why}")
        else:
            notes.append(f"PostgreSQL: {pg.settings}")
    try:
        http, http_notes, n, rounds = bench_http(scale, pg.url if pg else None, max(1, args.clients), cores)
        db_in_process_rows(table, scale, pg.url if pg else None)
        print("the floors: the disk's flush and the same SQL on the raw drivers...", flush=True)
        floors = bench_floors.measure(scale, _disk_dir(), pg.url if pg else None, cores.bots[0])
    finally:
        if pg is not None:
            pg.close()
    notes.extend(http_notes)
    ok = http["ok"]["per_s"]
    table.add(f"HTTP: bare aiohttp 'ok' handler, c={CONCURRENCY}", ok, unit="/s", target="(ceiling)",
              note=f"median of {rounds} rounds of {n:,}, {args.clients} client processes")

    def cost(*labels):
        # Server CPU per delivery (median of the rounds), native then Python where both ran.
        shown = [http[k]["cpu_ms"] for k in labels if k in http and http[k].get("cpu_ms") is not None]
        return "server CPU " + " / ".join(f"{v:.2f}" for v in shown) + " ms per delivery" if shown else ""

    def spread(label):
        rates = http[label]["rates"]
        return f"rounds {min(rates):,.0f}-{max(rates):,.0f}/s" if len(rates) > 1 else ""

    def note(*parts):
        return "; ".join(p for p in parts if p)

    for mode, label, goal in (("full", "SQLite durable", 700), ("normal", "SQLite relaxed", 1100)):
        label = f"{label} ({sqlite_reported(SQLITE_MODES[mode])})"
        sn, sp = http[f"sqlite {mode} native"]["per_s"], http[f"sqlite {mode} peer"]["per_s"]
        table.add(f"HTTP: reference bot, {label}", sn, sp, unit="/s", ratio=sn / sp,
                  target=f">= {goal:,}/s, ratio >= 1.3", met=sn >= goal and sn / sp >= 1.3,
                  note=note(cost(f"sqlite {mode} native", f"sqlite {mode} peer"), spread(f"sqlite {mode} native")))
    if "pg native x1" in http:
        pn = http["pg native x1"]["per_s"]
        pp = http["pg peer x1"]["per_s"] if "pg peer x1" in http else None
        table.add(f"HTTP: reference bot on PostgreSQL ({pg.settings if pg else 'settings unknown'})", pn, pp, unit="/s",
                  ratio=pn / pp if pp else None, target=">= 1,000/s, ratio >= 1.3",
                  met=pn >= 1000 and (pp is None or pn / pp >= 1.3),
                  note=note(cost("pg native x1", "pg peer x1"), spread("pg native x1")))
        if "pg native x3" in http:
            p3 = http["pg native x3"]["per_s"]
            table.add("HTTP: three native processes on PostgreSQL", p3, unit="/s", ratio=p3 / pn, ratio_suffix="x",
                      target=">= 2.7x one process", met=(p3 / pn >= 2.7) if cores.enough else None,
                      note=note("each on its own core" if cores.enough else "not pinned",
                                cost("pg native x3"), spread("pg native x3")))
        else:
            table.add("HTTP: three native processes on PostgreSQL", "skipped", unit="", target=">= 2.7x one",
                      note="see below")
    else:
        table.add("HTTP: reference bot on PostgreSQL", "skipped", unit="", target=">= 1,000/s", note="see below")
    for label, value, what in floors["rows"]:
        table.add(f"floor: {label}", value, unit="/s", target="(info)", note=what)
