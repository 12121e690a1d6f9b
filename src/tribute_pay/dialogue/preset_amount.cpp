// A preset amount was pressed: check the button's data and show the payment link.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/dialogue/sites.hpp"
#include "tribute_pay/host/host.hpp"
#include "pyrt/function.hpp"
#include "pyrt/text.hpp"

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {
KeywordTemplate payment_message;  // DEFAULT_PAYMENT_MESSAGE.format(amount=...)
}  // namespace

Task process_amount_selection_triute(Call c) {
    Obj callback_query = c[0];

    host::info(c, cat("Получены данные callback_data: "_py, PYRT_ATTR(callback_query, n::data)));
    Local data = PYRT_METHOD(PYRT_ATTR(callback_query, n::data), n::split, {"|"_py});

    Py_ssize_t fields = check(static_cast<int>(PyObject_Size(data.get())));
    if (fields != 3 || !compare(check(PySequence_GetItem(data.get(), 1)), "amount"_py, Py_EQ)) {
        host::error(c, "Ошибка: callback_data не соответствует формату (Tribute)."_py);
        Local target = PYRT_ATTR(callback_query, n::message);
        co_await TP_AWAITABLE(host::edit_or_send_message(c, target, "Ошибка: данные повреждены."_py,
                                            host::empty_markup(c), true));
        co_return none();
    }
    Local amount_str = check(PySequence_GetItem(data.get(), 2));

    // Only a ValueError of the conversion or of the positivity check is the user's mistake.
    Local amount;
    Caught rejected;
    try {
        amount = host::to_int(c, amount_str);
        if (compare(amount, integer(0), Py_LE)) PyError::raise(PyExc_ValueError, "Сумма должна быть положительным числом.");
    } catch (...) {
        rejected.take_if(PyExc_ValueError);
    }
    if (rejected) {
        host::error(c, cat("Некорректное значение суммы (Tribute): "_py, amount_str, ". Ошибка: "_py, rejected.value()));
        Local target = PYRT_ATTR(callback_query, n::message);
        co_await rejected.during(TP_AWAITABLE(host::edit_or_send_message(c, target, "Некорректная сумма."_py,
                                                            host::empty_markup(c), true)));
        co_return none();
    }

    Local tg_id = host::chat_id(PYRT_ATTR(callback_query, n::message));
    Local link = call(c(n::generate_tribute_link), {tg_id, amount});
    Local confirm_keyboard = call(
        c(n::InlineKeyboardMarkup), {kw(n::inline_keyboard, list({list({host::url_button(c, c(n::PAY_2), link)}),
                                     list({host::callback_button(c, c(n::BACK), "pay_trubute"_py)})}))});
    Local payment_text = payment_message.format(c(n::DEFAULT_PAYMENT_MESSAGE), n::format, n::amount, amount);
    co_await TP_AWAITABLE(host::edit_or_send_message(c, PYRT_ATTR(callback_query, n::message), payment_text, confirm_keyboard, true));
    host::info(c, cat("Tribute link sent to user "_py, tg_id, ": "_py, link));
    co_return none();
}

}  // namespace tribute_pay
