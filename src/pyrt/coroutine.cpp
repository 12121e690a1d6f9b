#include "pyrt/coroutine.hpp"

#include "pyrt/asyncio_lock.hpp"
#include "pyrt/function.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <string>
#include <unordered_map>

namespace pyrt {

namespace {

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
    PyObject_HEAD
    FunctionObject* function;  // owned: names, code and the scope the body resolves names in
    Task::handle frame;        // the C++ coroutine; null once finished
    State state;
    std::size_t nargs;
    PyObject* weakrefs;
    PyObject* frame_view;  // owned: what cr_frame shows, made for the place the body is at
    _PyErr_StackItem exc_state;  // the body's handled exception, as a generator's gi_exc_state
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
    Py_CLEAR(c->exc_state.exc_value);
    Py_CLEAR(c->frame_view);
}

// Initial-exec: a Local reads it on every construction, so it must cost a plain load.
__attribute__((tls_model("initial-exec"))) thread_local Task::promise_type* t_running = nullptr;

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

// The function's code placed at `place` (file and line of the await the body is at), so a
// traceback entry or cr_frame names the step rather than the function's first line.
// Made once per await site and kept, as a compiled function keeps its one code object: an error
// passing through a body would otherwise build a code object for every traceback entry. The
// table holds the function's code too, so an address in it is never reused for another.
struct SiteCode {
    PyObject* code;   // owned
    PyObject* frame;  // owned: the frame of the traceback entries made here, or null
};

SiteCode& site_at(FunctionObject* f, Task::Place place) {
    struct Site {
        PyObject* code;
        const char* file;
        int line;
        bool operator==(const Site&) const = default;
    };
    struct SiteHash {
        std::size_t operator()(const Site& s) const noexcept {
            return std::hash<const void*>()(s.code) ^ (std::hash<const void*>()(s.file) * 31u) ^
                   static_cast<std::size_t>(s.line);
        }
    };
    static auto* sites = new std::unordered_map<Site, SiteCode, SiteHash>();
    Site site{f->code, place.file, place.line};
    auto found = sites->find(site);
    if (found != sites->end()) return found->second;
    static Name replace{"replace"}, co_filename{"co_filename"}, co_firstlineno{"co_firstlineno"};
    // A body that failed before its first await has no await to name: its entry shows no
    // source line (line 0) rather than the function's own first line, which is no step of it.
    Ref code = place.file ? method(f->code, replace, {kw(co_filename, place.file), kw(co_firstlineno, place.line)})
                          : method(f->code, replace, {kw(co_firstlineno, 0)});
    Py_INCREF(f->code);
    return sites->emplace(site, SiteCode{code.release(), nullptr}).first->second;
}

Ref code_at(FunctionObject* f, Task::Place place) {
    if (!place.file) return Ref::borrow(f->code);
    return Ref::borrow(site_at(f, place).code);
}

// The traceback entry of a body at `place`. The frame it names is made once per site and
// shared by the entries made there, as the code is: it never runs, so nothing in it differs
// from one error to the next, and making a frame (and the function the interpreter makes for
// it) per entry was most of what an error cost in passing.
void add_entry(PyError& error, FunctionObject* f, Task::Place place) noexcept {
    PyObject* frame = nullptr;
    try {
        SiteCode& site = site_at(f, place);
        if (!site.frame) {
            site.frame = reinterpret_cast<PyObject*>(
                PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(site.code), f->globals, nullptr));
            if (!site.frame) throw PyError::fetch();
        }
        frame = site.frame;
    } catch (...) {
        // No frame for the site (the error of making it is dropped): the function's first line.
    }
    if (frame)
        error.add_traceback_frame(frame);
    else
        error.add_traceback(f->code, f->globals);
}

PyObject* traceback_head(const PyError& error) noexcept {
    PyObject* tb = PyException_GetTraceback(error.value());
    Py_XDECREF(tb);  // identity only
    return tb;
}

// How a body ended: its result, or the error it returned or raised. Only a C++ exception that
// ended it costs a rethrow, to see what it is.
Outcome body_outcome(Task::promise_type& p) noexcept {
    if (p.error) [[unlikely]] {
        std::exception_ptr thrown = std::exchange(p.error, nullptr);
        try {
            std::rethrow_exception(thrown);
        } catch (PyError& e) {
            return Outcome(std::move(e));
        } catch (...) {
            set_error_from_current_exception();
            return Outcome(PyError::fetch());
        }
    }
    if (!p.failed.is_null()) return Outcome(PyError(std::move(p.failed)));
    return Outcome(std::move(p.result));
}

// Where a body ended with an error. An error raised in the body itself (not at an await,
// which added the entry already) gets the entry of the await the body last passed; at the
// boundary of a coroutine a StopIteration becomes the RuntimeError the interpreter makes.
struct BodyEnd {
    FunctionObject* function;
    Task::Place place;
    const void* placed;
};

[[gnu::cold]] [[gnu::noinline]] PyError ended_with(const BodyEnd& end, PyError e, bool boundary) noexcept {
    PyObject* head = PyException_GetTraceback(e.value());
    Py_XDECREF(head);
    if ((head != end.placed || !head) && end.function) add_entry(e, end.function, end.place);
    if (!boundary || !e.matches(PyExc_StopIteration)) return e;
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyError wrapped = PyError::fetch();
    PyException_SetCause(wrapped.value(), Py_NewRef(e.value()));
    PyException_SetContext(wrapped.value(), Py_NewRef(e.value()));
    return wrapped;
}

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
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    destroy_frame(c);
    Py_CLEAR(c->exc_state.exc_value);
    Py_CLEAR(c->frame_view);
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

Outcome Attempt::Awaiter::await_resume() noexcept {
    if (!promise_.resume_error.is_null()) [[unlikely]] {
        PyError error(std::move(promise_.resume_error));
        promise_.enter_traceback(error);
        return Outcome(std::move(error));
    }
    return Outcome(std::move(promise_.resume_value));
}

std::coroutine_handle<> Task::Final::await_suspend(handle h) noexcept {
    promise_type& p = h.promise();
    if (!p.parent) return std::noop_coroutine();
    p.root->active = p.parent;
    return handle::from_promise(*p.parent);
}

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
        steps_.reset();
        return Outcome(result.is_null() ? none() : std::move(result));
    }
    PyError error = ended_with(BodyEnd{steps.function, steps.place, steps.placed}, std::move(outcome).error(), separate_);
    steps_.reset();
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
    placed = traceback_head(error);
}

namespace {

CoroutineObject* new_coroutine(FunctionObject* function, PyObject* const* args, std::size_t nargs) {
    CoroutineObject* c = PyObject_GC_New(CoroutineObject, g_coroutine_type);
    if (!c) throw PyError::fetch();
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
    c->frame = body(call).release();
    Task::promise_type& p = c->frame.promise();
    p.function = function;
    p.root = p.active = &p;
    PyObject_GC_Track(c);
    return self;
}

Task::promise_type* running_body() noexcept { return t_running; }

Local::Local(Ref value) noexcept : Ref(std::move(value)), next_(nullptr), prev_(nullptr), owner_(t_running) {
    if (!owner_) return;
    next_ = owner_->locals;
    if (next_) next_->prev_ = this;
    owner_->locals = this;
}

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
