// A body's side of a native coroutine: its promise's awaits of interpreter awaitables and of
// further steps, the end of a step, and the locals (Local) that the collector sees.
#include "pyrt/coroutine_internal.hpp"

namespace pyrt {

using namespace detail;

// Returns a new reference to the object that PyIter_Send will step. Coroutines and flagged
// generators are their own iterator; the rest must supply one through am_await. A generator
// without the flag falls through to that lookup and ends in the TypeError, as its type has no
// am_await.
Ref awaitable_iter(Obj obj) {
    PyObject* o = obj.get();
    if (PyCoro_CheckExact(o) || is_native_coroutine(o)) return obj.ref();
    if (PyGen_CheckExact(o)) {
        // A generator-based coroutine (types.coroutine) is awaited directly.
        static Name gi_code{"gi_code"};
        Ref code = attr(obj, gi_code);
        if (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) return obj.ref();
    }
    unaryfunc getter = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (!getter) PyError::raise_format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    Ref it = check(getter(o));
    if (PyCoro_CheckExact(it.get()) || is_native_coroutine(it.get()))
        PyError::raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.get()))
        PyError::raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
    return it;
}

bool Task::Awaiter::await_ready() {
    // The first step happens at the await itself, as in the interpreter; an awaitable that is
    // already done (most are) never suspends the body.
    PyObject* o = awaitable_.get();
    // A coroutine is its own iterator: awaited as it is, the reference handed on.
    Ref it = PyCoro_CheckExact(o) || is_native_coroutine(o) ? std::move(awaitable_) : awaitable_iter(awaitable_);
    awaitable_.reset();
    PyObject* value = nullptr;
    PySendResult status = PyIter_Send(it.get(), Py_None, &value);
    if (status == PYGEN_NEXT) {
        promise_.inflight = std::move(it);
        promise_.yielded = Ref::steal(value);
        return false;
    }
    if (status == PYGEN_RETURN)
        promise_.resume_value = Ref::steal(value);
    else
        promise_.resume_error = PyError::fetch().take();
    return true;
}

Outcome Attempt::Awaiter::await_resume() noexcept {
    if (!promise_.resume_error.is_null()) [[unlikely]] {
        PyError error(std::move(promise_.resume_error));
        promise_.enter_traceback(error);
        return Outcome(std::move(error));
    }
    return Outcome(std::move(promise_.resume_value));
}

// Returning a handle resumes that coroutine directly. `active` goes back to the parent before the
// parent runs again; a body without a parent returns control to its resumer.
std::coroutine_handle<> Task::Final::await_suspend(handle h) noexcept {
    promise_type& p = h.promise();
    if (!p.parent) return std::noop_coroutine();
    p.root->active = p.parent;
    return handle::from_promise(*p.parent);
}

// Links the steps below their parent and starts them. They share its root, so `active` names the
// innermost body, and its function, so traceback entries name the same one.
std::coroutine_handle<> Task::StepAwaiter::await_suspend(handle) noexcept {
    promise_type& steps = steps_.get().promise();
    steps.parent = &parent_;
    steps.root = parent_.root;
    steps.function = parent_.function;
    parent_.root->active = &steps;
    return steps_.get();
}

Outcome Task::StepAwaiter::await_resume() noexcept {
    promise_type& steps = steps_.get().promise();
    Outcome outcome = body_outcome(steps);
    if (outcome) {
        Ref result = std::move(outcome).take();
        // Destroys the steps' frame, and the promise with it, so the outcome is moved out first;
        // on the error path place and placed are read first too.
        steps_.reset();
        return Outcome(result.is_null() ? none() : std::move(result));
    }
    PyError error = ended_with(BodyEnd{steps.function, steps.place, steps.placed}, std::move(outcome).error(), separate_);
    steps_.reset();
    // Separate steps get an entry for the parent's await as well. Otherwise the parent only notes
    // the newest entry, which marks the error as already placed.
    if (separate_)
        parent_.enter_traceback(error);
    else
        parent_.placed = traceback_head(error);
    return Outcome(std::move(error));
}

Ref Task::Awaiter::await_resume() {
    if (!promise_.resume_error.is_null()) {
        PyError error(std::move(promise_.resume_error));
        promise_.enter_traceback(error);
        throw error;
    }
    return std::move(promise_.resume_value);
}

void Task::promise_type::enter_traceback(PyError& error) noexcept {
    if (!function) return;
    add_entry(error, function, place);
    // Read after the entry is added, so that it identifies this very entry.
    placed = traceback_head(error);
}

// Pushes the local at the front of the running body's list. With no running body it stays
// unlinked. The owner is stored because t_running may differ by the time of destruction.
Local::Local(Ref value) noexcept : Ref(std::move(value)), next_(nullptr), prev_(nullptr), owner_(t_running) {
    if (!owner_) return;
    next_ = owner_->locals;
    if (next_) next_->prev_ = this;
    owner_->locals = this;
}

// Unlinks from any position, so locals need not die in reverse order.
Local::~Local() {
    if (!owner_) return;
    if (prev_)
        prev_->next_ = next_;
    else
        owner_->locals = next_;
    if (next_) next_->prev_ = prev_;
}

int Local::traverse(const Local* head, visitproc visit, void* arg) {
    for (const Local* l = head; l; l = l->next_) Py_VISIT(l->get());
    return 0;
}

}  // namespace pyrt
