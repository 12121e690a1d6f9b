// The calls the handlers make into the bot's modules and the frameworks, each resolving the
// bot's or framework's name in the module namespace at the moment of the call.
#pragma once

#include "pyrt/attr_cache.hpp"
#include "pyrt/coroutine.hpp"
#include "pyrt/logging.hpp"
#include "tribute_pay/host/names.hpp"

namespace tribute_pay::host {

// What the calls into the host need of a body: its names (the steps of a body have no arguments).
using Call = pyrt::Names;
using pyrt::Obj;
using pyrt::PyError;
using pyrt::Ref;

inline void info(const Call& c, Obj text) { pyrt::log(c(n::logger), n::info, text); }
inline void error(const Call& c, Obj text) { pyrt::log(c(n::logger), n::error, text); }
inline void warning(const Call& c, Obj text) { pyrt::log(c(n::logger), n::warning, text); }
inline void exception(const Call& c, Obj text, const PyError& e) { pyrt::log_exception(c(n::logger), text, e); }

// A button that sends callback data, and one that opens a link.
inline Ref callback_button(const Call& c, pyrt::Arg text, pyrt::Arg callback_data) {
    return pyrt::call(c(n::InlineKeyboardButton), {pyrt::kw(n::text, std::move(text)),
                      pyrt::kw(n::callback_data, std::move(callback_data))});
}
inline Ref url_button(const Call& c, pyrt::Arg text, pyrt::Arg url) {
    return pyrt::call(c(n::InlineKeyboardButton), {pyrt::kw(n::text, std::move(text)), pyrt::kw(n::url, std::move(url))});
}

// The keyboard with no rows that the error answers carry.
inline Ref empty_markup(const Call& c) {
    return pyrt::call(pyrt::attr(c(n::types), n::InlineKeyboardMarkup), {pyrt::kw(n::inline_keyboard, pyrt::list({}))});
}

// Awaitable of the bot's edit_or_send_message; force_text is passed only where asked for. The
// arguments are taken over (not borrowed), so none is held while the awaitable is awaited.
inline Ref edit_or_send_message(const Call& c, pyrt::Arg target, pyrt::Arg text, pyrt::Arg markup, bool force_text) {
    Ref fn = c(n::edit_or_send_message);
    if (force_text)
        return pyrt::call(fn, {pyrt::kw(n::target_message, std::move(target)), pyrt::kw(n::text, std::move(text)),
                          pyrt::kw(n::reply_markup, std::move(markup)), pyrt::kw(n::force_text, true)});
    return pyrt::call(fn, {pyrt::kw(n::target_message, std::move(target)), pyrt::kw(n::text, std::move(text)),
                      pyrt::kw(n::reply_markup, std::move(markup))});
}

// web.Response(text=...) for 200, web.Response(status=..., text=...) otherwise.
inline Ref response(const Call& c, int status, Obj text) {
    static pyrt::ModuleAttr site;
    Ref cls = site.get(c(n::web), n::Response);
    if (status == 200) return pyrt::call(cls, {pyrt::kw(n::text, text)});
    return pyrt::call(cls, {pyrt::kw(n::status, status), pyrt::kw(n::text, text)});
}

// Builtins the way the module's own code would call them: int(x), str(x), float(x).
inline Ref to_int(const Call& c, Obj x) { return pyrt::call_int(c(n::int_), x); }
inline Ref to_str(const Call& c, Obj x) { return pyrt::call_str(c(n::str), x); }
inline Ref to_float(const Call& c, Obj x) { return pyrt::call_float(c(n::float_), x); }

// The chat id of a message.
inline Ref chat_id(Obj message) { return PYRT_ATTR(PYRT_ATTR(message, n::chat), n::id); }

}  // namespace tribute_pay::host
