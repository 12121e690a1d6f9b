"""The native webhook's paths in a loop on bench.py's stand-ins, for quick A/B runs of one build.

    python bench/webhook_loop.py [ROUNDS] [PATH...]    # minimum of ROUNDS batches, µs per delivery

PATH is a row of bench.py's webhook table ("credited" by default). Each process times only the
native module, so two builds, or one build under two settings of its environment, are compared
by running this in alternation and taking each side's minimum; run it twice per side to see the
run-to-run spread before reading a difference.
"""
from __future__ import annotations

import gc
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import DRIVER, Rebound, interleaved  # noqa: E402  (sets the configuration the modules read at import)
from bench_webhook import WEBHOOK_PATHS, _PathRunner  # noqa: E402


def main() -> None:
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 120
    paths = args or ["credited"]
    import tribute_pay

    timed = {}
    for label in paths:
        kind, step, extra, expect, _counter, _target = WEBHOOK_PATHS[label]
        runner = _PathRunner(tribute_pay, kind, step, extra, 200, DRIVER)
        with Rebound(tribute_pay, **runner.names):
            resp = runner.once()
            assert (resp.status, resp.text) == expect, (label, resp.status, resp.text)
        timed[label] = runner.timed
    gc.disable()
    for label, us in interleaved(timed, rounds).items():
        print(f"{label:24s} {us:7.2f} µs")
    gc.enable()


if __name__ == "__main__":
    main()
