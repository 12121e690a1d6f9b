/*
 * Moves errors between the interpreter's raised-error state and PyError objects that unwind as C++
 * exceptions. fetch takes the raised error out and restore puts it back, each passing on ownership
 * of the one reference. Traceback entries are added by a round trip through both, and
 * set_error_from_current_exception uses restore at the boundary to the interpreter.
 */
#include "pyrt/error.hpp"

#include <cstdarg>
#include <frameobject.h>

namespace pyrt {

namespace detail {
void throw_fetched() { throw PyError::fetch(); }
void throw_error(Ref exc) { throw PyError(std::move(exc)); }
}  // namespace detail

PyError PyError::fetch() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    if (type) {
        // Before 3.12 the value may be unset or not yet an instance; normalizing makes it one,
        // which can then carry the traceback itself.
        PyErr_NormalizeException(&type, &exc, &tb);
        if (exc && tb) PyException_SetTraceback(exc, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        // Recurses once only: the SystemError just set is found by the second call.
        return fetch();
    }
    return PyError(Ref::steal(exc));
}

void PyError::raise(PyObject* cls, const char* message) {
    PyErr_SetString(cls, message);
    throw fetch();
}

void PyError::raise_format(PyObject* cls, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(cls, format, va);
    va_end(va);
    throw fetch();
}

void PyError::restore() && noexcept {
    PyObject* exc = exc_.release();
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "empty interpreter error restored");
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

void PyError::add_traceback(PyObject* code, PyObject* globals) noexcept {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (!frame) {
        // The entry is given up, and the frame's own failure is cleared so that it doesn't replace
        // the carried error.
        PyErr_Clear();
        return;
    }
    add_traceback_frame(reinterpret_cast<PyObject*>(frame));
    Py_DECREF(frame);
}

void PyError::add_traceback_frame(PyObject* frame) noexcept {
    // PyTraceBack_Here extends the error that is currently raised, so this one is raised for the
    // call and then fetched back into the emptied object.
    PyError self = std::move(*this);
    std::move(self).restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
    *this = fetch();
}

// Must be called from within a catch handler, as the bare throw rethrows the exception being
// handled. PyError and bad_alloc come before std::exception, their base, which would otherwise
// catch them.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (PyError& e) {
        std::move(e).restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

ErrorStash::ErrorStash() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &tb_);
#endif
}

ErrorStash::~ErrorStash() {
#if PY_VERSION_HEX >= 0x030C0000
    // With nothing saved the current state is left alone, so an error raised in between stays
    // raised.
    if (exc_) PyErr_SetRaisedException(exc_);
#else
    if (type_) PyErr_Restore(type_, value_, tb_);
#endif
}

}  // namespace pyrt
