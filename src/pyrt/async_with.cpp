// The exception and `async with` primitives of a body: Caught (an except clause's exception,
// handled across the awaits after it) and AsyncWith (the statement's protocol, with a free
// asyncio.Lock taken the way its own methods would take it).
#include "pyrt/asyncio_lock.hpp"
#include "pyrt/coroutine_internal.hpp"

namespace pyrt {

using namespace detail;

void Caught::take_if(PyObject* cls) {
    PyError error = [] {
        try {
            throw;
        } catch (PyError& e) {
            return std::move(e);
        } catch (...) {
            set_error_from_current_exception();
            return PyError::fetch();
        }
    }();
    if (!error.matches(cls)) throw error;
    exc_ = std::move(error).take();
}

void Caught::raise() { throw PyError(std::move(exc_)); }

void Caught::begin() noexcept {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    saved_ = Ref::steal(std::exchange(slot->exc_value, Py_NewRef(exc_.get())));
    active_ = true;
}

void Caught::end() noexcept {
    if (!std::exchange(active_, false)) return;
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    Ref during = Ref::steal(std::exchange(slot->exc_value, saved_.release()));
}

Caught::During Caught::during(Ref awaitable) noexcept { return During(std::move(awaitable), *this); }

namespace {

// Ends the handling of a caught exception when the await it covers is over, however it ends.
struct EndHandling {
    Caught& caught;
    void (Caught::*end)() noexcept;
    ~EndHandling() { (caught.*end)(); }
};

}  // namespace

bool Caught::During::Awaiter::await_ready() {
    owner_.begin();
    EndHandling unless_suspended{owner_, &Caught::end};
    if (Task::Awaiter::await_ready()) return true;
    unless_suspended.end = &Caught::keep;  // a suspended body keeps it handled until resumed
    return false;
}

Ref Caught::During::Awaiter::await_resume() {
    EndHandling ending{owner_, &Caught::end};
    return Task::Awaiter::await_resume();
}

namespace {

// type(obj).name, looked up as the interpreter looks up a special method; `bound` tells
// whether it is already bound to obj (otherwise obj is its first argument). Null when absent.
Ref special_method(Obj obj, const Name& name, bool& bound) {
    PyTypeObject* type = Py_TYPE(obj.get());
    PyObject* found = _PyType_Lookup(type, name.get());
    bound = false;
    if (!found) return Ref();
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) return Ref::borrow(found);
    bound = true;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return Ref::borrow(found);
    return check(get(found, obj.get(), reinterpret_cast<PyObject*>(type)));
}

}  // namespace

AsyncWith::AsyncWith(Ref manager) : manager_(std::move(manager)) {
    static Name aenter{"__aenter__"}, aexit{"__aexit__"};
    bool enter_bound = false;
    Ref enter = special_method(manager_, aenter, enter_bound);
    if (enter.is_null())
        PyError::raise_format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                              Py_TYPE(manager_.get())->tp_name);
    aexit_ = special_method(manager_, aexit, exit_bound_);
    if (aexit_.is_null())
        PyError::raise_format(PyExc_TypeError,
                              "'%.200s' object does not support the asynchronous context manager protocol (missed __aexit__ method)",
                              Py_TYPE(manager_.get())->tp_name);
    aenter_ = std::move(enter);
    enter_bound_ = enter_bound;
}

namespace {

// What __aenter__ or __aexit__ returned, refused as the interpreter refuses it when it cannot
// be awaited at all (no __await__): its error names the statement and the method.
Ref awaited_by_async_with(Ref returned, const char* method) {
    PyObject* o = returned.get();
    if (PyCoro_CheckExact(o) || is_native_coroutine(o)) return returned;
    if (Py_TYPE(o)->tp_as_async && Py_TYPE(o)->tp_as_async->am_await) return returned;
    if (PyGen_CheckExact(o)) {
        static Name gi_code{"gi_code"};
        Ref code = attr(returned, gi_code);
        if (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) return returned;
    }
    PyError::raise_format(PyExc_TypeError, "'async with' received an object from %s that does not implement __await__: %.100s",
                          method, Py_TYPE(o)->tp_name);
}

}  // namespace

Ref AsyncWith::call_enter() {
    Ref enter = std::move(aenter_);
    return awaited_by_async_with(enter_bound_ ? call(enter) : call(enter, {manager_}), "__aenter__");
}

bool AsyncWith::EnterAwaiter::await_ready() {
    // A free asyncio.Lock is taken as its __aenter__ would take it, without the two coroutines.
    if (!with_.enter_bound_ && asyncio_lock::enter_now(with_.manager_, with_.aenter_)) {
        with_.aenter_.reset();
        promise_.resume_value = none();
        return true;
    }
    awaitable_ = with_.call_enter();
    return Task::Awaiter::await_ready();
}

Ref AsyncWith::call_exit(PyObject* type, PyObject* value, PyObject* tb) {
    return awaited_by_async_with(exit_bound_ ? call(aexit_, {type, value, tb}) : call(aexit_, {manager_, type, value, tb}),
                                 "__aexit__");
}

bool AsyncWith::ExitAwaiter::await_ready() {
    Caught& block = with_.block_;
    if (!block) {
        if (!with_.exit_bound_ && asyncio_lock::exit_now(with_.manager_, with_.aexit_)) {
            promise_.resume_value = none();
            return true;
        }
        awaitable_ = with_.call_exit(Py_None, Py_None, Py_None);
        return Task::Awaiter::await_ready();
    }
    // As in the interpreter's handler of an `async with` block, __aexit__ is called and
    // awaited with the block's exception being handled.
    block.begin();
    EndHandling unless_suspended{block, &Caught::end};
    PyObject* exc = block.value().get();
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    awaitable_ = with_.call_exit(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb.is_null() ? Py_None : tb.get());
    if (Task::Awaiter::await_ready()) return true;
    unless_suspended.end = &Caught::keep;
    return false;
}

Outcome AsyncWith::ExitOutcomeAwaiter::await_resume() {
    Caught& block = with_.block_;
    if (!promise_.resume_error.is_null()) {
        EndHandling ending{block, &Caught::end};
        PyError error(std::move(promise_.resume_error));
        promise_.enter_traceback(error);
        return Outcome(std::move(error));
    }
    Ref suppress = std::move(promise_.resume_value);
    if (!block) return Outcome(none());
    EndHandling ending{block, &Caught::end};
    if (!truthy(suppress)) return Outcome(block.release());
    block.clear();
    return Outcome(none());
}

void AsyncWith::ExitAwaiter::await_resume() {
    Caught& block = with_.block_;
    if (!block) {
        Task::Awaiter::await_resume();
        return;
    }
    EndHandling ending{block, &Caught::end};
    Ref suppress = Task::Awaiter::await_resume();
    if (!truthy(suppress)) block.raise();
    block.clear();
}

}  // namespace pyrt
