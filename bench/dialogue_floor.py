"""The dialogue's C floor: the four handlers' calls into the host made from C with nothing else,
timed beside the native module and the Python peer on bench.py's light stand-ins.

    python bench/dialogue_floor.py [ROUNDS]          # the three sides interleaved, per handler
    python bench/dialogue_floor.py loop HANDLER [N]  # the floor alone in a loop (see dialogue_loop.py)

The floor (bench/floor/dialogue_floor.c) is built on first use with the interpreter's own
compiler and flags (sysconfig) into a temporary folder named after the source and the
interpreter, so each interpreter builds it once. Its functions are plain C calls that make the
handlers' host calls with the arguments, texts and keyword tuples made beforehand, and await each
host coroutine by sending into it; the handlers' own coroutine, the parsing of the update and the
text building are what they leave out. `measure(rounds)` returns the figures for the bench report.
"""
from __future__ import annotations

import gc
import hashlib
import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_common import Rebound  # noqa: E402  (sets the configuration the modules read at import)
from bench_dialogue import _Callback, _Message, _null_state_class, dialogue_standins  # noqa: E402
import dialogue_loop  # noqa: E402

SOURCE = HERE / "floor" / "dialogue_floor.c"
FLOOR_NAMES = {"menu": "menu", "preset": "preset", "prompt": "prompt", "input": "typed"}


def build() -> Path:
    """The floor's extension for this interpreter, compiled unless a build of this source exists."""
    cfg = sysconfig.get_config_var
    tag = hashlib.sha256(SOURCE.read_bytes() + sys.version.encode() + sys.executable.encode()).hexdigest()[:16]
    out_dir = Path(tempfile.gettempdir()) / f"tribute_pay-dialogue-floor-{tag}"
    target = out_dir / ("dialogue_floor" + cfg("EXT_SUFFIX"))
    if target.exists():
        return target
    out_dir.mkdir(parents=True, exist_ok=True)
    obj = out_dir / "dialogue_floor.o"
    include = sysconfig.get_paths()["include"]
    compile_cmd = [*shlex.split(cfg("CC")), *shlex.split(cfg("CFLAGS") or ""), *shlex.split(cfg("CCSHARED") or ""),
                   f"-I{include}", "-c", str(SOURCE), "-o", str(obj)]
    link_cmd = [*shlex.split(cfg("LDSHARED")), str(obj), "-o", str(target) + ".part"]
    for cmd in (compile_cmd, link_cmd):
        subprocess.run(cmd, check=True)
    os.replace(str(target) + ".part", target)
    return target


def load():
    spec = importlib.util.spec_from_file_location("dialogue_floor", build())
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def updates():
    """The updates bench.py's dialogue figure feeds the handlers."""
    return dict(
        state=_null_state_class()(),
        menu=_Callback(123, "pay_trubute"),
        preset=_Callback(123, "trubute_amount|amount|500"),
        prompt=_Callback(123, "enter_custom_amount_trubute"),
        typed=_Message(123, " 750 "),
    )


def setup(floor, peer, u) -> dict:
    """Hands the floor the stand-ins and the values and texts the handlers would make for these
    updates (the peer's own texts, made once), and returns how each floor function is called."""
    names = dialogue_standins(True)
    chat_id, user = 123, u["menu"].from_user
    options = peer.PAYMENT_OPTIONS
    if len(options) != 5:
        raise SystemExit("the dialogue's floor is written for five payment options")
    values = {k: names[k] for k in ("logger", "get_key_count", "check_user_exists", "add_user", "get_temporary_data",
                                    "edit_or_send_message", "InlineKeyboardBuilder", "InlineKeyboardButton",
                                    "InlineKeyboardMarkup")}
    for i, o in enumerate(options):
        values[f"t{i}"], values[f"c{i}"] = o["text"], f"trubute_amount|{o['callback_data']}"
    preset = u["preset"].data
    link = peer.TRIBUTE_LINK
    values.update(
        chat_id=chat_id, message_id=u["menu"].message.message_id, uid=user.id, username=user.username,
        first_name=user.first_name, last_name=user.last_name, language_code=user.language_code, is_bot=user.is_bot,
        custom_text="💵 Ввести свою сумму", custom_data="enter_custom_amount_trubute", back=peer.BACK,
        balance="balance", pay=peer.PAY_2, link=link, pay_trubute="pay_trubute",
        choosing=peer.TributeBalanceState.choosing_amount_trubute,
        waiting=peer.TributeBalanceState.waiting_for_custom_amount_trubute,
        menu_started=f"User {chat_id} initiated Tribute payment.",
        menu_new_user=f"[DB] Новый пользователь {chat_id} создан через Tribute.",
        menu_shown=f"Displayed Tribute amount selection for user {chat_id}.",
        menu_text="Выберите сумму пополнения через Tribute:",
        preset_got=f"Получены данные callback_data: {preset}",
        preset_text=peer.DEFAULT_PAYMENT_MESSAGE.format(amount=int(preset.split("|")[2])),
        preset_sent=f"Tribute link sent to user {chat_id}: {link}",
        prompt_chose=f"User {chat_id} chose to enter a custom amount for Tribute.",
        enter_sum=peer.ENTER_SUM,
        typed_text=(f"Вы выбрали пополнение на {int(u['typed'].text)} {peer._currency_symbol(peer.TRIBUTE_CURRENCY)}."
                    " Перейдите по ссылке для оплаты:"),
    )
    floor.setup(values)
    state = u["state"]
    return {
        "menu": lambda f: f(u["menu"].message, state, None),
        "preset": lambda f: f(u["preset"].message, state),
        "prompt": lambda f: f(u["prompt"].message, state),
        "input": lambda f: f(u["typed"], state, None),
    }


def floor_runner(floor, key, how):
    f, call = getattr(floor, FLOOR_NAMES[key]), how[key]

    def run(n):
        for _ in range(n):
            call(f)

    return run


def measure(rounds: int = 150, batch: int = 200, quiet: bool = False) -> dict:
    """Native, peer and floor time per set of the four handlers (µs, the minimum over `rounds`
    interleaved rounds of `batch` calls each), per handler and for the set, with the ratios."""
    import tribute_pay
    import tribute_pay_py

    mods = {"native": tribute_pay, "python": tribute_pay_py}
    floor = load()
    u = updates()
    how = dialogue_loop.calls()
    floor_how = setup(floor, tribute_pay_py, u)
    with Rebound(tribute_pay, **dialogue_standins(True)), \
            Rebound(tribute_pay_py, **dialogue_standins(True)):
        runs = {}
        for key in dialogue_loop.HANDLERS:
            for side in mods:
                runs[(key, side)] = dialogue_loop.runner(mods[side], key, how)
            runs[(key, "floor")] = floor_runner(floor, key, floor_how)
        for run in runs.values():  # warm: the sites learn, the caches fill
            run(20)
        best = dict.fromkeys(runs, float("inf"))
        order = list(runs)
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            for r in range(rounds):
                for key in order if r % 2 == 0 else reversed(order):
                    t0 = time.perf_counter()
                    runs[key](batch)
                    best[key] = min(best[key], (time.perf_counter() - t0) / batch)
        finally:
            if was_enabled:
                gc.enable()
    result: dict = {"handlers": {}}
    total = dict.fromkeys(("native", "python", "floor"), 0.0)
    for key in dialogue_loop.HANDLERS:
        row = {side: best[(key, side)] * 1e6 for side in total}
        for side in total:
            total[side] += row[side]
        row["native/peer"] = row["native"] / row["python"]
        row["floor/peer"] = row["floor"] / row["python"]
        result["handlers"][key] = row
    result.update(native=total["native"], python=total["python"], floor=total["floor"],
                  native_ratio=total["native"] / total["python"], floor_ratio=total["floor"] / total["python"])
    if not quiet:
        for key, row in result["handlers"].items():
            print(f"{key:8s} native {row['native']:6.2f} µs  python {row['python']:6.2f} µs  floor {row['floor']:6.2f} µs"
                  f"  native/peer {row['native/peer']:.3f}  floor/peer {row['floor/peer']:.3f}")
        print(f"{'all four':8s} native {total['native']:6.2f} µs  python {total['python']:6.2f} µs"
              f"  floor {total['floor']:6.2f} µs  native/peer {result['native_ratio']:.3f}"
              f"  floor/peer {result['floor_ratio']:.3f}")
    return result


def loop(which: str, count: int) -> None:
    import tribute_pay_py

    floor = load()
    how = setup(floor, tribute_pay_py, updates())
    keys = list(dialogue_loop.HANDLERS) if which == "all" else [which]
    runs = [floor_runner(floor, key, how) for key in keys]
    gc.disable()
    if os.environ.get("CALLGRIND_ON"):
        subprocess.run(["callgrind_control", "-i", "on", str(os.getpid())], stdout=subprocess.DEVNULL, check=False)
    for run in runs:
        run(20)
    sorted(range(1), key=lambda _: [run(count) for run in runs])


def main(argv) -> int:
    if argv[:1] == ["loop"]:
        if len(argv) < 2 or argv[1] not in (*dialogue_loop.HANDLERS, "all"):
            print(__doc__, file=sys.stderr)
            return 2
        loop(argv[1], int(argv[2]) if len(argv) > 2 else 100_000)
        return 0
    measure(int(argv[0]) if argv else 150)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
