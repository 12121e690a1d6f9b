"""Tribute webhook events as the payment service sends them, and their signature."""
from __future__ import annotations

import hashlib
import hmac
import json
import uuid
from datetime import datetime, timedelta, timezone
from typing import Any

SIGNATURE_HEADER = "trbt-signature"

# Minor units per major unit of the currencies the plug-in knows.
CURRENCY_SCALES = {
    "RUB": 100, "EUR": 100, "USD": 100, "GBP": 100, "UAH": 100, "KZT": 100, "BYN": 100,
    "JPY": 1, "KRW": 1,
}

# What the bot's record says became of a delivery (database.record_tribute_event).
RECORD_OUTCOMES = ("credited", "duplicate", "processed", "ignored", "invalid", "stale", "future", "failed")
# What an operator's `scripts/cli dismiss` makes of an event nobody will credit.
DISMISSED = "dismissed"

BALANCE_EVENTS = ("new_donation", "new_subscription", "new_digital_product", "recurrent_donation")


def build_event(
    name: str = "new_donation",
    telegram_user_id: Any = 123,
    amount: Any = 10000,
    currency: Any = "rub",
    **payload_extra: Any,
) -> dict[str, Any]:
    """An event envelope; every call differs (ids and times), so each has its own signature."""
    now = datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")
    payload: dict[str, Any] = {
        "donation_request_id": uuid.uuid4().int % 10**9,
        "donation_name": "Balance top-up",
        "message": "",
        "period": "once",
        "amount": amount,
        "currency": currency,
        "anonymously": False,
        "user_id": uuid.uuid4().int % 10**9,
        "telegram_user_id": telegram_user_id,
    }
    payload.update(payload_extra)
    return {"name": name, "created_at": now, "sent_at": now, "payload": payload}


def encode(event: Any) -> bytes:
    return json.dumps(event, ensure_ascii=False).encode("utf-8")


def event_key(event: dict[str, Any]) -> str:
    """The plug-in's identity of an event across its deliveries: SHA-256 of its canonical JSON
    (keys sorted, no whitespace, UTF-8) without the top-level sent_at."""
    rest = {k: v for k, v in event.items() if k != "sent_at"}
    canonical = json.dumps(rest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def resent(event: dict[str, Any], n: int) -> dict[str, Any]:
    """The same event delivered again later: only its sent_at (and so its signature) differs."""
    sent = datetime.fromisoformat(event["sent_at"].replace("Z", "+00:00")) + timedelta(minutes=5 * n)
    return {**event, "sent_at": sent.isoformat(timespec="milliseconds").replace("+00:00", "Z")}


def sign(body: bytes, key: str) -> str:
    """Hexadecimal HMAC-SHA256 of the raw body under the key: the header's value."""
    return hmac.new(key.encode("utf-8"), body, hashlib.sha256).hexdigest()
