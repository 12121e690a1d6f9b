"""The Python peer (bench/tribute_pay_py.py) writes the event key with json.dumps and falls back
to its own writer where json.dumps gives up: both give the hash of one canonical text."""
import hashlib
import importlib

import pytest


@pytest.fixture(scope="module")
def peer():
    # The suite's own configuration of the bot (conftest) is what the peer reads at import.
    return importlib.import_module("tribute_pay_py")


def nested(depth: int) -> tuple[dict, str]:
    """An event `depth` lists deep, and its canonical text written by hand."""
    inner: list = []
    for _ in range(depth - 1):
        inner = [inner]
    event = {"name": "new_donation", "sent_at": "x", "payload": {"telegram_user_id": 1, "m": inner, "amount": 5}}
    text = '{"name":"new_donation","payload":{"amount":5,"m":' + "[" * depth + "]" * depth + ',"telegram_user_id":1}}'
    return event, text


@pytest.mark.parametrize("event, text", [
    nested(3),
    # Deeper than json.dumps goes: the peer's own writer, the same text.
    nested(50_000),
    ({"name": "n", "payload": {"m": "a\ud800b\n\u00e9"}}, '{"name":"n","payload":{"m":"a\\ud800b\\n\u00e9"}}'),
], ids=["shallow", "deeper than json.dumps", "lone surrogate"])
def test_the_peer_key_is_the_hash_of_the_canonical_text(peer, event, text):
    assert peer._event_key(event) == hashlib.sha256(text.encode("utf-8")).hexdigest()
