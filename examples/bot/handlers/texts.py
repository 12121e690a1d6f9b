"""Chat texts and the preset top-up amounts."""
import config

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


def money(value: float) -> str:
    """1.5 -> "1.50", 100.0 -> "100" (whole amounts without a fraction, the way users type them)."""
    text = f"{value:.2f}"
    return text[:-3] if text.endswith(".00") else text
