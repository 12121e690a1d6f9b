"""balance: a user's balance and recent payments, read from the bot's database."""
from __future__ import annotations

import argparse
from typing import Any

from .common import _number, positive, user_id, with_examples
from .target import DATABASE_URL_HELP, bot_database


async def _balance(args: argparse.Namespace) -> int:
    async with bot_database(args, ("users", "payments")) as (choice, maker):
        import database  # once the URL is checked: its engine is made at import

        async with maker() as session:
            user = await database.get_user(session, args.user)
            payments = await database.get_payments(session, args.user, limit=args.limit)

    print(choice.line)
    if user is None:
        print(f"user {args.user}: not registered, balance 0.00")
    else:
        print(f"user {args.user}: balance {_number(user.balance)}")
    if payments:
        print("recent payments (newest first, Moscow time):")
        for payment in payments:
            print(f"  {payment.created_at:%Y-%m-%d %H:%M:%S}  {_number(payment.amount):>10}  "
                  f"{payment.payment_system}  {payment.status}")
    else:
        print("no payments")
    return 0


def add_commands(commands: Any) -> None:
    balance = commands.add_parser(
        "balance", help="show a user's balance and recent payments",
        **with_examples(
            "Read USER's balance and recent payments from the database of the bot on WEB_PORT (or, with "
            "no bot running, from DATABASE_URL or --database-url); the first line says which.",
            "scripts/cli balance 123",
            "scripts/cli balance 123 --limit 50"),
    )
    balance.add_argument("user", type=user_id, metavar="USER", help="Telegram user id")
    balance.add_argument("--database-url", help=DATABASE_URL_HELP)
    balance.add_argument("--limit", type=positive, default=10, help="payments to list (default: %(default)s)")
    balance.set_defaults(run=_balance)
