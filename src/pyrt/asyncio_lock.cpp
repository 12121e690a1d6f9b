#include "pyrt/asyncio_lock.hpp"

#include "pyrt/call.hpp"

#include <cstring>

// The instance layout read here (`_locked`, `_waiters`) is asyncio's private state, checked on
// 3.11 to 3.13; any other interpreter takes the lock's own methods.
#define PYRT_ASYNCIO_LOCK_LAYOUT (PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000)

namespace pyrt {

namespace {

// The methods whose work is done here, and the name each has in asyncio's own source.
constexpr int kMethods = 6;
enum Method { init_m, aenter_m, aexit_m, acquire_m, release_m, wake_up_first };
const Name method_names[kMethods] = {Name("__init__"), Name("__aenter__"), Name("__aexit__"),
                                     Name("acquire"),  Name("release"),    Name("_wake_up_first")};
constexpr const char* qualnames[kMethods] = {"Lock.__init__", "_ContextManagerMixin.__aenter__",
                                             "_ContextManagerMixin.__aexit__", "Lock.acquire", "Lock.release",
                                             "Lock._wake_up_first"};
const Name locked_name{"_locked"}, waiters_name{"_waiters"};

// What was learnt of the one type taken as asyncio's Lock, valid while its version tag is the
// one remembered (any change to it or its bases resets the tag) and its functions still run
// the code they ran then (a function's __code__ can be replaced without touching the type).
// The functions and codes are held, so that an address compared here is never another's.
struct Known {
    PyTypeObject* type = nullptr;  // identity only: compared, never used while the tag differs
    unsigned int tag = 0;
    PyObject* functions[kMethods] = {};  // owned
    PyObject* codes[kMethods] = {};      // owned
    // The last other type seen, so a manager that is no lock is turned away at a glance.
    PyTypeObject* other = nullptr;
    unsigned int other_tag = 0;
};
Known known;

// The code objects of asyncio's own methods, as first seen (at the module's import): only
// those are taken for its own. Code made to look like them (its globals and qualified name)
// is someone else's, run through the general call. Held for the life of the process.
PyObject* original_codes[kMethods] = {};

bool functions_unchanged() noexcept {
    for (int i = 0; i < kMethods; ++i)
        if (PyFunction_GET_CODE(known.functions[i]) != known.codes[i]) return false;
    return true;
}

// asyncio.locks.Lock itself, by identity, with the methods of asyncio's source (functions of
// that module running the code first seen for each), the default attribute access and no class
// attribute standing in for the instance's state.
[[gnu::cold]] bool learn(PyTypeObject* type) noexcept {
    if (type == known.type) known.type = nullptr;  // changed since: learnt again, or never taken
    known.other = type;
    known.other_tag = type->tp_version_tag;
    if (std::strcmp(type->tp_name, "Lock") != 0) return false;
    ErrorStash stash;
    if (Py_TYPE(type) != &PyType_Type || type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr || type->tp_new != PyBaseObject_Type.tp_new ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT))
        return false;
    static const Name module_name{"asyncio.locks"};
    PyObject* module = PyImport_GetModule(module_name.get());
    PyErr_Clear();
    Ref held = Ref::steal(module);
    if (!module || !PyModule_CheckExact(module)) return false;
    PyObject* globals = PyModule_GetDict(module);
    PyObject* lock_class = PyDict_GetItemString(globals, "Lock");
    if (lock_class != reinterpret_cast<PyObject*>(type)) return false;
    PyObject* functions[kMethods];
    for (int i = 0; i < kMethods; ++i) {
        PyObject* f = _PyType_Lookup(type, method_names[i].get());
        if (!f || !Py_IS_TYPE(f, &PyFunction_Type) || PyFunction_GET_GLOBALS(f) != globals) return false;
        PyObject* code = PyFunction_GET_CODE(f);
        if (original_codes[i] ? code != original_codes[i]
                              : PyUnicode_CompareWithASCIIString(reinterpret_cast<PyCodeObject*>(code)->co_qualname,
                                                                 qualnames[i]) != 0)
            return false;
        functions[i] = f;
    }
    if (_PyType_Lookup(type, locked_name.get()) || _PyType_Lookup(type, waiters_name.get())) return false;
    if (type->tp_version_tag == 0) return false;  // the interpreter gave it none: nothing to key on
    for (int i = 0; i < kMethods; ++i) {
        if (!original_codes[i]) original_codes[i] = Py_NewRef(PyFunction_GET_CODE(functions[i]));
        Py_XSETREF(known.functions[i], Py_NewRef(functions[i]));
        Py_XSETREF(known.codes[i], Py_NewRef(PyFunction_GET_CODE(functions[i])));
    }
    known.tag = type->tp_version_tag;
    known.type = type;
    known.other = nullptr;
    return true;
}

bool plain_type(PyTypeObject* type) noexcept {
#if PYRT_ASYNCIO_LOCK_LAYOUT
    if (type == known.type && type->tp_version_tag == known.tag && functions_unchanged()) return true;
    if (type == known.other && type->tp_version_tag == known.other_tag) return false;
    return learn(type);
#else
    (void)type;
    return false;
#endif
}

// Whether one of the instance's attributes hides a method that the methods themselves call
// through the instance (`self.acquire()`, `self.release()`, `self._wake_up_first()`).
[[gnu::noinline]] bool hides_a_method(PyObject* dict) noexcept {
    for (int i = acquire_m; i < kMethods; ++i) {  // __init__ and the special methods: the type's own
        if (PyDict_GetItemWithError(dict, method_names[i].get()) || PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// Sets _locked from `from` to `to` when the lock is plain, in state `from` and has never had a
// waiter (_waiters is None): the whole of what acquire() does when it can take the lock at
// once, and of what release() does when no task waits. `via`, when given, is the method an
// `async with` looked up to do it, which must be the lock's own.
bool flip(Obj lock, PyObject* from, PyObject* to, int via = -1, PyObject* found = nullptr) {
    if (!plain_type(Py_TYPE(lock.get()))) return false;
    if (via >= 0 && found != known.functions[via]) return false;
    Ref dict = Ref::steal(PyObject_GenericGetDict(lock.get(), nullptr));
    if (dict.is_null() || !PyDict_CheckExact(dict.get())) {
        PyErr_Clear();
        return false;
    }
    PyObject* locked = PyDict_GetItemWithError(dict.get(), locked_name.get());
    PyObject* waiters = locked ? PyDict_GetItemWithError(dict.get(), waiters_name.get()) : nullptr;
    if (locked != from || waiters != Py_None) {
        PyErr_Clear();
        return false;
    }
    // With only the two attributes __init__ sets, there is none that could hide a method.
    if (PyDict_GET_SIZE(dict.get()) != 2 && hides_a_method(dict.get())) return false;
    check(PyDict_SetItem(dict.get(), locked_name.get(), to));
    return true;
}

}  // namespace

namespace asyncio_lock {

Ref make(Obj cls) {
    PyObject* type = cls.get();
    if (!PyType_Check(type) || !plain_type(reinterpret_cast<PyTypeObject*>(type))) return call(cls);
    // What type.__call__ does with object.__new__ and Lock.__init__: allocate, then
    // `self._waiters = None; self._locked = False`.
    auto* lock_type = reinterpret_cast<PyTypeObject*>(type);
    Ref lock = check(lock_type->tp_alloc(lock_type, 0));
    check(PyObject_GenericSetAttr(lock.get(), waiters_name.get(), Py_None));
    check(PyObject_GenericSetAttr(lock.get(), locked_name.get(), Py_False));
    return lock;
}

void recognise(Obj cls) noexcept {
    if (PyType_Check(cls.get())) plain_type(reinterpret_cast<PyTypeObject*>(cls.get()));
}

bool acquire_now(Obj lock) { return flip(lock, Py_False, Py_True); }
bool release_now(Obj lock) { return flip(lock, Py_True, Py_False); }

bool enter_now(Obj manager, Obj aenter) { return flip(manager, Py_False, Py_True, aenter_m, aenter.get()); }
bool exit_now(Obj manager, Obj aexit) { return flip(manager, Py_True, Py_False, aexit_m, aexit.get()); }

}  // namespace asyncio_lock

bool Acquire::Awaiter::await_ready() {
    if (asyncio_lock::acquire_now(lock_)) {
        promise_.resume_value = boolean(true);
        return true;
    }
    awaitable_ = method(lock_, method_names[acquire_m]);
    return Task::Awaiter::await_ready();
}

Ref release(Obj lock) {
    if (asyncio_lock::release_now(lock)) return none();
    return method(lock, method_names[release_m]);
}

}  // namespace pyrt
