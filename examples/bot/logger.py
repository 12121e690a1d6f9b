"""The bot's logger: stdlib logging under the name "bot"; the runner sets up the output."""
import logging

logger = logging.getLogger("bot")


def setup_logging(level: str = "INFO") -> None:
    logging.basicConfig(
        level=getattr(logging, level, logging.INFO),
        format="%(asctime)s %(levelname)-7s %(name)s: %(message)s",
    )
    if level != "DEBUG":
        # One line per request and per update drowns the bot's own lines (and the offline
        # transcript); they come back with LOG_LEVEL=DEBUG.
        for noisy in ("aiohttp.access", "aiogram.event", "aiogram.middlewares"):
            logging.getLogger(noisy).setLevel(logging.WARNING)
