"""The canonical form of the signature header and the check of a body against it."""

import hashlib
import hmac

import pytest

KEY = "unit-test-signing-key"
BODY = b'{"name":"new_donation","payload":{"telegram_user_id":123,"amount":150}}'
DIGEST = hmac.new(KEY.encode(), BODY, hashlib.sha256).hexdigest()


@pytest.fixture
def keyed(tp, monkeypatch, log):
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", KEY)
    return tp


@pytest.mark.parametrize(
    "header, normalised",
    [
        (None, ""),
        ("", ""),
        ("   ", ""),
        ("\t \n", ""),
        ("abcDEF", "abcdef"),
        ("  SHA256=ABCdef  ", "abcdef"),
        ("sha256=abc", "abc"),
        ("ShA256=abc", "abc"),
        ("sha256=", ""),
        ("  sha256=  ", ""),
        # Only one prefix goes, and nothing is stripped after it.
        ("sha256=sha256=abc", "sha256=abc"),
        ("sha256= abc", " abc"),
        ("sha256=abc ", "abc"),
        ("sha256:abc", "sha256:abc"),
        ("xsha256=abc", "xsha256=abc"),
        ("  Ab Cd  ", "ab cd"),
    ],
)
def test_normalize_sig(tp, header, normalised):
    assert tp._normalize_sig(header) == normalised


@pytest.mark.parametrize(
    "header",
    [
        DIGEST,
        DIGEST.upper(),
        "sha256=" + DIGEST,
        "SHA256=" + DIGEST.upper(),
        "Sha256=" + DIGEST,
        "  " + DIGEST + "  ",
        "\t" + DIGEST + "\t",
        " \tsha256=" + DIGEST[:32].upper() + DIGEST[32:] + "\r\n",
    ],
)
def test_correct_signature_verifies_in_every_accepted_form(keyed, log, header):
    assert keyed._verify_tribute_signature(BODY, header) is True
    assert log.lines == []


@pytest.mark.parametrize(
    "body, header",
    [
        (BODY + b"\n", DIGEST),
        (BODY[:-1] + b"]", DIGEST),
        (b" " + BODY, DIGEST),
        (BODY.replace(b"150", b"151"), DIGEST),
        (BODY, DIGEST[:-1]),
        (BODY, DIGEST + "0"),
        (BODY, DIGEST[:-1] + ("0" if DIGEST[-1] != "0" else "1")),
        (BODY, "sha256= " + DIGEST),
        (BODY, "sha256=sha256=" + DIGEST),
        (BODY, hmac.new(b"another key", BODY, hashlib.sha256).hexdigest()),
        (BODY, hashlib.sha256(BODY).hexdigest()),
        (BODY, None),
        (BODY, ""),
        (BODY, "   "),
        (BODY, "sha256="),
    ],
)
def test_wrong_or_missing_signature_is_refused_quietly(keyed, log, body, header):
    assert keyed._verify_tribute_signature(body, header) is False
    assert log.lines == []


def test_empty_body_is_signed_like_any_other(keyed):
    digest = hmac.new(KEY.encode(), b"", hashlib.sha256).hexdigest()
    assert keyed._verify_tribute_signature(b"", digest) is True


def test_key_is_encoded_as_utf8(tp, monkeypatch, log):
    key = "ключ-подписи"
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", key)
    digest = hmac.new(key.encode("utf-8"), BODY, hashlib.sha256).hexdigest()
    assert tp._verify_tribute_signature(BODY, digest) is True


@pytest.mark.parametrize("key", ["", None])
@pytest.mark.parametrize("header", [DIGEST, None, "garbage"])
def test_without_a_key_nothing_verifies_and_each_call_says_so(tp, monkeypatch, log, key, header):
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", key)
    assert tp._verify_tribute_signature(BODY, header) is False
    assert tp._verify_tribute_signature(BODY, header) is False
    assert log.lines == [("error", "TRIBUTE_API_KEY is not configured")] * 2


def test_key_is_read_at_every_call(tp, monkeypatch, log):
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", "first key")
    first = hmac.new(b"first key", BODY, hashlib.sha256).hexdigest()
    assert tp._verify_tribute_signature(BODY, first) is True
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", "second key")
    assert tp._verify_tribute_signature(BODY, first) is False


def test_normalisation_is_looked_up_on_the_module(keyed, monkeypatch):
    seen = []

    def normalise(h):
        seen.append(h)
        return DIGEST

    monkeypatch.setattr(keyed, "_normalize_sig", normalise)
    assert keyed._verify_tribute_signature(BODY, "anything") is True
    assert seen == ["anything"]


@pytest.mark.parametrize(
    "header",
    [
        "é" * 64,
        "sha256=" + DIGEST[:-1] + "ä",
        " ✓ ",
        DIGEST[:10] + "\u00a0" + DIGEST[11:],
        DIGEST + "0",
        "sha256=" + DIGEST + DIGEST,
        DIGEST * 100,
    ],
)
def test_a_signature_that_cannot_be_compared_is_refused_quietly(keyed, log, header):
    # Not ASCII, or longer than a hex digest: anyone can send such a header, so it is a bad
    # signature and not an error.
    assert keyed._verify_tribute_signature(BODY, header) is False
    assert log.lines == []


@pytest.mark.parametrize("key", [12345, b"bytes key", ["k"]])
def test_a_key_that_is_not_text_raises(tp, monkeypatch, log, key):
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", key)
    with pytest.raises(Exception):
        tp._verify_tribute_signature(BODY, DIGEST)
    assert log.lines == []
