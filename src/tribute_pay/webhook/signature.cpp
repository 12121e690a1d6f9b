// The signature of a webhook body: HMAC-SHA256 under the configured key, hex, compared in
// constant time.
#include "tribute_pay/webhook/signature.hpp"

#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"
#include "tribute_pay/webhook/hmac_sha256.hpp"

#include <optional>

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// The `hmac` and `hashlib` modules the import bound (strong references, kept for the life of
// the process). While the module's names still resolve to these, the digest and the
// comparison are computed here: the same standard, without a dozen interpreter calls.
PyObject* own_hmac = nullptr;
PyObject* own_hashlib = nullptr;

// Text that is not ASCII, or longer than any hex digest, can never be the signature; it is
// refused before the comparison, which would raise on non-ASCII text.
bool cannot_match(Obj given) {
    PyObject* g = given.get();
    return PyUnicode_Check(g) &&
           (!PyUnicode_IS_ASCII(g) || PyUnicode_GET_LENGTH(g) > static_cast<Py_ssize_t>(crypto::kHexSize));
}

// hmac.new(key.encode("utf-8"), raw_body, hashlib.sha256).hexdigest().lower(), in the
// interpreter's order of evaluation.
Ref digest_through_modules(const Call& c, Obj hmac, Obj key, Obj raw_body) {
    Ref new_hmac = attr(hmac, n::new_);
    Ref key_bytes = method(key, n::encode, {"utf-8"_py});
    Ref sha256 = attr(c(n::hashlib), n::sha256);
    Ref digest = call(new_hmac, {key_bytes, raw_body, sha256});
    return method(method(digest, n::hexdigest), n::lower);
}

// The same digest computed here, when the names resolve to the interpreter's own modules and
// the values are the plain types whose results are known; nothing otherwise.
std::optional<crypto::HexDigest> digest_natively(const Call& c, Obj hmac, Obj key, Obj raw_body) {
    if (!hmac.is(own_hmac) || !PyUnicode_CheckExact(key.get()) || !PyBytes_CheckExact(raw_body.get()))
        return std::nullopt;
    Py_ssize_t key_size = 0;
    const char* key_utf8 = PyUnicode_AsUTF8AndSize(key.get(), &key_size);  // fails as encode would
    if (!key_utf8) throw PyError::fetch();
    if (!c(n::hashlib).is(own_hashlib)) return std::nullopt;
    return crypto::to_hex(crypto::hmac_sha256(reinterpret_cast<const std::uint8_t*>(key_utf8),
                                              static_cast<std::size_t>(key_size),
                                              reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw_body.get())),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(raw_body.get()))));
}

}  // namespace

void bind_own_digest_modules(Obj hmac, Obj hashlib) {
    Py_XSETREF(own_hmac, Py_NewRef(hmac.get()));
    Py_XSETREF(own_hashlib, Py_NewRef(hashlib.get()));
}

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
    if (std::optional<crypto::HexDigest> calc = digest_natively(c, hmac, key, raw_body)) {
        if (cannot_match(given)) return boolean(false);
        if (PyUnicode_Check(given.get())) {
            // ASCII text, so one byte per character. The time depends on the lengths only.
            if (PyUnicode_GET_LENGTH(given.get()) != static_cast<Py_ssize_t>(calc->size())) return boolean(false);
            return boolean(crypto::equal_in_constant_time(static_cast<const char*>(PyUnicode_DATA(given.get())),
                                                          calc->data(), calc->size()));
        }
        // Not text: the interpreter's comparison gives its own answer or error.
        Ref calc_text = text({calc->data(), calc->size()});
        return call(attr(hmac, n::compare_digest), {given, calc_text});
    }
    Ref calc = digest_through_modules(c, hmac, key, raw_body);
    if (cannot_match(given)) return boolean(false);
    // compare_digest takes time independent of where the texts differ.
    return call(attr(hmac, n::compare_digest), {given, calc});
}

}  // namespace tribute_pay
