"""The wall clock payments and events are recorded and compared on."""
from __future__ import annotations

from datetime import datetime

import pytz

MOSCOW = pytz.timezone("Europe/Moscow")


def moscow_now() -> datetime:
    """Moscow wall-clock time without a zone: the clock payments are recorded and compared on."""
    return datetime.now(MOSCOW).replace(tzinfo=None)
