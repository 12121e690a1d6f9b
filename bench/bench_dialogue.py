"""In process: the four dialogue handlers of both sides on light stand-ins, and their floor."""
from __future__ import annotations

from types import SimpleNamespace

from bench_common import DRIVER, NullLogger, Rebound, batch_seconds, calibrated, drive, interleaved, run_driven
from bench_report import _profile


class _Chat:
    __slots__ = ("id",)

    def __init__(self, chat_id):
        self.id = chat_id


class _User:
    __slots__ = ("id", "username", "first_name", "last_name", "language_code", "is_bot")

    def __init__(self, uid):
        self.id, self.username, self.first_name = uid, "user", "First"
        self.last_name, self.language_code, self.is_bot = None, "ru", False


class _Message:
    __slots__ = ("chat", "message_id", "text")

    def __init__(self, chat_id, text=None):
        self.chat, self.message_id, self.text = _Chat(chat_id), 7, text

    async def delete(self):
        return True

    async def answer(self, text=None, reply_markup=None):
        return self


class _Callback:
    __slots__ = ("message", "from_user", "data")

    def __init__(self, chat_id, data):
        self.message, self.from_user, self.data = _Message(chat_id), _User(chat_id), data


def _null_state_class():
    from aiogram.fsm.context import FSMContext

    class NullState(FSMContext):
        # Part of the handlers' contract is `isinstance(state, FSMContext)`.
        def __init__(self):
            pass

        async def set_state(self, state=None):
            pass

        async def update_data(self, data=None, **kwargs):
            return kwargs

        async def clear(self):
            pass

    return NullState


class _Builder:
    __slots__ = ("rows",)

    def __init__(self):
        self.rows = []

    def row(self, *buttons):
        self.rows.append(buttons)
        return self

    def as_markup(self):
        return self.rows


def _button(**fields):
    return fields


class _Markup:
    __slots__ = ("inline_keyboard",)

    def __init__(self, inline_keyboard):
        self.inline_keyboard = inline_keyboard


async def _zero(session, tg_id):
    return 0


async def _false(session, tg_id):
    return False


async def _none(session, tg_id):
    return None


async def _sink(**kwargs):
    return None


def dialogue_standins(light_keyboards: bool):
    from aiogram import types as aiogram_types

    names = dict(
        logger=NullLogger(),
        get_key_count=_zero,
        check_user_exists=_false,
        add_user=_sink,
        get_temporary_data=_none,
        edit_or_send_message=_sink,
    )
    if light_keyboards:
        names.update(
            InlineKeyboardBuilder=_Builder,
            InlineKeyboardButton=_button,
            InlineKeyboardMarkup=_Markup,
            types=SimpleNamespace(
                CallbackQuery=aiogram_types.CallbackQuery,
                Message=aiogram_types.Message,
                InlineKeyboardMarkup=_Markup,
            ),
        )
    return names


def _dialogue_floor(peer, names, chat_id: int, user, preset: str, typed: int):
    """The four handlers' calls into the host, and nothing else, in sequence in one Python
    coroutine each: the same stand-ins (the light keyboards of `names`) called with arguments
    made beforehand. Reading the update's fields, splitting and parsing the callback data and
    the typed amount, building the texts and the link are left out: what a side spends above
    this is its glue. Texts and values are the peer's own, built once here."""
    logger, builder, button, markup = (names[k] for k in ("logger", "InlineKeyboardBuilder",
                                                           "InlineKeyboardButton", "InlineKeyboardMarkup"))
    get_key_count, check_user_exists, add_user = names["get_key_count"], names["check_user_exists"], names["add_user"]
    get_temporary_data, edit_or_send = names["get_temporary_data"], names["edit_or_send_message"]
    options = peer.PAYMENT_OPTIONS
    if len(options) != 5:
        raise SystemExit("the dialogue's floor is written for five payment options")
    opt = [(o["text"], f"trubute_amount|{o['callback_data']}") for o in options]
    back, pay, link, states = peer.BACK, peer.PAY_2, peer.TRIBUTE_LINK, peer.TributeBalanceState
    choosing, waiting = states.choosing_amount_trubute, states.waiting_for_custom_amount_trubute
    menu_started = f"User {chat_id} initiated Tribute payment."
    menu_new_user = f"[DB] Новый пользователь {chat_id} создан через Tribute."
    menu_shown = f"Displayed Tribute amount selection for user {chat_id}."
    preset_got = f"Получены данные callback_data: {preset}"
    amount = int(preset.split("|")[2])
    preset_text = peer.DEFAULT_PAYMENT_MESSAGE.format(amount=amount)
    preset_sent = f"Tribute link sent to user {chat_id}: {link}"
    prompt_chose = f"User {chat_id} chose to enter a custom amount for Tribute."
    enter_sum = peer.ENTER_SUM
    typed_text = (f"Вы выбрали пополнение на {typed} {peer._currency_symbol(peer.TRIBUTE_CURRENCY)}."
                  " Перейдите по ссылке для оплаты:")
    uid, username, first, last, lang, bot = (user.id, user.username, user.first_name, user.last_name,
                                             user.language_code, user.is_bot)
    (t0, c0), (t1, c1), (t2, c2), (t3, c3), (t4, c4) = opt

    async def menu(message, state, session):
        logger.info(menu_started)
        await get_key_count(session, chat_id)
        await check_user_exists(session, chat_id)
        await add_user(tg_id=uid, username=username, first_name=first, last_name=last,
                       language_code=lang, is_bot=bot, session=session)
        logger.info(menu_new_user)
        b = builder()
        b.row(button(text=t0, callback_data=c0), button(text=t1, callback_data=c1))
        b.row(button(text=t2, callback_data=c2), button(text=t3, callback_data=c3))
        b.row(button(text=t4, callback_data=c4))
        b.row(button(text="💵 Ввести свою сумму", callback_data="enter_custom_amount_trubute"))
        b.row(button(text=back, callback_data="balance"))
        await message.delete()
        await message.answer(text="Выберите сумму пополнения через Tribute:", reply_markup=b.as_markup())
        await state.update_data(message_id=7, chat_id=chat_id)
        await state.set_state(choosing)
        logger.info(menu_shown)

    async def preset_amount(message, state):
        logger.info(preset_got)
        keyboard = markup(inline_keyboard=[[button(text=pay, url=link)],
                                           [button(text=back, callback_data="pay_trubute")]])
        await edit_or_send(target_message=message, text=preset_text, reply_markup=keyboard, force_text=True)
        logger.info(preset_sent)

    async def prompt(message, state):
        logger.info(prompt_chose)
        b = builder()
        b.row(button(text=back, callback_data="pay_trubute"))
        await edit_or_send(target_message=message, text=enter_sum, reply_markup=b.as_markup(), force_text=True)
        await state.set_state(waiting)

    async def typed_amount(message, state, session):
        await get_temporary_data(session, chat_id)
        b = builder()
        b.row(button(text=pay, url=link))
        b.row(button(text=back, callback_data="pay_trubute"))
        await edit_or_send(target_message=message, text=typed_text, reply_markup=b.as_markup())
        await state.clear()

    return {
        "process_callback_pay_tribute": menu,
        "process_amount_selection_triute": preset_amount,
        "process_custom_amount_selection_tribute": prompt,
        "handle_custom_amount_input_trubite": typed_amount,
    }


DIALOGUE_CASES = {
    # handler, how to call it
    "menu (pay_trubute)": "process_callback_pay_tribute",
    "preset amount": "process_amount_selection_triute",
    "custom prompt": "process_custom_amount_selection_tribute",
    "custom amount input": "handle_custom_amount_input_trubite",
}


def bench_dialogue(mods, scale, light_keyboards):
    batch = 200 if light_keyboards else 40
    rounds = max(15, int((120 if light_keyboards else 30) * scale))
    state = _null_state_class()()
    menu_cq = _Callback(123, "pay_trubute")
    preset_cq = _Callback(123, "trubute_amount|amount|500")
    prompt_cq = _Callback(123, "enter_custom_amount_trubute")
    typed = _Message(123, " 750 ")
    calls = {
        "process_callback_pay_tribute": lambda f: f(menu_cq, state, None),
        "process_amount_selection_triute": lambda f: f(preset_cq, state),
        "process_custom_amount_selection_tribute": lambda f: f(prompt_cq, state),
        "handle_custom_amount_input_trubite": lambda f: f(typed, state, None),
    }
    names = {name: dialogue_standins(light_keyboards) for name in mods}
    timed = {}
    floor = None
    if light_keyboards:
        # The floor is handed what the handlers reach through the update: the message itself.
        floor = _dialogue_floor(mods["python"], dialogue_standins(True), 123, menu_cq.from_user,
                                preset_cq.data, int(typed.text))
        floor_calls = {
            "process_callback_pay_tribute": lambda f: f(menu_cq.message, state, None),
            "process_amount_selection_triute": lambda f: f(preset_cq.message, state),
            "process_custom_amount_selection_tribute": lambda f: f(prompt_cq.message, state),
            "handle_custom_amount_input_trubite": lambda f: f(typed, state, None),
        }

    def floor_runner(fname):
        f, call, count = floor[fname], floor_calls[fname], [None]

        def run(n):
            run_driven(lambda _i: call(f), n, DRIVER)

        def timed_batch():
            run(1)
            if count[0] is None:
                count[0] = calibrated(run)
            return batch_seconds(run, count[0])

        return timed_batch

    for label, fname in DIALOGUE_CASES.items():
        call = calls[fname]

        def runner(name, fname=fname, call=call):
            count = [None]

            def run(n):
                f = getattr(mods[name], fname)
                run_driven(lambda _i: call(f), n, DRIVER)

            def timed_batch():
                with Rebound(mods[name], **names[name]):
                    run(1)
                    if count[0] is None:
                        count[0] = calibrated(run)
                    return batch_seconds(run, count[0])

            return timed_batch

        for name in mods:
            timed[(label, name)] = runner(name)
        if floor:
            timed[(label, "floor")] = floor_runner(fname)
    results: dict = {}
    for (label, name), us in interleaved(timed, rounds).items():
        results.setdefault(label, {})[name] = us

    def profile():
        def run():
            for fname in DIALOGUE_CASES.values():
                f = getattr(mods["native"], fname)
                for _ in range(batch * 20):
                    drive(calls[fname](f))

        return _profile(Rebound(mods["native"], **names["native"]), run)

    return results, profile


def dialogue_set(peer, floor: bool = False):
    """One set of the four handlers on the light stand-ins, as the figure above calls them:
    [(handler name, or the floor's coroutine function, call)] and the names to bind. With
    `floor`, the first of each pair is the floor's own function for that handler."""
    state = _null_state_class()()
    menu_cq = _Callback(123, "pay_trubute")
    preset_cq = _Callback(123, "trubute_amount|amount|500")
    prompt_cq = _Callback(123, "enter_custom_amount_trubute")
    typed = _Message(123, " 750 ")
    names = dialogue_standins(True)
    if floor:
        fl = _dialogue_floor(peer, names, 123, menu_cq.from_user, preset_cq.data, int(typed.text))
        return [
            (fl["process_callback_pay_tribute"], lambda f: f(menu_cq.message, state, None)),
            (fl["process_amount_selection_triute"], lambda f: f(preset_cq.message, state)),
            (fl["process_custom_amount_selection_tribute"], lambda f: f(prompt_cq.message, state)),
            (fl["handle_custom_amount_input_trubite"], lambda f: f(typed, state, None)),
        ], names
    return [
        ("process_callback_pay_tribute", lambda f: f(menu_cq, state, None)),
        ("process_amount_selection_triute", lambda f: f(preset_cq, state)),
        ("process_custom_amount_selection_tribute", lambda f: f(prompt_cq, state)),
        ("handle_custom_amount_input_trubite", lambda f: f(typed, state, None)),
    ], names
