#include "pyrt/call.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace pyrt {
namespace detail {

namespace {

// Keyword-name tuples, made once per distinct set of names (as compiled calls keep them as
// constants) and kept for the life of the process.
struct KwKey {
    std::array<const Name*, 8> names{};
    std::size_t size = 0;
    bool operator==(const KwKey&) const = default;
};
struct KwHash {
    std::size_t operator()(const KwKey& k) const noexcept {
        std::size_t h = k.size;
        for (std::size_t i = 0; i < k.size; ++i) h = h * 1000003u ^ reinterpret_cast<std::uintptr_t>(k.names[i]);
        return h;
    }
};

Ref make_kwnames(const Name* const* names, std::size_t nkw) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
    for (std::size_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(names[i]->get()));
    return t;
}

Ref kwnames_tuple(const Name* const* names, std::size_t nkw) {
    if (nkw == 0) return Ref();
    KwKey key;
    if (nkw > key.names.size()) return make_kwnames(names, nkw);
    key.size = nkw;
    for (std::size_t i = 0; i < nkw; ++i) key.names[i] = names[i];
    static auto* cache = new std::unordered_map<KwKey, PyObject*, KwHash>();
    auto found = cache->find(key);
    if (found != cache->end()) return Ref::borrow(found->second);
    Ref t = make_kwnames(names, nkw);
    cache->emplace(key, Py_NewRef(t.get()));
    return t;
}

}  // namespace

// Lays the arguments out for vectorcall: positional first, then keyword values, with the
// keyword names alongside. args[0] is left for `self` (or free, PY_VECTORCALL_ARGUMENTS_OFFSET).
struct Laid {
    PyObject* args[Args::kMax + 1];
    const Name* names[Args::kMax];
    std::size_t npos = 0, nkw = 0;

    Laid(PyObject* first, const Args& list) {
        args[0] = first;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!list.keyword(i)) args[1 + npos++] = list.value(i);
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list.keyword(i)) {
                args[1 + npos + nkw] = list.value(i);
                names[nkw++] = list.keyword(i);
            }
    }
};

}  // namespace detail

Ref call(Obj callable) { return check(PyObject_CallNoArgs(callable.get())); }

Ref call(Obj callable, const Args& list) {
    detail::Laid laid(nullptr, list);
    Ref kwn = detail::kwnames_tuple(laid.names, laid.nkw);
    PyObject* result = PyObject_Vectorcall(callable.get(), laid.args + 1, laid.npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwn.get());
    list.drop();
    return check(result);
}

Ref method(Obj self, const Name& name) { return check(PyObject_CallMethodNoArgs(self.get(), name.get())); }

Ref method(Obj self, const Name& name, const Args& list) {
    detail::Laid laid(self.get(), list);
    Ref kwn = detail::kwnames_tuple(laid.names, laid.nkw);
    PyObject* result = PyObject_VectorcallMethod(name.get(), laid.args, laid.npos + 1, kwn.get());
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
