// The amount menu: registers a first-time user, replaces the pressed message by the menu of
// preset amounts and puts the chat into the amount-choosing state.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/dialogue/sites.hpp"
#include "tribute_pay/host/host.hpp"

#include <iterator>

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// "trubute_amount|" and the text form of an option's value. A text (the usual value) is its
// own text form, so it is appended as it is, with no formatting step and no join; the data made
// for the text last met at each of the first options is kept with it (both held), since the
// options rarely change between presses and an equal text serves as well as a new one.
struct KeptData {
    PyObject* value = nullptr;  // owned
    PyObject* data = nullptr;   // owned
};
constinit KeptData kept_data[8];

Ref amount_data(Obj value, Py_ssize_t k) {
    PyObject* v = value.get();
    if (!PyUnicode_CheckExact(v)) return cat("trubute_amount|"_py, value);
    const bool keep = k < static_cast<Py_ssize_t>(std::size(kept_data));
    if (keep && kept_data[k].value == v) return Ref::borrow(kept_data[k].data);
    Ref data = check(PyUnicode_Concat("trubute_amount|"_py.get(), v));
    if (keep) {
        Py_XSETREF(kept_data[k].value, Py_NewRef(v));
        Py_XSETREF(kept_data[k].data, Py_NewRef(data.get()));
    }
    return data;
}

// The button of preset option k: its caption, and its value behind the amount prefix.
Ref option_button(const Call& c, Obj options, Py_ssize_t k) {
    Ref option = check(PySequence_GetItem(options.get(), k));
    Ref caption = item(option, "text"_py);
    Ref value = item(option, "callback_data"_py);
    return host::callback_button(c, caption, amount_data(value, k));
}

}  // namespace

Task process_callback_pay_tribute(Call c) {
    Obj callback_query = c[0], state = c[1], session = c[2];

    Local tg_id = host::chat_id(PYRT_ATTR(callback_query, n::message));
    host::info(c, cat("User "_py, tg_id, " initiated Tribute payment."_py));

    Local key_count = co_await TP_AWAITABLE(call(c(n::get_key_count), {session, tg_id}));
    if (compare(key_count, integer(0), Py_EQ)) {
        Local exists = co_await TP_AWAITABLE(call(c(n::check_user_exists), {session, tg_id}));
        if (!truthy(exists)) {
            Local from_user = PYRT_ATTR(callback_query, n::from_user);
            co_await TP_AWAITABLE(call(c(n::add_user), {kw(n::tg_id, PYRT_ATTR(from_user, n::id)),
                          kw(n::username, PYRT_ATTR(from_user, n::username)),
                          kw(n::first_name, PYRT_ATTR(from_user, n::first_name)),
                          kw(n::last_name, PYRT_ATTR(from_user, n::last_name)),
                          kw(n::language_code, PYRT_ATTR(from_user, n::language_code)),
                          kw(n::is_bot, PYRT_ATTR(from_user, n::is_bot)), kw(n::session, session)}));
            host::info(c, cat("[DB] Новый пользователь "_py, tg_id, " создан через Tribute."_py));
        }
    }

    // The whole keyboard is built before the old message goes, so a bad option loses nothing.
    Local builder = call(c(n::InlineKeyboardBuilder));
    Local options = c(n::PAYMENT_OPTIONS);
    Py_ssize_t count = PyLong_AsSsize_t(call(c(n::len), {options}).get());
    check_error();
    for (Py_ssize_t i = 0; i < count; i += 2) {
        if (i + 1 < count)
            PYRT_METHOD(builder, n::row, {option_button(c, options, i), option_button(c, options, i + 1)});
        else
            PYRT_METHOD(builder, n::row, {option_button(c, options, i)});
    }
    PYRT_METHOD(builder, n::row, {host::callback_button(c, "💵 Ввести свою сумму"_py, "enter_custom_amount_trubute"_py)});
    PYRT_METHOD(builder, n::row, {host::callback_button(c, c(n::BACK), "balance"_py)});

    Local pressed = PYRT_ATTR(callback_query, n::message);
    co_await TP_AWAITABLE(PYRT_METHOD(pressed, n::delete_));
    Local new_message = co_await TP_AWAITABLE(PYRT_METHOD(pressed, n::answer, {kw(n::text, "Выберите сумму пополнения через Tribute:"_py),
                                      kw(n::reply_markup, PYRT_METHOD(builder, n::as_markup))}));

    co_await TP_AWAITABLE(PYRT_METHOD(state, n::update_data, {kw(n::message_id, PYRT_ATTR(new_message, n::message_id)),
                          kw(n::chat_id, host::chat_id(new_message))}));
    co_await TP_AWAITABLE(PYRT_METHOD(state, n::set_state, {attr(c(n::TributeBalanceState), n::choosing_amount_trubute)}));
    host::info(c, cat("Displayed Tribute amount selection for user "_py, tg_id, "."_py));
    co_return none();
}

}  // namespace tribute_pay
