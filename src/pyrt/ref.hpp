// Owned and borrowed references to interpreter objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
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

// One of the interpreter's own C types, named by its tp_name ("decimal.Decimal"): an immutable
// type, so its slots and methods are its own and no Python code can replace them.
inline bool is_immutable_type_named(PyTypeObject* t, const char* name) noexcept {
    return PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) && std::strcmp(t->tp_name, name) == 0;
}

// One such type, recognised by its name the first time and by identity after: the type seen is
// held, so its address names no other type for the life of the process. A second type of the
// same name (its module imported afresh) is then not taken for it, which only sends its values
// the general way.
class CTypeNamed {
public:
    constexpr explicit CTypeNamed(const char* name) noexcept : name_(name) {}
    CTypeNamed(const CTypeNamed&) = delete;
    CTypeNamed& operator=(const CTypeNamed&) = delete;

    bool matches(PyTypeObject* t) noexcept { return t == seen_ || (!seen_ && learn(t)); }

private:
    [[gnu::cold, gnu::noinline]] bool learn(PyTypeObject* t) noexcept {
        if (!is_immutable_type_named(t, name_)) return false;
        seen_ = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(t)));
        return true;
    }

    const char* name_;
    PyTypeObject* seen_ = nullptr;
};

// The C decimal module's Decimal and Context.
inline constinit CTypeNamed c_decimal{"decimal.Decimal"}, c_decimal_context{"decimal.Context"};

}  // namespace pyrt
