"""Leak guard: a path run many thousands of times must not grow the interpreter's heap.

    from leakcheck import assert_no_leak, assert_no_leak_async

    assert_no_leak(lambda: tp._normalize_sig("sha256=AB"))        # sync callable
    assert_no_leak(lambda: handler(...))                          # returns a coroutine: run it
    await assert_no_leak_async(lambda: tp.tribute_webhook(req))   # inside an async test

The callable is run `warmup` times first (caches, interned strings, free lists settle), then
in batches of `iterations`: `sys.getallocatedblocks()` after `gc.collect()` must not grow by
more than `tolerance` blocks over one batch. A leak of one block per call shows as thousands
of blocks; a batch that grows is measured again (up to `attempts` times), so a cache that
fills once does not fail the check while a steady leak does. Exceptions of the classes
given as `expect` (a path that raises, a cancelled call) are part of the path and swallowed.
"""
from __future__ import annotations

import asyncio
import gc
import inspect
import sys
from typing import Any, Awaitable, Callable

__all__ = ["assert_no_leak", "assert_no_leak_async", "LeakError"]


class LeakError(AssertionError):
    pass


def _blocks() -> int:
    gc.collect()
    gc.collect()
    return sys.getallocatedblocks()


def _require_block_count() -> None:
    # Under PYTHONMALLOC=malloc (the sanitizer runs) the interpreter counts no blocks, and a
    # check that always passes would only pretend.
    if sys.getallocatedblocks() == 0:
        import pytest

        pytest.skip("sys.getallocatedblocks() counts nothing with this allocator (PYTHONMALLOC=malloc)")


def _verdict(label: str, growths: list[int], iterations: int, tolerance: int) -> None:
    if min(growths) > tolerance:
        per_call = min(growths) / iterations
        raise LeakError(
            f"{label}: allocated blocks grew by {growths} over batches of {iterations} calls "
            f"(about {per_call:.2f} per call; tolerance {tolerance})"
        )


def assert_no_leak(
    fn: Callable[[], Any],
    *,
    iterations: int = 5000,
    warmup: int = 500,
    tolerance: int = 100,
    attempts: int = 3,
    label: str | None = None,
    expect: type[BaseException] | tuple[type[BaseException], ...] = (),
) -> None:
    """Run `fn` (sync; a returned awaitable is run to completion on a private event loop,
    so this must not be called from inside a running loop)."""
    _require_block_count()
    label = label or getattr(fn, "__name__", repr(fn))
    loop: asyncio.AbstractEventLoop | None = None

    def call() -> None:
        nonlocal loop
        try:
            result = fn()
            if inspect.isawaitable(result):
                if loop is None:
                    loop = asyncio.new_event_loop()
                loop.run_until_complete(_awaited(result))
        except expect:
            pass

    try:
        for _ in range(warmup):
            call()
        growths = []
        for _ in range(attempts):
            before = _blocks()
            for _ in range(iterations):
                call()
            growth = _blocks() - before
            growths.append(growth)
            if growth <= tolerance:
                return
        _verdict(label, growths, iterations, tolerance)
    finally:
        if loop is not None:
            loop.close()


async def _awaited(awaitable: Awaitable[Any]) -> Any:
    return await awaitable


async def assert_no_leak_async(
    fn: Callable[[], Any],
    *,
    iterations: int = 5000,
    warmup: int = 500,
    tolerance: int = 100,
    attempts: int = 3,
    label: str | None = None,
    expect: type[BaseException] | tuple[type[BaseException], ...] = (),
) -> None:
    """Await `fn()` (an awaitable, or a plain value) on the running loop, many times."""
    _require_block_count()
    label = label or getattr(fn, "__name__", repr(fn))

    async def call() -> None:
        try:
            result = fn()
            if inspect.isawaitable(result):
                await result
        except expect:
            pass

    for _ in range(warmup):
        await call()
    growths = []
    for _ in range(attempts):
        before = _blocks()
        for _ in range(iterations):
            await call()
        growth = _blocks() - before
        growths.append(growth)
        if growth <= tolerance:
            return
    _verdict(label, growths, iterations, tolerance)
