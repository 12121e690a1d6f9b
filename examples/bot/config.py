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
    BOT_MODE                 "polling" (default) or "webhook", used only with a token
    BOT_DATA_DIR             folder for the SQLite database and the offline demo key
                             (default: data/ beside this file)
    DATABASE_URL             any SQLAlchemy async URL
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

WEB_HOST = _env("WEB_HOST", "127.0.0.1")
WEB_PORT = int(_env("WEB_PORT", "8080"))
TRIBUTE_WEBHOOK_PATH = _env("TRIBUTE_WEBHOOK_PATH", "/tribute/webhook")
TELEGRAM_WEBHOOK_PATH = _env("TELEGRAM_WEBHOOK_PATH", "/telegram/webhook")
TELEGRAM_WEBHOOK_URL = os.environ.get("TELEGRAM_WEBHOOK_URL", "")
TELEGRAM_WEBHOOK_SECRET = os.environ.get("TELEGRAM_WEBHOOK_SECRET", "")

SQLITE_SYNCHRONOUS = _env("SQLITE_SYNCHRONOUS", "FULL").upper()

REDIS_URL = os.environ.get("REDIS_URL", "")

LOG_LEVEL = _env("LOG_LEVEL", "INFO").upper()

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
