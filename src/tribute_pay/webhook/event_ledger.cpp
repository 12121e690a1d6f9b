#include "tribute_pay/webhook/event_ledger.hpp"

#include "tribute_pay/host/names.hpp"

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

// SHA-256 (FIPS 180-4) of a byte string.
class Sha256 {
public:
    Sha256() noexcept
        : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

    void update(const unsigned char* p, std::size_t n) noexcept {
        length_ += n;
        while (n > 0) {
            std::size_t take = std::min(n, block_.size() - used_);
            std::copy(p, p + take, block_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ += take;
            p += take;
            n -= take;
            if (used_ == block_.size()) {
                compress();
                used_ = 0;
            }
        }
    }

    std::array<unsigned char, 32> finish() noexcept {
        std::uint64_t bits = static_cast<std::uint64_t>(length_) * 8;
        const unsigned char one = 0x80, zero = 0;
        update(&one, 1);
        while (used_ != 56) update(&zero, 1);
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(tail, 8);
        std::array<unsigned char, 32> out{};
        for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
        return out;
    }

private:
    static std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

    void compress() noexcept {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
                   (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        std::uint32_t add[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i) h_[i] += add[i];
    }

    std::uint32_t h_[8];
    std::array<unsigned char, 64> block_{};
    std::size_t used_ = 0;
    std::size_t length_ = 0;
};

// Writes one value of the parsed event in the canonical form (see the header).
class Canonical {
public:
    std::string out;

    void value(PyObject* v, bool top = false) {
        if (v == Py_None) {
            out += "null";
        } else if (PyBool_Check(v)) {
            out += v == Py_True ? "true" : "false";
        } else if (PyLong_Check(v)) {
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
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\b': out += "\\b"; continue;
                case '\f': out += "\\f"; continue;
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                case '\t': out += "\\t"; continue;
                default: break;
            }
            if (cp < 0x20 || (cp >= 0xD800 && cp < 0xE000)) {
                escape(cp);
            } else if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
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
    canonical.value(event.get(), true);
    Sha256 sha;
    sha.update(reinterpret_cast<const unsigned char*>(canonical.out.data()), canonical.out.size());
    static const char hex[] = "0123456789abcdef";
    char digest[64];
    std::size_t i = 0;
    for (unsigned char byte : sha.finish()) {
        digest[i++] = hex[byte >> 4];
        digest[i++] = hex[byte & 0xF];
    }
    return check(PyUnicode_FromStringAndSize(digest, 64));
}

Ref claim(const Names& c, Obj session, Obj event) {
    // Optional: looked up in the module namespace at each delivery, like the bot's other
    // names, but its absence means "no ledger" rather than an error.
    PyObject* fn = PyDict_GetItemWithError(c.scope->globals, n::claim_tribute_event.get());
    if (!fn) {
        check_error();
        return Ref();
    }
    if (fn == Py_None) return Ref();
    Ref held = Ref::borrow(fn);
    return call(held, {session, event_key(event)});
}

Ref repeat_line(Obj tg_id, Obj amount_major) {
    return cat("[Tribute] event already processed: tg_id="_py, tg_id, ", amount_major="_py, amount_major);
}

}  // namespace tribute_pay::event_ledger
