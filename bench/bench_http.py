"""The reference bot's figures: over HTTP from separate client processes, and its database
in this process without HTTP."""
from __future__ import annotations

import asyncio
import os
import time

from bench_common import KEY, NullLogger, Rebound, event_body, signed_request
from bench_procs import CONCURRENCY, Postgres, Server, _count_payments, _db_dir, load_round


def bench_http(scale, pg_url: str | None, clients: int):
    """Credited deliveries per second of each server set, the best of interleaved rounds."""
    n = max(300, int(2000 * scale))
    rounds = 1 if scale < 1 else 3
    warm = 100
    workdir = _db_dir()
    servers: list[Server] = []
    targets: dict[str, tuple[list[Server], str | None]] = {}
    notes: list[str] = []

    def start(kind, url, label):
        s = Server(kind, url, workdir, label)
        servers.append(s)
        why = s.wait_ready()
        return s, why

    try:
        for kind in ("native", "peer"):
            s, why = start(kind, None, f"sqlite-{kind}")
            if why:
                raise SystemExit(why)
            targets[f"sqlite {kind}"] = ([s], s.database_url)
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
                more = []
                for i in (2, 3):
                    s, why = start("native", pg_url, f"pg-native-{i}")
                    if why:
                        notes.append("three processes on one PostgreSQL database: skipped, the "
                                     f"process {i} could not run beside the first: {why}")
                        break
                    more.append(s)
                else:
                    targets["pg native x3"] = ([first] + more, pg_url)

        base = 10**12 + (int(time.time()) % 10**6) * 10**6  # fresh payments in any database
        used: list[tuple[str, str, int, int]] = []
        best: dict[str, dict] = {}
        labels = list(targets)

        def cpu(group):
            used_s = [s.cpu_seconds() for s in group]
            return None if None in used_s else sum(used_s)

        def one(label, count):
            nonlocal base
            group, url = targets[label]
            cpu0 = cpu(group)
            per_s, statuses = load_round([s.port for s in group], base, count, clients)
            cpu1 = cpu(group)
            if url:
                used.append((label, url, base, count))
            base += count
            # The servers' own CPU time per delivery: the work a delivery costs them, which moves
            # less than the rate when other work shares the machine.
            ms = (cpu1 - cpu0) / count * 1e3 if cpu0 is not None and cpu1 is not None else None
            return per_s, statuses, ms

        for label in labels:
            one(label, warm)
        for r in range(rounds):
            for label in labels if r % 2 == 0 else reversed(labels):
                per_s, statuses, ms = one(label, n)
                entry = best.setdefault(label, dict(per_s=0.0, statuses={}, n=0, cpu_ms=None, rates=[]))
                entry["per_s"] = max(entry["per_s"], per_s)
                entry["rates"].append(per_s)
                if ms is not None:
                    entry["cpu_ms"] = ms if entry["cpu_ms"] is None else min(entry["cpu_ms"], ms)
                entry["n"] += n
                for k, v in statuses.items():
                    entry["statuses"][k] = entry["statuses"].get(k, 0) + v
        for label, entry in best.items():
            group, _ = targets[label]
            entry["rss_kib"] = max(s.rss_kib() for s in group)
    finally:
        for s in servers:
            s.stop()
    for label, url, first, count in used:
        credited = _count_payments(url, first, count)
        if credited != count:
            raise SystemExit(f"{label}: {credited} of {count} deliveries credited in the database")
    for label, entry in best.items():
        if label != "ok" and set(entry["statuses"]) != {"200 ok"}:
            raise SystemExit(f"{label}: answers {entry['statuses']}")
    return best, notes, n, rounds


# --------------------------------------------------------------------------------------------


def bench_db_in_process(scale, pg_url: str | None) -> dict:
    """Credited deliveries per second of process CPU with the reference bot's own database
    module, in this process and without HTTP: each side's webhook handed requests one after
    another, its names bound to the bot's real database functions (SQLite file, PostgreSQL
    when there is one). The log lines and the payment notification are left out, so this is
    the module and its database transaction alone: no process of the bot can credit faster
    over HTTP, whatever the server and the client cost on top."""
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

    async def one_database(name: str, url: str) -> None:
        engine = database.make_engine(url)
        await database.create_schema(engine)
        maker = database.make_session_maker(engine)
        sides = {"native": native, "python": peer}

        async def payments() -> int:
            async with engine.connect() as conn:
                return (await conn.execute(sqlalchemy.select(sqlalchemy.func.count()).select_from(
                    database.Payment.__table__))).scalar_one()

        try:
            before = await payments()
            for r in range(1 + rounds):  # the first round warms the pool, the caches and the sites
                for side in (list(sides) if r % 2 == 0 else list(reversed(sides))):
                    mod = sides[side]
                    requests = [signed_request(event_body(next(next_user), amount=10000)) for _ in range(n)]
                    with Rebound(mod, async_session_maker=maker, select=sqlalchemy.select, and_=sqlalchemy.and_,
                                 Payment=database.Payment, update_balance=database.update_balance,
                                 add_payment=database.add_payment, claim_tribute_event=database.claim_tribute_event,
                                 send_payment_success_notification=no_notification, logger=NullLogger(), time=time,
                                 TRIBUTE_API_KEY=KEY, _recent_sigs={}, _recent_sigs_lock=asyncio.Lock()):
                        webhook = mod.tribute_webhook
                        c0 = time.process_time()
                        for request in requests:
                            response = await webhook(request)
                            if response.status != 200:
                                raise SystemExit(f"{side} on {name}: answered {response.status} {response.text!r}")
                        cpu = (time.process_time() - c0) / n
                    if r:
                        slot = results.setdefault(name, {}).setdefault(side, [])
                        slot.append(cpu)
            counted = await payments() - before
            if counted != n * (1 + rounds) * len(sides):
                raise SystemExit(f"in process on {name}: {counted} payments recorded, expected "
                                 f"{n * (1 + rounds) * len(sides)}")
        finally:
            await engine.dispose()

    async def all_databases() -> None:
        for name, url in urls.items():
            await one_database(name, url)

    asyncio.run(all_databases())
    return {name: {side: 1 / min(cpus) for side, cpus in sides.items()} for name, sides in results.items()}


def _http_figures(args, table, notes, scale, usable) -> None:
    """The reference bot's rows over HTTP."""
    pg = None
    if args.no_postgres:
        notes.append("PostgreSQL figures left out (--no-postgres)")
    else:
        print("starting the servers for the HTTP figures...", flush=True)
        pg = Postgres(args.postgres_url)
        if not pg.url:
            notes.append(f"PostgreSQL figures skipped: {pg.why}")
    try:
        http, http_notes, n, rounds = bench_http(scale, pg.url if pg else None, max(1, args.clients))
        print("the module and the bot's database in this process...", flush=True)
        in_process = bench_db_in_process(scale, pg.url if pg else None)
    finally:
        if pg is not None:
            pg.close()
    notes.extend(http_notes)
    ok = http["ok"]["per_s"]
    table.add(f"HTTP: bare aiohttp 'ok' handler, c={CONCURRENCY}", ok, unit="/s", target="(ceiling)",
              note=f"best of {rounds} rounds of {n:,}, {args.clients} client processes")

    def cost(*labels):
        # Server CPU per delivery (least of the rounds), native then Python where both ran.
        shown = [http[k]["cpu_ms"] for k in labels if k in http and http[k].get("cpu_ms") is not None]
        return "server CPU " + " / ".join(f"{v:.2f}" for v in shown) + " ms per delivery" if shown else ""

    def spread(label):
        rates = http[label]["rates"]
        return f"rounds {min(rates):,.0f}-{max(rates):,.0f}/s" if len(rates) > 1 else ""

    def note(*parts):
        return "; ".join(p for p in parts if p)

    sn, sp = http["sqlite native"]["per_s"], http["sqlite peer"]["per_s"]
    table.add("HTTP: reference bot on SQLite, credited", sn, sp, unit="/s", ratio=sn / sp,
              target=">= 600/s, >= 20% of ceiling", met=sn >= 600 and sn >= 0.2 * ok,
              note=note(f"native {sn / ok:.0%} of the ceiling", cost("sqlite native", "sqlite peer"),
                        spread("sqlite native")))
    if "pg native x1" in http:
        pn = http["pg native x1"]["per_s"]
        pp = http["pg peer x1"]["per_s"] if "pg peer x1" in http else None
        table.add("HTTP: reference bot on PostgreSQL, credited", pn, pp, unit="/s",
                  ratio=pn / pp if pp else None, target=">= 600/s", met=pn >= 600,
                  note=note(f"native {pn / ok:.0%} of the ceiling", cost("pg native x1", "pg peer x1"),
                            spread("pg native x1")))
        if "pg native x3" in http:
            p3 = http["pg native x3"]["per_s"]
            enough = usable >= 4
            table.add("HTTP: three native processes on PostgreSQL", p3, unit="/s", ratio=p3 / pn, ratio_suffix="x",
                      target=">= 2.5x one process", met=(p3 / pn >= 2.5) if enough else None,
                      note=note(f"against one process; {usable} cores" + ("" if enough else ", target needs 4+"),
                                cost("pg native x3"), spread("pg native x3")))
        else:
            table.add("HTTP: three native processes on PostgreSQL", "skipped", unit="", target=">= 2.5x one",
                      note="see below")
    else:
        table.add("HTTP: reference bot on PostgreSQL", "skipped", unit="", target=">= 600/s", note="see below")
    for name, label in (("sqlite", "SQLite"), ("pg", "PostgreSQL")):
        if name in in_process:
            rn, rp = in_process[name]["native"], in_process[name]["python"]
            table.add(f"in process, no HTTP: module + {label}, credited", rn, rp, unit="/s", ratio=rn / rp,
                      target="(info)", note=f"per second of process CPU: {1e3 / rn:.2f} / {1e3 / rp:.2f} ms "
                                            "per delivery; caps one process over HTTP")
