// Dict operations on one key with its hash worked out once.
//
// The interpreter hashes a key anew at each lookup, insertion and removal, and the hash of a C
// Decimal is costly (a modular power of its exponent, again for each new Decimal). hash_of()
// gives the same number cheaply: an exact C Decimal's hash is the numeric hash of its value
// (numbers that compare equal hash equal, sys.hash_info), worked out from the text str()
// writes for it, and a tuple's hash depends on the hashes of its items only. Anything else is
// hashed as always.
#pragma once

#include "pyrt/ref.hpp"

namespace pyrt {

// hash(key), raising what it raises; -1 for a key whose hash may run code of the host's (an
// item of a type of its own), which is then hashed at each operation, as the interpreter does.
Py_hash_t hash_of(Obj key);

// With hash == hash_of(key), for an exact dict only (a subclass's own methods, or another
// mapping's, are the caller's to call):
// dict.get(key) borrowed, null when absent (check PyErr_Occurred); dict[key] = value;
// del dict[key] (-1 with the error raised).
PyObject* dict_find(Obj dict, Obj key, Py_hash_t hash) noexcept;
void dict_set(Obj dict, Obj key, Obj value, Py_hash_t hash);
int dict_remove(Obj dict, Obj key, Py_hash_t hash) noexcept;

}  // namespace pyrt
