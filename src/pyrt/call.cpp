#include "pyrt/call.hpp"

#include <cstring>

namespace pyrt {

// The keyword-name tuples whose first name is a given Name: one per distinct set of names,
// made once (as compiled code keeps them among its constants) and kept for the life of the
// process. A call site's set is then found by comparing a few pointers.
struct Name::KwSet {
    PyObject* names;  // owned
    KwSet* next;
};

PyObject* Args::kwnames_tuple(const Name* const* names, std::size_t n) {
    Name::KwSet*& head = names[0]->kwsets_;
    for (Name::KwSet* s = head; s; s = s->next) {
        PyObject* t = s->names;
        if (static_cast<std::size_t>(PyTuple_GET_SIZE(t)) != n) continue;
        std::size_t i = 1;  // the first name is the chain's own
        while (i < n && PyTuple_GET_ITEM(t, i) == names[i]->get()) ++i;
        if (i == n) return t;
    }
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(names[i]->get()));
    head = new Name::KwSet{t.get(), head};
    return t.release();
}

void Args::insert_positional(PyObject* v) noexcept {
    PyObject** first_kw = slots_ + 1 + npos_;
    std::memmove(first_kw + 1, first_kw, nkw_ * sizeof(PyObject*));
    *first_kw = v;
    ++npos_;
}

Ref call(Obj callable) { return check(PyObject_CallNoArgs(callable.get())); }

Ref call(Obj callable, const Args& list) {
    PyObject* kwnames = list.kwnames();
    PyObject* result = PyObject_Vectorcall(callable.get(), list.vector(nullptr) + 1,
                                           list.positional() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    list.drop();
    return check(result);
}

Ref method(Obj self, const Name& name) { return check(PyObject_CallMethodNoArgs(self.get(), name.get())); }

Ref method(Obj self, const Name& name, const Args& list) {
    PyObject* kwnames = list.kwnames();
    // Slot 0 holds `self`; a bound callable found instead of a method gets the rest with that
    // slot free.
    PyObject* result = PyObject_VectorcallMethod(name.get(), list.vector(self.get()),
                                                 (list.positional() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    list.drop();
    return check(result);
}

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
