"""The bot's logger: stdlib logging under the name "bot"; the runner sets up the output."""
import atexit
import logging
import logging.handlers
import queue

logger = logging.getLogger("bot")

FORMAT = "%(asctime)s %(levelname)-7s %(name)s: %(message)s"


class _Handoff(logging.handlers.QueueHandler):
    """Hands records to the writer's thread as they are: the stock handler formats the whole
    line here first, on the event loop's thread, which is most of what a log line costs."""

    def prepare(self, record: logging.LogRecord) -> logging.LogRecord:
        # The arguments are merged now, while they still hold what they held at the call.
        if record.args:
            record.msg, record.args = record.getMessage(), None
        return record


_records: "queue.Queue[logging.LogRecord] | None" = None


def flush_logs() -> None:
    """Waits until every line logged so far is written: for output printed right after them."""
    if _records is not None:
        _records.join()


def setup_logging(level: str = "INFO") -> None:
    global _records
    root = logging.getLogger()
    if not root.handlers:
        # As basicConfig would, but the formatting and the writes happen on a thread of their
        # own; what is queued is written out at exit.
        out = logging.StreamHandler()
        out.setFormatter(logging.Formatter(FORMAT))
        _records = queue.Queue()
        listener = logging.handlers.QueueListener(_records, out, respect_handler_level=True)
        root.addHandler(_Handoff(_records))
        root.setLevel(getattr(logging, level, logging.INFO))
        listener.start()
        atexit.register(listener.stop)
    if level != "DEBUG":
        # One line per request and per update drowns the bot's own lines (and the offline
        # transcript); they come back with LOG_LEVEL=DEBUG.
        for noisy in ("aiohttp.access", "aiogram.event", "aiogram.middlewares"):
            logging.getLogger(noisy).setLevel(logging.WARNING)
