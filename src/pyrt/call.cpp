#include "pyrt/call.hpp"

#include <algorithm>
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
    // The set found moves to the front: a call site in a loop, or calls of one helper in a
    // row, then find theirs first.
    for (Name::KwSet **link = &head, *s = head; s; link = &s->next, s = s->next) {
        PyObject* t = s->names;
        if (static_cast<std::size_t>(PyTuple_GET_SIZE(t)) != n) continue;
        std::size_t i = 1;  // the first name is the chain's own
        while (i < n && PyTuple_GET_ITEM(t, i) == names[i]->get()) ++i;
        if (i != n) continue;
        if (s != head) {
            *link = s->next;
            s->next = head;
            head = s;
        }
        return t;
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
    PyObject* result = PyObject_VectorcallMethod(name.get(), list.vector(self.get()),
                                                 (list.positional() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    list.drop();
    return check(result);
}

Ref call_str(Obj cls, Obj x) {
    if (cls.is(reinterpret_cast<PyObject*>(&PyUnicode_Type))) {
        PyObject* v = x.get();
        if (PyUnicode_CheckExact(v)) return x.ref();
        // Their str() is always an exact str, so the constructor would add nothing to it.
        if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return check(PyObject_Str(v));
    }
    return call(cls, {x});
}

Ref call_int(Obj cls, Obj x) {
    // int(x) is PyNumber_Long(x), whose result is always an exact int.
    if (cls.is(reinterpret_cast<PyObject*>(&PyLong_Type))) return check(PyNumber_Long(x.get()));
    return call(cls, {x});
}

Ref call_float(Obj cls, Obj x) {
    // float(x) as the constructor makes it, whose result is always an exact float.
    if (cls.is(reinterpret_cast<PyObject*>(&PyFloat_Type)))
        return check(PyUnicode_CheckExact(x.get()) ? PyFloat_FromString(x.get()) : PyNumber_Float(x.get()));
    return call(cls, {x});
}

Ref Piece::format(Obj value) {
    static Name empty{""};
    PyObject* v = value.get();
    if (PyUnicode_CheckExact(v)) return value.ref();
    // The C Decimal's __format__ with an empty spec takes the type 'g' (or 'G' under the current
    // context's capitals) with no precision, which writes the value as str() does under the
    // same context; its type is immutable, so both stay its own.
    if (c_decimal.matches(Py_TYPE(v))) return check(PyObject_Str(v));
    return check(PyObject_Format(v, empty.get()));
}

std::size_t decimal_digits(PyObject* value, char* out) noexcept {
    if (!PyLong_CheckExact(value)) return 0;
    long long v;
#if PY_VERSION_HEX >= 0x030C0000
    auto* number = reinterpret_cast<PyLongObject*>(value);
    if (PyUnstable_Long_IsCompact(number)) {
        v = PyUnstable_Long_CompactValue(number);
    } else
#endif
    {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow) return 0;  // no error is raised for an exact int
    }
    // Digits from the right, then moved to the front: what str() of the int writes.
    char buffer[kDecimalSize];
    char* end = buffer + kDecimalSize;
    char* at = end;
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (v < 0) *--at = '-';
    const auto n = static_cast<std::size_t>(end - at);
    std::memcpy(out, at, n);
    return n;
}

namespace {

// Writes ASCII text into a string of any kind at `at`.
void write_ascii(PyObject* s, Py_ssize_t at, const char* ascii, std::size_t n) noexcept {
    const int kind = PyUnicode_KIND(s);
    void* data = PyUnicode_DATA(s);
    if (kind == PyUnicode_1BYTE_KIND) {
        std::memcpy(static_cast<Py_UCS1*>(data) + at, ascii, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) PyUnicode_WRITE(kind, data, at + static_cast<Py_ssize_t>(i), static_cast<Py_UCS4>(ascii[i]));
}

}  // namespace

Ref concat(std::initializer_list<Piece> pieces) {
    // The pieces are written once into a string of their total length and widest kind: what
    // "".join(pieces) gives, without the tuple it would be handed.
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (const Piece& p : pieces) {
        Py_ssize_t n;
        if (PyObject* s = p.get()) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(s) < 0) throw PyError::fetch();
#endif
            n = PyUnicode_GET_LENGTH(s);
            widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(s));
        } else {
            n = static_cast<Py_ssize_t>(p.digits());
            widest = std::max(widest, Py_UCS4{0x7f});
        }
        if (n > PY_SSIZE_T_MAX - length) PyError::raise(PyExc_OverflowError, "join() result is too long for a Python string");
        length += n;
    }
    Ref joined = check(PyUnicode_New(length, widest));
    const int kind = PyUnicode_KIND(joined.get());
    char* out = static_cast<char*>(PyUnicode_DATA(joined.get()));
    Py_ssize_t at = 0;
    for (const Piece& p : pieces) {
        PyObject* s = p.get();
        if (!s) {
            write_ascii(joined.get(), at, p.digit_text(), p.digits());
            at += static_cast<Py_ssize_t>(p.digits());
            continue;
        }
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (PyUnicode_KIND(s) == kind)
            std::memcpy(out + at * kind, PyUnicode_DATA(s), static_cast<std::size_t>(n) * static_cast<std::size_t>(kind));
        else if (PyUnicode_CopyCharacters(joined.get(), at, s, 0, n) < 0)
            throw PyError::fetch();
        at += n;
    }
    return joined;
}

}  // namespace pyrt
