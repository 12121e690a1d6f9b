#include "pyrt/coroutine.hpp"

#include "pyrt/function.hpp"

#include <structmember.h>

#include <string>

namespace pyrt {

namespace {

PyTypeObject* g_coroutine_type = nullptr;
PyTypeObject* g_wrapper_type = nullptr;

enum class State { created, suspended, running, finished };

// getattr(o, name, None) without raising AttributeError: 1 found, 0 absent, -1 error.
int optional_attr(PyObject* o, PyObject* name, PyObject** out) {
    *out = PyObject_GetAttr(o, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

struct CoroutineObject {
    PyObject_HEAD
    FunctionObject* function;  // owned: names, code and the scope the body resolves names in
    Task::handle frame;        // the C++ coroutine; null once finished
    State state;
    std::size_t nargs;
    PyObject* weakrefs;
    PyObject* args[4];  // owned: the body runs long after the caller dropped its references
};

// What __await__ returns: an iterator over the coroutine that is not itself a coroutine.
struct WrapperObject {
    PyObject_HEAD
    PyObject* coroutine;
};

CoroutineObject* as_coro(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }
bool is_native_coroutine(PyObject* o) { return Py_TYPE(o) == g_coroutine_type; }

void destroy_frame(CoroutineObject* c) noexcept {
    if (!c->frame) return;
    ErrorStash stash;  // the body's locals release references; that must not see a pending error
    Task::handle h = std::exchange(c->frame, {});
    h.destroy();
}

// The body finished or raised: report it the way a coroutine does.
PySendResult finish(CoroutineObject* c, PyObject** out) noexcept {
    Task::promise_type& p = c->frame.promise();
    std::exception_ptr error = std::exchange(p.error, nullptr);
    Ref result = std::move(p.result);
    c->state = State::finished;
    destroy_frame(c);
    if (!error) {
        *out = result.is_null() ? Py_NewRef(Py_None) : result.release();
        return PYGEN_RETURN;
    }
    try {
        std::rethrow_exception(error);
    } catch (PyError& e) {
        e.add_traceback(c->function->code, c->function->globals);
        if (e.matches(PyExc_StopIteration)) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyError wrapped = PyError::fetch();
            PyException_SetCause(wrapped.value(), Py_NewRef(e.value()));
            PyException_SetContext(wrapped.value(), Py_NewRef(e.value()));
            std::move(wrapped).restore();
        } else {
            std::move(e).restore();
        }
    } catch (...) {
        set_error_from_current_exception();
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

// Resumes the body; it runs until it finishes or an awaitable in flight yields.
PySendResult resume(CoroutineObject* c, PyObject** out) noexcept {
    c->state = State::running;
    c->frame.resume();
    if (c->frame.done()) return finish(c, out);
    c->state = State::suspended;
    *out = c->frame.promise().yielded.release();
    return PYGEN_NEXT;
}

// The awaitable in flight gave `status`: pass a yielded value out, or its outcome into the body.
PySendResult after_inner(CoroutineObject* c, PySendResult status, PyObject* value, PyObject** out) noexcept {
    Task::promise_type& p = c->frame.promise();
    if (status == PYGEN_NEXT) {
        c->state = State::suspended;
        *out = value;
        return PYGEN_NEXT;
    }
    p.inflight.reset();
    if (status == PYGEN_RETURN)
        p.resume_value = Ref::steal(value);
    else
        p.resume_error = PyError::fetch().take();
    return resume(c, out);
}

// A running or finished coroutine cannot be resumed: true, with the interpreter's error set.
bool refused(const CoroutineObject* c, PyObject** out) noexcept {
    *out = nullptr;
    if (c->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    if (c->state == State::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    return false;
}

PySendResult coro_send(CoroutineObject* c, PyObject* arg, PyObject** out) noexcept {
    if (refused(c, out)) return PYGEN_ERROR;
    switch (c->state) {
    case State::running:
    case State::finished:
        break;
    case State::created:
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            *out = nullptr;
            return PYGEN_ERROR;
        }
        return resume(c, out);
    case State::suspended: {
        c->state = State::running;
        PyObject* value = nullptr;
        PySendResult status = PyIter_Send(c->frame.promise().inflight.get(), arg, &value);
        return after_inner(c, status, value, out);
    }
    }
    return PYGEN_ERROR;
}

// Closes the awaitable in flight, as `close()` and a thrown GeneratorExit require.
int close_inner(PyObject* inner) noexcept {
    static Name close_name{"close"};
    PyObject* meth = nullptr;
    PyObject* name = nullptr;
    try {
        name = close_name.get();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
    if (optional_attr(inner, name, &meth) < 0) return -1;
    if (!meth) return 0;
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Raises `exc` into the coroutine at its await (delegating to the awaitable in flight first).
PySendResult coro_throw(CoroutineObject* c, PyObject* exc, PyObject** out) noexcept {
    if (refused(c, out)) return PYGEN_ERROR;
    switch (c->state) {
    case State::running:
    case State::finished:
        break;
    case State::created:
        // Raised before the body's first line: nothing in it can catch it.
        c->state = State::finished;
        destroy_frame(c);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
    case State::suspended:
        break;
    }
    c->state = State::running;
    Task::promise_type& p = c->frame.promise();
    PyObject* inner = p.inflight.get();
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        Ref keep = p.inflight.copy();
        p.inflight.reset();
        if (close_inner(keep.get()) < 0) {
            p.resume_error = PyError::fetch().take();
        } else {
            p.resume_error = Ref::borrow(exc);
        }
        return resume(c, out);
    }
    static Name throw_name{"throw"};
    PyObject* meth = nullptr;
    int found;
    try {
        found = optional_attr(inner, throw_name.get(), &meth);
    } catch (...) {
        set_error_from_current_exception();
        found = -1;
    }
    if (found < 0) return after_inner(c, PYGEN_ERROR, nullptr, out);
    if (found == 0) {
        p.inflight.reset();
        p.resume_error = Ref::borrow(exc);
        return resume(c, out);
    }
    PyObject* yielded = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (yielded) return after_inner(c, PYGEN_NEXT, yielded, out);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyError stop = PyError::fetch();
        static Name value_name{"value"};
        PyObject* value = PyObject_GetAttr(stop.value(), value_name.get());
        if (value) return after_inner(c, PYGEN_RETURN, value, out);
    }
    return after_inner(c, PYGEN_ERROR, nullptr, out);
}

// Raises StopIteration(value) for the iterator protocol (a tuple or exception value survives).
PyObject* return_as_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    Py_DECREF(value);
    return nullptr;
}

PyObject* send_result(PySendResult status, PyObject* value) {
    if (status == PYGEN_RETURN) return return_as_stop_iteration(value);
    return value;  // the yielded value, or null with the error raised
}

// throw(value) or the deprecated throw(type[, value[, traceback]]).
PyObject* make_thrown(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        if (val != Py_None && PyObject_IsInstance(val, typ) == 1) {
            exc = Py_NewRef(val);
        } else {
            exc = val == Py_None ? PyObject_CallNoArgs(typ) : PyObject_CallOneArg(typ, val);
            if (!exc) return nullptr;
            if (!PyExceptionInstance_Check(exc)) {
                Py_DECREF(exc);
                PyErr_SetString(PyExc_TypeError, "calling exception type did not return an exception instance");
                return nullptr;
            }
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject* do_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = make_thrown(args, nargs);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult status = coro_throw(as_coro(self), exc, &out);
    Py_DECREF(exc);
    return send_result(status, out);
}

PyObject* do_close(PyObject* self) {
    CoroutineObject* c = as_coro(self);
    if (c->state == State::created || c->state == State::finished) {
        c->state = State::finished;
        destroy_frame(c);
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    PySendResult status = coro_throw(c, exit, &out);
    Py_DECREF(exit);
    if (status == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// --- the coroutine type ---------------------------------------------------------------------

PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) { return coro_send(as_coro(self), arg, out); }

PyObject* m_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult status = coro_send(as_coro(self), arg, &out);
    return send_result(status, out);
}

PyObject* iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult status = coro_send(as_coro(self), Py_None, &out);
    return send_result(status, out);
}

PyObject* m_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) { return do_throw(self, args, nargs); }
PyObject* m_close(PyObject* self, PyObject*) { return do_close(self); }

PyObject* am_await(PyObject* self) {
    PyObject* w = PyType_GenericAlloc(g_wrapper_type, 0);
    if (!w) return nullptr;
    reinterpret_cast<WrapperObject*>(w)->coroutine = Py_NewRef(self);
    return w;
}

void coro_finalize(PyObject* self) {
    CoroutineObject* c = as_coro(self);
    if (c->state == State::finished) return;
    ErrorStash stash;
    if (c->state == State::created) {
        // As the interpreter's own coroutines do, tell that a coroutine was dropped unawaited.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->function->qualname) < 0)
            PyErr_WriteUnraisable(self);
        return;
    }
    if (c->state == State::suspended) {
        PyObject* r = do_close(self);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(c->function));
    for (std::size_t i = 0; i < c->nargs; ++i) Py_VISIT(c->args[i]);
    if (c->frame) {
        Task::promise_type& p = c->frame.promise();
        Py_VISIT(p.inflight.get());
        Py_VISIT(p.yielded.get());
        Py_VISIT(p.resume_value.get());
        Py_VISIT(p.resume_error.get());
        Py_VISIT(p.result.get());
    }
    return 0;
}

int coro_clear(PyObject* self) {
    CoroutineObject* c = as_coro(self);
    if (c->state != State::running) {
        destroy_frame(c);
        c->state = State::finished;
    }
    for (std::size_t i = 0; i < c->nargs; ++i) Py_CLEAR(c->args[i]);
    c->nargs = 0;
    return 0;
}

void coro_dealloc(PyObject* self) {
    CoroutineObject* c = as_coro(self);
    PyTypeObject* type = Py_TYPE(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    destroy_frame(c);
    for (std::size_t i = 0; i < c->nargs; ++i) Py_CLEAR(c->args[i]);
    Py_CLEAR(c->function);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->function->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->function->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->function->qualname); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_coro(self)->function->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == State::running); }
PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == State::suspended); }
PyObject* get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coro(self);
    if (c->state == State::suspended && c->frame && !c->frame.promise().inflight.is_null())
        return Py_NewRef(c->frame.promise().inflight.get());
    Py_RETURN_NONE;
}

PyMethodDef coro_methods[] = {
    {"send", m_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_throw)), METH_FASTCALL, nullptr},
    {"close", m_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- the iterator that __await__ returns ----------------------------------------------------

PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PyObject* w_iternext(PyObject* self) { return iternext(wrapped(self)); }
PyObject* w_send(PyObject* self, PyObject* arg) { return m_send(wrapped(self), arg); }
PyObject* w_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) { return do_throw(wrapped(self), args, nargs); }
PyObject* w_close(PyObject* self, PyObject*) { return do_close(wrapped(self)); }
PySendResult w_am_send(PyObject* self, PyObject* arg, PyObject** out) { return coro_send(as_coro(wrapped(self)), arg, out); }
int w_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}
int w_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    return 0;
}
void w_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    w_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", w_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(w_throw)), METH_FASTCALL, nullptr},
    {"close", w_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// --- the body's side ------------------------------------------------------------------------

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
    if (!getter) PyError::raise_format(PyExc_TypeError, "'%.100s' object can't be used in 'await' expression", Py_TYPE(o)->tp_name);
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
    Ref it = awaitable_iter(awaitable_);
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

Ref Task::Awaiter::await_resume() {
    if (!promise_.resume_error.is_null()) throw PyError(std::move(promise_.resume_error));
    return std::move(promise_.resume_value);
}

Ref make_coroutine(FunctionObject* function, PyObject* const* args, std::size_t nargs, Body body) {
    CoroutineObject* c = PyObject_GC_New(CoroutineObject, g_coroutine_type);
    if (!c) throw PyError::fetch();
    c->function = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(function)));
    c->frame = {};
    c->state = State::created;
    c->nargs = nargs;
    c->weakrefs = nullptr;
    for (std::size_t i = 0; i < 4; ++i) c->args[i] = i < nargs ? Py_NewRef(args[i]) : nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(c));
    c->frame = body(Call{&function->scope, c->args, function}).release();
    PyObject_GC_Track(c);
    return self;
}

Ref nested(const Call& call, Task steps) {
    CoroutineObject* c = PyObject_GC_New(CoroutineObject, g_coroutine_type);
    if (!c) throw PyError::fetch();
    c->function = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(call.function)));
    c->frame = steps.release();
    c->state = State::created;
    c->nargs = 0;
    c->weakrefs = nullptr;
    for (PyObject*& a : c->args) a = nullptr;
    PyObject_GC_Track(c);
    return Ref::steal(reinterpret_cast<PyObject*>(c));
}

AsyncWith::AsyncWith(Ref manager) : manager_(std::move(manager)) {
    static Name aenter{"__aenter__"}, aexit{"__aexit__"};
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager_.get()));
    // Looked up on the type, as `async with` does.
    PyObject* enter = PyObject_GetAttr(type, aenter.get());
    if (!enter) {
        PyErr_Clear();
        PyError::raise_format(PyExc_TypeError, "'%.100s' object does not support the asynchronous context manager protocol",
                              Py_TYPE(manager_.get())->tp_name);
    }
    aenter_ = Ref::steal(enter);
    PyObject* exit = PyObject_GetAttr(type, aexit.get());
    if (!exit) {
        PyErr_Clear();
        PyError::raise_format(PyExc_TypeError,
                              "'%.100s' object does not support the asynchronous context manager protocol (missed __aexit__ method)",
                              Py_TYPE(manager_.get())->tp_name);
    }
    aexit_ = Ref::steal(exit);
}

Ref AsyncWith::enter() { return call(aenter_, {manager_}); }
Ref AsyncWith::exit_clean() { return call(aexit_, {manager_, Py_None, Py_None, Py_None}); }
Ref AsyncWith::exit_with(const PyError& error) {
    PyObject* exc = error.value();
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    return call(aexit_, {manager_, reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb.is_null() ? Py_None : tb.get()});
}

bool init_coroutine_types(const char* module_name) {
    if (g_coroutine_type) return true;
    static std::string coro_name = std::string(module_name) + ".native_coroutine";
    static std::string wrapper_name = std::string(module_name) + ".native_coroutine_wrapper";
    static PyType_Slot coro_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
        {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_am_await, reinterpret_cast<void*>(am_await)},
        {Py_am_send, reinterpret_cast<void*>(am_send)},
        {0, nullptr},
    };
    static PyType_Spec coro_spec = {
        coro_name.c_str(), sizeof(CoroutineObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        coro_slots,
    };
    static PyType_Slot wrapper_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(w_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(w_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(w_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(w_iternext)},
        {Py_tp_methods, wrapper_methods},
        {Py_am_send, reinterpret_cast<void*>(w_am_send)},
        {0, nullptr},
    };
    static PyType_Spec wrapper_spec = {
        wrapper_name.c_str(), sizeof(WrapperObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        wrapper_slots,
    };
    g_coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
    if (!g_coroutine_type) return false;
    g_wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
    if (!g_wrapper_type) return false;
    // The Coroutine ABC recognises the type by its methods; registering makes it explicit and
    // lets asyncio.iscoroutine() answer without the subclass hook.
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return false;
    PyObject* r = PyObject_CallMethod(abc, "__getattribute__", "s", "Coroutine");
    Py_DECREF(abc);
    if (!r) return false;
    PyObject* reg = PyObject_CallMethod(r, "register", "O", g_coroutine_type);
    Py_DECREF(r);
    if (!reg) return false;
    Py_DECREF(reg);
    return true;
}

PyTypeObject* coroutine_type() noexcept { return g_coroutine_type; }

}  // namespace pyrt
