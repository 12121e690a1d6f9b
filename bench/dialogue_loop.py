"""Each dialogue handler in a loop on bench.py's light stand-ins, for profilers and quick A/B runs.

    python bench/dialogue_loop.py compare [ROUNDS]          # both modules interleaved, minimum of ROUNDS
    python bench/dialogue_loop.py SIDE HANDLER [CALLS]      # one side, one handler (or "all"), in a loop

SIDE is native or python; HANDLER is menu, preset, prompt, input or all. The loop of the second
form runs inside a call of sorted(), so a profiler can be limited to it: callgrind with
`--collect-atstart=no --toggle-collect=builtin_sorted` counts the loop and nothing of the imports
(add `--instr-atstart=no` and set CALLGRIND_ON=1 to have the driver switch instrumentation on
after them, which makes the imports run at nearly full speed). Pin it to your own cores.
"""
from __future__ import annotations

import gc
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import DRIVER, Rebound, run_driven  # noqa: E402  (sets the configuration the modules read at import)
from bench_dialogue import _Callback, _Message, _null_state_class, dialogue_standins  # noqa: E402

HANDLERS = {
    "menu": "process_callback_pay_tribute",
    "preset": "process_amount_selection_triute",
    "prompt": "process_custom_amount_selection_tribute",
    "input": "handle_custom_amount_input_trubite",
}


def calls():
    state = _null_state_class()()
    menu_cq = _Callback(123, "pay_trubute")
    preset_cq = _Callback(123, "trubute_amount|amount|500")
    prompt_cq = _Callback(123, "enter_custom_amount_trubute")
    typed = _Message(123, " 750 ")
    return {
        "menu": lambda f: f(menu_cq, state, None),
        "preset": lambda f: f(preset_cq, state),
        "prompt": lambda f: f(prompt_cq, state),
        "input": lambda f: f(typed, state, None),
    }


def runner(mod, key, how):
    """run(n): n calls of one handler, awaited as the bench's figures await them."""
    f, call = getattr(mod, HANDLERS[key]), how[key]

    def run(n):
        run_driven(lambda _i: call(f), n, DRIVER)

    return run


def compare(mods, rounds: int, batch: int = 200) -> None:
    how = calls()
    with Rebound(mods["native"], **dialogue_standins(True)), \
            Rebound(mods["python"], **dialogue_standins(True)):
        runs = {(key, side): runner(mods[side], key, how) for key in HANDLERS for side in mods}
        best = dict.fromkeys(runs, float("inf"))
        order = list(runs)
        gc.disable()
        for r in range(rounds):
            for key in order if r % 2 == 0 else reversed(order):
                t0 = time.perf_counter()
                runs[key](batch)
                best[key] = min(best[key], (time.perf_counter() - t0) / batch)
        gc.enable()
    total = {"native": 0.0, "python": 0.0}
    for key in HANDLERS:
        n, p = best[(key, "native")] * 1e6, best[(key, "python")] * 1e6
        total["native"] += n
        total["python"] += p
        print(f"{key:8s} native {n:6.2f} µs  python {p:6.2f} µs  ratio {n / p:.3f}")
    n, p = total["native"], total["python"]
    print(f"{'all four':8s} native {n:6.2f} µs  python {p:6.2f} µs  ratio {n / p:.3f}")


def loop(mod, which: str, count: int) -> None:
    how = calls()
    keys = list(HANDLERS) if which == "all" else [which]
    with Rebound(mod, **dialogue_standins(True)):
        runs = [runner(mod, key, how) for key in keys]
        gc.disable()
        if os.environ.get("CALLGRIND_ON"):
            subprocess.run(["callgrind_control", "-i", "on", str(os.getpid())], stdout=subprocess.DEVNULL, check=False)
        for run in runs:  # warm: the sites learn, the caches fill
            run(20)
        sorted(range(1), key=lambda _: [run(count) for run in runs])


def main(argv) -> int:
    import tribute_pay
    import tribute_pay_py

    mods = {"native": tribute_pay, "python": tribute_pay_py}
    if argv[:1] == ["compare"]:
        compare(mods, int(argv[1]) if len(argv) > 1 else 150)
        return 0
    if len(argv) < 2 or argv[0] not in mods or argv[1] not in (*HANDLERS, "all"):
        print(__doc__, file=sys.stderr)
        return 2
    loop(mods[argv[0]], argv[1], int(argv[2]) if len(argv) > 2 else 100_000)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
