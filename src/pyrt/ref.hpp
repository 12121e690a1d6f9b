// Owned and borrowed references to interpreter objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pyrt {

// An owned (strong) reference. Move-only; releases on destruction.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (the usual result of a C API call).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Takes a new reference to a borrowed one.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    Ref copy() const noexcept { return borrow(p_); }
    void reset() noexcept { Ref gone = std::move(*this); }
    bool is_null() const noexcept { return p_ == nullptr; }
    bool is(PyObject* other) const noexcept { return p_ == other; }

private:
    PyObject* p_ = nullptr;
};

// A borrowed view, for parameters: the caller keeps the object alive for the call.
class Obj {
public:
    Obj(PyObject* p) noexcept : p_(p) {}   // NOLINT: implicit by design
    Obj(const Ref& r) noexcept : p_(r.get()) {}  // NOLINT
    PyObject* get() const noexcept { return p_; }
    bool is(PyObject* other) const noexcept { return p_ == other; }
    Ref ref() const noexcept { return Ref::borrow(p_); }

private:
    PyObject* p_;
};

inline Ref none() noexcept { return Ref::borrow(Py_None); }

}  // namespace pyrt
