// The signature of a webhook body: HMAC-SHA256 under the configured key, hex, compared in
// constant time.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

Ref normalize_sig(Call c) {
    Obj h = c[0];
    if (!truthy(h)) return ""_py.ref();
    Ref stripped = method(h, n::strip);
    if (truthy(method(method(stripped, n::lower), n::startswith, {"sha256="_py})))
        stripped = check(PySequence_GetSlice(stripped.get(), 7, PY_SSIZE_T_MAX));
    return method(stripped, n::lower);
}

Ref verify_tribute_signature(Call c) {
    Obj raw_body = c[0], signature = c[1];

    Ref key = c(n::TRIBUTE_API_KEY);
    if (!truthy(key)) {
        host::error(c, "TRIBUTE_API_KEY is not configured"_py);
        return boolean(false);
    }
    Ref given = call(c(n::_normalize_sig), {signature});
    if (!truthy(given)) return boolean(false);

    Ref hmac = c(n::hmac);
    Ref digest = call(attr(hmac, n::new_), {method(key, n::encode, {"utf-8"_py}), raw_body, attr(c(n::hashlib), n::sha256)});
    Ref calc = method(method(digest, n::hexdigest), n::lower);
    // compare_digest takes time independent of where the texts differ; it refuses non-ASCII text.
    return call(attr(hmac, n::compare_digest), {given, calc});
}

}  // namespace tribute_pay
