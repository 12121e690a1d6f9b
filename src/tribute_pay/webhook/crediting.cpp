// A fresh, verified delivery: parse the event, convert the amount, skip a recent duplicate,
// then credit the balance, record the payment and notify the user.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"
#include "tribute_pay/webhook/event_ledger.hpp"

#include <optional>

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// p.get(key) or fallback: a missing or false value takes the fallback.
Ref get_or(Obj mapping, Obj key, Ref fallback) {
    Ref value = method(mapping, n::get, {key});
    return truthy(value) ? std::move(value) : std::move(fallback);
}

Ref balance_events() {
    Ref events = check(PySet_New(nullptr));
    for (Obj name : {Obj("new_subscription"_py), Obj("new_donation"_py), Obj("new_digital_product"_py),
                     Obj("recurrent_donation"_py)})
        check(PySet_Add(events.get(), name.get()));
    return events;
}

// One payment (user and amount) in the duplicate check and the credit at a time, so a second
// overlapping delivery of it sees the first one's row. Entries are [lock, users]; an entry
// nobody uses any more is dropped, so the table cannot grow.
class PaymentLock {
public:
    PaymentLock(const Call& c, Ref key) : locks_(c(n::_payment_locks)), key_(std::move(key)) {
        PyObject* found = PyDict_GetItemWithError(locks_.get(), key_.get());
        if (found) {
            entry_ = Ref::borrow(found);
        } else {
            check_error();
            entry_ = list({call(attr(c(n::asyncio), n::Lock)), integer(0)});
            check(PyDict_SetItem(locks_.get(), key_.get(), entry_.get()));
        }
        add_users(1);
    }
    Ref acquire() { return method(lock(), n::acquire); }
    void release() { method(lock(), n::release); }
    // Gives up this delivery's use of the entry.
    void leave() {
        if (add_users(-1) > 0) return;
        PyObject* current = PyDict_GetItemWithError(locks_.get(), key_.get());
        if (current == entry_.get()) check(PyDict_DelItem(locks_.get(), key_.get()));
        check_error();
    }

private:
    PyObject* lock() const { return PyList_GET_ITEM(entry_.get(), 0); }
    long long add_users(long long delta) {
        long long users = PyLong_AsLongLong(PyList_GET_ITEM(entry_.get(), 1)) + delta;
        check_error();
        check(PyList_SetItem(entry_.get(), 1, integer(users).release()));
        return users;
    }

    Ref locks_, key_, entry_;
};

}  // namespace

Task credit_payment_event(Call c, Ref raw) {
    Ref data = call(attr(c(n::json), n::loads), {method(raw, n::decode, {"utf-8"_py})});
    Ref name = method(host::to_str(c, method(data, n::get, {"name"_py, ""_py})), n::strip);
    Ref p = get_or(data, "payload"_py, check(PyDict_New()));
    Ref tg_id = host::to_int(c, get_or(p, "telegram_user_id"_py, integer(0)));
    Ref currency = method(host::to_str(c, get_or(p, "currency"_py, c(n::TRIBUTE_CURRENCY))), n::upper);
    Ref decimal = c(n::Decimal);
    Ref amount_minor = call(decimal, {host::to_str(c, get_or(p, "amount"_py, "0"_py.ref()))});
    Ref scale = call(c(n::_minor_scale), {currency});
    Ref amount_major = method(check(PyNumber_TrueDivide(amount_minor.get(), call(decimal, {scale}).get())), n::quantize, {call(decimal, {"0.01"_py}), kw(n::rounding, c(n::ROUND_HALF_UP))});

    if (!check(PySet_Contains(balance_events().get(), name.get()))) {
        host::info(c, cat("[Tribute] Event '"_py, name, "' received, ignored for balance. payload="_py, p));
        co_return host::response(c, 200, "ok"_py);
    }
    if (compare(tg_id, integer(0), Py_LE) || compare(amount_major, integer(0), Py_LE)) {
        host::error(c, cat("[Tribute] invalid payload for balance credit: tg_id="_py, tg_id, " amount_major="_py, amount_major));
        co_return host::response(c, 400, "bad payload"_py);
    }

    PaymentLock serial(c, tuple({tg_id, amount_major}));
    std::optional<PyError> failure;
    try {
        co_await serial.acquire();
    } catch (PyError& e) {
        failure = std::move(e);
    }
    if (failure) {
        serial.leave();
        throw *failure;
    }

    bool duplicate = false;
    try {
        AsyncWith session_scope(call(c(n::async_session_maker)));
        Ref session = co_await session_scope.enter();
        std::optional<PyError> inside;
        try {
            // The event ledger first: in this session's transaction, so a credit that fails
            // rolls the claim back and the service's next delivery is processed.
            bool claimed = true;
            if (Ref claim = event_ledger::claim(c, session, data); !claim.is_null()) claimed = truthy(co_await std::move(claim));
            if (!claimed) {
                host::warning(c, event_ledger::repeat_line(tg_id, amount_major));
                duplicate = true;
            } else {
                Ref recent_time = check(PyNumber_Subtract(
                    method(method(c(n::datetime), n::now, {c(n::MOSCOW_TZ)}), n::replace, {kw(n::tzinfo, Py_None)}).get(),
                    call(c(n::timedelta), {kw(n::minutes, 1)}).get()));
                // Built in the order the expression select(Payment).where(and_(...)) evaluates.
                Ref selected = call(c(n::select), {c(n::Payment)});
                Ref where = attr(selected, n::where);
                Ref payment = c(n::Payment);
                Ref condition = call(c(n::and_), {compare_obj(attr(payment, n::tg_id), tg_id, Py_EQ),
                                                  compare_obj(attr(payment, n::amount), host::to_float(c, amount_major), Py_EQ),
                                                  compare_obj(attr(payment, n::status), "success"_py, Py_EQ),
                                                  compare_obj(attr(payment, n::created_at), recent_time, Py_GE),
                                                  compare_obj(attr(payment, n::payment_system), "tribute"_py, Py_EQ)});
                Ref query = call(where, {condition});
                Ref result = co_await method(session, n::execute, {query});
                Ref found = method(result, n::scalar_one_or_none);
                if (truthy(found)) {
                    host::warning(c, cat("[Tribute] duplicate webhook: tg_id="_py, tg_id, ", amount_major="_py, amount_major));
                    duplicate = true;
                } else {
                    co_await call(c(n::update_balance), {session, tg_id, host::to_float(c, amount_major)});
                    co_await call(c(n::add_payment), {session, tg_id, host::to_float(c, amount_major), "tribute"_py});
                    // Credited and recorded: a failed notice must not fail the delivery, or the
                    // service's retry would credit again (or a rollback would lose the payment).
                    std::optional<PyError> not_notified;
                    try {
                        co_await call(c(n::send_payment_success_notification), {tg_id, host::to_float(c, amount_major), session});
                    } catch (PyError& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        not_notified = std::move(e);
                    }
                    if (not_notified)
                        host::exception(c, cat("[Tribute] payment notification failed for tg_id="_py, tg_id, ": "_py,
                                               Obj(not_notified->value())), *not_notified);
                }
            }
        } catch (PyError& e) {
            inside = std::move(e);
        }
        if (inside) {
            Ref suppressed = co_await session_scope.exit_with(*inside);
            if (!truthy(suppressed)) throw *inside;
        } else {
            co_await session_scope.exit_clean();
        }
    } catch (PyError& e) {
        failure = std::move(e);
    }
    serial.release();
    serial.leave();
    if (failure) throw *failure;

    if (duplicate) co_return host::response(c, 200, "ok"_py);
    host::info(c, cat("[Tribute] Payment successful. "_py, amount_minor, " (minor) -> "_py, amount_major, " "_py, currency,
                      " credited for tg_id="_py, tg_id, "."_py));
    co_return host::response(c, 200, "ok"_py);
}

}  // namespace tribute_pay
