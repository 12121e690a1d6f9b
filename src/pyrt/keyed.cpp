#include "pyrt/keyed.hpp"

#include "pyrt/error.hpp"

#include <cstdint>
#include <optional>

// The dict functions that take a known hash are the interpreter's own (public up to 3.12,
// exported but declared internally in 3.13), checked on 3.11 to 3.13; any other interpreter
// gets the plain calls, which hash the key again.
#define PYRT_KNOWN_HASH_DICT (PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000)
#if PY_VERSION_HEX >= 0x030D0000 && PYRT_KNOWN_HASH_DICT
extern "C" {
PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item, Py_hash_t hash);
PyAPI_FUNC(int) _PyDict_DelItem_KnownHash(PyObject* mp, PyObject* key, Py_hash_t hash);
}
#endif

namespace pyrt {

namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;
constexpr u64 kModulus = (u64(1) << 61) - 1;  // sys.hash_info.modulus on 64-bit builds
static_assert(sizeof(Py_hash_t) == 8, "the numeric hash below is the 64-bit one");

u64 mul_mod(u64 a, u64 b) noexcept { return static_cast<u64>((static_cast<u128>(a) * b) % kModulus); }
u64 pow_mod(u64 base, u64 exp) noexcept {
    u64 result = 1;
    for (; exp; exp >>= 1, base = mul_mod(base, base))
        if (exp & 1) result = mul_mod(result, base);
    return result;
}

// The hash of the finite number [-]digits.digits that str() of a C Decimal writes as `text`
// ("-12.50", "0.01"); nothing for the exponent form (1.5E+3), the special values and
// coefficients past 18 digits, which are hashed by the type itself.
std::optional<Py_hash_t> decimal_text_hash(const char* s, Py_ssize_t n) noexcept {
    Py_ssize_t i = 0;
    const bool negative = n > 0 && s[0] == '-';
    if (negative) ++i;
    u64 coefficient = 0;
    int digits = 0;
    u64 places = 0;
    bool point = false;
    for (; i < n; ++i) {
        if (s[i] == '.' && !point) {
            point = true;
            continue;
        }
        if (s[i] < '0' || s[i] > '9' || ++digits > 18) return std::nullopt;
        coefficient = coefficient * 10 + static_cast<u64>(s[i] - '0');
        if (point) ++places;
    }
    if (digits == 0) return std::nullopt;
    // coefficient / 10**places modulo the prime: times the inverse of 10 (Fermat), `places` times.
    static const u64 inverse_of_ten = pow_mod(10, kModulus - 2);
    auto h = static_cast<Py_hash_t>(mul_mod(coefficient % kModulus, pow_mod(inverse_of_ten, places)));
    if (negative) h = -h;
    return h == -1 ? -2 : h;
}

bool is_c_decimal(PyObject* o) noexcept { return c_decimal.matches(Py_TYPE(o)); }

// hash(d) of an exact C Decimal, from its text where that gives it.
std::optional<Py_hash_t> decimal_hash(PyObject* d) {
    Ref text = check(PyObject_Str(d));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!s) throw PyError::fetch();
    return decimal_text_hash(s, n);
}

}  // namespace

// Types whose hash runs no code of anyone's but the interpreter's: hashing once or at each
// dict operation cannot be told apart.
bool pure_hash(PyObject* o) noexcept {
    return PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || o == Py_None || is_c_decimal(o);
}

Py_hash_t hash_of(Obj key) {
    PyObject* k = key.get();
    if (PyTuple_CheckExact(k)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
            if (!pure_hash(PyTuple_GET_ITEM(k, i))) return -1;
        // The same tuple with each C Decimal replaced by the int of its hash (an int below the
        // modulus hashes to itself): the same item hashes, so the same tuple hash.
        const Py_ssize_t n = PyTuple_GET_SIZE(k);
        Ref stand_in;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(k, i);
            if (!is_c_decimal(item)) continue;
            std::optional<Py_hash_t> h = decimal_hash(item);
            if (!h) continue;
            if (stand_in.is_null()) {
                // A new tuple of its own, seen by no one else, so its items may be replaced.
                stand_in = check(PyTuple_New(n));
                for (Py_ssize_t j = 0; j < n; ++j) PyTuple_SET_ITEM(stand_in.get(), j, Py_NewRef(PyTuple_GET_ITEM(k, j)));
            }
            PyObject* old = PyTuple_GET_ITEM(stand_in.get(), i);
            PyTuple_SET_ITEM(stand_in.get(), i, check(PyLong_FromSsize_t(*h)).release());
            Py_DECREF(old);
        }
        if (!stand_in.is_null()) k = stand_in.get();
        Py_hash_t h = PyObject_Hash(k);
        if (h == -1) throw PyError::fetch();
        return h;
    }
    if (!pure_hash(k)) return -1;
    if (is_c_decimal(k))
        if (std::optional<Py_hash_t> h = decimal_hash(k)) return *h;
    Py_hash_t h = PyObject_Hash(k);
    if (h == -1) throw PyError::fetch();
    return h;
}

PyObject* dict_find(Obj dict, Obj key, Py_hash_t hash) noexcept {
#if PYRT_KNOWN_HASH_DICT
    if (hash != -1) return _PyDict_GetItem_KnownHash(dict.get(), key.get(), hash);
#endif
    return PyDict_GetItemWithError(dict.get(), key.get());
}

void dict_set(Obj dict, Obj key, Obj value, Py_hash_t hash) {
#if PYRT_KNOWN_HASH_DICT
    if (hash != -1) {
        check(_PyDict_SetItem_KnownHash(dict.get(), key.get(), value.get(), hash));
        return;
    }
#endif
    check(PyDict_SetItem(dict.get(), key.get(), value.get()));
}

int dict_remove(Obj dict, Obj key, Py_hash_t hash) noexcept {
#if PYRT_KNOWN_HASH_DICT
    if (hash != -1) return _PyDict_DelItem_KnownHash(dict.get(), key.get(), hash);
#endif
    return PyDict_DelItem(dict.get(), key.get());
}

}  // namespace pyrt
