#include "pyrt/attr_cache.hpp"

#include <structmember.h>

namespace pyrt {

namespace {

// A valid version tag for `type`, or 0 when the interpreter has none to give.
unsigned int version_tag(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type)) return 0;
    return type->tp_version_tag;
#else
    // _PyType_Lookup, run just before, assigns one where it can.
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
    return type->tp_version_tag;
#endif
}

bool has_instance_dict(PyTypeObject* type) noexcept {
    return type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

// The member of a __slots__ entry that reads as the plain pointer at its offset (empty: the
// interpreter's AttributeError), or null.
PyMemberDef* plain_slot(PyTypeObject* type, PyObject* descr) noexcept {
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return nullptr;
    auto* member_descr = reinterpret_cast<PyMemberDescrObject*>(descr);
    PyMemberDef* member = member_descr->d_member;
    if (member->type != T_OBJECT_EX || (member->flags & READ_RESTRICTED)) return nullptr;
#ifdef Py_RELATIVE_OFFSET
    if (member->flags & Py_RELATIVE_OFFSET) return nullptr;
#endif
    // A member of another class copied into this one fails its type check: not taken.
    if (!PyType_IsSubtype(type, PyDescr_TYPE(descr))) return nullptr;
    return member;
}

}  // namespace

void AttrSite::learn(PyTypeObject* type, const Name& name, bool for_call) noexcept {
    ErrorStash stash;  // learning never raises, and leaves any pending error as it was
    tag_ = 0;
    kind_ = Kind::none;
    function_ = nullptr;
    if (type->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject* descr = _PyType_Lookup(type, name.get());  // borrowed
    unsigned int tag = version_tag(type);
    if (tag == 0) return;
    if (descr) {
        if (!for_call) {
            if (PyMemberDef* member = plain_slot(type, descr)) {
                kind_ = Kind::slot;
                offset_ = member->offset;
            }
        } else if (!has_instance_dict(type) && (Py_TYPE(descr)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            // What the interpreter's method call does for such a descriptor: self goes first.
            kind_ = Kind::unbound;
            function_ = descr;
        }
    }
    tag_ = tag;
}

Ref AttrSite::get_slow(Obj o, const Name& name) {
    PyTypeObject* type = Py_TYPE(o.get());
    PyObject* value = PyObject_GetAttr(o.get(), name.get());
    // Learnt from the type as it is after the read (which may have run code): the tag read
    // now belongs to that state. A type already learnt (a slot found empty) is not again.
    if (type->tp_version_tag != tag_ || tag_ == 0) learn(type, name, false);
    return check(value);
}

Ref AttrSite::call_slow(Obj o, const Name& name, const Args* args) {
    PyTypeObject* type = Py_TYPE(o.get());
    if (type->tp_version_tag != tag_ || tag_ == 0) {
        learn(type, name, true);
        if (kind_ == Kind::unbound) return call_unbound(o, name, args);
    }
    return args ? method(o, name, *args) : method(o, name);
}

PyObject* AttrSite::kwnames(const Args& args, std::size_t first) {
    const std::size_t nkw = args.size() - first;
    bool same = nkw == nnames_;
    for (std::size_t i = 0; same && i < nkw; ++i) same = names_[i] == args.keyword(first + i);
    if (same) return kwnames_;
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
    for (std::size_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(args.keyword(first + i)->get()));
    if (nkw > kKeywords) return t.release();  // not kept: the caller's to release
    Py_XDECREF(kwnames_);
    kwnames_ = t.release();
    nnames_ = nkw;
    for (std::size_t i = 0; i < nkw; ++i) names_[i] = args.keyword(first + i);
    return kwnames_;
}

Ref AttrSite::call_unbound(Obj o, const Name& name, const Args* args) {
    // Vectorcall wants the positional arguments, then the keyword values, with a slot in
    // front left free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET). The bodies write their
    // keywords last, so the list is already in that order; one that is not goes the general way.
    PyObject* laid[Args::kMax + 2];
    laid[1] = o.get();
    std::size_t npos = 1;
    PyObject* names = nullptr;
    Ref owned_names;
    if (args) {
        const std::size_t n = args->size();
        std::size_t i = 0;
        for (; i < n && !args->keyword(i); ++i) laid[1 + npos++] = args->value(i);
        if (i < n) {
            for (std::size_t k = i; k < n; ++k) {
                if (!args->keyword(k)) return method(o, name, *args);
                laid[2 + k] = args->value(k);
            }
            names = kwnames(*args, i);
            if (names != kwnames_) owned_names = Ref::steal(names);
        }
    }
    // Held for the call, as the interpreter's method call holds what it found: the callee may
    // remove it from the type meanwhile.
    Ref function = Ref::borrow(function_);
    PyObject* result = PyObject_Vectorcall(function.get(), laid + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    if (args) args->drop();
    return check(result);
}

}  // namespace pyrt
