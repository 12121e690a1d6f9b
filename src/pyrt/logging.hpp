// Calls of a logger's methods with one text argument.
#pragma once

#include "pyrt/call.hpp"

namespace pyrt {

inline void log(Obj logger, const Name& level, Obj message) {
    PyObject* args[2] = {logger.get(), message.get()};
    Ref done = check(PyObject_VectorcallMethod(level.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// logger.exception(message) while `error` is the exception being handled, so the logger's
// sys.exc_info() sees it; what was being handled before is restored right after, since it
// must not leak past this synchronous call.
void log_exception(Obj logger, Obj message, const PyError& error);

}  // namespace pyrt
