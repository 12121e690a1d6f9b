// Calls, attribute access and text building over the C API.
#pragma once

#include "pyrt/names.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace pyrt {

// One argument of a call: borrows what the caller holds, owns what it converted. An argument
// made by kw(name, value) is passed by keyword.
class Arg {
public:
    Arg(const Ref& r) noexcept : p_(r.get()) {}          // NOLINT
    Arg(Ref&& r) noexcept : owned_(std::move(r)) { p_ = owned_.get(); }  // NOLINT
    Arg(Obj o) noexcept : p_(o.get()) {}                 // NOLINT
    Arg(PyObject* p) noexcept : p_(p) {}                 // NOLINT
    Arg(const Name& n) : p_(n.get()) {}                  // NOLINT
    Arg(bool b) noexcept : p_(b ? Py_True : Py_False) {}  // NOLINT
    Arg(int v) : Arg(static_cast<long long>(v)) {}       // NOLINT
    Arg(long v) : Arg(static_cast<long long>(v)) {}      // NOLINT
    Arg(long long v) : owned_(check(PyLong_FromLongLong(v))) { p_ = owned_.get(); }  // NOLINT
    Arg(double v) : owned_(check(PyFloat_FromDouble(v))) { p_ = owned_.get(); }      // NOLINT
    Arg(const char* utf8) : owned_(check(PyUnicode_FromString(utf8))) { p_ = owned_.get(); }  // NOLINT
    Arg(std::string_view utf8)                                                      // NOLINT
        : owned_(check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())))) {
        p_ = owned_.get();
    }
    Arg(Arg&&) noexcept = default;
    Arg(const Arg&) = delete;

    PyObject* get() const noexcept { return p_; }
    const Name* keyword() const noexcept { return name_; }
    Ref take_owned() noexcept { return std::move(owned_); }

private:
    friend Arg kw(const Name& name, Arg value);
    Ref owned_;
    PyObject* p_ = nullptr;
    const Name* name_ = nullptr;
};

inline Arg kw(const Name& name, Arg value) {
    value.name_ = &name;
    return value;
}

// The arguments of a call, written in braces: call(f, {a, b, kw(name, c)}). Braces make them
// evaluate left to right, as the interpreter evaluates a call's arguments (a plain C++
// argument list has no order). Positional arguments go in order, then keywords in order.
//
// The list is laid out once, as vectorcall takes it: slot 0 free (for `self`, or for the
// callee under PY_VECTORCALL_ARGUMENTS_OFFSET), then the positional values, then the keyword
// values; only the references the list converted are owned, and released once.
class Args {
public:
    static constexpr std::size_t kMax = 12;

    template <class... A>
        requires(sizeof...(A) <= kMax)
    Args(A&&... a) {  // NOLINT: implicit, so that a braced list is an argument list
        (push(Arg(std::forward<A>(a))), ...);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    std::size_t size() const noexcept { return npos_ + nkw_; }
    std::size_t positional() const noexcept { return npos_; }
    std::size_t keywords() const noexcept { return nkw_; }
    // Releases what the list converted, once the call is made: an argument list built inside
    // a co_await's expression lives until the await is over, and must not keep its values
    // alive (unseen by the collector) while the body is suspended.
    void drop() const noexcept { owned_.release(); }
    // The i-th value as passed: the positional ones, then the keyword ones.
    PyObject* value(std::size_t i) const noexcept { return slots_[1 + i]; }
    const Name* keyword(std::size_t i) const noexcept { return i < npos_ ? nullptr : names_[i - npos_]; }

    // The vector with `self` in slot 0 (null for a plain call): the values follow it.
    PyObject** vector(PyObject* self) const noexcept {
        slots_[0] = self;
        return slots_;
    }
    // The tuple of the keyword names (borrowed: made once per set of names and kept, as
    // compiled code keeps it among its constants), or null for none.
    PyObject* kwnames() const { return nkw_ ? kwnames_tuple(names_, nkw_) : nullptr; }

private:
    static PyObject* kwnames_tuple(const Name* const* names, std::size_t n);

    void push(Arg&& a) {
        if (PyObject* mine = a.take_owned().release()) owned_.p[owned_.n++] = mine;
        PyObject* v = a.get();
        if (const Name* k = a.keyword()) {
            slots_[1 + npos_ + nkw_] = v;
            names_[nkw_++] = k;
        } else if (nkw_ == 0) {
            slots_[1 + npos_++] = v;
        } else {
            insert_positional(v);
        }
    }
    // A positional value after keywords: it goes before them, as the interpreter passes it.
    [[gnu::noinline]] void insert_positional(PyObject* v) noexcept;

    struct Owned {
        PyObject* p[kMax];
        unsigned char n = 0;
        Owned() noexcept {}  // NOLINT: only the first n slots are ever read
        Owned(const Owned&) = delete;
        ~Owned() { release(); }
        void release() noexcept {
            for (unsigned char i = 0; i < n; ++i) Py_DECREF(p[i]);
            n = 0;
        }
    };
    // Only the first slots are ever read: the rest stay unwritten, not zeroed per call.
    mutable PyObject* slots_[kMax + 1];
    const Name* names_[kMax];
    mutable Owned owned_;  // a member, so a conversion that throws still releases the earlier ones
    unsigned char npos_ = 0, nkw_ = 0;
};

Ref call(Obj callable);
Ref call(Obj callable, const Args& args);

// method(obj, name, {args...}): obj.name(args...), looked up as the interpreter's method call does.
// On an exact str, bytes or dict (types whose methods cannot be rebound, with no instance
// attributes to shadow them) the method's C function is called as its descriptor calls it.
Ref method(Obj self, const Name& name);
Ref method(Obj self, const Name& name, const Args& args);

// str(x), int(x), float(x) with `cls` the value the name resolved to. While that is the builtin
// type itself, the conversion its constructor makes is made without the constructor's argument
// parsing (same results, same errors); anything else is called as it is.
Ref call_str(Obj cls, Obj x);
Ref call_int(Obj cls, Obj x);
Ref call_float(Obj cls, Obj x);

inline Ref attr(Obj o, const Name& name) { return check(PyObject_GetAttr(o.get(), name.get())); }
inline Ref item(Obj o, Obj key) { return check(PyObject_GetItem(o.get(), key.get())); }
inline bool truthy(Obj o) { return check(PyObject_IsTrue(o.get())) != 0; }
inline bool isinstance(Obj o, Obj cls) { return check(PyObject_IsInstance(o.get(), cls.get())) != 0; }
inline Ref str(Obj o) { return check(PyObject_Str(o.get())); }
inline Ref text(std::string_view utf8) {
    return check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
inline Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref tuple(std::initializer_list<Obj> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Obj o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o.get()));
    return t;
}
inline Ref list(std::initializer_list<Obj> items) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Obj o : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(o.get()));
    return l;
}
// Rich comparison giving a truth value (==, <=, ...): op is Py_EQ, Py_LE, ...
inline bool compare(Obj a, Obj b, int op) { return check(PyObject_RichCompareBool(a.get(), b.get(), op)) != 0; }
inline Ref compare_obj(Obj a, Obj b, int op) { return check(PyObject_RichCompare(a.get(), b.get(), op)); }

// The decimal digits of an exact int that fits in a machine word, written into `out` (at least
// kDecimalSize chars) as str() writes them; 0 (nothing written) for any other object.
inline constexpr std::size_t kDecimalSize = 24;
std::size_t decimal_digits(PyObject* value, char* out) noexcept;

// format(value, "") of each non-literal piece, joined: how log lines fill their placeholders.
// An exact int that fits in a word is kept as its digits and written straight into the joined
// text (its str() is those digits), so no text of its own is made for it.
class Piece {
public:
    Piece(const char* utf8) : ref_(text(utf8)) {}           // NOLINT
    Piece(std::string_view utf8) : ref_(text(utf8)) {}      // NOLINT
    Piece(Obj value) { take(value); }                       // NOLINT
    Piece(const Ref& value) { take(value); }                // NOLINT
    Piece(const Name& constant) : ref_(Ref::borrow(constant.get())) {}  // NOLINT
    Piece(long long v) : ref_(format(integer(v))) {}        // NOLINT
    Piece(int v) : Piece(static_cast<long long>(v)) {}      // NOLINT
    static Ref format(Obj value);
    PyObject* get() const noexcept { return ref_.get(); }  // null for digits
    std::size_t digits() const noexcept { return ndigits_; }
    const char* digit_text() const noexcept { return digits_; }

private:
    void take(Obj value) {
        ndigits_ = static_cast<unsigned char>(decimal_digits(value.get(), digits_));
        if (!ndigits_) ref_ = format(value);
    }
    Ref ref_;
    unsigned char ndigits_ = 0;
    char digits_[kDecimalSize];
};
Ref concat(std::initializer_list<Piece> pieces);
template <class... P>
Ref cat(P&&... p) {
    return concat({Piece(std::forward<P>(p))...});
}

}  // namespace pyrt
