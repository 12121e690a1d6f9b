// Calls, attribute access and text building over the C API.
#pragma once

#include "pyrt/names.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace pyrt {

// One argument of a call: borrows what the caller holds, owns what it converted.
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

private:
    Ref owned_;
    PyObject* p_ = nullptr;
};

// A keyword argument: kw(name, value).
struct Kw {
    const Name& name;
    Arg value;
};
inline Kw kw(const Name& name, Arg value) { return Kw{name, std::move(value)}; }

namespace detail {
Ref vectorcall(PyObject* callable, PyObject* const* args, std::size_t npos, const Name* const* kwnames,
               std::size_t nkw);
Ref vectorcall_method(const Name& method, PyObject* const* args, std::size_t npos, const Name* const* kwnames,
                      std::size_t nkw);

template <class T>
constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, Kw>;

struct Slot {
    PyObject* value;
    const Name* name;  // null for a positional argument
};
inline Slot slot(const Arg& a) { return {a.get(), nullptr}; }
inline Slot slot(const Kw& k) { return {k.value.get(), &k.name}; }

template <class... A>
void split(const std::array<Slot, sizeof...(A)>& slots, PyObject** args, const Name** names, std::size_t& npos,
           std::size_t& nkw) {
    npos = nkw = 0;
    for (const Slot& s : slots)
        if (!s.name) args[npos++] = s.value;
    for (const Slot& s : slots)
        if (s.name) {
            args[npos + nkw] = s.value;
            names[nkw++] = s.name;
        }
}
}  // namespace detail

// call(f, a, b, kw(name, c)): positional arguments in order, then keywords in order.
template <class... A>
Ref call(Obj callable, A&&... a) {
    auto hold = std::tuple<std::conditional_t<detail::is_kw<A>, Kw, Arg>...>(std::forward<A>(a)...);
    std::array<detail::Slot, sizeof...(A)> slots = std::apply(
        [](const auto&... h) { return std::array<detail::Slot, sizeof...(A)>{detail::slot(h)...}; }, hold);
    PyObject* args[sizeof...(A) + 1] = {};
    const Name* names[sizeof...(A) + 1] = {};
    std::size_t npos, nkw;
    detail::split<A...>(slots, args + 1, names, npos, nkw);
    return detail::vectorcall(callable.get(), args + 1, npos, names, nkw);
}

// method(obj, name, args...): obj.name(args...), looked up as the interpreter's method call does.
template <class... A>
Ref method(Obj self, const Name& name, A&&... a) {
    auto hold = std::tuple<std::conditional_t<detail::is_kw<A>, Kw, Arg>...>(std::forward<A>(a)...);
    std::array<detail::Slot, sizeof...(A)> slots = std::apply(
        [](const auto&... h) { return std::array<detail::Slot, sizeof...(A)>{detail::slot(h)...}; }, hold);
    PyObject* args[sizeof...(A) + 1] = {};
    const Name* names[sizeof...(A) + 1] = {};
    std::size_t npos, nkw;
    args[0] = self.get();
    detail::split<A...>(slots, args + 1, names, npos, nkw);
    return detail::vectorcall_method(name, args, npos + 1, names, nkw);
}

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

// format(value, "") of each non-literal piece, joined: how log lines fill their placeholders.
class Piece {
public:
    Piece(const char* utf8) : ref_(text(utf8)) {}           // NOLINT
    Piece(std::string_view utf8) : ref_(text(utf8)) {}      // NOLINT
    Piece(Obj value) : ref_(format(value)) {}               // NOLINT
    Piece(const Ref& value) : ref_(format(value)) {}        // NOLINT
    Piece(const Name& constant) : ref_(Ref::borrow(constant.get())) {}  // NOLINT
    Piece(long long v) : ref_(format(integer(v))) {}        // NOLINT
    Piece(int v) : Piece(static_cast<long long>(v)) {}      // NOLINT
    static Ref format(Obj value);
    PyObject* get() const noexcept { return ref_.get(); }

private:
    Ref ref_;
};
Ref concat(std::initializer_list<Piece> pieces);
template <class... P>
Ref cat(P&&... p) {
    return concat({Piece(std::forward<P>(p))...});
}

}  // namespace pyrt
