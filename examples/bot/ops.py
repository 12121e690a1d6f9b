"""What a load balancer and a dashboard ask of the bot: GET /healthz and GET /metrics.

    ops.install(app, plugin, webhook_route)

/healthz answers 200 "ok" while the database answers a trivial query within a few seconds
(and, for SQLite, the file at the configured path is still the one open) and the dialogue's
Redis, when there is one, answers a PING; 503 "database unavailable" or "redis unavailable"
otherwise (the reason goes to the log as a warning, never into the body). Each check, and the
same checks run at each scrape, set tribute_health_ok{check} for alerting.

/metrics is the Prometheus exposition format, from a registry of this application's own (several
bots or tests in one process do not share counts):

    tribute_webhook_responses_total{status}    webhook answers by HTTP status
    tribute_webhook_duration_seconds           webhook latency, body read included (histogram)
    tribute_webhook_credited_total             deliveries that credited a balance
    tribute_webhook_repeats_total{kind}        deliveries answered 200 without a credit because
                                               they repeat one already seen: "replay" (same
                                               signature within the replay window), "duplicate"
                                               (same user and amount within a minute)
    tribute_replay_cache_entries               entries in the plug-in's replay cache
    tribute_webhook_in_flight                  webhook requests being handled now
    tribute_health_ok{check}                   1 while a health check passes, 0 while it fails
                                               ("database"; "redis" with a Redis storage)
    tribute_events_total{outcome}              deliveries recorded by database.record_tribute_event,
                                               by outcome (credited, duplicate, processed,
                                               ignored, invalid, stale, future, failed)
    tribute_events_failed_uncredited           failed events nobody credited yet (read from the
                                               database at each scrape; NaN when it cannot be read)
    tribute_events_uncredited{outcome}         what may be owed, read likewise: failed, duplicate,
                                               future and invalid records neither credited nor
                                               dismissed, and "unstorable" records the database
                                               refused (the spool's rejected file)
    process_*, python_*                        this process and its interpreter

The OpenMetrics format is served to a scraper that asks for it (Accept header).

/ops/database tells a caller on this machine which database the bot uses, as JSON without
credentials (database_identity.py): the CLI compares it with its own setting before it reads or
writes. Anyone else, and any request a proxy forwarded, gets 403.

Credits and repeats are told apart by the plug-in's own log lines on the bot's logger, which
the plug-in writes for each outcome; they are counted while that logger is enabled for INFO
(the reference bot's default level).
"""
from __future__ import annotations

import asyncio
import contextvars
import logging
import os
import time
from types import ModuleType
from typing import Any, Awaitable, Callable

from aiohttp import web
from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram
from prometheus_client import GCCollector, PlatformCollector, ProcessCollector
from prometheus_client.exposition import choose_encoder
from sqlalchemy import text

import database
from database_identity import DATABASE_PATH, identity
from logger import logger

HEALTH_TIMEOUT = 5.0  # seconds; load balancers give up on a check after about this long

# The leading text of the plug-in's log lines that tell what became of a delivery, and what
# each one counts as. A new kind of repeat is one more entry here.
OUTCOME_LINES: dict[str, str] = {
    "[Tribute] Payment successful.": "credited",
    "[Tribute] duplicate webhook:": "duplicate",
    "[Tribute] event already processed:": "event",
}
REPEAT_KINDS = ("replay", "duplicate", "event")
STATUSES = (200, 400, 401, 413, 500)
LATENCY_BUCKETS = (0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0)

# The outcomes seen by the plug-in's log lines during the webhook request in progress.
_outcomes: contextvars.ContextVar[list[str] | None] = contextvars.ContextVar("tribute_outcomes", default=None)


class _OutcomeHandler(logging.Handler):
    """Notes the plug-in's outcome lines logged inside a webhook request; writes nothing."""

    def emit(self, record: logging.LogRecord) -> None:
        seen = _outcomes.get()
        if seen is None or not isinstance(record.msg, str) or not record.msg.startswith("[Tribute]"):
            return
        for head, outcome in OUTCOME_LINES.items():
            if record.msg.startswith(head):
                seen.append(outcome)
                return
        seen.append("other")


_handler = _OutcomeHandler()


class Metrics:
    events: Counter  # the record's outcomes (_install_event_metrics)

    def __init__(self, plugin: ModuleType) -> None:
        self.registry = CollectorRegistry()
        self.responses = Counter("tribute_webhook_responses", "Tribute webhook answers by HTTP status",
                                 ["status"], registry=self.registry)
        self.duration = Histogram("tribute_webhook_duration_seconds", "Tribute webhook latency, body read included",
                                  buckets=LATENCY_BUCKETS, registry=self.registry)
        self.credited = Counter("tribute_webhook_credited", "Tribute deliveries that credited a balance",
                                registry=self.registry)
        self.repeats = Counter("tribute_webhook_repeats", "Tribute deliveries answered without a credit as repeats",
                               ["kind"], registry=self.registry)
        # Webhook requests being handled now: what a stop waits for.
        self.in_flight = 0
        in_flight = Gauge("tribute_webhook_in_flight", "Tribute webhook requests being handled now",
                          registry=self.registry)
        in_flight.set_function(lambda: self.in_flight)
        cache = Gauge("tribute_replay_cache_entries", "Entries in the plug-in's replay cache", registry=self.registry)
        # Read at each scrape: the plug-in's cache may be rebound.
        cache.set_function(lambda: len(plugin._recent_sigs))
        # Set by every health check, /healthz's and the one each scrape makes: 1 passed, 0 failed.
        self.health = Gauge("tribute_health_ok", "1 while the check passes, 0 while it fails", ["check"],
                            registry=self.registry)
        # What the default registry has: this process's CPU, memory, descriptors, start time, and
        # the interpreter and its collector.
        ProcessCollector(registry=self.registry)
        PlatformCollector(registry=self.registry)
        GCCollector(registry=self.registry)
        for status in STATUSES:
            self.responses.labels(status=str(status))
        for kind in REPEAT_KINDS:
            self.repeats.labels(kind=kind)

    def record(self, status: int, seconds: float, outcomes: list[str], counted: bool) -> None:
        self.responses.labels(status=str(status)).inc()
        self.duration.observe(seconds)
        if not counted:
            return
        if "credited" in outcomes:
            self.credited.inc()
        elif status == 200:
            repeats = [o for o in outcomes if o not in ("credited", "other")]
            if repeats:
                for kind in repeats:
                    self.repeats.labels(kind=kind).inc()
            elif not outcomes:
                # A repeat of a signature in the replay window is the only 200 with no line.
                self.repeats.labels(kind="replay").inc()


METRICS = web.AppKey("tribute_metrics", Metrics)

# The metrics of the app whose webhook request is running: the record function is called
# inside it, and several apps in one process count apart.
_recording: contextvars.ContextVar[Metrics | None] = contextvars.ContextVar("tribute_recording", default=None)


def _count_record(outcome: str) -> None:
    metrics = _recording.get()
    if metrics is not None:
        metrics.events.labels(outcome=outcome).inc()


def _install_event_metrics(app: web.Application, metrics: Metrics, webhook_route: web.AbstractRoute,
                           session_maker: Callable[[], Any] | None) -> None:
    """The record's metrics: outcomes as the record function sees them, and the failed events
    still owed, asked of the database when /metrics is scraped."""
    metrics.events = Counter("tribute_events", "Tribute deliveries recorded, by outcome", ["outcome"],
                             registry=metrics.registry)
    for outcome in database.OUTCOMES:
        metrics.events.labels(outcome=outcome)
    owed = Gauge("tribute_events_failed_uncredited", "Failed Tribute events not credited yet",
                 registry=metrics.registry)
    uncredited = Gauge("tribute_events_uncredited", "Tribute events that may be owed: neither credited nor dismissed",
                       ["outcome"], registry=metrics.registry)
    owed_outcomes = (*database.OWED, database.UNSTORABLE)
    if _count_record not in database.RECORD_OBSERVERS:
        database.RECORD_OBSERVERS.append(_count_record)

    @web.middleware
    async def events_metrics(request: web.Request, handler: Callable[[web.Request], Awaitable[web.StreamResponse]]):
        route = request.match_info.route
        if route is webhook_route:
            token = _recording.set(metrics)
            try:
                return await handler(request)
            finally:
                _recording.reset(token)
        if request.method == "GET" and route.resource is not None and route.resource.canonical == "/metrics":
            try:
                async with asyncio.timeout(HEALTH_TIMEOUT):
                    counts = await database.count_uncredited(session_maker or database.async_session_maker)
                owed.set(counts["failed"])
                for outcome in owed_outcomes:
                    uncredited.labels(outcome=outcome).set(counts[outcome])
            except Exception as error:  # noqa: BLE001 - the other metrics are still served
                owed.set(float("nan"))
                for outcome in owed_outcomes:
                    uncredited.labels(outcome=outcome).set(float("nan"))
                logger.warning(f"metrics: cannot count the failed events: {type(error).__name__}: {error}")
        return await handler(request)

    app.middlewares.append(events_metrics)


async def _database_problem(maker: Callable[[], Any]) -> str | None:
    """Why the database cannot serve the bot, None when it can."""
    try:
        async with asyncio.timeout(HEALTH_TIMEOUT):
            async with maker() as session:
                await session.execute(text("SELECT 1"))
                connection = await session.connection()
                opened = (await connection.get_raw_connection()).info.get(getattr(database, "SQLITE_FILE", ""))
    except Exception as error:  # noqa: BLE001 - any failure means "not healthy"
        return "no answer in time" if isinstance(error, TimeoutError) else f"{type(error).__name__}: {error}"
    if opened:
        # A file moved or replaced under a running bot still answers through the open
        # descriptor, while every other reader of the path sees another file or none.
        path, device, inode = opened
        try:
            now = os.stat(path)
        except OSError as error:
            return f"the SQLite file {path} is not there any more ({error.strerror}): the bot writes to a moved file"
        if (now.st_dev, now.st_ino) != (device, inode):
            return f"the SQLite file at {path} is another file than the one open: the bot writes to a moved file"
    return None


async def _redis_problem(client: Any) -> str | None:
    try:
        async with asyncio.timeout(HEALTH_TIMEOUT):
            await client.ping()
    except Exception as error:  # noqa: BLE001
        return "no answer in time" if isinstance(error, TimeoutError) else f"{type(error).__name__}: {error}"
    return None


# Headers a proxy adds: a request through one comes from whoever the proxy serves.
_FORWARDED = ("Forwarded", "X-Forwarded-For", "X-Real-IP")


def _from_this_machine(request: web.Request) -> bool:
    """A loopback caller, or one whose address is the one it reached (this machine on another
    of its interfaces, as the CLI is when WEB_HOST names one), and not through a proxy."""
    if any(name in request.headers for name in _FORWARDED):
        return False
    peer = request.remote or ""
    if peer.startswith("::ffff:"):
        peer = peer[len("::ffff:"):]
    sockname = request.transport.get_extra_info("sockname") if request.transport else None
    own = str(sockname[0]).removeprefix("::ffff:") if sockname else None
    return peer == "::1" or peer.startswith("127.") or (own is not None and peer == own)


def install(app: web.Application, plugin: ModuleType, webhook_route: web.AbstractRoute,
            session_maker: Callable[[], Any] | None = None, redis: Any = None) -> Metrics:
    """Adds /healthz and /metrics to `app`, and a middleware that measures `webhook_route`.
    The health check opens a session with `session_maker`, by default the bot's
    `database.async_session_maker` as it is at each check, and PINGs `redis` (the dialogue
    storage's client) when there is one."""
    metrics = Metrics(plugin)
    if _handler not in logger.handlers:
        logger.addHandler(_handler)
    if not logger.isEnabledFor(logging.INFO):
        logger.warning("metrics: the log level is above INFO, so credited and repeated deliveries are not counted")

    @web.middleware
    async def measure(request: web.Request, handler: Callable[[web.Request], Awaitable[web.StreamResponse]]):
        if request.match_info.route is not webhook_route:
            return await handler(request)
        # Outcomes are read from the lines the plug-in writes to the bot's logger.
        counted = getattr(plugin, "logger", None) is logger and logger.isEnabledFor(logging.INFO)
        seen: list[str] = []
        token = _outcomes.set(seen)
        start = time.perf_counter()
        status = 500
        metrics.in_flight += 1
        try:
            response = await handler(request)
            status = response.status
            return response
        except web.HTTPException as error:
            status = error.status
            raise
        except asyncio.CancelledError:
            status = 0  # the client went away: no answer to count
            raise
        finally:
            metrics.in_flight -= 1
            _outcomes.reset(token)
            if status:
                metrics.record(status, time.perf_counter() - start, seen, counted)

    async def check() -> str | None:
        """Runs every check, sets its gauge, logs each failure; the answer's body on failure."""
        checks = {"database": _database_problem(session_maker or database.async_session_maker)}
        if redis is not None:
            checks["redis"] = _redis_problem(redis)
        problems = dict(zip(checks, await asyncio.gather(*checks.values())))
        for name, problem in problems.items():
            metrics.health.labels(check=name).set(0 if problem else 1)
        if problems["database"]:
            logger.warning(f"health check: the database did not answer: {problems['database']}")
        if problems.get("redis"):
            logger.warning(f"health check: Redis did not answer: {problems['redis']}")
        if problems["database"]:
            return "database unavailable"
        return "redis unavailable" if problems.get("redis") else None

    async def healthz(request: web.Request) -> web.Response:
        failure = await check()
        return web.Response(status=503, text=failure) if failure else web.Response(text="ok")

    async def metrics_page(request: web.Request) -> web.Response:
        await check()
        encoder, content_type = choose_encoder(request.headers.get("Accept", ""))
        return web.Response(body=encoder(metrics.registry), headers={"Content-Type": content_type})

    async def database_in_use(request: web.Request) -> web.Response:
        if not _from_this_machine(request):
            return web.Response(status=403, text="only for callers on this machine")
        engine = getattr(session_maker or database.async_session_maker, "engine", None) or database.engine
        return web.json_response(identity(engine.url))

    app.middlewares.append(measure)
    _install_event_metrics(app, metrics, webhook_route, session_maker)
    app.router.add_get("/healthz", healthz)
    app.router.add_get(DATABASE_PATH, database_in_use)
    app.router.add_get("/metrics", metrics_page)
    app[METRICS] = metrics
    return metrics
