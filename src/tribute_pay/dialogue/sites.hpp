// What the four handlers read and call on the objects the dispatcher hands them, each through
// a site that remembers where the attribute lives (pyrt/attr_cache.hpp).
#pragma once

#include "pyrt/attr_cache.hpp"
#include "tribute_pay/host/host.hpp"

namespace tribute_pay::dialogue {

// The chat id of a message.
inline pyrt::Ref chat_id(pyrt::Obj message) { return PYRT_ATTR(PYRT_ATTR(message, n::chat), n::id); }

// logger.info(text) and logger.error(text), the logger resolved when the line is written.
inline void info(const host::Call& c, pyrt::Obj text) { PYRT_METHOD(c(n::logger), n::info, {text}); }
inline void error(const host::Call& c, pyrt::Obj text) { PYRT_METHOD(c(n::logger), n::error, {text}); }

}  // namespace tribute_pay::dialogue

// The awaitable of a call, built in a frame of its own: the temporaries of building it (the
// argument list, the converted values) then live on the stack for the call only, not in the
// body's coroutine frame for the whole body.
#define TP_AWAITABLE(...) ([&]() -> ::pyrt::Ref { return __VA_ARGS__; }())
