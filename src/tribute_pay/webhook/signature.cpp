// The signature of a webhook body: HMAC-SHA256 under the configured key, hex, compared in
// constant time, all through the modules the names resolve to.
#include "tribute_pay/webhook/signature.hpp"

#include "pyrt/function.hpp"
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// Text that is not ASCII, or longer than any hex digest, can never be the signature; it is
// refused before the comparison, which would raise on non-ASCII text.
bool cannot_match(Obj given) {
    constexpr Py_ssize_t hex_digest_size = 64;
    PyObject* g = given.get();
    return PyUnicode_Check(g) && (!PyUnicode_IS_ASCII(g) || PyUnicode_GET_LENGTH(g) > hex_digest_size);
}

// hmac.new(key.encode("utf-8"), raw_body, hashlib.sha256).hexdigest().lower(), in the
// interpreter's order of evaluation.
Ref digest_through_modules(const Names& c, Obj hmac, Obj key, Obj raw_body) {
    Ref new_hmac = attr(hmac, n::new_);
    Ref key_bytes = method(key, n::encode, {"utf-8"_py});
    Ref sha256 = attr(c(n::hashlib), n::sha256);
    Ref digest = call(new_hmac, {key_bytes, raw_body, sha256});
    return method(method(digest, n::hexdigest), n::lower);
}

Ref verified(const Names& c, Obj raw_body, Obj signature) {
    Ref key = c(n::TRIBUTE_API_KEY);
    if (!truthy(key)) {
        host::error(c, "TRIBUTE_API_KEY is not configured"_py);
        return boolean(false);
    }
    Ref given = call(c(n::_normalize_sig), {signature});
    if (!truthy(given)) return boolean(false);
    Ref hmac = c(n::hmac);
    Ref calc = digest_through_modules(c, hmac, key, raw_body);
    if (cannot_match(given)) return boolean(false);
    // compare_digest takes time independent of where the texts differ.
    return call(attr(hmac, n::compare_digest), {given, calc});
}

}  // namespace

Ref normalize_sig(Call c) {
    Obj h = c[0];
    if (!truthy(h)) return ""_py.ref();
    Ref stripped = method(h, n::strip);
    if (truthy(method(method(stripped, n::lower), n::startswith, {"sha256="_py})))
        stripped = check(PySequence_GetSlice(stripped.get(), 7, PY_SSIZE_T_MAX));
    return method(stripped, n::lower);
}

Ref verify_tribute_signature(Call c) { return verified(c, c[0], c[1]); }

bool signature_valid(const Names& c, Obj raw_body, Obj signature) {
    return truthy(call(c(n::_verify_tribute_signature), {raw_body, signature}));
}

Ref normalized_signature(const Names& c, Obj signature) { return call(c(n::_normalize_sig), {signature}); }

}  // namespace tribute_pay
