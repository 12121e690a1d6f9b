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

}  // namespace pyrt
