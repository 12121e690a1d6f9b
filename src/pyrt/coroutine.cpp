// The coroutine object that the interpreter sees: its protocol (send, throw, close, am_send),
// its introspection (cr_frame, cr_await, ...), the iterator __await__ returns, and the call
// that makes one for a native function with its body not yet started.
#include "pyrt/coroutine_internal.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <string>

namespace pyrt {

namespace detail {

// Initial-exec: a Local reads it on every construction, so it must cost a plain load.
constinit __attribute__((tls_model("initial-exec"))) thread_local Task::promise_type* t_running = nullptr;

}  // namespace detail

constinit __attribute__((tls_model("initial-exec"))) thread_local frames::Room frames::t_room{nullptr, 0, 0};
constinit frames::Lists frames::lists{};

namespace {

using namespace detail;

PyTypeObject* g_coroutine_type = nullptr;
PyTypeObject* g_wrapper_type = nullptr;

enum class State { created, suspended, running, finished };

// The interned object of a name, or null with the error raised, for code that may not throw.
PyObject* interned(const Name& name) noexcept {
    try {
        return name.get();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// getattr(o, name, None) without raising AttributeError: 1 found, 0 absent, -1 error.
int optional_attr(PyObject* o, PyObject* name, PyObject** out) {
    *out = PyObject_GetAttr(o, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

struct CoroutineObject {
    PyObject_VAR_HEAD  // ob_size: the bytes of room for the body's frame at the object's end
    FunctionObject* function;  // owned: names, code and the scope the body resolves names in
    Task::handle frame;        // the C++ coroutine; null once finished
    State state;
    std::size_t nargs;
    PyObject* weakrefs;
    PyObject* frame_view;  // owned: what cr_frame shows, made for the place the body is at
    _PyErr_StackItem exc_state;  // the body's handled exception, as a generator's gi_exc_state
    PyObject* args[4];  // owned: the body runs long after the caller dropped its references
};

// Where the room for the body's frame starts: the type's basic size, aligned for any frame.
constexpr std::size_t kRoomAt = (sizeof(CoroutineObject) + frames::kHeader - 1) / frames::kHeader * frames::kHeader;

unsigned char* room_of(CoroutineObject* c) noexcept { return reinterpret_cast<unsigned char*>(c) + kRoomAt; }

// Freed coroutine objects kept for the next call of a body whose frame fits, by the size of
// their room (a multiple of the grain, up to frames::kClasses grains). Only an object whose
// finalizer never ran is kept: the collector's flag that it ran would otherwise stay with the
// memory and keep the next coroutine's finalizer from running. Serialized by the interpreter
// lock, as the frames' lists are; bounded, so what is kept is reachable until process exit.
struct KeptObjects {
    CoroutineObject* objects[frames::kClasses + 1][frames::kSlots];
    unsigned count[frames::kClasses + 1];
};
constinit KeptObjects g_kept{};

// What __await__ returns: an iterator over the coroutine that is not itself a coroutine.
struct WrapperObject {
    PyObject_HEAD
    PyObject* coroutine;
};

CoroutineObject* as_coro(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }

void destroy_frame(CoroutineObject* c) noexcept {
    if (!c->frame) return;
    Task::handle h = std::exchange(c->frame, {});
    if (PyErr_Occurred()) [[unlikely]] {
        ErrorStash stash;  // the body's locals release references; that must not see a pending error
        h.destroy();
    } else {
        h.destroy();
    }
    Py_CLEAR(c->exc_state.exc_value);
    Py_CLEAR(c->frame_view);
}


// While the coroutine runs, its handled-exception slot is the topmost on the thread's stack of
// them and its promise is the one new locals register with, as gen_send_ex2 does for a frame.
class Running {
public:
    explicit Running(CoroutineObject* c) noexcept
        : c_(c), tstate_(PyThreadState_Get()), previous_(std::exchange(t_running, &c->frame.promise())) {
        c->exc_state.previous_item = tstate_->exc_info;
        tstate_->exc_info = &c->exc_state;
    }
    ~Running() {
        tstate_->exc_info = c_->exc_state.previous_item;
        c_->exc_state.previous_item = nullptr;
        t_running = previous_;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    CoroutineObject* c_;
    PyThreadState* tstate_;
    Task::promise_type* previous_;
};
// The body finished or raised: report it the way a coroutine does.
PySendResult finish(CoroutineObject* c, PyObject** out) noexcept {
    Task::promise_type& p = c->frame.promise();
    Outcome outcome = body_outcome(p);
    BodyEnd end{c->function, p.place, p.placed};
    c->state = State::finished;
    destroy_frame(c);
    if (outcome) {
        Ref result = std::move(outcome).take();
        *out = result.is_null() ? Py_NewRef(Py_None) : result.release();
        return PYGEN_RETURN;
    }
    ended_with(end, std::move(outcome).error(), true).restore();
    *out = nullptr;
    return PYGEN_ERROR;
}

// Resumes the body; it runs until it finishes or an awaitable in flight yields.
PySendResult resume(CoroutineObject* c, PyObject** out) noexcept {
    c->state = State::running;
    {
        Running running(c);
        Task::handle::from_promise(*c->frame.promise().active).resume();
    }
    if (c->frame.done()) return finish(c, out);
    c->state = State::suspended;
    *out = c->frame.promise().active->yielded.release();
    return PYGEN_NEXT;
}

// The awaitable in flight gave `status`: pass a yielded value out, or its outcome into the body.
PySendResult after_inner(CoroutineObject* c, PySendResult status, PyObject* value, PyObject** out) noexcept {
    Task::promise_type& p = *c->frame.promise().active;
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
        PySendResult status;
        {
            Running running(c);
            status = PyIter_Send(c->frame.promise().active->inflight.get(), arg, &value);
        }
        return after_inner(c, status, value, out);
    }
    }
    return PYGEN_ERROR;
}

// Closes the awaitable in flight, as `close()` and a thrown GeneratorExit require.
int close_inner(PyObject* inner) noexcept {
    static Name close_name{"close"};
    PyObject* meth = nullptr;
    PyObject* name = interned(close_name);
    if (!name || optional_attr(inner, name, &meth) < 0) return -1;
    if (!meth) return 0;
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The exception that `raise typ, val` makes, as the interpreter normalises a (type, value)
// pair: val itself when it is an instance of typ, else typ(), typ(*val) or typ(val). When
// that fails, the failure is the exception (it is what the interpreter throws in).
PyObject* normalized(PyObject* typ, PyObject* val) noexcept {
    if (PyExceptionInstance_Check(val)) {
        int given = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
        if (given > 0) return Py_NewRef(val);
        if (given < 0) return PyError::fetch().take().release();
    }
    PyObject* exc;
    if (val == Py_None)
        exc = PyObject_CallNoArgs(typ);
    else if (PyTuple_Check(val))
        exc = PyObject_Call(typ, val, nullptr);
    else
        exc = PyObject_CallOneArg(typ, val);
    if (exc && !PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                     Py_TYPE(exc)->tp_name);
        Py_CLEAR(exc);
    }
    return exc ? exc : PyError::fetch().take().release();
}

// The exception that throw(typ, val, tb) raises where it lands (throw_here in genobject.c).
// Null with the error set when the arguments themselves are wrong: then nothing is thrown in.
PyObject* exception_to_throw(PyObject* typ, PyObject* val, PyObject* tb) noexcept {
    if (!val) val = Py_None;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        exc = normalized(typ, val);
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
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

// inner.throw(*args) for an awaitable in flight: -1 when it has no throw method.
int call_throw(PyObject* inner, PyObject* const* args, std::size_t nargs, PySendResult* status, PyObject** out) noexcept {
    static Name throw_name{"throw"};
    PyObject* meth = nullptr;
    PyObject* name = interned(throw_name);
    int found = name ? optional_attr(inner, name, &meth) : -1;
    if (found == 0) return -1;
    *out = nullptr;
    *status = PYGEN_ERROR;
    if (found < 0) return 0;
    PyObject* yielded = PyObject_Vectorcall(meth, args, nargs, nullptr);
    Py_DECREF(meth);
    if (yielded) {
        *status = PYGEN_NEXT;
        *out = yielded;
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyError stop = PyError::fetch();
        static Name value_name{"value"};
        PyObject* value_attr = interned(value_name);
        PyObject* value = value_attr ? PyObject_GetAttr(stop.value(), value_attr) : nullptr;
        if (value) {
            *status = PYGEN_RETURN;
            *out = value;
        }
    }
    return 0;
}

// throw(typ[, val[, tb]]) into the coroutine at its await, as genobject.c's _gen_throw does: an
// awaitable in flight gets it first, unnormalised unless it is a coroutine or generator
// (which take it as the exception it makes); where it lands it becomes an exception.
PySendResult coro_throw(CoroutineObject* c, PyObject* typ, PyObject* val, PyObject* tb, PyObject** out) noexcept {
    if (refused(c, out)) return PYGEN_ERROR;
    State before = c->state;
    if (before == State::suspended && !c->frame.promise().active->inflight.is_null()) {
        Task::promise_type& p = *c->frame.promise().active;
        c->state = State::running;
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            Ref inner = std::move(p.inflight);
            if (close_inner(inner.get()) < 0) {
                p.resume_error = PyError::fetch().take();
                return resume(c, out);
            }
        } else {
            PyObject* inner = p.inflight.get();
            PyObject* value = nullptr;
            PySendResult status = PYGEN_ERROR;
            if (is_native_coroutine(inner)) {
                status = coro_throw(as_coro(inner), typ, val, tb, &value);
                return after_inner(c, status, value, out);
            }
            if (PyCoro_CheckExact(inner) || PyGen_CheckExact(inner)) {
                PyObject* exc = exception_to_throw(typ, val, tb);
                if (exc) {
                    call_throw(inner, &exc, 1, &status, &value);
                    Py_DECREF(exc);
                }
                return after_inner(c, status, value, out);
            }
            PyObject* args[3] = {typ, val, tb};
            std::size_t nargs = !val ? 1 : !tb ? 2 : 3;
            if (call_throw(inner, args, nargs, &status, &value) == 0) return after_inner(c, status, value, out);
            p.inflight.reset();  // no throw method: raised at the await itself
        }
    }
    PyObject* exc = exception_to_throw(typ, val, tb);
    if (!exc) {
        if (c->state == State::running && c->frame && c->frame.promise().active->inflight.is_null() &&
            before == State::suspended) {
            // The awaitable in flight is gone already: the error lands in the body.
            c->frame.promise().active->resume_error = PyError::fetch().take();
            return resume(c, out);
        }
        c->state = before;
        *out = nullptr;
        return PYGEN_ERROR;
    }
    if (before == State::created) {
        // Raised before the body's first line: nothing in it can catch it.
        c->state = State::finished;
        destroy_frame(c);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    c->state = State::running;
    c->frame.promise().active->resume_error = Ref::steal(exc);
    return resume(c, out);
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
PyObject* do_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1)
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    PyObject* out = nullptr;
    PySendResult status = coro_throw(as_coro(self), args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr, &out);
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
    PySendResult status = coro_throw(c, exit, nullptr, nullptr, &out);
    Py_DECREF(exit);
    if (status == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
#if PY_VERSION_HEX >= 0x030D0000
        return out;  // a body that returns while closing gives close() its value
#else
        Py_DECREF(out);
        Py_RETURN_NONE;
#endif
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
    Py_VISIT(c->exc_state.exc_value);
    Py_VISIT(c->frame_view);
    if (c->frame) {
        // The steps in progress, innermost first; their locals are all on the body's list.
        for (Task::promise_type* p = c->frame.promise().active; p; p = p->parent) {
            Py_VISIT(p->inflight.get());
            Py_VISIT(p->yielded.get());
            Py_VISIT(p->resume_value.get());
            Py_VISIT(p->resume_error.get());
            Py_VISIT(p->result.get());
            Py_VISIT(p->failed.get());
        }
        if (int r = Local::traverse(c->frame.promise().locals, visit, arg)) return r;
    }
    return 0;
}

int coro_clear(PyObject* self) {
    CoroutineObject* c = as_coro(self);
    // A running body still reads its arguments; what it holds goes when it finishes.
    if (c->state == State::running) return 0;
    destroy_frame(c);
    c->state = State::finished;
    for (std::size_t i = 0; i < c->nargs; ++i) Py_CLEAR(c->args[i]);
    c->nargs = 0;
    return 0;
}

void coro_dealloc(PyObject* self) {
    CoroutineObject* c = as_coro(self);
    PyTypeObject* type = Py_TYPE(self);
    // The finalizer of a finished coroutine does nothing (coro_finalize), so it is not called.
    if (c->state != State::finished && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    destroy_frame(c);
    Py_CLEAR(c->exc_state.exc_value);
    Py_CLEAR(c->frame_view);
    for (std::size_t i = 0; i < c->nargs; ++i) Py_CLEAR(c->args[i]);
    Py_CLEAR(c->function);
    const std::size_t k = static_cast<std::size_t>(Py_SIZE(self)) / frames::kGrain;
    if (k <= frames::kClasses && g_kept.count[k] < frames::kKeep && !PyObject_GC_IsFinalized(self)) {
        g_kept.objects[k][g_kept.count[k]++] = c;
        PYRT_FRAME_POISON(self, kRoomAt + static_cast<std::size_t>(Py_SIZE(self)));
    } else {
        type->tp_free(self);
    }
    Py_DECREF(type);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->function->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->function->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->function->qualname); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_coro(self)->function->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
// A frame object for introspection (inspect's coroutine state, asyncio's task repr and stack):
// present until the body finishes, its line that of the await the body is at.
PyObject* get_frame(PyObject* self, void*) {
    CoroutineObject* c = as_coro(self);
    if (c->state == State::finished || !c->frame) Py_RETURN_NONE;
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        Task::Place place = c->frame.promise().active->place;
        if (c->frame_view) {
            PyCodeObject* shown = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(c->frame_view));
            int line = shown->co_firstlineno;
            Py_DECREF(shown);
            if (line == (place.file ? place.line : reinterpret_cast<PyCodeObject*>(c->function->code)->co_firstlineno))
                return Py_NewRef(c->frame_view);
        }
        Ref code = code_at(c->function, place);
        PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                           c->function->globals, nullptr);
        if (!frame) throw PyError::fetch();
        Py_XSETREF(c->frame_view, reinterpret_cast<PyObject*>(frame));
        return Py_NewRef(c->frame_view);
    });
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == State::running); }
PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == State::suspended); }
PyObject* get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coro(self);
    if (c->state == State::suspended && c->frame && !c->frame.promise().active->inflight.is_null())
        return Py_NewRef(c->frame.promise().active->inflight.get());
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
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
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

PyObject* w_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult status = coro_send(as_coro(wrapped(self)), Py_None, &out);
    return send_result(status, out);
}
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

bool detail::is_native_coroutine(PyObject* o) noexcept { return Py_TYPE(o) == g_coroutine_type; }

namespace {

// A coroutine object with room for a frame of `room` bytes (header included): a kept one of
// that size, else a new one.
CoroutineObject* allocate_coroutine(std::size_t room) {
    const std::size_t k = (room + frames::kGrain - 1) / frames::kGrain;
    if (k <= frames::kClasses) {
        room = k * frames::kGrain;
        if (unsigned& n = g_kept.count[k]) {
            CoroutineObject* c = g_kept.objects[k][--n];
            PYRT_FRAME_UNPOISON(c, kRoomAt + room);
            PyObject_InitVar(reinterpret_cast<PyVarObject*>(c), g_coroutine_type, static_cast<Py_ssize_t>(room));
            return c;
        }
    }
    CoroutineObject* c = PyObject_GC_NewVar(CoroutineObject, g_coroutine_type, static_cast<Py_ssize_t>(room));
    if (!c) throw PyError::fetch();
    return c;
}

CoroutineObject* new_coroutine(FunctionObject* function, PyObject* const* args, std::size_t nargs) {
    CoroutineObject* c = allocate_coroutine(function->frame_room);
    c->function = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(function)));
    c->frame = {};
    c->state = State::created;
    c->nargs = nargs;
    c->weakrefs = nullptr;
    c->frame_view = nullptr;
    c->exc_state.exc_value = nullptr;
    c->exc_state.previous_item = nullptr;
    for (std::size_t i = 0; i < 4; ++i) c->args[i] = i < nargs ? Py_NewRef(args[i]) : nullptr;
    return c;
}

}  // namespace

Ref make_coroutine(FunctionObject* function, PyObject* const* args, std::size_t nargs, Body body) {
    CoroutineObject* c = new_coroutine(function, args, nargs);
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(c));
    Call call;
    call.scope = &function->scope;
    call.function = function;
    call.args = c->args;
    // The body's call allocates its frame first of all (its start is suspended): into the room.
    frames::Room& room = frames::t_room;
    room = frames::Room{room_of(c), static_cast<std::size_t>(Py_SIZE(c)), 0};
    struct Close {
        frames::Room& room;
        ~Close() { room.at = nullptr; }
    } close{room};
    c->frame = body(call).release();
    if (room.wanted > static_cast<std::size_t>(Py_SIZE(c)) && room.wanted <= frames::kClasses * frames::kGrain)
        function->frame_room = room.wanted;  // the next call's object offers enough
    Task::promise_type& p = c->frame.promise();
    p.function = function;
    p.root = p.active = &p;
    PyObject_GC_Track(c);
    return self;
}

Task::promise_type* running_body() noexcept { return t_running; }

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
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_am_await, reinterpret_cast<void*>(am_await)},
        {Py_am_send, reinterpret_cast<void*>(am_send)},
        {0, nullptr},
    };
    static PyType_Spec coro_spec = {
        coro_name.c_str(), static_cast<int>(kRoomAt), 1,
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
    // Published only once complete: a failure leaves nothing behind, and the next import tries again.
    Ref coro = Ref::steal(PyType_FromSpec(&coro_spec));
    if (coro.is_null()) return false;
    Ref wrapper = Ref::steal(PyType_FromSpec(&wrapper_spec));
    if (wrapper.is_null()) return false;
    // The Coroutine ABC recognises the type by its methods; registering makes it explicit and
    // lets asyncio.iscoroutine() answer without the subclass hook.
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (abc.is_null()) return false;
    Ref coroutine_abc = Ref::steal(PyObject_GetAttrString(abc.get(), "Coroutine"));
    if (coroutine_abc.is_null()) return false;
    Ref registered = Ref::steal(PyObject_CallMethod(coroutine_abc.get(), "register", "O", coro.get()));
    if (registered.is_null()) return false;
    g_wrapper_type = reinterpret_cast<PyTypeObject*>(wrapper.release());
    g_coroutine_type = reinterpret_cast<PyTypeObject*>(coro.release());
    return true;
}

PyTypeObject* coroutine_type() noexcept { return g_coroutine_type; }

}  // namespace pyrt
