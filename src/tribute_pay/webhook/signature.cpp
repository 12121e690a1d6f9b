// The signature of a webhook body: HMAC-SHA256 under the configured key, hex, compared in
// constant time.
#include "tribute_pay/webhook/signature.hpp"

#include "pyrt/function.hpp"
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
// What `hmac.new`, `hmac.compare_digest` and `hashlib.sha256` were at the import. The Python
// code reads these attributes at each call, so a host that patches one of them on the module
// (a test's spy, a FIPS wrapper) has its own called: the digest is computed here only while
// each still is the interpreter's own.
PyObject* own_new = nullptr;
PyObject* own_compare_digest = nullptr;
PyObject* own_sha256 = nullptr;

// Text that is not ASCII, or longer than any hex digest, can never be the signature; it is
// refused before the comparison, which would raise on non-ASCII text.
bool cannot_match(Obj given) {
    PyObject* g = given.get();
    return PyUnicode_Check(g) &&
           (!PyUnicode_IS_ASCII(g) || PyUnicode_GET_LENGTH(g) > static_cast<Py_ssize_t>(crypto::kHexSize));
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

// module.name is still `own`. A failed read is no: the general path makes it again, in the
// Python code's order, and raises its error there.
bool still_own(ModuleAttr& site, Obj module, const Name& name, PyObject* own) {
    try {
        return site.get(module, name).is(own);
    } catch (PyError&) {
        return false;
    }
}

// The same digest computed here, when the names resolve to the interpreter's own modules and
// the values are the plain types whose results are known; nothing otherwise.
std::optional<crypto::HexDigest> digest_natively(const Names& c, Obj hmac, Obj key, Obj raw_body) {
    static ModuleAttr new_site, compare_site, sha256_site;
    if (!hmac.is(own_hmac) || !PyUnicode_CheckExact(key.get()) || !PyBytes_CheckExact(raw_body.get()) ||
        !still_own(new_site, hmac, n::new_, own_new) || !still_own(compare_site, hmac, n::compare_digest, own_compare_digest))
        return std::nullopt;
    Py_ssize_t key_size = 0;
    const char* key_utf8 = PyUnicode_AsUTF8AndSize(key.get(), &key_size);  // fails as encode would
    if (!key_utf8) throw PyError::fetch();
    Ref hashlib = c(n::hashlib);
    if (!hashlib.is(own_hashlib) || !still_own(sha256_site, hashlib, n::sha256, own_sha256)) return std::nullopt;
    return crypto::to_hex(crypto::hmac_sha256(reinterpret_cast<const std::uint8_t*>(key_utf8),
                                              static_cast<std::size_t>(key_size),
                                              reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw_body.get())),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(raw_body.get()))));
}

}  // namespace

void bind_own_digest_modules(Obj hmac, Obj hashlib) {
    Py_XSETREF(own_hmac, Py_NewRef(hmac.get()));
    Py_XSETREF(own_hashlib, Py_NewRef(hashlib.get()));
    Py_XSETREF(own_new, attr(hmac, n::new_).release());
    Py_XSETREF(own_compare_digest, attr(hmac, n::compare_digest).release());
    Py_XSETREF(own_sha256, attr(hashlib, n::sha256).release());
}

namespace {

// The characters str.strip() removes from ASCII text (the interpreter's ASCII whitespace).
bool is_ascii_space(Py_UCS1 ch) noexcept { return (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x20); }
Py_UCS1 ascii_lower(Py_UCS1 ch) noexcept { return ch >= 'A' && ch <= 'Z' ? static_cast<Py_UCS1>(ch + ('a' - 'A')) : ch; }

// _normalize_sig(h) for an exact ASCII text: strip, the prefix test on the lower-case form,
// the slice and lower() written out, as those methods give them on such a text (a new
// string, or the empty one); null for any other value, which takes the methods themselves.
Ref normalized_ascii(PyObject* h) {
    if (!PyUnicode_CheckExact(h) || !PyUnicode_IS_ASCII(h)) return Ref();
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(h);
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(h);
    if (end == 0) return ""_py.ref();
    while (begin < end && is_ascii_space(s[begin])) ++begin;
    while (end > begin && is_ascii_space(s[end - 1])) --end;
    static constexpr char prefix[] = "sha256=";
    constexpr Py_ssize_t prefix_size = sizeof(prefix) - 1;
    if (end - begin >= prefix_size) {
        Py_ssize_t i = 0;
        while (i < prefix_size && ascii_lower(s[begin + i]) == static_cast<Py_UCS1>(prefix[i])) ++i;
        if (i == prefix_size) begin += prefix_size;
    }
    Ref out = check(PyUnicode_New(end - begin, 127));
    Py_UCS1* o = PyUnicode_1BYTE_DATA(out.get());
    for (Py_ssize_t i = begin; i < end; ++i) *o++ = ascii_lower(s[i]);
    return out;
}

bool exact_ascii(Obj h) noexcept { return PyUnicode_CheckExact(h.get()) && PyUnicode_IS_ASCII(h.get()); }

// `fn` when it is this module's native function whose implementation is `plain`, under whatever
// name it is bound; null for anything else (a host's replacement takes the call).
FunctionObject* own_function(Obj fn, Ref (*plain)(Call)) noexcept {
    PyObject* o = fn.get();
    if (Py_TYPE(o) != function_type()) return nullptr;
    FunctionObject* f = reinterpret_cast<FunctionObject*>(o);
    return f->spec->plain == plain ? f : nullptr;
}

Ref verified(const Names& c, Obj raw_body, Obj signature, Ref* given_out) {
    Ref key = c(n::TRIBUTE_API_KEY);
    if (!truthy(key)) {
        host::error(c, "TRIBUTE_API_KEY is not configured"_py);
        return boolean(false);
    }
    Ref normalize = c(n::_normalize_sig);
    // The module's own function on an exact ASCII text: a result that depends on the text only.
    const bool exact = own_function(normalize, normalize_sig) && exact_ascii(signature);
    Ref given = call(normalize, {signature});
    if (!truthy(given)) return boolean(false);

    Ref hmac = c(n::hmac);
    if (std::optional<crypto::HexDigest> calc = digest_natively(c, hmac, key, raw_body)) {
        if (cannot_match(given)) return boolean(false);
        if (PyUnicode_Check(given.get())) {
            // ASCII text, so one byte per character. The time depends on the lengths only.
            const bool equal = PyUnicode_GET_LENGTH(given.get()) == static_cast<Py_ssize_t>(calc->size()) &&
                               crypto::equal_in_constant_time(static_cast<const char*>(PyUnicode_DATA(given.get())),
                                                              calc->data(), calc->size());
            // Nothing of the host ran since `given` was made: the webhook may take it as its own
            // _normalize_sig(signature).
            if (given_out && exact) *given_out = std::move(given);
            return boolean(equal);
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

}  // namespace

Ref normalize_sig(Call c) {
    Obj h = c[0];
    if (Ref fast = normalized_ascii(h.get()); !fast.is_null()) return fast;
    if (!truthy(h)) return ""_py.ref();
    Ref stripped = method(h, n::strip);
    if (truthy(method(method(stripped, n::lower), n::startswith, {"sha256="_py})))
        stripped = check(PySequence_GetSlice(stripped.get(), 7, PY_SSIZE_T_MAX));
    return method(stripped, n::lower);
}

Ref verify_tribute_signature(Call c) { return verified(c, c[0], c[1], nullptr); }

bool signature_valid(const Names& c, Obj raw_body, Obj signature, Ref& normalized_sig) {
    Ref fn = c(n::_verify_tribute_signature);
    FunctionObject* own = own_function(fn, verify_tribute_signature);
    if (!own) return truthy(call(fn, {raw_body, signature}));
    // Run as the call would run it, so that an error leaving it gets the function's traceback entry.
    try {
        return truthy(verified(Names{&own->scope, own}, raw_body, signature, &normalized_sig));
    } catch (PyError& e) {
        e.add_traceback(own->code, own->globals);
        throw;
    }
}

Ref normalized_signature(const Names& c, Obj signature, Ref normalized_sig) {
    Ref fn = c(n::_normalize_sig);
    // The module's own function gives an equal text for the same exact text again.
    if (!normalized_sig.is_null() && own_function(fn, normalize_sig) && exact_ascii(signature)) return normalized_sig;
    return call(fn, {signature});
}

}  // namespace tribute_pay
