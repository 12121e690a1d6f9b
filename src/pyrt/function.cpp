#include "pyrt/function.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace pyrt {

namespace {

PyTypeObject* g_function_type = nullptr;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// The interpreter's own wording for argument errors, so callers see what a `def` would say.
[[noreturn]] void raise_missing(FunctionObject* f, PyObject* const* bound) {
    std::string names;
    // The total is counted first because the separators depend on it: two names read 'a' and 'b',
    // three read 'a', 'b', and 'c'.
    std::size_t count = 0, total = 0;
    for (std::size_t i = 0; i < f->spec->nparams; ++i)
        if (!bound[i]) ++total;
    for (std::size_t i = 0; i < f->spec->nparams; ++i) {
        if (bound[i]) continue;
        ++count;
        if (count > 1) names += (total == 2) ? " and " : (count == total ? ", and " : ", ");
        names += "'";
        names += f->spec->params[i];
        names += "'";
    }
    PyError::raise_format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %s", f->qualname, total,
                          total == 1 ? "" : "s", names.c_str());
}

[[noreturn]] void raise_too_many(FunctionObject* f, std::size_t given) {
    std::size_t n = f->spec->nparams;
    std::size_t ndefaults = f->defaults ? static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
    // With three parameters and one default this reads "from 2 to 3"; without defaults it is the
    // plain count. A range takes the plural, a lone 1 the singular.
    std::string takes = ndefaults ? "from " + std::to_string(n - ndefaults) + " to " + std::to_string(n)
                                  : std::to_string(n);
    bool plural = ndefaults ? true : n != 1;
    PyError::raise_format(PyExc_TypeError, "%U() takes %s positional argument%s but %zu %s given", f->qualname,
                          takes.c_str(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

#if PY_VERSION_HEX >= 0x030D0000
// The interpreter's "Did you mean" for a misspelt keyword (3.13 words the error with it): the
// parameter nearest by its edit distance, where moves cost 2 and a change of letter case 1.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t max_cost) {
    constexpr std::size_t move = 2, max_size = 40;
    auto substitution = [](char x, char y) -> std::size_t {
        // Upper and lower case of an ASCII letter share their low five bits, so differing bits
        // settle most pairs at once. Pairs that pass are compared exactly, then with case folded:
        // 'A' and 'a' cost 1.
        if ((x & 31) != (y & 31)) return move;
        if (x == y) return 0;
        if ('A' <= x && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
        if ('A' <= y && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
        return x == y ? 1 : move;
    };
    while (!a.empty() && !b.empty() && a.front() == b.front()) a.remove_prefix(1), b.remove_prefix(1);
    while (!a.empty() && !b.empty() && a.back() == b.back()) a.remove_suffix(1), b.remove_suffix(1);
    // Only insertions are left: "name" against "names" trims to nothing and "s", which costs 2.
    if (a.empty() || b.empty()) return (a.size() + b.size()) * move;
    // The row buffer holds max_size entries, so longer remainders are reported as too far. Any
    // result above max_cost means just that, not an exact distance.
    if (a.size() > max_size || b.size() > max_size) return max_cost + 1;
    if (b.size() < a.size()) std::swap(a, b);
    // With the shorter string in a, each surplus character of b costs at least one move, which
    // gives a cheap lower bound.
    if ((b.size() - a.size()) * move > max_cost) return max_cost + 1;
    std::size_t row[max_size];
    // A single row of the distance table is kept. It starts as the cost of dropping the first i +
    // 1 characters of a: 2, 4, 6 and so on.
    for (std::size_t i = 0, cost = move; i < a.size(); ++i, cost += move) row[i] = cost;
    std::size_t result = 0;
    for (std::size_t bi = 0; bi < b.size(); ++bi) {
        std::size_t distance = result = bi * move;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Here distance still holds the diagonal cell, from the previous row and column; the
            // next line loads the cell above before row[i] is overwritten. For "tiemout" against
            // "timeout" the trimmed "em" and "me" come out at 4.
            std::size_t substitute = distance + substitution(b[bi], a[i]);
            distance = row[i];
            result = std::min(std::min(result, distance) + move, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        // Later rows can't get below this row's minimum, so the search stops early.
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// Returns the spec's own string for the nearest parameter, or null when none is near enough. A key
// that can't be encoded as UTF-8 gets no suggestion, and its encoding error is cleared so that the
// caller can raise its own.
const char* suggest_parameter(FunctionObject* f, PyObject* key) {
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &size);
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    std::string_view wanted(name, static_cast<std::size_t>(size));
    const char* best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    for (std::size_t i = 0; i < f->spec->nparams; ++i) {
        std::string_view candidate(f->spec->params[i]);
        // Skipping an equal name keeps each distance at 1 or more, so best_distance - 1 below
        // can't wrap.
        if (candidate == wanted) continue;
        // The limit grows with the lengths: two names of seven characters allow (7 + 7 + 3) * 2 /
        // 6 = 5, so the swapped letters in "tiemout", at 4, still suggest "timeout".
        std::size_t max_distance = (wanted.size() + candidate.size() + 3) * 2 / 6;
        // Later candidates must be strictly nearer, so on a tie the earlier parameter stays.
        if (best_distance != SIZE_MAX) max_distance = std::min(max_distance, best_distance - 1);
        std::size_t d = edit_distance(wanted, candidate, max_distance);
        if (d > max_distance) continue;
        if (!best || d < best_distance) {
            best = f->spec->params[i];
            best_distance = d;
        }
    }
    return best;
}
#endif

// Binds a vectorcall's arguments to the parameters (borrowed), applying defaults.
void bind(FunctionObject* f, PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** bound) {
    // The caller passes `bound` with a null in each of its n slots; null marks a parameter that
    // has no argument yet.
    const std::size_t n = f->spec->nparams;
    // Must precede the copy, which writes one slot for each positional argument.
    if (nargs > n) raise_too_many(f, nargs);
    for (std::size_t i = 0; i < nargs; ++i) bound[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) PyError::raise_format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            std::size_t i = 0;
            for (; i < n; ++i)
                if (PyUnicode_CompareWithASCIIString(key, f->spec->params[i]) == 0) break;
            if (i == n) {
#if PY_VERSION_HEX >= 0x030D0000
                if (const char* suggestion = suggest_parameter(f, key))
                    PyError::raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%s'?",
                                          f->qualname, key, suggestion);
#endif
                PyError::raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            }
            // A filled slot means that the parameter was also given by position, or by an earlier
            // keyword.
            if (bound[i])
                PyError::raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            // Keyword values follow the positional ones in args, in the order of kwnames.
            bound[i] = args[nargs + static_cast<std::size_t>(k)];
        }
    }
    if (f->defaults) {
        std::size_t ndefaults = static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults));
        for (std::size_t j = 0; j < ndefaults; ++j) {
            // Defaults belong to the last parameters: with three parameters and one default, j = 0
            // fills slot 2. Slots that already have an argument are left alone.
            std::size_t i = n - ndefaults + j;
            if (!bound[i]) bound[i] = PyTuple_GET_ITEM(f->defaults, j);
        }
    }
    // Runs after the defaults, so a slot still null is a required parameter. The whole array is
    // passed on because the message lists each missing name.
    for (std::size_t i = 0; i < n; ++i)
        if (!bound[i]) raise_missing(f, bound);
}

// The plain body of f: an error leaving it gets f's traceback entry, as a call of f gives it.
Ref run_plain(FunctionObject* f, PyObject* const* bound) {
    try {
        return f->spec->plain(Call{{&f->scope, f}, bound});
    } catch (PyError& e) {
        // The exception is caught by reference, so the bare throw passes on the same object with
        // the new entry.
        e.add_traceback(f->code, f->globals);
        throw;
    }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        FunctionObject* f = as_function(self);
        // Every parameter given by position, in order: the arguments are the bound ones.
        if (!kwnames && static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)) == f->spec->nparams && f->spec->body) [[likely]]
            return make_coroutine(f, args, f->spec->nparams, f->spec->body).release();
        PyObject* bound[4] = {nullptr, nullptr, nullptr, nullptr};
        bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
        if (f->spec->body) return make_coroutine(f, bound, f->spec->nparams, f->spec->body).release();
        return run_plain(f, bound).release();
    });
}

// The references the collector may break; globals, builtins and code stay until deallocation,
// since a running call may still resolve names through them.
constexpr PyObject* FunctionObject::*kClearable[] = {&FunctionObject::defaults, &FunctionObject::annotations,
                                                    &FunctionObject::dict, &FunctionObject::module};
constexpr PyObject* FunctionObject::*kKept[] = {&FunctionObject::globals, &FunctionObject::builtins,
                                               &FunctionObject::code};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // Instances of a heap type own a reference to it, so the collector must be shown the type too.
    Py_VISIT(Py_TYPE(self));
    for (auto member : kKept) Py_VISIT(f->*member);
    for (auto member : kClearable) Py_VISIT(f->*member);
    return 0;
}

// Also used by deallocation. Py_CLEAR nulls the field before dropping the reference, so code run
// by the drop doesn't see a dangling pointer.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    for (auto member : kClearable) Py_CLEAR(f->*member);
    return 0;
}

// The object is untracked first, so that a collection started by the drops below can't traverse it
// half torn down. Weak references are cleared while its fields are still intact. The type is
// released last, since tp_free is read from it.
void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->code);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// For fields that may be null, either from the start or after function_clear; Python code sees
// None.
PyObject* get_or_none(PyObject* p) { return Py_NewRef(p ? p : Py_None); }

PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
PyObject* get_defaults(PyObject* self, void*) { return get_or_none(as_function(self)->defaults); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // Made on first access and then kept, so changes to the returned dict persist. If the
    // allocation fails, null is returned with the error raised.
    if (!f->annotations) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
PyObject* get_builtins(PyObject* self, void*) { return Py_NewRef(as_function(self)->builtins); }
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return get_or_none(as_function(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) {
    // Deleting the attribute passes a null value, which is stored as such and reads back as None.
    Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec treats these three names specially: it takes the offsets for vectorcall, the
// instance dict and the weak reference list from them.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyCode_NewEmpty gives a code object with a file, name and line but no parameters, so a second
// one is derived through its `replace` method. The argument count, local count and names are
// changed in one call because they have to agree.
Ref make_code(const FunctionSpec& spec) {
    Ref code = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty(spec.file, spec.name, spec.line)));
    Ref varnames = check(PyTuple_New(static_cast<Py_ssize_t>(spec.nparams)));
    // PyTuple_SET_ITEM takes over the reference, hence the release.
    for (std::size_t i = 0; i < spec.nparams; ++i)
        PyTuple_SET_ITEM(varnames.get(), i, check(PyUnicode_InternFromString(spec.params[i])).release());
    // CO_COROUTINE lets code that inspects the flags recognise a function whose call gives a
    // coroutine.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (spec.body ? CO_COROUTINE : 0);
    static Name replace{"replace"}, co_argcount{"co_argcount"}, co_nlocals{"co_nlocals"},
        co_varnames{"co_varnames"}, co_flags{"co_flags"};
    return method(code, replace, {kw(co_argcount, static_cast<long long>(spec.nparams)),
                  kw(co_nlocals, static_cast<long long>(spec.nparams)), kw(co_varnames, varnames),
                  kw(co_flags, flags)});
}

}  // namespace

Ref make_function(const FunctionSpec& spec, Obj module_name, Obj globals, Obj builtins, Ref defaults,
                  Ref annotations) {
    Ref code = make_code(spec);
    Ref name = check(PyUnicode_InternFromString(spec.name));
    FunctionObject* f = PyObject_GC_New(FunctionObject, g_function_type);
    if (!f) throw PyError::fetch();
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->globals = Py_NewRef(globals.get());
    f->builtins = Py_NewRef(builtins.get());
    f->scope = Scope{f->globals, f->builtins};
    f->code = code.release();
    f->qualname = Py_NewRef(name.get());
    f->name = name.release();
    f->module = Py_NewRef(module_name.get());
    f->defaults = defaults.release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->frame_room = 0;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// Creates the type once; later calls return true and ignore their module name. On failure it
// returns false with the interpreter error raised, and a later call tries again.
bool init_function_type(const char* module_name) {
    if (g_function_type) return true;
    // Static, as are the slots and spec, so the name's characters stay valid for as long as the
    // type may refer to them.
    static std::string type_name = std::string(module_name) + ".native_function";
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        type_name.c_str(), sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    g_function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return g_function_type != nullptr;
}

// Null until init_function_type has succeeded; the reference is borrowed.
PyTypeObject* function_type() noexcept { return g_function_type; }

}  // namespace pyrt
