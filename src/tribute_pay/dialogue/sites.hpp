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
