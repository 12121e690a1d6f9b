#include "pyrt/logging.hpp"

namespace pyrt {

void log_exception(Obj logger, Obj message, const PyError& error) {
    static Name exception{"exception"};
    // The running frame's own slot, saved and put back as it was: the topmost handled
    // exception may belong to a caller, and must not be copied into this frame.
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    Ref previous = Ref::steal(std::exchange(slot->exc_value, Py_NewRef(error.value())));
    struct Restore {
        _PyErr_StackItem* slot;
        Ref& previous;
        ~Restore() { Ref during = Ref::steal(std::exchange(slot->exc_value, previous.release())); }
    } restore{slot, previous};
    method(logger, exception, {message});
}

}  // namespace pyrt
