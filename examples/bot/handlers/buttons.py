"""Button captions."""

BACK = "⬅️ Назад"
PAY_2 = "💳 Перейти к оплате"
TOP_UP = "💰 Пополнить баланс"
BALANCE = "👛 Баланс"
