// Interpreter errors as C++ exceptions, and the boundary where they turn back into raised errors.
#pragma once

#include "pyrt/ref.hpp"

#include <exception>
#include <new>

namespace pyrt {

// Carries a raised interpreter exception (the exception instance, traceback attached).
class PyError : public std::exception {
public:
    explicit PyError(Ref exc) noexcept : exc_(std::move(exc)) {}
    PyError(const PyError& other) noexcept : exc_(other.exc_.copy()) {}
    PyError(PyError&&) noexcept = default;
    PyError& operator=(const PyError& other) noexcept {
        exc_ = other.exc_.copy();
        return *this;
    }
    PyError& operator=(PyError&&) noexcept = default;

    // Takes the error that is currently raised (a SystemError when, wrongly, none is).
    static PyError fetch() noexcept;
    // Raises `cls(message)` as a PyError.
    [[noreturn]] static void raise(PyObject* cls, const char* message);
    [[noreturn]] static void raise_format(PyObject* cls, const char* format, ...);

    // Makes this the currently raised error again; the object is left empty.
    void restore() && noexcept;

    bool matches(PyObject* cls) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), cls) != 0; }
    PyObject* value() const noexcept { return exc_.get(); }
    Ref take() && noexcept { return std::move(exc_); }
    const char* what() const noexcept override { return "interpreter exception"; }

    // Adds an entry for a native function to the traceback (as a Python frame would).
    void add_traceback(PyObject* code, PyObject* globals) noexcept;
    // The same, naming `frame` (a frame object kept by the caller).
    void add_traceback_frame(PyObject* frame) noexcept;

private:
    Ref exc_;
};

namespace detail {
// The throws of the checks below, out of line: a body has dozens of checks, and the code that
// fetches and throws would otherwise sit between its hot steps, spreading them over many more
// cache lines than the steps themselves need.
[[noreturn, gnu::cold, gnu::noinline]] void throw_fetched();
[[noreturn, gnu::cold, gnu::noinline]] void throw_error(Ref exc);
}  // namespace detail

// A result, or the error raised while making it: how an error that a body merely passes on (or
// maps to an answer) travels without a C++ throw. Checked with `if`, as a C API result is.
class Outcome {
public:
    Outcome() noexcept = default;
    Outcome(Ref value) noexcept : value_(std::move(value)) {}         // NOLINT: a result is an outcome
    Outcome(PyError error) noexcept : error_(std::move(error).take()) {}  // NOLINT: so is an error
    // Takes a C API result: a new reference, or null with the error raised.
    static Outcome of(PyObject* result) noexcept {
        if (result) return Outcome(Ref::steal(result));
        return Outcome(PyError::fetch());
    }

    explicit operator bool() const noexcept { return error_.is_null(); }
    PyObject* error_value() const noexcept { return error_.get(); }
    bool failed_with(PyObject* cls) const noexcept {
        return !error_.is_null() && PyErr_GivenExceptionMatches(error_.get(), cls) != 0;
    }
    Ref take() && noexcept { return std::move(value_); }
    PyError error() && noexcept { return PyError(std::move(error_)); }
    // The result, or the error thrown, for code that lets errors unwind.
    Ref get() && {
        if (!error_.is_null()) [[unlikely]]
            detail::throw_error(std::move(error_));
        return std::move(value_);
    }

private:
    Ref value_;
    Ref error_;
};

// C API results: a null object or a negative status means an error is raised.
inline Ref check(PyObject* p) {
    if (!p) [[unlikely]]
        detail::throw_fetched();
    return Ref::steal(p);
}
inline int check(int status) {
    if (status < 0) [[unlikely]]
        detail::throw_fetched();
    return status;
}
inline void check_error() {
    if (PyErr_Occurred()) [[unlikely]]
        detail::throw_fetched();
}

// Where the interpreter calls us: no C++ exception may unwind past this point.
void set_error_from_current_exception() noexcept;

template <class R, class F>
R boundary(R on_error, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return on_error;
    }
}

// Saves a pending error (if any) across code that must run with none, such as destructors.
class ErrorStash {
public:
    ErrorStash() noexcept;
    ~ErrorStash();
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject *type_, *value_, *tb_;
#endif
};

}  // namespace pyrt
