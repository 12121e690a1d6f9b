"""Chat texts and the preset top-up amounts."""
from decimal import ROUND_HALF_UP, Context, Decimal
from typing import Any

import config

_CENT = Decimal("0.01")
_MONEY_CONTEXT = Context(prec=40, rounding=ROUND_HALF_UP)  # not the process-wide one

_SIGNS = {"RUB": "₽", "EUR": "€", "USD": "$", "GBP": "£", "UAH": "₴", "KZT": "₸"}
CURRENCY_SIGN = _SIGNS.get(config.TRIBUTE_CURRENCY.upper(), config.TRIBUTE_CURRENCY.upper())

PRESET_AMOUNTS = (100, 300, 500, 1000, 2000)

# The plug-in appends "callback_data" to "trubute_amount|" and expects "amount|<n>" there.
PAYMENT_OPTIONS = [
    {"text": f"{amount} {CURRENCY_SIGN}", "callback_data": f"amount|{amount}"}
    for amount in PRESET_AMOUNTS
]

DEFAULT_PAYMENT_MESSAGE = (
    "Пополнение баланса на {amount} " + CURRENCY_SIGN + ".\n"
    "Нажмите кнопку ниже, чтобы перейти к оплате через Tribute. "
    "Баланс пополнится автоматически после оплаты."
)

ENTER_SUM = "Введите сумму пополнения целым числом (например, 750):"

START_TEXT = (
    "Привет! Это демонстрационный бот с балансом.\n"
    "Ваш баланс: {balance} " + CURRENCY_SIGN
)
BALANCE_TEXT = "👛 Ваш баланс: {balance} " + CURRENCY_SIGN
PAYMENT_SUCCESS = "✅ Баланс пополнен на {amount} " + CURRENCY_SIGN + ". Текущий баланс: {balance} " + CURRENCY_SIGN


def money(value: Any) -> str:
    """A balance or credited amount with two places: 1.5 -> "1.50", 100 -> "100.00", as
    money is kept. A float (the plug-in's amounts) is taken as the text it prints as, then
    rounded half-up, as the database rounds it."""
    exact = value if isinstance(value, Decimal) else Decimal(repr(value) if isinstance(value, float) else value)
    return f"{exact.quantize(_CENT, context=_MONEY_CONTEXT):.2f}"
