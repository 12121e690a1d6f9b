// asyncio.Lock taken and released where nothing waits, without entering its Python methods.
//
// The lock's own methods are Python: from C each call of one is a fresh entry into the
// interpreter (a coroutine object made, started and finished for acquire(), two for an
// `async with`). When the lock is asyncio's own class, unchanged, and the instance hides none
// of its methods, a free lock no task waits for is taken (and a held one released) by setting
// the one attribute those methods set, with the results they return: the general call is made
// in every other case, so the methods themselves deal with waiters, errors and anything else.
//
//     co_await acquire(lock);      // await lock.acquire()
//     release(lock);               // lock.release()
//
// AsyncWith takes the same way for `async with lock:`.
#pragma once

#include "pyrt/coroutine.hpp"

namespace pyrt {

namespace asyncio_lock {

// Takes note of asyncio's Lock as it is now (its methods' code), before the host could change
// it: only that code is ever taken for asyncio's own later.
void recognise(Obj cls) noexcept;

// cls(): a new lock, made as asyncio.Lock() makes it when cls is the plain asyncio.Lock;
// otherwise the call.
Ref make(Obj cls);

// `await lock.acquire()` when it would return True at once: done, and true. False (nothing
// changed) when the lock is held, a task waits or was waiting, or it is not a plain asyncio.Lock.
bool acquire_now(Obj lock);
// `lock.release()` of a held plain asyncio.Lock no task waits for: done, and true. False
// otherwise, with nothing changed.
bool release_now(Obj lock);
// The same for an `async with lock:` that found `aenter` / `aexit` as the type's methods: only
// when those are the lock's own.
bool enter_now(Obj manager, Obj aenter);
bool exit_now(Obj manager, Obj aexit);

}  // namespace asyncio_lock

// `await lock.acquire()` for a body.
class Acquire {
public:
    class Awaiter : public Task::Awaiter {
    public:
        Awaiter(Task::promise_type& p, Obj lock) noexcept : Task::Awaiter(p, Ref()), lock_(lock) {}
        bool await_ready();

    private:
        Obj lock_;  // borrowed: the awaiting body holds it
    };
    Awaiter awaiter(Task::promise_type& p) noexcept { return Awaiter(p, lock_); }

private:
    friend Acquire acquire(Obj lock) noexcept;
    explicit Acquire(Obj lock) noexcept : lock_(lock) {}
    Obj lock_;
};
inline Acquire acquire(Obj lock) noexcept { return Acquire(lock); }

// lock.release()
Ref release(Obj lock);

}  // namespace pyrt
