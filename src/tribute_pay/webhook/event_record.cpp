#include "tribute_pay/webhook/event_record.hpp"

#include "tribute_pay/host/names.hpp"
#include "tribute_pay/webhook/event_ledger.hpp"
#include "tribute_pay/webhook/hmac_sha256.hpp"

namespace tribute_pay::event_record {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// Optional, like the ledger's claim: looked up at each use, and absent means "no record".
Ref function(const Names& c) {
    PyObject* fn = PyDict_GetItemWithError(c.scope->globals, n::record_tribute_event.get());
    if (!fn) {
        check_error();
        return Ref();
    }
    if (fn == Py_None) return Ref();
    return Ref::borrow(fn);
}

Ref body_hash(Obj raw) {
    Py_buffer view;
    check(PyObject_GetBuffer(raw.get(), &view, PyBUF_SIMPLE));
    const crypto::Digest digest = crypto::sha256(static_cast<const std::uint8_t*>(view.buf),
                                                 static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    const crypto::HexDigest hex = crypto::to_hex(digest);
    return check(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
}

// The ledger's key of the event, the one its claim got; for a body that is no JSON object, or
// an event whose key cannot be written, the hash of the body itself, so every record has a key.
Obj key(Delivery& d) {
    if (!d.key.is_null()) return d.key;
    if (!d.data.is_null() && PyDict_Check(d.data.get())) {
        try {
            d.key = event_ledger::event_key(d.data);
            return d.key;
        } catch (PyError& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    d.key = body_hash(d.raw);
    return d.key;
}

Ref or_none(const Local& value) { return value.is_null() ? none() : value.copy(); }

Ref created_at(const Names& c, const Delivery& d) {
    if (d.data.is_null() || !PyDict_Check(d.data.get())) return none();
    Ref value = method(d.data, n::get, {"created_at"_py});
    if (value.is(Py_None)) return value;
    return call_str(c(n::str), value);
}

Ref make(const Names& c, Delivery& d, Obj outcome, Obj error, Obj body) {
    Ref record = check(PyDict_New());
    auto put = [&](const char* field, Obj value) { check(PyDict_SetItemString(record.get(), field, value.get())); };
    put("key", key(d));
    put("name", or_none(d.name));
    put("tg_id", or_none(d.tg_id));
    put("amount", or_none(d.amount));
    put("currency", or_none(d.currency));
    put("created_at", created_at(c, d));
    put("outcome", outcome);
    put("error", error);
    put("body", body);
    return record;
}

// "{type(e).__name__}: {e}", cut at its first line break.
Ref one_line(Obj error) {
    Ref type_name = check(PyType_GetName(Py_TYPE(error.get())));
    Ref full = cat(type_name, ": "_py, error);
    Py_ssize_t at = PyUnicode_FindChar(full.get(), '\n', 0, PyUnicode_GET_LENGTH(full.get()), 1);
    if (at == -2) throw PyError::fetch();
    if (at < 0) return full;
    return check(PyUnicode_Substring(full.get(), 0, at));
}

}  // namespace

Ref record(const Names& c, Obj session, Delivery& d, Obj outcome) {
    Ref fn = function(c);
    if (fn.is_null()) return fn;
    return call(fn, {session, make(c, d, outcome, Py_None, Py_None)});
}

Ref record_refusal(const Names& c, Delivery& d, Obj outcome, Obj reason) {
    Ref fn = function(c);
    if (fn.is_null()) return fn;
    return call(fn, {Py_None, make(c, d, outcome, reason, d.raw)});
}

Ref record_failure(const Names& c, Delivery& d, Obj error) {
    Ref fn = function(c);
    if (fn.is_null()) return fn;
    return call(fn, {Py_None, make(c, d, d.reading ? "invalid"_py : "failed"_py, one_line(error), d.raw)});
}

Ref failure_line(Obj error) { return cat("[Tribute] event record failed: "_py, error); }

}  // namespace tribute_pay::event_record
