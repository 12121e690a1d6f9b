"""The HMAC-SHA256 behind the signature check: the standard's vectors, agreement with the
interpreter's `hmac` over keys and bodies around the block boundaries, the same failures, and
a host's own `hmac` or `hashlib` bound on the module being the one used."""

import hashlib
import hmac
import types

import pytest

# RFC 4231 cases whose keys are valid UTF-8 text (the module's key is text).
RFC4231 = [
    ("\x0b" * 20, b"Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
    ("Jefe", b"what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    ("".join(map(chr, range(1, 26))), b"\xcd" * 50,
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"),
]


def reference(key: str, body: bytes) -> str:
    return hmac.new(key.encode("utf-8"), body, hashlib.sha256).hexdigest()


def flipped(digest: str, i: int) -> str:
    return digest[:i] + ("0" if digest[i] != "0" else "1") + digest[i + 1:]


@pytest.fixture
def verify(tp, monkeypatch, log):
    def run(key, body, header):
        monkeypatch.setattr(tp, "TRIBUTE_API_KEY", key)
        return tp._verify_tribute_signature(body, header)

    return run


@pytest.mark.parametrize("key, body, digest", RFC4231)
def test_rfc4231_vectors(verify, key, body, digest):
    assert verify(key, body, digest) is True
    assert verify(key, body, "sha256=" + digest.upper()) is True
    for i in (0, 31, 63):
        assert verify(key, body, flipped(digest, i)) is False


def test_agrees_with_the_interpreters_hmac_around_the_block_boundaries(verify):
    # Keys shorter than, equal to and longer than the 64-byte block (a longer key is hashed
    # first), also counted in UTF-8 bytes; bodies around the one- and two-block padding.
    keys = ["k", "k" * 63, "k" * 64, "k" * 65, "\xaa" * 131, "ключ" * 8, "ключ" * 9, "🔑" * 17]
    sizes = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 1 << 20]
    for key in keys:
        for size in sizes:
            body = bytes((i * 7 + size) & 0xFF for i in range(size))
            digest = reference(key, body)
            assert verify(key, body, digest) is True, (len(key.encode()), size)
            assert verify(key, body, flipped(digest, size % 64)) is False, (len(key.encode()), size)
            assert verify(key, body + b"\0", digest) is False, (len(key.encode()), size)


def test_each_call_signs_under_the_key_it_read_not_the_one_before(verify):
    # Keys that agree in length or in a prefix, taken in turns: a digest under a kept key
    # state must belong to the very key of this call.
    body = b'{"name":"new_donation"}'
    keys = ["key-a", "key-b", "key-a", "key-", "key-ab", "k" * 64 + "a", "k" * 64 + "b", "key-a"]
    for key in keys:
        assert verify(key, body, reference(key, body)) is True, key
        for other in set(keys) - {key}:
            assert verify(key, body, reference(other, body)) is False, (key, other)


def _failure(fn):
    try:
        fn()
    except Exception as error:  # noqa: BLE001 - the failure itself is compared
        return type(error), str(error)
    raise AssertionError("no failure")


@pytest.mark.parametrize(
    "key, body, given",
    [
        ("\ud800 lone surrogate", b"{}", None),  # the key cannot be encoded
        ("key", "{} as text", None),  # a body that is not bytes cannot be hashed
        ("key", 12345, None),
        ("key", b"{}", b"a byte string"),  # compare_digest refuses bytes against text
        ("key", b"{}", 42),
    ],
)
def test_failures_are_those_of_the_interpreters_modules(tp, monkeypatch, log, key, body, given):
    monkeypatch.setattr(tp, "TRIBUTE_API_KEY", key)
    if given is not None:
        monkeypatch.setattr(tp, "_normalize_sig", lambda h: given)

    def expression():
        calc = hmac.new(key.encode("utf-8"), body, hashlib.sha256).hexdigest().lower()
        return hmac.compare_digest(given if given is not None else "0" * 64, calc)

    assert _failure(lambda: tp._verify_tribute_signature(body, "0" * 64)) == _failure(expression)


@pytest.mark.parametrize("body", [bytearray(b'{"a": 1}'), memoryview(b'{"a": 1}')])
def test_other_byte_buffers_are_signed_as_their_bytes(verify, body):
    assert verify("key", body, reference("key", bytes(body))) is True


class HostHmac:
    """A host's own hmac module: records its calls and can overrule the comparison."""

    def __init__(self, verdict=None):
        self.calls = []
        self.verdict = verdict

    def new(self, key, msg, digestmod):
        self.calls.append(("new", key, bytes(msg), digestmod))
        return hmac.new(key, msg, digestmod)

    def compare_digest(self, a, b):
        self.calls.append(("compare_digest", a, b))
        return hmac.compare_digest(a, b) if self.verdict is None else self.verdict


BODY = b'{"name": "new_donation"}'


def test_a_host_hmac_bound_on_the_module_is_the_one_called(tp, monkeypatch, verify):
    host = HostHmac()
    monkeypatch.setattr(tp, "hmac", host)
    digest = reference("key", BODY)
    assert verify("key", BODY, digest.upper()) is True
    assert host.calls == [("new", b"key", BODY, hashlib.sha256), ("compare_digest", digest, digest)]

    host.calls.clear()
    host.verdict = True  # its answer is the answer
    assert verify("key", BODY, "0" * 64) is True
    assert [c[0] for c in host.calls] == ["new", "compare_digest"]

    # A header that cannot be the signature is refused before any comparison.
    host.calls.clear()
    assert verify("key", BODY, "é" * 64) is False
    assert [c[0] for c in host.calls] == ["new"]


def test_a_host_hashlib_bound_on_the_module_gives_the_digest_function(tp, monkeypatch, verify):
    made = []

    def sha256(*args):
        made.append(args)
        return hashlib.sha256(*args)

    monkeypatch.setattr(tp, "hashlib", types.SimpleNamespace(sha256=sha256))
    assert verify("key", BODY, reference("key", BODY)) is True
    assert made  # hmac built its hashes with the host's function


def test_rebinding_back_to_the_interpreters_modules_restores_the_check(tp, monkeypatch, verify):
    monkeypatch.setattr(tp, "hmac", HostHmac(verdict=True))
    assert verify("key", BODY, "0" * 64) is True
    monkeypatch.setattr(tp, "hmac", hmac)
    assert verify("key", BODY, "0" * 64) is False
    assert verify("key", BODY, reference("key", BODY)) is True


def test_attributes_patched_on_the_interpreters_modules_are_the_ones_called(tp, monkeypatch, verify):
    # The digest and the comparison are made through the modules' attributes at each call, as
    # the same code in Python makes them: a patched one is what runs.
    digest = reference("key", BODY)
    calls = []
    real_new, real_compare = hmac.new, hmac.compare_digest
    monkeypatch.setattr(hmac, "new", lambda *args: calls.append("new") or real_new(*args))
    monkeypatch.setattr(hmac, "compare_digest", lambda *args: calls.append("compare_digest") or real_compare(*args))
    assert verify("key", BODY, digest) is True
    assert verify("key", BODY, flipped(digest, 5)) is False
    assert calls == ["new", "compare_digest"] * 2