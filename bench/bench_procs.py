"""Several processes: the reference bot's server processes, the load clients, and the databases
they share."""
from __future__ import annotations

import asyncio
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_common import BENCH_SCRIPT, BOT_DIR, KEY, ROOT, _TMP, _rss_kib, event_body, sign


# figures: the reference bot over HTTP

CONCURRENCY = 64


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _serve_ok(port: int) -> None:
    from aiohttp import web

    async def ok(request):
        await request.read()
        return web.Response(text="ok")

    app = web.Application()
    app.router.add_post("/tribute/webhook", ok)
    app.router.add_get("/healthz", ok)
    web.run_app(app, host="127.0.0.1", port=port, print=None, access_log=None)


class Server:
    """One server process: the reference bot's runner (native or Python plug-in) or the bare
    "ok" handler. Its output goes to a log file, shown when it fails."""

    def __init__(self, kind: str, database_url: str | None, workdir: str, label: str,
                 env_extra: dict | None = None, cores: set[int] | None = None):
        self.kind, self.database_url, self.label = kind, database_url, label
        self.port = _free_port()
        self.data_dir = tempfile.mkdtemp(prefix=f"{label}-", dir=workdir)
        self.log_path = Path(self.data_dir) / "server.log"
        if kind != "ok" and database_url is None:
            # The SQLite file of this server alone, in its own folder.
            self.database_url = database_url = f"sqlite+aiosqlite:///{self.data_dir}/bot.db"
        env = dict(os.environ)
        env.pop("TRIBUTE_PAY_IMPL", None)
        env.update(BOT_TOKEN="", TRIBUTE_API_KEY=KEY, WEB_HOST="127.0.0.1", WEB_PORT=str(self.port),
                   BOT_DATA_DIR=self.data_dir, LOG_LEVEL="INFO")
        if kind == "ok":
            cmd = [sys.executable, str(BENCH_SCRIPT), "--serve-ok", str(self.port)]
        else:
            env["DATABASE_URL"] = database_url
            if kind == "peer":
                env["TRIBUTE_PAY_IMPL"] = "peer"
            cmd = [sys.executable, str(BOT_DIR / "run.py")]
        env.update(env_extra or {})
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=pinned(cores))

    def log_tail(self, lines: int = 8) -> str:
        try:
            text = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join("      " + line for line in text[-lines:])

    def log_errors(self, lines: int = 12) -> str:
        try:
            text = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        found = [line for line in text if "ERROR" in line or "Error" in line]
        return "\n".join("      " + line for line in found[-lines:])

    def wait_ready(self, timeout: float = 60.0) -> str | None:
        """None once it answers its health check, else why not."""
        import urllib.request

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return f"{self.label} exited with {self.proc.returncode} before it was ready:\n{self.log_tail()}"
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=2) as r:
                    if r.status == 200:
                        return None
            except OSError:
                pass
            time.sleep(0.1)
        return f"{self.label} did not answer within {timeout:.0f} s:\n{self.log_tail()}"

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def rss_kib(self) -> int:
        try:
            return _rss_kib(str(self.proc.pid))
        except OSError:
            return 0

    def cpu_seconds(self) -> float | None:
        """User and system time the process has used so far (Linux), None where unknown."""
        try:
            fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            return None


# ---- where each process runs


def pinned(cores: set[int] | None):
    """A preexec_fn that keeps the child (and every thread and process it starts) on `cores`."""
    if not cores or not hasattr(os, "sched_setaffinity"):
        return None
    return lambda: os.sched_setaffinity(0, cores)


class Cores:
    """Separate cores for the bot processes, the load clients and the database server, so that
    none of them takes time from another and a figure is the same from one run to the next.
    None everywhere when the machine has too few to spare."""

    def __init__(self, clients: int):
        usable = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
        wanted = 3 + clients + 3
        self.enough = len(usable) >= wanted + 1  # one left for this process
        if not self.enough:
            self.bots = [None] * 3
            self.clients, self.database, self.why = [None] * clients, None, (
                f"not pinned: {len(usable)} usable cores, {wanted + 1} needed")
            return
        # From the top: the low cores are where unpinned work lands first.
        top = usable[::-1]
        self.bots = [{c} for c in top[:3]]
        self.clients = [{c} for c in top[3:3 + clients]]
        self.database = set(top[3 + clients:wanted])
        self.why = (f"bots on cores {', '.join(str(min(c)) for c in self.bots)}; clients on "
                    f"{', '.join(str(min(c)) for c in self.clients)}; database on "
                    f"{', '.join(map(str, sorted(self.database)))}")


def pin_tree(pid: int, cores: set[int] | None) -> None:
    """Moves a running process and its children (a database server's workers) onto `cores`."""
    if not cores or not hasattr(os, "sched_setaffinity"):
        return
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            os.sched_setaffinity(p, cores)
            for task in Path(f"/proc/{p}/task").iterdir():
                children = (task / "children").read_text().split()
                todo.extend(int(c) for c in children)
        except OSError:
            pass


# ---- the load: separate client processes, so the client is not what is measured


def _load_main() -> int:
    """A client process: reads its share of the load as JSON on stdin, builds and signs its
    deliveries, says "ready", waits for "go", posts them and prints what it saw as JSON."""
    import aiohttp

    job = json.loads(sys.stdin.readline())
    ports, first, count, concurrency = job["ports"], job["first"], job["count"], job["concurrency"]
    deliveries = []
    for i in range(count):
        body = event_body(first + i, amount=10000)
        deliveries.append((f"http://127.0.0.1:{ports[(first + i) % len(ports)]}/tribute/webhook", body, sign(body)))
    deliveries.reverse()

    async def post_all():
        statuses: dict[str, int] = {}
        connector = aiohttp.TCPConnector(limit=concurrency, limit_per_host=0)
        async with aiohttp.ClientSession(connector=connector) as http:
            # One request to each server before the clock starts.
            await asyncio.gather(*(http.get(f"http://127.0.0.1:{p}/healthz") for p in ports))

            async def worker():
                while deliveries:
                    url, body, sig = deliveries.pop()
                    async with http.post(url, data=body, headers={"trbt-signature": sig,
                                                                  "Content-Type": "application/json"}) as r:
                        key = f"{r.status} {await r.text()}"
                        statuses[key] = statuses.get(key, 0) + 1

            print("ready", flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
            t0 = time.monotonic()
            await asyncio.gather(*(worker() for _ in range(concurrency)))
            return t0, time.monotonic(), statuses

    t0, t1, statuses = asyncio.run(post_all())
    print(json.dumps({"t0": t0, "t1": t1, "statuses": statuses}), flush=True)
    return 0


def load_round(ports, first: int, count: int, clients: int, concurrency: int = CONCURRENCY, cores=None):
    """Deliveries per second of one round: `count` fresh payments spread over `ports`, from
    `clients` processes that start together; the clock runs from the first start to the last
    finish (the monotonic clock is one for all processes)."""
    procs = []
    share = count // clients
    for j in range(clients):
        n = share if j < clients - 1 else count - share * (clients - 1)
        p = subprocess.Popen([sys.executable, str(BENCH_SCRIPT), "--load"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, preexec_fn=pinned(cores[j] if cores else None))
        job = dict(ports=ports, first=first + j * share, count=n,
                    concurrency=max(1, concurrency // clients + (j < concurrency % clients)))
        p.stdin.write(json.dumps(job) + "\n")
        p.stdin.flush()
        procs.append(p)
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            raise SystemExit("a load client failed to start")
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = []
    for p in procs:
        out, _ = p.communicate(timeout=600)
        if p.returncode != 0:
            raise SystemExit(f"a load client failed ({p.returncode})")
        results.append(json.loads(out.strip().splitlines()[-1]))
    elapsed = max(r["t1"] for r in results) - min(r["t0"] for r in results)
    statuses: dict[str, int] = {}
    for r in results:
        for k, v in r["statuses"].items():
            statuses[k] = statuses.get(k, 0) + v
    return count / elapsed, statuses


# ---- PostgreSQL


def _pg_plain(url: str) -> str:
    return url.replace("postgresql+asyncpg://", "postgresql://", 1)


PG_PORT = int(os.environ.get("TRIBUTE_PG_PORT", "55432"))
# On the disk, not in memory: with durability on, a commit waits for this disk's flush.
PG_DIR = os.environ.get("TRIBUTE_BENCH_PG_DIR", f"/var/tmp/tribute-bench-pg-{PG_PORT}")
DURABLE = "-c fsync=on -c synchronous_commit=on -c full_page_writes=on"


def _pg_bin() -> Path | None:
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/pg_ctl"), key=lambda p: [
        int(x) if x.isdigit() else 0 for x in p.parts[-3].split(".")])
    return found[-1].parent if found else None


class Postgres:
    """The database for the PostgreSQL figures: the one given, or a fresh database on a server
    that .ci/postgres.sh starts (on TRIBUTE_PG_PORT, in PG_DIR) and the bench then restarts with
    every commit flushed to the disk, as a production server runs; what it started it stops."""

    def __init__(self, given: str | None, cores: set[int] | None = None):
        self.url, self.admin, self.database, self.started, self.why = given, None, None, False, ""
        self.settings = "as given"
        if given:
            self.settings = self._reported(given)
            return
        script = ROOT / ".ci" / "postgres.sh"
        env = dict(os.environ, TRIBUTE_PG_PORT=str(PG_PORT), TRIBUTE_PG_DIR=PG_DIR)
        try:
            done = subprocess.run(["bash", str(script)], capture_output=True, text=True, timeout=300, env=env)
        except (OSError, subprocess.TimeoutExpired) as error:
            self.why = f".ci/postgres.sh did not run: {error}"
            return
        if done.returncode != 0 or not done.stdout.strip():
            self.why = ".ci/postgres.sh could not start a server: " + done.stderr.strip()[-300:]
            return
        base = done.stdout.strip().splitlines()[-1]
        self.started = "starting the server" in done.stderr
        if self.started:
            # The script's server is a test server (no flushes); the figures are for a durable one.
            bin_ = _pg_bin()
            restart = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
            restart += [str(bin_ / "pg_ctl"), "-D", PG_DIR, "-l", f"{PG_DIR}/server.log", "-w", "-t", "60",
                        "-m", "fast", "-o", f"-c listen_addresses=127.0.0.1 -p {PG_PORT} -k {PG_DIR} {DURABLE}",
                        "restart"]
            done = subprocess.run(restart, capture_output=True, text=True, timeout=120)
            if done.returncode != 0:
                self.why = "could not restart PostgreSQL with durability on: " + done.stderr.strip()[-300:]
                return
            try:
                pin_tree(int(Path(PG_DIR, "postmaster.pid").read_text().split()[0]), cores)
            except (OSError, ValueError):
                pass
        # A database of its own, so runs neither see nor leave each other's rows.
        from sqlalchemy.engine import make_url

        parsed = make_url(base)
        self.database = f"tribute_bench_{os.getpid()}"
        self.admin = _pg_plain(parsed.set(username="postgres", database="postgres").render_as_string(False))
        try:
            asyncio.run(self._admin(f'CREATE DATABASE "{self.database}" OWNER "{parsed.username}"'))
        except Exception as error:  # noqa: BLE001 - any failure means no PostgreSQL figure
            self.why = f"cannot create a database on the started server: {error}"
            self.database = None
            return
        self.url = parsed.set(database=self.database).render_as_string(False)
        self.settings = self._reported(self.url)

    @staticmethod
    def _reported(url: str) -> str:
        """Durability as the server reports it on a connection of the figures' own database."""

        async def show() -> str:
            import asyncpg

            conn = await asyncpg.connect(_pg_plain(url))
            try:
                shown = [f"{n}={await conn.fetchval(f'SHOW {n}')}" for n in ("fsync", "synchronous_commit",
                                                                           "full_page_writes")]
                return ", ".join(shown)
            finally:
                await conn.close()

        try:
            return asyncio.run(show())
        except Exception as error:  # noqa: BLE001 - the label says so instead
            return f"durability unknown ({type(error).__name__}: {error})"

    async def _admin(self, statement: str) -> None:
        import asyncpg

        conn = await asyncpg.connect(self.admin)
        try:
            await conn.execute(statement)
        finally:
            await conn.close()

    def close(self) -> None:
        if self.database:
            try:
                asyncio.run(self._admin(f'DROP DATABASE IF EXISTS "{self.database}" WITH (FORCE)'))
            except Exception as error:  # noqa: BLE001
                print(f"note: could not drop the bench database {self.database}: {error}", file=sys.stderr)
        if self.started:
            subprocess.run(["bash", str(ROOT / ".ci" / "postgres.sh"), "stop"], capture_output=True,
                           env=dict(os.environ, TRIBUTE_PG_PORT=str(PG_PORT), TRIBUTE_PG_DIR=PG_DIR))


def _count_payments(database_url: str, first: int, count: int) -> int:
    query = "select count(*) from payments where tg_id >= {} and tg_id < {}".format(first, first + count)
    if database_url.startswith("sqlite"):
        path = database_url.split(":///", 1)[1]
        with sqlite3.connect(path) as conn:
            return conn.execute(query).fetchone()[0]

    async def count_pg():
        import asyncpg

        conn = await asyncpg.connect(_pg_plain(database_url))
        try:
            return await conn.fetchval(query)
        finally:
            await conn.close()

    return asyncio.run(count_pg())


def _disk_dir() -> str:
    """Where the SQLite files of the HTTP figures go: on the disk, whose flushes a durable
    commit waits for (the system's temporary folder may be in memory)."""
    global _DISK
    if _DISK is None:
        _DISK = tempfile.TemporaryDirectory(prefix="tribute-bench-", dir="/var/tmp" if os.path.isdir("/var/tmp") else None)
    return _DISK.name


_DISK = None


def _db_dir() -> str:
    """Where the in-process SQLite files go: memory-backed storage when the machine has it, so
    the figure shows the module's and the database library's work rather than the disk's."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        global _SHM
        if _SHM is None:
            _SHM = tempfile.TemporaryDirectory(prefix="tribute-bench-", dir=shm)
        return _SHM.name
    return _TMP.name


_SHM = None
