/*
 * Builds a text from a parsed event, hashes it into a key, and offers that key to the bot's claim
 * function, if there is one. Canonical walks the event recursively: value() picks a branch by
 * type, object() and array() call it again for their members, and all pieces are appended to one
 * string in output order. event_key() hashes that string once the walk is done. claim() keeps the
 * key in the Delivery, where event_record finds it, and returns the call's result for
 * record_payment to await. Any change in the bytes written here changes the keys, so events
 * claimed under the old form would no longer match.
 */
#include "tribute_pay/webhook/event_ledger.hpp"

#include "tribute_pay/host/names.hpp"
#include "tribute_pay/webhook/hmac_sha256.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tribute_pay::event_ledger {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

// Writes one value of the parsed event in the canonical form (see the header).
class Canonical {
public:
    std::string out;

    // `top` is true just for the call from event_key() and is not passed on to members, so a
    // "sent_at" inside a nested object stays part of the key.
    void value(PyObject* v, bool top = false) {
        if (v == Py_None) {
            out += "null";
        } else if (PyBool_Check(v)) {
            // Tested before the integer branch: bool is a subclass of int, and True would
            // otherwise be written as its repr, "True".
            out += v == Py_True ? "true" : "false";
        } else if (PyLong_Check(v)) {
            // The base type's repr, called directly, so an int subclass with its own __repr__
            // still gives plain digits.
            Ref digits = check(PyLong_Type.tp_repr(v));
            utf8(digits.get());
        } else if (PyFloat_Check(v)) {
            number(PyFloat_AS_DOUBLE(v));
        } else if (PyUnicode_Check(v)) {
            text(v);
        } else if (PyDict_Check(v)) {
            nested([&] { object(v, top); });
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            nested([&] { array(v); });
        } else {
            fail("Object of type %U is not JSON serializable", v);
        }
    }

private:
    // TypeError naming the type of `v` as type(v).__name__ does.
    [[noreturn]] static void fail(const char* format, PyObject* v) {
        Ref name = check(PyType_GetName(Py_TYPE(v)));
        PyErr_Format(PyExc_TypeError, format, name.get());
        throw PyError::fetch();
    }

    template <class F>
    void nested(F&& write) {
        // Deeply nested or self-containing data ends in RecursionError instead of exhausting the C
        // stack. Each successful enter needs its leave, on the throwing path too.
        if (Py_EnterRecursiveCall(" while computing the event key")) throw PyError::fetch();
        try {
            write();
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
    }

    void object(PyObject* dict, bool top) {
        static Name sent_at{"sent_at"};
        // Held, not borrowed: writing a value may run code (a subclass's __iter__) that changes the dict.
        std::vector<std::pair<Ref, Ref>> items;
        PyObject *k, *x;
        Py_ssize_t pos = 0;
        // PyDict_Next needs a dict that doesn't change, so the pairs are collected first and
        // written after the loop.
        while (PyDict_Next(dict, &pos, &k, &x)) {
            if (!PyUnicode_Check(k)) {
                fail("event keys must be text, not %U", k);
            }
            if (top && PyUnicode_Compare(k, sent_at.get()) == 0) continue;
            items.emplace_back(Ref::borrow(k), Ref::borrow(x));
        }
        // Code point order, as the interpreter sorts text; two texts always compare.
        std::stable_sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return PyUnicode_Compare(a.first.get(), b.first.get()) < 0; });
        out += '{';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            text(items[i].first.get());
            out += ':';
            value(items[i].second.get());
        }
        out += '}';
    }

    void array(PyObject* seq) {
        // A tuple of the items keeps them alive and fixes the length while value() runs.
        Ref items = check(PySequence_Tuple(seq));
        out += '[';
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            if (i) out += ',';
            value(PyTuple_GET_ITEM(items.get(), i));
        }
        out += ']';
    }

    void number(double d) {
        if (std::isnan(d)) {
            out += "NaN";
        } else if (std::isinf(d)) {
            out += d > 0 ? "Infinity" : "-Infinity";
        } else {
            // 'r' gives the shortest text that reads back as the same double, and the flag keeps a
            // whole number a float: 100.0 gives "100.0", not "100".
            char* repr = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!repr) throw PyError::fetch();
            out += repr;
            PyMem_Free(repr);
        }
    }

    void utf8(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) throw PyError::fetch();
        out.append(p, static_cast<std::size_t>(n));
    }

    void escape(Py_UCS4 cp) {
        static const char hex[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
    }

    void text(PyObject* s) {
        out += '"';
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
            Py_UCS4 cp = PyUnicode_READ(kind, data, i);
            switch (cp) {
                // `continue` here moves the for loop to the next character, past the encoding
                // below.
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\b': out += "\\b"; continue;
                case '\f': out += "\\f"; continue;
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                case '\t': out += "\\t"; continue;
                default: break;
            }
            // Surrogates must be caught before the three-byte branch, whose range includes them.
            if (cp < 0x20 || (cp >= 0xD800 && cp < 0xE000)) {
                escape(cp);
            } else if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                // U+00E9, for example, becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        out += '"';
    }
};

}  // namespace

Ref event_key(Obj event) {
    Canonical canonical;
    // {"b":1,"sent_at":"x","a":[true,null]} is hashed as {"a":[true,null],"b":1}.
    canonical.value(event.get(), true);
    const crypto::HexDigest hex = crypto::to_hex(
        crypto::sha256(reinterpret_cast<const std::uint8_t*>(canonical.out.data()), canonical.out.size()));
    return check(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
}

Ref claim(const Names& c, Obj session, Delivery& d) {
    // Optional: looked up in the module namespace at each delivery, like the bot's other
    // names, but its absence means "no ledger" rather than an error.
    PyObject* fn = PyDict_GetItemWithError(c.scope->globals, n::claim_tribute_event.get());
    // Null means either an absent name or a failed lookup; check_error() tells them apart.
    if (!fn) {
        check_error();
        return Ref();
    }
    if (fn == Py_None) return Ref();
    // The dict lent this reference; it is owned before event_key(), which may run Python code that
    // rebinds the name.
    Ref held = Ref::borrow(fn);
    // A key already in the Delivery is reused. An event that can't be written raises here, before
    // the claim is called.
    if (d.key.is_null()) d.key = event_key(d.data);
    return call(held, {session, d.key});
}

Ref repeat_line(Obj tg_id, Obj amount_major) {
    return cat("[Tribute] event already processed: tg_id="_py, tg_id, ", amount_major="_py, amount_major);
}

}  // namespace tribute_pay::event_ledger
