"""Settings of the reference bot, read once from environment variables.

Payment plug-in settings (the plug-in imports these three names):

    TRIBUTE_LINK       payment page opened by the pay button
                       (default "https://t.me/tribute/app?startapp=demo")
    TRIBUTE_API_KEY    key that signs Tribute's webhook requests; no default: unset means
                       empty, and every webhook request is then refused
    TRIBUTE_CURRENCY   currency of amounts shown in the chat and of events that name none
                       (default "RUB")

The bot's own settings:

    BOT_TOKEN                Telegram bot token; empty (default) runs the offline chat mode
    BOT_MODE                 "polling" (default) or "webhook"; both need BOT_TOKEN, and an
                             explicit mode without one is refused (unset: offline)
    BOT_DATA_DIR             folder for the SQLite database and the offline demo key
                             (default: data/ beside this file)
    DATABASE_URL             SQLite (sqlite+aiosqlite:///PATH) or PostgreSQL
                             (postgresql+asyncpg://USER:PASSWORD@HOST/DB); any other
                             database is refused at start
                             (default: sqlite+aiosqlite on BOT_DATA_DIR/bot.db)
    WEB_HOST, WEB_PORT       address of the web server (default 127.0.0.1, 8080)
    TRIBUTE_WEBHOOK_PATH     path of Tribute's POST requests (default /tribute/webhook)
    TELEGRAM_WEBHOOK_PATH    path of Telegram's updates (default /telegram/webhook)
    TELEGRAM_WEBHOOK_URL     public base URL registered with Telegram in webhook mode
                             (for example https://bot.example.org); the path is appended
    TELEGRAM_WEBHOOK_SECRET  secret token Telegram sends with each update in webhook mode
                             (default: a random one made at each start; set one shared
                             value when several processes serve one webhook URL)
    SQLITE_SYNCHRONOUS       SQLite's synchronous level: FULL (default) syncs the log at every
                             commit, so a credit answered 200 survives a power cut; NORMAL is
                             faster and survives only a crash of the bot's process
    REDIS_URL                Redis for the dialogue's state (redis://host:port/db), needed
                             when several processes serve one bot (default: none, in memory)
    LOG_LEVEL                logging level (default INFO)
"""
import os
import re
from pathlib import Path


def _env(name: str, default: str) -> str:
    value = os.environ.get(name)
    return default if value is None or value == "" else value


BOT_DIR = Path(__file__).resolve().parent

TRIBUTE_LINK = _env("TRIBUTE_LINK", "https://t.me/tribute/app?startapp=demo")
TRIBUTE_API_KEY = os.environ.get("TRIBUTE_API_KEY", "")
TRIBUTE_CURRENCY = _env("TRIBUTE_CURRENCY", "RUB")

BOT_TOKEN = os.environ.get("BOT_TOKEN", "")
BOT_MODE = _env("BOT_MODE", "polling").lower()
DATA_DIR = Path(_env("BOT_DATA_DIR", str(BOT_DIR / "data")))
DATABASE_URL = _env("DATABASE_URL", f"sqlite+aiosqlite:///{DATA_DIR / 'bot.db'}")

# The databases the bot's tables and statements are written for, by SQLAlchemy backend name.
DATABASE_BACKENDS = ("sqlite", "postgresql")


def database_backend_error(backend: str) -> str | None:
    """Why a DATABASE_URL of `backend` cannot work, None when it can."""
    if backend in DATABASE_BACKENDS:
        return None
    return ("DATABASE_URL must be SQLite (sqlite+aiosqlite:///PATH) or PostgreSQL "
            f"(postgresql+asyncpg://...), not {backend!r}")


# Settings that cannot work, found while reading them; the bot refuses to start with any
# (`startup_errors`), while importing this module for its other names still works.
_UNREADABLE: list[str] = []


def _port(name: str, default: int) -> int:
    text = _env(name, str(default))
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        _UNREADABLE.append(f"{name} must be a port number from 0 to 65535, not {text!r}")
        return default
    return value


WEB_HOST = _env("WEB_HOST", "127.0.0.1")
WEB_PORT = _port("WEB_PORT", 8080)
TRIBUTE_WEBHOOK_PATH = _env("TRIBUTE_WEBHOOK_PATH", "/tribute/webhook")
TELEGRAM_WEBHOOK_PATH = _env("TELEGRAM_WEBHOOK_PATH", "/telegram/webhook")
TELEGRAM_WEBHOOK_URL = os.environ.get("TELEGRAM_WEBHOOK_URL", "")
TELEGRAM_WEBHOOK_SECRET = os.environ.get("TELEGRAM_WEBHOOK_SECRET", "")

SQLITE_SYNCHRONOUS = _env("SQLITE_SYNCHRONOUS", "FULL").upper()

REDIS_URL = os.environ.get("REDIS_URL", "")

LOG_LEVEL = _env("LOG_LEVEL", "INFO").upper()

BOT_MODES = ("polling", "webhook")
_SECRET_CHARS = re.compile(r"[A-Za-z0-9_-]{1,256}")


def startup_errors() -> list[str]:
    """What in these settings keeps the bot from running as asked, one line each; empty when
    they can work. Only combinations that cannot work at all: a run that would silently do
    something else than asked (offline instead of webhook) counts as one."""
    errors = list(_UNREADABLE)
    explicit_mode = os.environ.get("BOT_MODE", "") != ""
    if BOT_MODE not in BOT_MODES:
        errors.append(f"BOT_MODE must be polling or webhook, not {os.environ.get('BOT_MODE')!r}")
    elif explicit_mode and not BOT_TOKEN:
        errors.append(f"BOT_MODE={BOT_MODE} needs BOT_TOKEN (without BOT_MODE and BOT_TOKEN the bot runs offline)")
    elif BOT_MODE == "webhook" and not TELEGRAM_WEBHOOK_URL:
        errors.append("BOT_MODE=webhook needs TELEGRAM_WEBHOOK_URL (the public base URL of this server)")
    webhook = BOT_TOKEN != "" and BOT_MODE == "webhook"
    if webhook and TELEGRAM_WEBHOOK_SECRET and not _SECRET_CHARS.fullmatch(TELEGRAM_WEBHOOK_SECRET):
        # Telegram refuses such a token at set_webhook; named here, never printed.
        errors.append("TELEGRAM_WEBHOOK_SECRET must be 1 to 256 characters of A-Z a-z 0-9 _ -")
    if REDIS_URL and not REDIS_URL.startswith(("redis://", "rediss://", "unix://")):
        errors.append("REDIS_URL must start with redis://, rediss:// or unix://")
    for name, path in (("TRIBUTE_WEBHOOK_PATH", TRIBUTE_WEBHOOK_PATH), ("TELEGRAM_WEBHOOK_PATH", TELEGRAM_WEBHOOK_PATH)):
        if not path.startswith("/"):
            errors.append(f"{name} must start with /, not {path!r}")
    # Polling serves no Telegram path; otherwise one route would hide the other.
    if TRIBUTE_WEBHOOK_PATH == TELEGRAM_WEBHOOK_PATH and not (BOT_TOKEN and BOT_MODE == "polling"):
        errors.append("TRIBUTE_WEBHOOK_PATH and TELEGRAM_WEBHOOK_PATH must differ")
    return errors


# Only the offline demo uses this file: it lets the local CLI sign test events without the
# operator inventing a key. A bot with a token never reads it.
DEMO_KEY_FILE = DATA_DIR / "tribute_demo.key"


def load_demo_key(create: bool = False) -> str:
    """The offline demo's webhook key, made on first use and readable by its owner only."""
    path = DEMO_KEY_FILE
    try:
        return path.read_text(encoding="ascii").strip()
    except FileNotFoundError:
        if not create:
            return ""
    import secrets

    path.parent.mkdir(parents=True, exist_ok=True)
    key = secrets.token_hex(32)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:  # another process made it first
        return path.read_text(encoding="ascii").strip()
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(key + "\n")
    return key
