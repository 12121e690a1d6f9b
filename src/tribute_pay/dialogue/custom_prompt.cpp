// The custom-amount button: ask for an amount, then wait for it.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/dialogue/sites.hpp"
#include "tribute_pay/host/host.hpp"

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

Task process_custom_amount_selection_tribute(Call c) {
    Obj callback_query = c[0], state = c[1];

    Local tg_id = host::chat_id(PYRT_ATTR(callback_query, n::message));
    host::info(c, cat("User "_py, tg_id, " chose to enter a custom amount for Tribute."_py));

    Local builder = call(c(n::InlineKeyboardBuilder));
    PYRT_METHOD(builder, n::row, {host::callback_button(c, c(n::BACK), "pay_trubute"_py)});
    co_await TP_AWAITABLE(host::edit_or_send_message(c, PYRT_ATTR(callback_query, n::message), c(n::ENTER_SUM),
                                        PYRT_METHOD(builder, n::as_markup), true));

    // Set last: a prompt that never arrived must not leave the chat waiting for an amount.
    co_await TP_AWAITABLE(PYRT_METHOD(state, n::set_state, {attr(c(n::TributeBalanceState), n::waiting_for_custom_amount_trubute)}));
    co_return none();
}

}  // namespace tribute_pay
