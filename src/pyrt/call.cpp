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
