#include "pyrt/names.hpp"

namespace pyrt {

Ref Scope::operator()(const Name& name) const {
    PyObject* key = name.get();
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
    return Ref::borrow(found);
}

}  // namespace pyrt
