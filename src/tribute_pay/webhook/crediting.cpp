// A fresh, verified delivery: parse the event, convert the amount, skip a recent duplicate,
// then credit the balance, record the payment and notify the user.
#include "pyrt/asyncio_lock.hpp"
#include "pyrt/function.hpp"
#include "pyrt/keyed.hpp"
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"
#include "tribute_pay/webhook/event_ledger.hpp"
#include "tribute_pay/webhook/event_record.hpp"
#include "tribute_pay/webhook/exact_amount.hpp"

#include <datetime.h>

#include <unordered_map>

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// p.get(key) or fallback(): a missing or false value takes the fallback, made (as `or`
// evaluates its right side) only then.
template <class F>
Ref get_or(Obj mapping, Obj key, F&& fallback) {
    Ref value = method(mapping, n::get, {key});
    if (truthy(value)) return value;
    return fallback();
}

// The events that credit a balance: made once, as the interpreter keeps a constant set.
PyObject* balance_events() {
    static PyObject* events = [] {
        Ref set = check(PyFrozenSet_New(nullptr));
        for (Obj name : {Obj("new_subscription"_py), Obj("new_donation"_py), Obj("new_digital_product"_py),
                         Obj("recurrent_donation"_py)})
            check(PySet_Add(set.get(), name.get()));
        return set.release();
    }();
    return events;
}

// json.loads(raw.decode("utf-8")), its failure handed on as a value: a body that is not JSON
// is the common error, and the guard only maps it to an answer.
Outcome parse_event(const Names& c, Obj raw) {
    static ModuleAttr site;
    Ref loads = site.get(c(n::json), n::loads);
    return try_call(loads, method(raw, n::decode, {"utf-8"_py}));
}

// The interpreter's own decimal types: C types that cannot be altered, whose values are
// immutable and whose methods read their arguments' values and keep none of them.
bool is_c_decimal_type(PyObject* o) noexcept {
    return PyType_Check(o) && c_decimal.matches(reinterpret_cast<PyTypeObject*>(o));
}
bool is_c_context(Obj money) noexcept { return c_decimal_context.matches(Py_TYPE(money.get())); }

// Decimal(value) for a value that is the same at every delivery (a scale, the text "0.01"), as
// an argument of the context's and the amount's methods. While Decimal is the C type and the
// context the C one, nothing but those methods ever sees the object, so the one made at the
// first delivery is used again, as compiled code keeps a constant; otherwise the call is made.
class KeptDecimal {
public:
    Ref get(Obj decimal, Obj money, Obj value) {
        if (decimal.is(type_) && same(value.get()) && is_c_context(money)) return Ref::borrow(made_);
        Ref made = call(decimal, {value});
        if (is_c_decimal_type(decimal.get()) && is_c_context(money) &&
            Py_IS_TYPE(made.get(), reinterpret_cast<PyTypeObject*>(decimal.get())) &&
            (PyLong_CheckExact(value.get()) || PyUnicode_CheckExact(value.get()))) {
            // Kept for the life of the process, as the types themselves are.
            Py_XSETREF(type_, Py_NewRef(decimal.get()));
            Py_XSETREF(value_, Py_NewRef(value.get()));
            Py_XSETREF(made_, Py_NewRef(made.get()));
        }
        return made;
    }

private:
    bool same(PyObject* v) const noexcept {
        if (v == value_) return true;
        if (PyLong_CheckExact(v) && PyLong_CheckExact(value_)) return PyObject_RichCompareBool(v, value_, Py_EQ) == 1;
        return PyUnicode_CheckExact(v) && PyUnicode_CheckExact(value_) && PyUnicode_Compare(v, value_) == 0;
    }

    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* made_ = nullptr;
};

// float(amount_major) for each call that passes it. The builtin's conversion of an exact C
// Decimal gives the same value every time, so after the first it is made again as a new
// float of that value instead of converted again; any other float, or amount, is called.
class AmountAsFloat {
public:
    explicit AmountAsFloat(Obj amount) noexcept : amount_(amount) {}
    Ref operator()(const Names& c) {
        Ref cls = c(n::float_);
        const bool builtin = cls.is(reinterpret_cast<PyObject*>(&PyFloat_Type));
        if (known_ && builtin) return check(PyFloat_FromDouble(value_));
        Ref f = call_float(cls, amount_);
        if (builtin && c_decimal.matches(Py_TYPE(amount_.get()))) {
            value_ = PyFloat_AS_DOUBLE(f.get());
            known_ = true;
        }
        return f;
    }

private:
    Obj amount_;  // borrowed: the body holds it
    double value_ = 0;
    bool known_ = false;
};

// Decimal(str(amount), money)
Ref minor_amount(const Names& c, Obj decimal, Ref amount, Obj money) {
    return call(decimal, {call_str(c(n::str), amount), money});
}

// money.divide(amount_minor, Decimal(scale)).quantize(Decimal("0.01"), ROUND_HALF_UP, money), in
// the interpreter's order: the division first, then Decimal("0.01") and the rest.
Ref major_amount(const Names& c, Obj money, Obj decimal, Obj amount_minor, Obj scale) {
    static KeptDecimal scale_site, cent_site;
    Ref quotient = method(money, n::divide, {amount_minor, scale_site.get(decimal, money, scale)});
    return method(quotient, n::quantize, {cent_site.get(decimal, money, "0.01"_py), c(n::ROUND_HALF_UP), money});
}

// datetime.timezone.utc (the module's `timezone` is pytz's).
PyObject* utc() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw PyError::fetch();
    }
    return PyDateTime_TimeZone_UTC;
}

enum class Age { in_time, stale, future };

// How the event's created_at stands: older than _EVENT_MAX_AGE (stale) or more than
// _EVENT_MAX_AHEAD ahead of now (future), `text` then set to it. Either way a signed body
// captured once must not credit again once the ledger may have forgotten its key: an old
// one's key is pruned after the retention, and a future one would be fresh when its key is.
// An event without a created_at, or with one that is no ISO 8601 time, is not judged by its
// age (a naive time is UTC); the bot keeps the key of such an event for good.
Age event_age(const Names& c, Obj data, Ref& text) {
    Ref value = method(data, n::get, {"created_at"_py});
    if (value.is(Py_None)) return Age::in_time;
    Ref shown = host::to_str(c, value);
    Ref created;
    try {
        created = method(c(n::datetime), n::fromisoformat, {shown});
    } catch (PyError& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return Age::in_time;
        throw;
    }
    if (attr(created, n::tzinfo).is(Py_None)) created = method(created, n::replace, {kw(n::tzinfo, utc())});
    Ref now = method(c(n::datetime), n::now, {utc()});
    Ref age = check(PyNumber_Subtract(now.get(), created.get()));
    Age found = Age::in_time;
    if (compare(age, c(n::_EVENT_MAX_AGE), Py_GT)) {
        found = Age::stale;
    } else {
        Ref ahead = check(PyNumber_Negative(age.get()));
        if (compare(ahead, c(n::_EVENT_MAX_AHEAD), Py_GT)) found = Age::future;
    }
    if (found != Age::in_time) text = std::move(shown);
    return found;
}

// One payment (user and amount) in the duplicate check and the credit at a time, so a second
// overlapping delivery of it sees the first one's row. Each lock and the number of deliveries
// using it are owned here; `_payment_locks` (payment -> lock) only lets a delivery find the
// lock of one in flight, so whatever the host does to that dict, a delivery keeps its own lock
// and its entry goes when the last user of it leaves. The index is read where the Python code
// reads it (`.get(key)`, `[key] = lock`, `.get(key)` and `del [key]`); an exact dict gets those
// with the key's hash worked out once, any other mapping its own methods.
class PaymentLock {
public:
    PaymentLock(const Names& c, Ref key) : c_(c), key_(std::move(key)) {
        Ref found = find(c(n::_payment_locks));
        auto use = found.is_null() ? uses().end() : uses().find(found.get());
        if (use == uses().end()) {
            static ModuleAttr site;
            lock_ = asyncio_lock::make(site.get(c(n::asyncio), n::Lock));
            Ref table = c(n::_payment_locks);
            if (PyDict_CheckExact(table.get()))
                dict_set(table, key_, lock_, hash());
            else
                check(PyObject_SetItem(table.get(), key_.get(), lock_.get()));
            use = listed(lock_.get());
        } else {
            lock_ = std::move(found);
        }
        ++use->second;
    }
    PaymentLock(const PaymentLock&) = delete;
    PaymentLock& operator=(const PaymentLock&) = delete;
    // Left without leave() only when a C++ error unwinds the body: what leave() would raise
    // has nowhere to go then.
    ~PaymentLock() {
        if (left_) return;
        ErrorStash stash;
        try {
            leave();
        } catch (...) {
            set_error_from_current_exception();
            PyErr_WriteUnraisable(lock_.get());
        }
    }

    Obj lock() const noexcept { return lock_; }

    // The `finally:` of the Python code: the last user of the lock takes its entry out of the
    // index, if the entry is still this lock.
    void leave() {
        left_ = true;
        auto use = uses().find(lock_.get());
        if (--use->second > 0) return;
        if (spare().empty())
            spare() = uses().extract(use);
        else
            uses().erase(use);
        Ref current = find(c_(n::_payment_locks));
        if (!current.is(lock_.get())) return;
        Ref table = c_(n::_payment_locks);
        if (PyDict_CheckExact(table.get()))
            check(dict_remove(table, key_, hash()));
        else
            check(PyObject_DelItem(table.get(), key_.get()));
    }

private:
    // table.get(key): borrowed from an exact dict, null when absent.
    Ref find(Ref table) {
        if (!PyDict_CheckExact(table.get())) {
            Ref found = method(table, n::get, {key_});
            if (found.is(Py_None)) return Ref();
            return found;
        }
        PyObject* found = dict_find(table, key_, hash());
        if (!found) check_error();
        return Ref::borrow(found);
    }
    Py_hash_t hash() {
        if (!hashed_) {
            hash_ = hash_of(key_);
            hashed_ = true;
        }
        return hash_;
    }

    // The number of deliveries using each lock in use, by identity (one interpreter, under its
    // lock). Each of them holds the lock, so the address stays that lock's while it is listed.
    using Uses = std::unordered_map<PyObject*, long>;
    static Uses& uses() {
        static auto* table = new Uses();
        return *table;
    }
    // The entry of the last lock that went out of use, kept for the next one: a delivery at a
    // time (the common case) lists its lock without an allocation.
    static Uses::node_type& spare() {
        static auto* node = new Uses::node_type();
        return *node;
    }
    static Uses::iterator listed(PyObject* lock) {
        if (spare().empty()) return uses().emplace(lock, 0).first;
        spare().key() = lock;
        spare().mapped() = 0;
        return uses().insert(std::move(spare())).position;
    }

    Names c_;
    Local key_, lock_;
    Py_hash_t hash_ = -1;  // the key's, worked out once for the exact dict's operations
    bool hashed_ = false;
    bool left_ = false;
};

// The duplicate check's call, for a payment recorded in the last minute: recent_time =
// datetime.now(MOSCOW_TZ).replace(tzinfo=None) - timedelta(minutes=1), then
// session.execute(select(Payment).where(and_(...))). Each part is made in the order the
// interpreter evaluates the two statements (`session.execute` is read before its argument is
// built), and each temporary released once used, as there.
[[gnu::noinline]] Ref duplicate_check(const Names& c, Obj session, Obj tg_id, AmountAsFloat& amount_float) {
    Ref now = method(method(c(n::datetime), n::now, {c(n::MOSCOW_TZ)}), n::replace, {kw(n::tzinfo, Py_None)});
    Ref minute = call(c(n::timedelta), {kw(n::minutes, 1)});
    Ref recent_time = check(PyNumber_Subtract(now.get(), minute.get()));
    now.reset();
    minute.reset();
    Ref execute = attr(session, n::execute);
    Ref where = attr(call(c(n::select), {c(n::Payment)}), n::where);
    Ref and_ = c(n::and_);
    Ref payment = c(n::Payment);
    Ref by_user = compare_obj(attr(payment, n::tg_id), tg_id, Py_EQ);
    Ref amount = attr(payment, n::amount);
    Ref by_amount = compare_obj(amount, amount_float(c), Py_EQ);
    amount.reset();
    Ref by_status = compare_obj(attr(payment, n::status), "success"_py, Py_EQ);
    Ref by_time = compare_obj(attr(payment, n::created_at), recent_time, Py_GE);
    Ref by_system = compare_obj(attr(payment, n::payment_system), "tribute"_py, Py_EQ);
    Ref condition = call(and_, {std::move(by_user), std::move(by_amount), std::move(by_status), std::move(by_time),
                                std::move(by_system)});
    Ref query = call(where, {std::move(condition)});
    where.reset();
    return call(execute, {std::move(query)});
}

// The steps in the payment's session: the ledger's claim, the duplicate check, the credit, the
// record and the notice. True when the delivery is a repeat.
Task record_payment(Names c, Obj session, Delivery& d, Obj tg_id, Obj amount_major) {
    // The event ledger first: in this session's transaction, so a credit that fails rolls the
    // claim back and the service's next delivery is processed.
    Local claim = event_ledger::claim(c, session, d);
    if (!claim.is_null() && !truthy(co_await std::move(claim))) {
        host::warning(c, event_ledger::repeat_line(tg_id, amount_major));
        Local entry = event_record::record(c, session, d, "processed"_py);
        if (!entry.is_null()) co_await std::move(entry);
        co_return boolean(true);
    }
    AmountAsFloat amount_float(amount_major);
    Outcome result = co_await attempt(duplicate_check(c, session, tg_id, amount_float));
    if (!result) co_return std::move(result);
    Local found = method(std::move(result).take(), n::scalar_one_or_none);
    if (truthy(found)) {
        host::warning(c, cat("[Tribute] duplicate webhook: tg_id="_py, tg_id, ", amount_major="_py, amount_major));
        Local entry = event_record::record(c, session, d, "duplicate"_py);
        if (!entry.is_null()) co_await std::move(entry);
        co_return boolean(true);
    }
    // Their results are dropped once checked, as an unused await result is: held on across the
    // next awaits they would be out of the collector's sight.
    {
        Outcome credited = co_await attempt(call(c(n::update_balance), {session, tg_id, amount_float(c)}));
        if (!credited) co_return std::move(credited);
    }
    {
        Outcome recorded = co_await attempt(call(c(n::add_payment), {session, tg_id, amount_float(c), "tribute"_py}));
        if (!recorded) co_return std::move(recorded);
    }
    // In the credit's transaction, and before the user is told: a record that fails undoes the credit.
    Local entry = event_record::record(c, session, d, "credited"_py);
    if (!entry.is_null()) co_await std::move(entry);
    // Credited and recorded: a failed notice must not fail the delivery, or the service's retry
    // would credit again (or a rollback would lose the payment).
    Outcome notified = co_await attempt(call(c(n::send_payment_success_notification), {tg_id, amount_float(c), session}));
    if (!notified) {
        if (!notified.failed_with(PyExc_Exception)) co_return std::move(notified);
        Caught not_notified;
        not_notified.take(std::move(notified).error());
        host::exception(c, cat("[Tribute] payment notification failed for tg_id="_py, tg_id, ": "_py, not_notified.value()),
                        not_notified.error());
    }
    co_return boolean(false);
}

// `async with async_session_maker() as session:` around the steps above.
Task in_session(Names c, Delivery& d, Obj tg_id, Obj amount_major) {
    AsyncWith session_scope(call(c(n::async_session_maker)));
    Local session = co_await session_scope.enter();
    Outcome repeat = co_await within(record_payment(c, session, d, tg_id, amount_major));
    bool failed = !repeat;
    if (failed) session_scope.fail(std::move(repeat).error());
    Outcome closed = co_await session_scope.exit_outcome();
    if (!closed) co_return std::move(closed);
    // An error the session's exit suppressed ends the block as `async with` does: the delivery
    // goes on as a fresh one.
    if (failed) co_return boolean(false);
    co_return std::move(repeat);
}

// `async with lock:` around the session, the lock's own protocol (a free asyncio.Lock of the
// plain class taken and released as its methods would).
Task serialised(Names c, Obj lock, Delivery& d, Obj tg_id, Obj amount_major) {
    AsyncWith held(lock.ref());
    co_await held.enter();
    Outcome repeat = co_await within(in_session(c, d, tg_id, amount_major));
    bool failed = !repeat;
    if (failed) held.fail(std::move(repeat).error());
    Outcome released = co_await held.exit_outcome();
    if (!released) co_return std::move(released);
    if (failed) co_return boolean(false);  // suppressed by the lock's __aexit__
    co_return std::move(repeat);
}

}  // namespace

Task credit_payment_event(Names c, Delivery& d) {
    Outcome parsed = parse_event(c, d.raw);
    if (!parsed) co_return std::move(parsed);
    Local& data = d.data = std::move(parsed).take();
    Local& name = d.name = method(host::to_str(c, method(data, n::get, {"name"_py, ""_py})), n::strip);
    Local p = get_or(data, "payload"_py, [] { return check(PyDict_New()); });
    Local& tg_id = d.tg_id = host::to_int(c, get_or(p, "telegram_user_id"_py, [] { return integer(0); }));
    Local& currency = d.currency = method(host::to_str(c, get_or(p, "currency"_py, [&] { return c(n::TRIBUTE_CURRENCY); })), n::upper);
    // Money is computed in the module's own decimal context, whatever the running task's is.
    Local money = c(n::_MONEY_CONTEXT);
    Local decimal = c(n::Decimal);
    Local amount_minor = minor_amount(c, decimal, get_or(p, "amount"_py, [] { return "0"_py.ref(); }), money);
    Local scale = call(c(n::_minor_scale), {currency});
    Local& amount_major = d.amount = major_amount(c, money, decimal, amount_minor, scale);
    d.reading = false;

    if (!check(PySet_Contains(balance_events(), name.get()))) {
        host::info(c, cat("[Tribute] Event '"_py, name, "' received, ignored for balance. payload="_py, p));
        Local entry = event_record::record(c, Py_None, d, "ignored"_py);
        if (!entry.is_null()) co_await std::move(entry);
        co_return host::response(c, 200, "ok"_py);
    }
    d.reading = true;  // NaN passes the conversion and fails here
    if (compare(tg_id, integer(0), Py_LE) ||
        compare(method(money, n::compare_signal, {amount_major, integer(0)}), integer(0), Py_LE)) {
        host::error(c, cat("[Tribute] invalid payload for balance credit: tg_id="_py, tg_id, " amount_major="_py, amount_major));
        Local entry = event_record::record(c, Py_None, d, "invalid"_py);
        if (!entry.is_null()) co_await std::move(entry);
        co_return host::response(c, 400, "bad payload"_py);
    }
    // The bot is handed the amount as a float: one that cannot give it back to the cent would
    // credit another sum than the one recorded.
    Local inexact = exact_amount::inexact(c, amount_major, AmountAsFloat(amount_major)(c));
    d.reading = false;
    if (!inexact.is_null()) {
        host::error(c, cat("[Tribute] inexact amount not credited: tg_id="_py, tg_id, ", amount_major="_py, amount_major,
                           ": "_py, inexact));
        Local entry = event_record::record_refusal(c, d, "invalid"_py, inexact);
        if (!entry.is_null()) co_await std::move(entry);
        co_return host::response(c, 400, "bad payload"_py);
    }
    Local created_at;
    const Age age = event_age(c, data, created_at);
    if (age == Age::stale) {
        host::warning(c, cat("[Tribute] stale event not credited: created_at="_py, created_at, ", tg_id="_py, tg_id,
                             ", amount_major="_py, amount_major));
        Local entry = event_record::record(c, Py_None, d, "stale"_py);
        if (!entry.is_null()) co_await std::move(entry);
        co_return host::response(c, 200, "ok"_py);
    }
    if (age == Age::future) {
        host::warning(c, cat("[Tribute] future event not credited: created_at="_py, created_at, ", tg_id="_py, tg_id,
                             ", amount_major="_py, amount_major));
        Local entry = event_record::record_refusal(
            c, d, "future"_py, cat("created_at "_py, created_at, " is more than "_py, c(n::_EVENT_MAX_AHEAD), " ahead"_py));
        if (!entry.is_null()) co_await std::move(entry);
        co_return host::response(c, 200, "ok"_py);
    }

    Caught failure;
    bool duplicate = false;
    {
        PaymentLock serial(c, tuple({tg_id, amount_major}));
        Outcome repeat = co_await within(serialised(c, serial.lock(), d, tg_id, amount_major));
        if (repeat)
            duplicate = truthy(std::move(repeat).take());
        else
            failure.take(std::move(repeat).error());
        failure.while_handled([&] { serial.leave(); });
    }
    if (failure) co_return failure.release();

    if (duplicate) co_return host::response(c, 200, "ok"_py);
    host::info(c, cat("[Tribute] Payment successful. "_py, amount_minor, " (minor) -> "_py, amount_major, " "_py, currency,
                      " credited for tg_id="_py, tg_id, "."_py));
    co_return host::response(c, 200, "ok"_py);
}

}  // namespace tribute_pay
