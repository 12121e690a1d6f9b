// What the coroutine machinery's files share among themselves (not for bodies): the body
// now running on the thread, how a body's end is read, and the traceback entries of its awaits.
#pragma once

#include "pyrt/coroutine.hpp"
#include "pyrt/function.hpp"

namespace pyrt::detail {

// The promise new locals register with: the body the running coroutine object is in. Constant-
// initialised and initial-exec, so that reading it from any of the files is a plain load.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local Task::promise_type* t_running;

bool is_native_coroutine(PyObject* o) noexcept;

// The function's code placed at the await `place`, for cr_frame (see traceback.cpp).
Ref code_at(FunctionObject* f, Task::Place place);
// Adds the traceback entry of a body at `place` to `error`.
void add_entry(PyError& error, FunctionObject* f, Task::Place place) noexcept;
// The newest entry of the error's traceback (identity only).
PyObject* traceback_head(const PyError& error) noexcept;

// How a body ended: its result, or the error it returned or raised.
Outcome body_outcome(Task::promise_type& p) noexcept;

// Where a body ended with an error. An error raised in the body itself (not at an await,
// which added the entry already) gets the entry of the await the body last passed; at the
// boundary of a coroutine a StopIteration becomes the RuntimeError the interpreter makes.
struct BodyEnd {
    FunctionObject* function;
    Task::Place place;
    const void* placed;
};
PyError ended_with(const BodyEnd& end, PyError e, bool boundary) noexcept;

}  // namespace pyrt::detail
