// Interned names, and the run-time lookup of a module-level name.
#pragma once

#include "pyrt/error.hpp"

namespace pyrt {

// A name made once, interned, on first use; lives as long as the process.
class Name {
public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* get() const {
        if (!obj_) {
            obj_ = PyUnicode_InternFromString(text_);
            if (!obj_) throw PyError::fetch();
        }
        return obj_;
    }
    const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// The namespaces a function resolves its free names in: its module's, then the builtins.
struct Scope {
    PyObject* globals;   // borrowed: owned by the function object
    PyObject* builtins;  // borrowed: owned by the function object

    // Looks `name` up at call time, so a value rebound on the module is the one used.
    Ref operator()(const Name& name) const;
};

}  // namespace pyrt
