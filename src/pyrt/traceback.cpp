// The traceback entries of native bodies: for each await site a code object placed at its
// file and line and a frame made from it once, and how a body's end becomes the error (with its
// entry) that leaves it.
#include "pyrt/coroutine_internal.hpp"

#include <frameobject.h>

#include <unordered_map>

namespace pyrt::detail {

namespace {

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

}  // namespace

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

}  // namespace pyrt::detail
