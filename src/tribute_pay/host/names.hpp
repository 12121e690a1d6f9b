// Every name the module resolves or reads: module-level names (looked up in the module's
// namespace when a function runs, so a value the host rebinds is the one used) and attribute
// and keyword names of the frameworks it drives.
#pragma once

#include "pyrt/names.hpp"

namespace tribute_pay::n {

using pyrt::Name;

#define TP_NAME(id) inline Name id{#id};

// Module-level names: configuration, the bot's modules, the frameworks, the module's own.
TP_NAME(TRIBUTE_LINK)
TP_NAME(TRIBUTE_API_KEY)
TP_NAME(TRIBUTE_CURRENCY)
TP_NAME(logger)
TP_NAME(get_key_count)
TP_NAME(check_user_exists)
TP_NAME(add_user)
TP_NAME(get_temporary_data)
TP_NAME(update_balance)
TP_NAME(add_payment)
TP_NAME(async_session_maker)
TP_NAME(Payment)
TP_NAME(claim_tribute_event)
TP_NAME(send_payment_success_notification)
TP_NAME(edit_or_send_message)
TP_NAME(BACK)
TP_NAME(PAY_2)
TP_NAME(DEFAULT_PAYMENT_MESSAGE)
TP_NAME(ENTER_SUM)
TP_NAME(PAYMENT_OPTIONS)
TP_NAME(InlineKeyboardBuilder)
TP_NAME(InlineKeyboardButton)
TP_NAME(InlineKeyboardMarkup)
TP_NAME(FSMContext)
TP_NAME(TributeBalanceState)
TP_NAME(types)
TP_NAME(web)
TP_NAME(hmac)
TP_NAME(hashlib)
TP_NAME(json)
TP_NAME(time)
TP_NAME(asyncio)
TP_NAME(datetime)
TP_NAME(timedelta)
TP_NAME(Decimal)
TP_NAME(ROUND_HALF_UP)
TP_NAME(select)
TP_NAME(and_)
TP_NAME(MOSCOW_TZ)
TP_NAME(generate_tribute_link)
TP_NAME(_currency_symbol)
TP_NAME(_minor_scale)
TP_NAME(_normalize_sig)
TP_NAME(_verify_tribute_signature)
TP_NAME(_recent_sigs)
TP_NAME(_recent_sigs_lock)
TP_NAME(_RECENT_TTL)
TP_NAME(_payment_locks)
TP_NAME(_MONEY_CONTEXT)

// Builtins, resolved like any free name.
TP_NAME(str)
TP_NAME(len)
TP_NAME(isinstance)

// Attributes, methods and keywords.
TP_NAME(message)
TP_NAME(chat)
TP_NAME(id)
TP_NAME(data)
TP_NAME(text)
TP_NAME(from_user)
TP_NAME(username)
TP_NAME(first_name)
TP_NAME(last_name)
TP_NAME(language_code)
TP_NAME(is_bot)
TP_NAME(tg_id)
TP_NAME(session)
TP_NAME(row)
TP_NAME(as_markup)
TP_NAME(callback_data)
TP_NAME(url)
TP_NAME(inline_keyboard)
TP_NAME(reply_markup)
TP_NAME(target_message)
TP_NAME(force_text)
TP_NAME(answer)
TP_NAME(message_id)
TP_NAME(chat_id)
TP_NAME(update_data)
TP_NAME(set_state)
TP_NAME(clear)
TP_NAME(choosing_amount_trubute)
TP_NAME(waiting_for_custom_amount_trubute)
TP_NAME(CallbackQuery)
TP_NAME(split)
TP_NAME(strip)
TP_NAME(lower)
TP_NAME(upper)
TP_NAME(startswith)
TP_NAME(format)
TP_NAME(amount)
TP_NAME(get)
TP_NAME(info)
TP_NAME(error)
TP_NAME(warning)
TP_NAME(encode)
TP_NAME(decode)
TP_NAME(divide)
TP_NAME(compare_signal)
TP_NAME(hexdigest)
TP_NAME(sha256)
TP_NAME(compare_digest)
TP_NAME(read)
TP_NAME(headers)
TP_NAME(HTTPRequestEntityTooLarge)
TP_NAME(Response)
TP_NAME(status)
TP_NAME(loads)
TP_NAME(quantize)
TP_NAME(rounding)
TP_NAME(now)
TP_NAME(replace)
TP_NAME(tzinfo)
TP_NAME(minutes)
TP_NAME(where)
TP_NAME(execute)
TP_NAME(scalar_one_or_none)
TP_NAME(created_at)
TP_NAME(payment_system)
TP_NAME(Lock)
TP_NAME(acquire)
TP_NAME(release)
TP_NAME(keys)
TP_NAME(pop)
TP_NAME(callback_query)
TP_NAME(state)
TP_NAME(request)
TP_NAME(code)
TP_NAME(curr)
TP_NAME(h)
TP_NAME(raw_body)
TP_NAME(signature)

#undef TP_NAME

// Names that are not identifiers in C++ or clash with keywords.
inline Name new_{"new"};
inline Name int_{"int"};
inline Name float_{"float"};
inline Name delete_{"delete"};
inline Name required_amount{"required_amount"};
inline Name payload{"payload"};
inline Name telegram_user_id{"telegram_user_id"};
inline Name currency{"currency"};
inline Name name{"name"};

}  // namespace tribute_pay::n
