#include "pyrt/call.hpp"

namespace pyrt {
namespace detail {

namespace {
Ref kwnames_tuple(const Name* const* names, std::size_t nkw) {
    if (nkw == 0) return Ref();
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
    for (std::size_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(names[i]->get()));
    return t;
}
}  // namespace

Ref vectorcall(PyObject* callable, PyObject* const* args, std::size_t npos, const Name* const* kwnames,
               std::size_t nkw) {
    Ref kwn = kwnames_tuple(kwnames, nkw);
    // args[-1] is writable scratch space, which lets a bound method avoid a copy.
    return check(PyObject_Vectorcall(callable, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwn.get()));
}

Ref vectorcall_method(const Name& method, PyObject* const* args, std::size_t npos, const Name* const* kwnames,
                      std::size_t nkw) {
    Ref kwn = kwnames_tuple(kwnames, nkw);
    return check(PyObject_VectorcallMethod(method.get(), args, npos, kwn.get()));
}

}  // namespace detail

Ref Piece::format(Obj value) {
    static Name empty{""};
    if (PyUnicode_CheckExact(value.get())) return value.ref();
    return check(PyObject_Format(value.get(), empty.get()));
}

Ref concat(std::initializer_list<Piece> pieces) {
    Ref parts = check(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t i = 0;
    for (const Piece& p : pieces) PyTuple_SET_ITEM(parts.get(), i++, Py_NewRef(p.get()));
    static Name empty{""};
    return check(PyUnicode_Join(empty.get(), parts.get()));
}

}  // namespace pyrt
