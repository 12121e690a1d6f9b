"""The payment link and the two currency tables shared by the dialogue and the webhook."""

import pytest


@pytest.mark.parametrize(
    "code, symbol",
    [
        ("RUB", "₽"),
        ("rub", "₽"),
        ("rUb", "₽"),
        ("EUR", "€"),
        ("USD", "$"),
        ("usd", "$"),
        ("GBP", "£"),
        ("UAH", "₴"),
        ("KZT", "₸"),
        ("kzt", "₸"),
        # Codes that have a scale but no sign of their own.
        ("BYN", ""),
        ("JPY", ""),
        ("KRW", ""),
        (None, ""),
        ("", ""),
        # Only the letter case is normalised: padding makes a code unknown.
        (" RUB", ""),
        ("RUB ", ""),
        ("XYZ", ""),
        ("RUBL", ""),
    ],
)
def test_currency_symbol(tp, code, symbol):
    assert tp._currency_symbol(code) == symbol


@pytest.mark.parametrize(
    "code, scale",
    [
        ("JPY", 1),
        ("jpy", 1),
        ("KRW", 1),
        ("kRw", 1),
        ("BYN", 100),
        ("EUR", 100),
        ("RUB", 100),
        ("rub", 100),
        ("KZT", 100),
        (None, 100),
        ("", 100),
        ("XYZ", 100),
        (" JPY", 100),
    ],
)
def test_minor_scale(tp, code, scale):
    result = tp._minor_scale(code)
    assert type(result) is int
    assert result == scale


@pytest.mark.parametrize("func", ["_currency_symbol", "_minor_scale"])
@pytest.mark.parametrize("code", [643, 1.5])
def test_a_code_without_upper_case_fails(tp, func, code):
    with pytest.raises(AttributeError):
        getattr(tp, func)(code)


@pytest.mark.parametrize("func", ["_currency_symbol", "_minor_scale"])
@pytest.mark.parametrize("code", [0, 0.0, False])
def test_a_false_code_takes_the_fallback(tp, func, code):
    assert getattr(tp, func)(code) == ("" if func == "_currency_symbol" else 100)


def test_link_is_the_configured_one_for_everybody(tp, monkeypatch):
    link = "https://t.me/tribute/app?startapp=shop-42"
    monkeypatch.setattr(tp, "TRIBUTE_LINK", link)
    results = [
        tp.generate_tribute_link(1, 100),
        tp.generate_tribute_link(2, 5000),
        tp.generate_tribute_link(3),
        tp.generate_tribute_link(tg_id=4, amount=None),
    ]
    assert all(r is link for r in results)


@pytest.mark.parametrize("link", ["", "not a link", None])
def test_link_is_not_validated(tp, monkeypatch, link):
    monkeypatch.setattr(tp, "TRIBUTE_LINK", link)
    assert tp.generate_tribute_link(7, 100) is link


def test_link_follows_a_rebinding(tp, monkeypatch):
    monkeypatch.setattr(tp, "TRIBUTE_LINK", "https://one.example")
    assert tp.generate_tribute_link(1) == "https://one.example"
    monkeypatch.setattr(tp, "TRIBUTE_LINK", "https://two.example")
    assert tp.generate_tribute_link(1) == "https://two.example"
