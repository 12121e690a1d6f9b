// Native coroutine objects, with the body written as a C++20 coroutine.
//
// A body is `Task body(Call c)`: each `co_await x` on an interpreter awaitable drives it the way
// `await x` does: values it yields go out to the event loop unchanged, its result (or exception)
// comes back in at the `co_await`.
#pragma once

#include "pyrt/call.hpp"
#include "pyrt/frames.hpp"

#include <coroutine>
#include <exception>
#include <source_location>

namespace pyrt {

struct FunctionObject;

// The names a body resolves, and the function it belongs to: all that the steps of a body
// split off with step() may use, since they do not own the arguments of the call.
struct Names {
    const Scope* scope;
    FunctionObject* function;  // borrowed: the coroutine object owns the function

    Ref operator()(const Name& name) const { return (*scope)(name); }
};

// What a coroutine body sees of its call: the bound arguments and the names it resolves.
struct Call : Names {
    PyObject* const* args;  // borrowed: owned by the coroutine object for its whole life

    Obj operator[](std::size_t i) const noexcept { return Obj(args[i]); }
};

class Local;

class Task {
public:
    struct promise_type;
    using handle = std::coroutine_handle<promise_type>;

    // Where the body waits: the place of its co_await, for tracebacks and cr_frame.
    struct Place {
        const char* file;
        int line;
    };

    // Awaits an interpreter awaitable from a body.
    class Awaiter {
    public:
        Awaiter(promise_type& promise, Ref awaitable) noexcept : promise_(promise), awaitable_(std::move(awaitable)) {}
        bool await_ready();
        void await_suspend(handle) noexcept {}
        Ref await_resume();

    protected:
        promise_type& promise_;
        Ref awaitable_;
    };

    // The end of a body: a step goes back to the body that awaits it, a whole body to its
    // coroutine object.
    struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(handle h) noexcept;
        void await_resume() noexcept {}
    };

    // Awaits a further C++ coroutine as a step of this one; see step() and within().
    class StepAwaiter;

    struct promise_type {
        // User-provided: g++ 12 does not apply default member initializers inside a coroutine frame.
        promise_type() noexcept
            : yielded(), inflight(), resume_value(), resume_error(), result(), failed(), error(nullptr),
              locals(nullptr), place{nullptr, 0}, function(nullptr), placed(nullptr), root(nullptr), active(nullptr),
              parent(nullptr) {}

        // A body's frame goes into the room its coroutine object offers, a step's to the kept
        // frames (frames.hpp).
        static void* operator new(std::size_t size) { return frames::allocate(size); }
        static void operator delete(void* frame) noexcept { frames::release(frame); }

        Task get_return_object() noexcept { return Task(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        Final final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { result = std::move(value); }
        // `co_return error;` ends the body with the error raised, without a C++ throw.
        void return_value(PyError e) noexcept { failed = std::move(e).take(); }
        void return_value(Outcome outcome) noexcept {
            if (outcome)
                result = std::move(outcome).take();
            else
                failed = std::move(outcome).error().take();
        }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        Awaiter await_transform(Ref awaitable, std::source_location where = std::source_location::current()) noexcept {
            place = Place{where.file_name(), static_cast<int>(where.line())};
            return Awaiter(*this, std::move(awaitable));
        }
        template <class A>
            requires requires(A& a) { a.awaiter(std::declval<promise_type&>()); }
        auto await_transform(A&& awaitable, std::source_location where = std::source_location::current()) noexcept {
            place = Place{where.file_name(), static_cast<int>(where.line())};
            return awaitable.awaiter(*this);
        }

        Ref yielded;        // what the awaitable in flight last yielded, on its way out
        Ref inflight;       // the iterator of the awaitable being awaited
        Ref resume_value;   // the awaitable's result, on its way into the body
        Ref resume_error;   // or the exception it raised
        Ref result;         // the body's return value
        Ref failed;         // or the error it returned
        std::exception_ptr error;  // or the C++ exception that ended it
        Local* locals;      // the body's references that live across its awaits
        Place place;        // the co_await last reached
        FunctionObject* function;  // borrowed: the coroutine object owns it
        const void* placed;        // the traceback entry this body last added (identity only)
        // The coroutine object's own body, the step now running in it (whose awaits yield out of
        // the coroutine object), and for a step the body awaiting it.
        promise_type* root;
        promise_type* active;
        promise_type* parent;

        // An error coming in at the current await gets this body's traceback entry there, as
        // an exception raised in a Python frame gets one at the raising line.
        void enter_traceback(PyError& error) noexcept;
    };

    Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }
    handle release() noexcept { return std::exchange(h_, {}); }
    handle get() const noexcept { return h_; }
    void reset() noexcept {
        if (h_) std::exchange(h_, {}).destroy();
    }

private:
    explicit Task(handle h) noexcept : h_(h) {}
    handle h_;
};

using Body = Task (*)(Call);

// The promise of the body now running on this thread, if any.
Task::promise_type* running_body() noexcept;

// A reference a body holds across its awaits. It registers with the coroutine running the
// body, so the collector sees it (and breaks a cycle through it, closing the body first);
// a plain Ref in a body is invisible to the collector once the body suspends.
class Local : public Ref {
public:
    Local() noexcept : Local(Ref()) {}
    Local(Ref value) noexcept;  // NOLINT: `Local x = call(...)` reads as the assignment it is
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    Local& operator=(Ref&& value) noexcept {
        Ref::operator=(std::move(value));
        return *this;
    }
    ~Local();

    // The collector's walk over a body's locals.
    static int traverse(const Local* head, visitproc visit, void* arg);

private:
    Local* next_;
    Local* prev_;
    Task::promise_type* owner_;
};

// Creates the coroutine object for a call of `function`, owning the bound arguments. The body
// does not start before the first send.
Ref make_coroutine(FunctionObject* function, PyObject* const* args, std::size_t nargs, Body body);

class Task::StepAwaiter {
public:
    StepAwaiter(promise_type& parent, Task steps, bool separate) noexcept
        : parent_(parent), steps_(std::move(steps)), separate_(separate) {}
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(handle) noexcept;
    Outcome await_resume() noexcept;

private:
    promise_type& parent_;
    Task steps_;
    bool separate_;
};

// Runs a further C++ coroutine of the same function as a step of the awaiting body, inside the
// same coroutine object: `Outcome r = co_await step(c, steps(c, ...));`. Its awaits yield out of
// the coroutine object as the body's own would (cr_await, throw(), close() and the collector
// reach them); its result or error comes back as an Outcome, without a C++ throw. The steps see
// the names only (see Names). The error gets a traceback entry for each of the two bodies,
// as an error passing through two coroutines would.
struct Step {
    Task steps;
    bool separate;
    Task::StepAwaiter awaiter(Task::promise_type& p) noexcept { return Task::StepAwaiter(p, std::move(steps), separate); }
};
inline Step step(const Names&, Task steps) noexcept { return Step{std::move(steps), true}; }
// The same for a part of one body split off as a coroutine of its own (a block whose errors the
// body hands on as values): no entry of its own in a traceback, no coroutine boundary for a
// StopIteration, as if its lines were the awaiting body's.
inline Step within(Task part) noexcept { return Step{std::move(part), false}; }

// An interpreter awaitable whose error comes back as an Outcome rather than thrown:
// `Outcome r = co_await attempt(awaitable); if (!r) co_return r;`
class Attempt {
public:
    class Awaiter : public Task::Awaiter {
    public:
        using Task::Awaiter::Awaiter;
        Outcome await_resume() noexcept;
    };
    Awaiter awaiter(Task::promise_type& p) noexcept { return Awaiter(p, std::move(awaitable_)); }

private:
    friend Attempt attempt(Ref awaitable) noexcept;
    explicit Attempt(Ref awaitable) noexcept : awaitable_(std::move(awaitable)) {}
    Ref awaitable_;
};
inline Attempt attempt(Ref awaitable) noexcept { return Attempt(std::move(awaitable)); }

// callable(args...) (positional, borrowed) with its error as an Outcome, for a call whose
// failure the body hands on: the same vectorcall that call() makes.
template <class... A>
Outcome try_call(Obj callable, const A&... args) noexcept {
    PyObject* laid[] = {nullptr, Obj(args).get()...};
    return Outcome::of(PyObject_Vectorcall(callable.get(), laid + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}


// The iterator that `await obj` would drive (the interpreter's own rules and error messages).
Ref awaitable_iter(Obj obj);

// The exception an `except` clause of a body is handling, for the steps that follow the
// clause: C++ allows no co_await inside a catch block, so the block only takes the error and
// the body goes on after it. While one of those steps is awaited the error is the handled
// exception (as in the interpreter's except block: sys.exc_info() sees it and an exception
// raised meanwhile gets it as its __context__).
//
//     Caught rejected;
//     try { ... } catch (...) { rejected.take_if(PyExc_ValueError); }   // others propagate
//     if (rejected) { ...; co_await rejected.during(awaitable); }
class Caught {
public:
    Caught() noexcept = default;
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;

    // In a catch block: takes the exception in flight if it is an instance of `cls`,
    // else rethrows it. A C++ error that is not an interpreter one becomes one first.
    void take_if(PyObject* cls);
    void take() { take_if(PyExc_BaseException); }
    // Takes an error that came as a value.
    void take(PyError error) noexcept { exc_ = std::move(error).take(); }
    // The error taken, handed on (this is left empty).
    PyError release() noexcept { return PyError(std::move(exc_)); }

    explicit operator bool() const noexcept { return !exc_.is_null(); }
    Obj value() const noexcept { return Obj(exc_.get()); }
    PyError error() const noexcept { return PyError(exc_.copy()); }
    [[noreturn]] void raise();

    // An awaitable of `awaitable`, run with this the handled exception.
    class During;
    During during(Ref awaitable) noexcept;

    // f(), run with this the handled exception (if any was taken).
    template <class F>
    decltype(auto) while_handled(F&& f) {
        if (!*this) return f();
        begin();
        struct End {
            Caught& caught;
            ~End() { caught.end(); }
        } end{*this};
        return f();
    }

    // The steps of an await under the exception: begin() makes it the handled one of the
    // running body's slot, saving what the slot held; end() puts that back exactly.
    void begin() noexcept;
    void end() noexcept;
    void keep() noexcept {}
    void clear() noexcept { exc_.reset(); }

private:
    Local exc_;
    Local saved_;
    bool active_ = false;
};

class Caught::During {
public:
    class Awaiter : public Task::Awaiter {
    public:
        Awaiter(Task::promise_type& p, Ref awaitable, Caught& owner) noexcept
            : Task::Awaiter(p, std::move(awaitable)), owner_(owner) {}
        bool await_ready();
        Ref await_resume();

    private:
        Caught& owner_;
    };
    Awaiter awaiter(Task::promise_type& p) noexcept { return Awaiter(p, std::move(awaitable_), owner_); }

private:
    friend class Caught;
    During(Ref awaitable, Caught& owner) noexcept : awaitable_(std::move(awaitable)), owner_(owner) {}
    Ref awaitable_;
    Caught& owner_;
};

// `async with manager as value:` for a body, the interpreter's protocol step by step:
//
//     AsyncWith scope(manager);
//     Local value = co_await scope.enter();
//     try { ...block... } catch (...) { scope.fail(); }
//     co_await scope.exit();   // __aexit__ with the block's exception, if any, being handled;
//                              // re-raises it unless __aexit__ returned a true value
class AsyncWith {
public:
    explicit AsyncWith(Ref manager);

    // The awaiters of the statement's three awaits.
    class EnterAwaiter : public Task::Awaiter {
    public:
        EnterAwaiter(Task::promise_type& p, AsyncWith& with) noexcept : Task::Awaiter(p, Ref()), with_(with) {}
        bool await_ready();

    private:
        AsyncWith& with_;
    };
    class ExitAwaiter : public Task::Awaiter {
    public:
        ExitAwaiter(Task::promise_type& p, AsyncWith& with) noexcept : Task::Awaiter(p, Ref()), with_(with) {}
        bool await_ready();
        void await_resume();

    protected:
        AsyncWith& with_;
    };
    class ExitOutcomeAwaiter : public ExitAwaiter {
    public:
        using ExitAwaiter::ExitAwaiter;
        Outcome await_resume();
    };

    // What `co_await` takes: the statement, to be awaited with awaiter A.
    template <class A>
    class Await {
    public:
        A awaiter(Task::promise_type& p) noexcept { return A(p, with_); }

    private:
        friend class AsyncWith;
        explicit Await(AsyncWith& with) noexcept : with_(with) {}
        AsyncWith& with_;
    };

    // await __aenter__()
    Await<EnterAwaiter> enter() noexcept { return Await<EnterAwaiter>(*this); }
    void fail() { block_.take(); }
    void fail(PyError error) noexcept { block_.take(std::move(error)); }
    Await<ExitAwaiter> exit() noexcept { return Await<ExitAwaiter>(*this); }
    // The same exit with what it would raise as an Outcome: the block's exception when
    // __aexit__ did not suppress it, or the error __aexit__ raised; None otherwise.
    Await<ExitOutcomeAwaiter> exit_outcome() noexcept { return Await<ExitOutcomeAwaiter>(*this); }

private:
    Ref call_enter();
    Ref call_exit(PyObject* type, PyObject* value, PyObject* tb);

    Local manager_, aenter_, aexit_;
    bool enter_bound_ = false, exit_bound_ = false;
    Caught block_;
};

bool init_coroutine_types(const char* module_name);
PyTypeObject* coroutine_type() noexcept;

}  // namespace pyrt
