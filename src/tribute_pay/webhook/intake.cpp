// The webhook endpoint: body, signature, replay guard, and the error guard around it all.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"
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

// Under the replay lock, with no await: drop entries older than the time-to-live, then tell
// whether `sig_norm` was seen, recording it when it was not.
bool seen_before(const Call& c, Obj sig_norm) {
    Ref recent = c(n::_recent_sigs);
    Ref now = method(c(n::time), n::time);
    return replay_seen(recent, sig_norm, now, c(n::_RECENT_TTL));
}

}  // namespace

Task tribute_webhook(Call c) {
    Obj request = c[0];

    Caught failure;
    try {
        Local raw;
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
        if (!signature_valid(c, raw, sig)) {
            host::error(c, "[Tribute] bad signature"_py);
            co_return host::response(c, 401, "bad signature"_py);
        }
        Local sig_norm = normalized_signature(c, sig);

        AsyncWith lock(c(n::_recent_sigs_lock));
        co_await lock.enter();
        bool repeat = false;
        try {
            repeat = seen_before(c, sig_norm);
        } catch (...) {
            lock.fail();
        }
        co_await lock.exit();
        if (repeat) co_return host::response(c, 200, "ok"_py);

        // The signature stays recorded whatever happens next: a retry of a failed delivery
        // within the window is not processed twice.
        Outcome credited = co_await step(c, credit_payment_event(c, std::move(raw)));
        // Cancellation and exits pass through.
        if (credited || !credited.failed_with(PyExc_Exception)) co_return std::move(credited);
        failure.take(std::move(credited).error());
    } catch (...) {
        failure.take_if(PyExc_Exception);  // cancellation and exits pass through
    }
    host::exception(c, cat("[Tribute] webhook error: "_py, failure.value()), failure.error());
    co_return host::response(c, 500, "error"_py);
}

}  // namespace tribute_pay
