#include "pyrt/names.hpp"

namespace pyrt {

#if PY_VERSION_HEX >= 0x030C0000
// Every change to a watched namespace (a binding added, rebound or deleted, the dict cleared or
// freed) moves this on, so every name found before it is looked up again. The watcher runs
// before the change is made: a value it drops is never served afterwards.
std::uint64_t detail::namespace_epoch = 1;
#endif

namespace {

#if PY_VERSION_HEX >= 0x030C0000
using detail::namespace_epoch;
int g_watcher = -1;
bool g_no_watcher = false;

int on_namespace_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++namespace_epoch;
    return 0;
}

// Watches the namespaces; false (and no cache) when the interpreter has no watcher to spare.
bool watch(PyObject* globals, PyObject* builtins = nullptr) noexcept {
    if (g_no_watcher) return false;
    if (g_watcher < 0) {
        g_watcher = PyDict_AddWatcher(on_namespace_change);
        if (g_watcher < 0) {
            PyErr_Clear();
            g_no_watcher = true;
            return false;
        }
    }
    if (PyDict_Watch(g_watcher, globals) < 0 || (builtins && PyDict_Watch(g_watcher, builtins) < 0)) {
        PyErr_Clear();
        return false;
    }
    return true;
}
#else
using detail::version;
#endif

}  // namespace

PyObject* Name::intern() const {
    obj_ = PyUnicode_InternFromString(text_);
    if (!obj_) throw PyError::fetch();
    return obj_;
}

Ref Scope::lookup(const Name& name) const {
    PyObject* key = name.get();
    // Only exact dicts can be watched; a namespace of another type is looked up every time.
    const bool cacheable = PyDict_CheckExact(globals) && PyDict_CheckExact(builtins);
#if PY_VERSION_HEX >= 0x030C0000
    const bool watched = cacheable && watch(globals, builtins);
    const std::uint64_t stamp = namespace_epoch;
#else
    const bool watched = cacheable;
    const std::uint64_t stamp = cacheable ? version(globals) : 0;
    const std::uint64_t builtins_stamp = cacheable ? version(builtins) : 0;
#endif
    PyObject* found = PyDict_GetItemWithError(globals, key);
    if (!found) {
        check_error();
        found = PyDict_GetItemWithError(builtins, key);
        if (!found) {
            check_error();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
            PyError err = PyError::fetch();
            // The interpreter's own NameError carries the name (it drives "did you mean" hints).
            if (PyObject_SetAttrString(err.value(), "name", key) < 0) PyErr_Clear();
            throw err;
        }
    }
    Ref value = Ref::borrow(found);
    // A lookup that ran code (a key's __eq__) may have changed a namespace meanwhile: then the
    // stamp taken before it no longer matches, and the next call looks up again.
    if (watched) {
        NameCache& cache = name.cache_;
        cache.globals = globals;
        cache.builtins = builtins;
        cache.value = found;
        cache.stamp = stamp;
#if PY_VERSION_HEX < 0x030C0000
        cache.builtins_stamp = builtins_stamp;
#endif
    }
    return value;
}

Ref ModuleAttr::lookup(Obj module, const Name& name) {
    PyObject* m = module.get();
    PyObject* key = name.get();
    // The module type is immutable and has no attribute of these names, so for an exact module
    // the read is its namespace's binding, when there is one.
    PyObject* dict = PyModule_CheckExact(m) ? PyModule_GetDict(m) : nullptr;
    const bool cacheable = dict && PyDict_CheckExact(dict) && !_PyType_Lookup(&PyModule_Type, key);
#if PY_VERSION_HEX >= 0x030C0000
    const bool watched = cacheable && watch(dict);
    const std::uint64_t stamp = namespace_epoch;
#else
    const bool watched = cacheable;
    const std::uint64_t stamp = cacheable ? version(dict) : 0;
#endif
    Ref value = check(PyObject_GetAttr(m, key));
    if (!watched) return value;
    // Kept only when the read found the binding itself, with no change made meanwhile.
    PyObject* bound = PyDict_GetItemWithError(dict, key);
    if (!bound) {
        PyErr_Clear();
        return value;
    }
#if PY_VERSION_HEX >= 0x030C0000
    const bool unchanged = stamp == namespace_epoch;
#else
    const bool unchanged = stamp == version(dict);
#endif
    if (bound != value.get() || !unchanged) return value;
    Py_XSETREF(module_, Py_NewRef(m));
    dict_ = dict;
    value_ = bound;
    stamp_ = stamp;
    return value;
}

}  // namespace pyrt
