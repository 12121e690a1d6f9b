#include "pyrt/logging.hpp"

namespace pyrt {

void log_exception(Obj logger, Obj message, const PyError& error) {
    static Name exception{"exception"};
    Ref previous = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(error.value());
    try {
        method(logger, exception, {message});
    } catch (...) {
        PyErr_SetHandledException(previous.get());
        throw;
    }
    PyErr_SetHandledException(previous.get());
}

}  // namespace pyrt
