// The payment link and the currency tables shared by the dialogue and the webhook.
#include "tribute_pay/functions.hpp"
#include "tribute_pay/host/host.hpp"

#include <string_view>

namespace tribute_pay {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

struct Symbol {
    std::string_view code;
    Name sign;
};
const Symbol kSymbols[] = {
    {"RUB", Name("₽")}, {"EUR", Name("€")}, {"USD", Name("$")},
    {"GBP", Name("£")}, {"UAH", Name("₴")}, {"KZT", Name("₸")},
};

struct Scale {
    std::string_view code;
    long long minor_units;
};
constexpr Scale kScales[] = {
    {"RUB", 100}, {"EUR", 100}, {"USD", 100}, {"GBP", 100}, {"UAH", 100},
    {"KZT", 100}, {"BYN", 100}, {"JPY", 1},   {"KRW", 1},
};
constexpr long long kDefaultScale = 100;

// The upper-case form of a currency code ("" for none or empty), as the tables are keyed.
// Anything else that is true must have an upper-case conversion, or the call fails as it would.
Ref table_key(Obj code) {
    PyObject* text = code.get();
    // An exact text of ASCII capitals and digits (a currency code as configured) is its own
    // upper-case form: nothing to convert, and no call that could behave otherwise.
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text) && PyUnicode_GET_LENGTH(text) > 0) {
        const Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
        Py_ssize_t i = 0, size = PyUnicode_GET_LENGTH(text);
        while (i < size && ((chars[i] >= 'A' && chars[i] <= 'Z') || (chars[i] >= '0' && chars[i] <= '9'))) ++i;
        if (i == size) return code.ref();
    }
    if (!truthy(code)) return ""_py.ref();
    return method(code, n::upper);
}

// The key as UTF-8 for the table look-up; a key that is not text, or has no UTF-8 form (a lone
// surrogate, which no listed code holds), matches no row, as in a dict look-up.
std::string_view key_view(const Ref& key) {
    if (!PyUnicode_Check(key.get())) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key.get(), &size);
    if (!utf8) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PyError::fetch();
        PyErr_Clear();
        return {};
    }
    return {utf8, static_cast<std::size_t>(size)};
}

}  // namespace

Ref currency_symbol(Call c) {
    Ref key = table_key(c[0]);
    std::string_view k = key_view(key);
    for (const Symbol& s : kSymbols)
        if (s.code == k) return s.sign.ref();
    return ""_py.ref();
}

Ref minor_scale(Call c) {
    Ref key = table_key(c[0]);
    std::string_view k = key_view(key);
    for (const Scale& s : kScales)
        if (s.code == k) return integer(s.minor_units);
    return integer(kDefaultScale);
}

// One link for every user and amount: the amount credited is the one the payment service
// reports, not the one chosen in the chat.
Ref generate_tribute_link(Call c) { return c(n::TRIBUTE_LINK); }

}  // namespace tribute_pay
