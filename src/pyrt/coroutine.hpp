// Native coroutine objects, with the body written as a C++20 coroutine.
//
// A body is `Task body(Call c)`: each `co_await x` on an interpreter awaitable drives it the way
// `await x` does: values it yields go out to the event loop unchanged, its result (or exception)
// comes back in at the `co_await`.
#pragma once

#include "pyrt/call.hpp"

#include <coroutine>
#include <exception>

namespace pyrt {

struct FunctionObject;

// What a coroutine body sees of its call: the bound arguments and the names it resolves.
struct Call {
    const Scope* scope;
    PyObject* const* args;     // borrowed: owned by the coroutine object for its whole life
    FunctionObject* function;  // borrowed: the function being run

    Obj operator[](std::size_t i) const noexcept { return Obj(args[i]); }
    Ref operator()(const Name& name) const { return (*scope)(name); }
};

class Task {
public:
    struct promise_type;
    using handle = std::coroutine_handle<promise_type>;

    // Awaits an interpreter awaitable from a body.
    class Awaiter {
    public:
        Awaiter(promise_type& promise, Ref awaitable) noexcept : promise_(promise), awaitable_(std::move(awaitable)) {}
        bool await_ready();
        void await_suspend(handle) noexcept {}
        Ref await_resume();

    private:
        promise_type& promise_;
        Ref awaitable_;
    };

    struct promise_type {
        // User-provided: g++ 12 does not apply default member initializers inside a coroutine frame.
        promise_type() noexcept : yielded(), inflight(), resume_value(), resume_error(), result(), error(nullptr) {}

        Task get_return_object() noexcept { return Task(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        Awaiter await_transform(Ref awaitable) noexcept { return Awaiter(*this, std::move(awaitable)); }

        Ref yielded;        // what the awaitable in flight last yielded, on its way out
        Ref inflight;       // the iterator of the awaitable being awaited
        Ref resume_value;   // the awaitable's result, on its way into the body
        Ref resume_error;   // or the exception it raised
        Ref result;         // the body's return value
        std::exception_ptr error;
    };

    Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }
    handle release() noexcept { return std::exchange(h_, {}); }

private:
    explicit Task(handle h) noexcept : h_(h) {}
    handle h_;
};

using Body = Task (*)(Call);

// Creates the coroutine object for a call of `function`, owning the bound arguments. The body
// does not start before the first send.
Ref make_coroutine(FunctionObject* function, PyObject* const* args, std::size_t nargs, Body body);

// Runs a further C++ coroutine of the same function as an awaitable of its own, so a body can
// be split into steps: `co_await nested(c, steps(c, ...))`.
Ref nested(const Call& c, Task steps);

// The iterator that `await obj` would drive (the interpreter's own rules and error messages).
Ref awaitable_iter(Obj obj);

// Asynchronous context managers: the `async with` protocol, spelt out so a body can await
// the exit after a catch (a co_await may not stand inside a catch block).
class AsyncWith {
public:
    explicit AsyncWith(Ref manager);
    Ref enter();                           // awaitable of __aenter__()
    Ref exit_clean();                      // awaitable of __aexit__(None, None, None)
    Ref exit_with(const PyError& error);   // awaitable of __aexit__(type, value, traceback)

private:
    Ref manager_, aexit_;
    Ref aenter_;
};

bool init_coroutine_types(const char* module_name);
PyTypeObject* coroutine_type() noexcept;

}  // namespace pyrt
