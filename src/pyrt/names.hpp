// Interned names, and the run-time lookup of a module-level name.
#pragma once

#include "pyrt/error.hpp"

#include <cstddef>
#include <cstdint>

namespace pyrt {

class Args;

// Where a name was last found by a Scope: valid only while neither namespace has changed since.
struct NameCache {
    PyObject* globals = nullptr;   // identity only
    PyObject* builtins = nullptr;  // identity only
    PyObject* value = nullptr;     // borrowed from one of the two: no change to either since
    std::uint64_t stamp = 0;       // the namespaces' state when `value` was found
#if PY_VERSION_HEX < 0x030C0000
    std::uint64_t builtins_stamp = 0;
#endif
};

// A name made once, interned, on first use; lives as long as the process.
class Name {
public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* get() const {
        if (!obj_) [[unlikely]]
            return intern();
        return obj_;
    }
    const char* c_str() const noexcept { return text_; }
    operator Obj() const { return Obj(get()); }
    Ref ref() const { return Ref::borrow(get()); }  // NOLINT: a name is usable wherever an object is

    struct KwSet;

private:
    friend struct Scope;
    friend class Args;
    [[gnu::cold, gnu::noinline]] PyObject* intern() const;  // the first use
    const char* text_;
    mutable PyObject* obj_ = nullptr;
    mutable NameCache cache_;
    mutable KwSet* kwsets_ = nullptr;  // the keyword-name tuples that start with this name
};

// "text"_py: a text constant made once (interned) on first use, as the interpreter keeps the
// constants of compiled code; hot paths then build no string from UTF-8 per call.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {  // NOLINT: implicit for the literal operator
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

namespace literals {
template <Literal L>
const Name& operator""_py() {
    static const Name name{L.text};
    return name;
}
}  // namespace literals

namespace detail {
#if PY_VERSION_HEX >= 0x030C0000
// Moves on with every change to a watched namespace (names.cpp): a cached lookup is good while
// the epoch it was made in is the current one. Hidden: a direct load, not one through the GOT.
[[gnu::visibility("hidden")]] extern std::uint64_t namespace_epoch;
#else
// A dict's version tag changes with every change to it and is never reused.
inline std::uint64_t version(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#endif
}  // namespace detail

// The namespaces a function resolves its free names in: its module's, then the builtins.
struct Scope {
    PyObject* globals;   // borrowed: owned by the function object
    PyObject* builtins;  // borrowed: owned by the function object

    // Looks `name` up at call time, so a value rebound on the module is the one used. The
    // last lookup of each name is kept until either namespace changes at all, as the
    // interpreter's own global-name caches are; a kept one costs one test here.
    Ref operator()(const Name& name) const {
        const NameCache& cache = name.cache_;
#if PY_VERSION_HEX >= 0x030C0000
        const bool hit = (cache.stamp == detail::namespace_epoch) & (cache.globals == globals) &
                         (cache.builtins == builtins);
#else
        const bool hit = (cache.globals == globals) & (cache.builtins == builtins) &&
                         (cache.stamp == detail::version(globals)) & (cache.builtins_stamp == detail::version(builtins));
#endif
        if (hit) [[likely]]
            return Ref::borrow(cache.value);
        return lookup(name);
    }

private:
    [[gnu::noinline]] Ref lookup(const Name& name) const;
};

// module.name at one call site (a static of the site), for an exact module object: what the
// attribute read finds is the binding in the module's namespace, so the last one found is kept
// while no watched namespace has changed, as Scope keeps a module-level name. Any other object,
// and a name the namespace lacks (the module's __getattr__ and its error), take the
// interpreter's attribute read each time.
class ModuleAttr {
public:
    constexpr ModuleAttr() noexcept = default;
    ModuleAttr(const ModuleAttr&) = delete;
    ModuleAttr& operator=(const ModuleAttr&) = delete;

    Ref get(Obj module, const Name& name) {
#if PY_VERSION_HEX >= 0x030C0000
        const bool hit = module.is(module_) & (stamp_ == detail::namespace_epoch) && PyModule_CheckExact(module_);
#else
        const bool hit = module.is(module_) && stamp_ == detail::version(dict_) && PyModule_CheckExact(module_);
#endif
        if (hit) [[likely]]
            return Ref::borrow(value_);
        return lookup(module, name);
    }

private:
    [[gnu::noinline]] Ref lookup(Obj module, const Name& name);

    PyObject* module_ = nullptr;  // owned while cached, so its address names no other object
    PyObject* dict_ = nullptr;    // borrowed from the module
    PyObject* value_ = nullptr;   // borrowed from the namespace: no change to it since
    std::uint64_t stamp_ = 0;
};

}  // namespace pyrt
