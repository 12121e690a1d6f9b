// Native function objects that the interpreter's introspection treats as functions.
//
// `inspect` reads a "function-like" object through `__code__`, `__defaults__`, `__kwdefaults__`
// and `__annotations__`; a code object without bytecode but with the parameter names and, for a
// coroutine function, the coroutine flag, makes `inspect.signature` and
// `inspect.iscoroutinefunction` give the answers a `def` / `async def` would.
#pragma once

#include "pyrt/coroutine.hpp"

#include <array>

namespace pyrt {

struct FunctionSpec {
    const char* name;
    std::array<const char*, 4> params;  // positional-or-keyword parameters, in order
    std::size_t nparams;
    Ref (*plain)(Call);  // a plain function's implementation, or
    Body body;                                          // a coroutine function's body
    const char* file;                                   // shown in tracebacks
    int line;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Scope scope;  // views of globals and builtins below
    PyObject* globals;
    PyObject* builtins;
    PyObject* code;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* defaults;  // a tuple, or null for none
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
    // The room a coroutine object of this function offers its body's frame: the size the
    // frame asked for when it last did not fit (frames.hpp), 0 before the first call.
    std::size_t frame_room;
};

// `defaults` covers the last parameters (as `__defaults__` does); `annotations` is the finished
// `__annotations__` mapping.
Ref make_function(const FunctionSpec& spec, Obj module_name, Obj globals, Obj builtins, Ref defaults,
                  Ref annotations);

bool init_function_type(const char* module_name);
PyTypeObject* function_type() noexcept;

// `callable` when it is a native plain function whose implementation is `plain` (one of the
// module's own, whatever name it is bound under); null for anything else.
inline FunctionObject* native_function(Obj callable, Ref (*plain)(Call)) noexcept {
    PyObject* o = callable.get();
    if (Py_TYPE(o) != function_type()) return nullptr;
    FunctionObject* f = reinterpret_cast<FunctionObject*>(o);
    return f->spec->plain == plain ? f : nullptr;
}

// f(args...) with positional arguments that fill its parameters exactly, as its vectorcall
// makes the call (the same traceback entry on an error), without binding them again.
Ref call_native(FunctionObject* f, PyObject* const* args);

// fn(args...) for `fn` what a module-level name resolved to (Scope: looked up again after any
// change to the module's namespace, through a dict watcher on 3.12+ and the dict's version
// tag on 3.11): the module's own `plain` run directly when the name is still bound to that
// function, the call made otherwise, so a host that rebinds the name gets its rebinding called.
template <class... A>
Ref call_own(Obj fn, Ref (*plain)(Call), const A&... args) {
    if (FunctionObject* own = native_function(fn, plain)) [[likely]] {
        PyObject* bound[] = {Obj(args).get()...};
        if (sizeof...(A) == own->spec->nparams) return call_native(own, bound);
    }
    return call(fn, {Obj(args)...});
}

}  // namespace pyrt
