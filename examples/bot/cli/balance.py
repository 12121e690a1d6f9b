"""balance: a user's balance and recent payments, read from the bot's database."""
from __future__ import annotations

import argparse
from typing import Any

import config

from .bot_database import _bot_engine
from .common import EXIT_UNREACHABLE, CliError, _number, positive, user_id


async def _balance(args: argparse.Namespace) -> int:
    import database
    from sqlalchemy.exc import SQLAlchemyError

    url = args.database_url or config.DATABASE_URL
    engine = _bot_engine(url)
    maker = database.make_session_maker(engine)
    try:
        async with maker() as session:
            user = await database.get_user(session, args.user)
            payments = await database.get_payments(session, args.user, limit=args.limit)
    except (SQLAlchemyError, OSError) as error:
        raise CliError(f"cannot read the bot's database {url}: {error}", EXIT_UNREACHABLE) from None
    finally:
        await engine.dispose()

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
        description="Read USER's balance and recent payments from the bot's database.",
    )
    balance.add_argument("user", type=user_id, metavar="USER", help="Telegram user id")
    balance.add_argument("--database-url", help="SQLAlchemy async URL (default: DATABASE_URL of the bot)")
    balance.add_argument("--limit", type=positive, default=10, help="payments to list (default: %(default)s)")
    balance.set_defaults(run=_balance)
