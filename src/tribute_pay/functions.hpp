// The module's functions, in the order the module defines them.
#pragma once

#include "pyrt/coroutine.hpp"

namespace tribute_pay {

pyrt::Ref currency_symbol(pyrt::Call c);        // _currency_symbol(code)
pyrt::Ref generate_tribute_link(pyrt::Call c);  // generate_tribute_link(tg_id, amount=None)
pyrt::Task process_callback_pay_tribute(pyrt::Call c);             // (callback_query, state, session)
pyrt::Task process_amount_selection_triute(pyrt::Call c);          // (callback_query, state)
pyrt::Task process_custom_amount_selection_tribute(pyrt::Call c);  // (callback_query, state)
pyrt::Task handle_custom_amount_input_trubite(pyrt::Call c);       // (message, state=None, session=None)
pyrt::Ref normalize_sig(pyrt::Call c);               // _normalize_sig(h)
pyrt::Ref verify_tribute_signature(pyrt::Call c);    // _verify_tribute_signature(raw_body, signature)
pyrt::Ref minor_scale(pyrt::Call c);                 // _minor_scale(curr)
pyrt::Task tribute_webhook(pyrt::Call c);            // (request)

struct Delivery;

// The steps after the replay guard: parse, check and credit one verified delivery.
pyrt::Task credit_payment_event(pyrt::Names c, Delivery& d);

}  // namespace tribute_pay
