// A typed amount (or the bot's pending required amount) answered with the payment link.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/dialogue/sites.hpp"
#include "tribute_pay/host/host.hpp"
#include "pyrt/function.hpp"

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// int(text) for a whole number (sign, digits of any script, single underscores, surrounding
// whitespace), or null when the text is not one.
Ref whole_number(const Call& c, Obj text) {
    // The result comes from Python's own int(), so "12.5", "abc" and "" raise and become null,
    // while " 50 " gives 50. Sign is not judged here: "-5" comes back as -5 and is refused by the
    // caller.
    try {
        return host::to_int(c, text);
    } catch (PyError& e) {
        // Cancellation and interpreter exit do not derive from Exception, so they pass through
        // instead of being taken for a bad number.
        if (!e.matches(PyExc_Exception)) throw;
        return Ref();
    }
}

// The purpose brings its own leading space, so an empty one joins straight to the full stop
// without leaving a gap.
Ref answer_text(Obj purpose, Obj amount, Obj symbol) {
    return cat("Вы выбрали пополнение на "_py, amount, " "_py, symbol, purpose, ". Перейдите по ссылке для оплаты:"_py);
}

}  // namespace

Task handle_custom_amount_input_trubite(Call c) {
    Obj message = c[0], state = c[1], session = c[2];

    Local tg_id, target_message, typed;
    if (isinstance(message, attr(c(n::types), n::CallbackQuery))) {
        target_message = PYRT_ATTR(message, n::message);
        tg_id = host::chat_id(target_message);
        Local data = PYRT_ATTR(message, n::data);
        typed = truthy(data) ? std::move(data) : ""_py.ref();
    } else {
        target_message = message.ref();
        tg_id = host::chat_id(message);
        Local raw = PYRT_ATTR(message, n::text);
        typed = PYRT_METHOD(truthy(raw) ? std::move(raw) : ""_py.ref(), n::strip);
    }

    // A pending purchase's required amount wins over what was typed; a record that cannot
    // be read counts as none, silently.
    Local amount;
    Local user_data;
    try {
        user_data = co_await TP_AWAITABLE(call(c(n::get_temporary_data), {session, tg_id}));
        if (truthy(user_data)) {
            Local required = PYRT_METHOD(item(user_data, "data"_py), n::get, {"required_amount"_py, integer(0)});
            if (!truthy(required)) required = integer(0);
            amount = host::to_int(c, required);
        }
    } catch (PyError& e) {
        if (!e.matches(PyExc_Exception)) throw;
        user_data = Ref();
        amount = Ref();
    }

    if (amount.is_null() || compare(amount, integer(0), Py_EQ)) amount = whole_number(c, typed);
    if (amount.is_null() || compare(amount, integer(0), Py_LE)) {
        co_await TP_AWAITABLE(host::edit_or_send_message(c, target_message,
                                            "Некорректная сумма. Введите положительное целое число."_py,
                                            host::empty_markup(c), false));
        co_return none();  // the chat keeps waiting for an amount
    }

    Local link = call(c(n::generate_tribute_link), {tg_id, amount});
    Local builder = call(c(n::InlineKeyboardBuilder));
    PYRT_METHOD(builder, n::row, {host::url_button(c, c(n::PAY_2), link)});
    PYRT_METHOD(builder, n::row, {host::callback_button(c, c(n::BACK), "pay_trubute"_py)});

    Local symbol = call(c(n::_currency_symbol), {c(n::TRIBUTE_CURRENCY)});
    Obj purpose = ""_py;
    if (!user_data.is_null() && truthy(user_data)) {
        Local state_type = PYRT_METHOD(user_data, n::get, {"state"_py});
        if (compare(state_type, "waiting_for_payment"_py, Py_EQ))
            purpose = " для создания нового ключа"_py;
        else if (compare(state_type, "waiting_for_renewal_payment"_py, Py_EQ))
            purpose = " для продления ключа"_py;
    }
    co_await TP_AWAITABLE(host::edit_or_send_message(c, target_message, answer_text(purpose, amount, symbol),
                                        PYRT_METHOD(builder, n::as_markup), false));

    if (isinstance(state, c(n::FSMContext))) co_await TP_AWAITABLE(PYRT_METHOD(state, n::clear));
    co_return none();
}

}  // namespace tribute_pay
