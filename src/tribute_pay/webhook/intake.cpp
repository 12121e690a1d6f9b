// The webhook endpoint: body, signature, replay guard, and the error guard around it all.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"
#include "tribute_pay/webhook/event_record.hpp"
#include "tribute_pay/webhook/replay_cache.hpp"
#include "tribute_pay/webhook/signature.hpp"

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// The signature header, under either spelling the service has used.
Ref signature_header(Obj request) {
    Ref headers = attr(request, n::headers);
    Ref sig = method(headers, n::get, {"trbt-signature"_py});
    if (truthy(sig)) return sig;
    return method(headers, n::get, {"Trbt-Signature"_py});
}

enum class Replay { fresh, answered, in_flight };

// Under the replay lock, with no await: drop entries older than the time-to-live, then tell
// whether `sig_norm` is a delivery being processed right now (`first` is then the future of
// its answer, made by its first waiter), one answered within the time-to-live, or a fresh one,
// which is recorded as seen and in flight.
Replay replay_check(const Names& c, Obj sig_norm, Local& first) {
    Ref recent = c(n::_recent_sigs);
    Ref now = method(c(n::time), n::time);
    Ref inflight = c(n::_inflight_sigs);
    const bool in_flight = check(PySequence_Contains(inflight.get(), sig_norm.get())) != 0;
    const bool seen = replay_seen(recent, sig_norm, now, c(n::_RECENT_TTL), !in_flight);
    if (in_flight) {
        first = item(inflight, sig_norm);
        if (first.is(Py_None)) {
            first = method(call(attr(c(n::asyncio), n::get_running_loop)), n::create_future);
            check(PyObject_SetItem(inflight.get(), sig_norm.get(), first.get()));
        }
        return Replay::in_flight;
    }
    if (seen) return Replay::answered;
    check(PyObject_SetItem(inflight.get(), sig_norm.get(), Py_None));
    return Replay::fresh;
}

// Under the replay lock, with no await: the delivery of `sig_norm` has ended with `response`
// (null: it was cancelled). Its waiters get its status and text, or None to go through the guard
// themselves. One that failed or was cancelled leaves the cache, so that the same body sent again
// is processed again rather than answered "ok" for a payment nobody credited.
void replay_release(const Names& c, Obj sig_norm, Obj response, bool forget) {
    Ref first = method(c(n::_inflight_sigs), n::pop, {sig_norm, Py_None});
    if (forget) method(c(n::_recent_sigs), n::pop, {sig_norm, Py_None});
    if (first.is(Py_None) || truthy(method(first, n::done))) return;
    Ref answer = response.is(nullptr) ? none() : tuple({attr(response, n::status), attr(response, n::text)});
    method(first, n::set_result, {answer});
}

Task release_signature(Names c, Obj sig_norm, Obj response, bool forget) {
    AsyncWith lock(c(n::_recent_sigs_lock));
    co_await lock.enter();
    try {
        replay_release(c, sig_norm, response, forget);
    } catch (...) {
        lock.fail();
    }
    co_await lock.exit();
    co_return none();
}

// The answer of the delivery a repeat waited for, as a response of its own.
Ref repeated_answer(const Names& c, Obj answer) {
    const long status = PyLong_AsLong(item(answer, integer(0)).get());
    if (status == -1 && PyErr_Occurred()) throw PyError::fetch();
    return host::response(c, static_cast<int>(status), item(answer, integer(1)));
}

Ref failed_answer(const Names& c, const Caught& failure) {
    host::exception(c, cat("[Tribute] webhook error: "_py, failure.value()), failure.error());
    return host::response(c, 500, "error"_py);
}

// The steps past the replay guard, under the error guard: an error is logged and answered 500,
// and the bot's record of events, when it keeps one, learns that the delivery failed.
Task handle_delivery(Names c, Delivery& d, bool& failed) {
    Outcome answered = co_await step(c, credit_payment_event(c, d));
    // Cancellation and exits pass through.
    if (answered || !answered.failed_with(PyExc_Exception)) co_return std::move(answered);
    Caught failure;
    failure.take(std::move(answered).error());
    failed = true;
    Local response = failed_answer(c, failure);
    Caught unrecorded;
    try {
        Local entry = event_record::record_failure(c, d, failure.value());
        if (!entry.is_null()) co_await failure.during(std::move(entry));
    } catch (...) {
        unrecorded.take_if(PyExc_Exception);  // cancellation passes through
    }
    // Only logged: the delivery has failed already, and its answer says so.
    if (unrecorded) host::exception(c, event_record::failure_line(unrecorded.value()), unrecorded.error());
    co_return std::move(response);
}

}  // namespace

Task tribute_webhook(Call c) {
    Obj request = c[0];

    Caught failure;
    Local raw, sig_norm;
    try {
        Caught too_large;
        try {
            raw = co_await method(request, n::read);
        } catch (...) {
            too_large.take_if(attr(c(n::web), n::HTTPRequestEntityTooLarge).get());
        }
        if (too_large) {
            // Anyone can send a large body: a warning, not an alarm with a traceback.
            host::warning(c, "[Tribute] request body too large"_py);
            co_return host::response(c, 413, "body too large"_py);
        }
        Local sig = signature_header(request);
        Local normalized;
        if (!signature_valid(c, raw, sig, normalized)) {
            host::error(c, "[Tribute] bad signature"_py);
            co_return host::response(c, 401, "bad signature"_py);
        }
        sig_norm = normalized_signature(c, sig, std::move(normalized));

        for (;;) {
            Local first;
            AsyncWith lock(c(n::_recent_sigs_lock));
            co_await lock.enter();
            Replay seen = Replay::fresh;
            try {
                seen = replay_check(c, sig_norm, first);
            } catch (...) {
                lock.fail();
            }
            co_await lock.exit();
            if (seen == Replay::fresh) break;
            if (seen == Replay::answered) co_return host::response(c, 200, "ok"_py);
            // The same delivery is being processed: its answer is this one's. Shielded, so that a
            // waiter that is cancelled leaves the future to the others.
            Local answer = co_await call(attr(c(n::asyncio), n::shield), {first});
            if (!answer.is(Py_None)) co_return repeated_answer(c, answer);
            // It was cancelled: through the guard again, to process the delivery or wait for another.
        }
    } catch (...) {
        failure.take_if(PyExc_Exception);  // cancellation and exits pass through
    }
    if (failure) co_return failed_answer(c, failure);

    // Past the guard the delivery holds its signature in flight until it has its answer.
    Delivery d(std::move(raw));
    bool failed = false;
    Outcome answered = co_await within(handle_delivery(c, d, failed));
    Local response;
    Caught cancelled;
    if (answered)
        response = std::move(answered).take();
    else
        cancelled.take(std::move(answered).error());
    Outcome released = co_await within(release_signature(c, sig_norm, response, failed || cancelled));
    if (cancelled) co_return cancelled.release();
    if (!released) co_return std::move(released);
    co_return std::move(response);
}

}  // namespace tribute_pay
