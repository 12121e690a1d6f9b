/*
 * Builds the result of a keyword format call by joining pieces cut beforehand, so a template met
 * again isn't parsed again. format() gets the value's digits, has learn() recut the pieces when
 * the template or key isn't the kept one, then sizes and fills a single new string. A template
 * found unsuitable is remembered as well, and goes to the ordinary method call without another
 * scan.
 */
#include "pyrt/text.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace pyrt {

// Works in locals and changes the members only at the end, so an exception midway leaves the
// previous template's state whole. With key `n`, "a{{b{n}c" is cut into "a{b" and "c".
void KeywordTemplate::learn(PyObject* tmpl, PyObject* key) {
    // Cut as the interpreter's MarkupIterator reads a format string: a doubled brace is one
    // literal brace; a field runs from `{` to the `}` that closes it, nested braces counted.
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(tmpl) < 0) throw PyError::fetch();
#endif
    auto parts = std::make_unique<std::vector<Ref>>();
    bool plain = true;
    const Py_ssize_t size = PyUnicode_GET_LENGTH(tmpl);
    const int kind = PyUnicode_KIND(tmpl);
    const void* data = PyUnicode_DATA(tmpl);
    Ref literal = check(PyUnicode_New(0, 0));
    Py_ssize_t start = 0, i = 0;
    auto flush = [&](Py_ssize_t end) {  // literal += tmpl[start:end]
        if (end > start) literal = check(PyUnicode_Concat(literal.get(), check(PyUnicode_Substring(tmpl, start, end)).get()));
    };
    while (plain && i < size) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch != '{' && ch != '}') {
            ++i;
            continue;
        }
        // Braces pair from the left: "{{{n}}}" reads as "{{", "{n}", "}}".
        const bool doubled = i + 1 < size && PyUnicode_READ(kind, data, i + 1) == ch;
        if (doubled) {
            flush(i + 1);  // keeps one of the two
            start = i = i + 2;
            continue;
        }
        if (ch == '}') {
            plain = false;  // a single '}': the interpreter's ValueError
            break;
        }
        // A field: taken only when it is exactly the key, with nothing nested in it.
        Py_ssize_t close = i + 1;
        while (close < size) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, close);
            if (c == '}' || c == '{') break;
            ++close;
        }
        // "{n:{w}}" stops here at the inner brace; "{n:>5}" gets past and fails the comparison
        // with the key below.
        if (close == size || PyUnicode_READ(kind, data, close) != '}') {
            plain = false;
            break;
        }
        Ref field = check(PyUnicode_Substring(tmpl, i + 1, close));
        // -1 means either "less" or an error, hence the check_error() before the template is
        // judged.
        if (PyUnicode_Compare(field.get(), key) != 0) {
            check_error();
            plain = false;
            break;
        }
        flush(i);
        parts->push_back(std::move(literal));
        // The move left `literal` null, and flush() needs a string to append to. Adjacent fields
        // thus get an empty part between them.
        literal = check(PyUnicode_New(0, 0));
        start = i = close + 1;
    }
    if (plain) {
        flush(size);
        parts->push_back(std::move(literal));
    }
    Py_XSETREF(template_, Py_NewRef(tmpl));
    key_ = key;
    plain_ = plain;
    delete std::exchange(parts_, plain ? parts.release() : nullptr);
}

Ref KeywordTemplate::format(Obj tmpl, const Name& format_name, const Name& key, Obj value) {
    PyObject* t = tmpl.get();
    char digits[kDecimalSize];
    std::size_t ndigits = 0;
    if (PyUnicode_CheckExact(t) && (ndigits = decimal_digits(value.get(), digits)) != 0) {
        if (t != template_ || key.get() != key_) learn(t, key.get());
        if (plain_) {
            const std::vector<Ref>& parts = *parts_;
            // Can't wrap below zero: a plain template has at least its closing part, even if
            // empty.
            const std::size_t fields = parts.size() - 1;
            Py_ssize_t length = static_cast<Py_ssize_t>(fields * ndigits);
            // Digits need only ASCII; the parts may widen this, since the new string's storage
            // width is fixed at creation.
            Py_UCS4 widest = fields ? 0x7f : 0;
            for (const Ref& p : parts) {
                length += PyUnicode_GET_LENGTH(p.get());
                widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(p.get()));
            }
            Ref out = check(PyUnicode_New(length, widest));
            const int kind = PyUnicode_KIND(out.get());
            void* data = PyUnicode_DATA(out.get());
            Py_ssize_t at = 0;
            for (std::size_t k = 0; k < parts.size(); ++k) {
                PyObject* p = parts[k].get();
                const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
                // Raw bytes can be copied only between equal character widths; a narrower part is
                // widened by the other branch.
                if (PyUnicode_KIND(p) == kind)
                    std::memcpy(static_cast<char*>(data) + at * kind, PyUnicode_DATA(p),
                                static_cast<std::size_t>(n) * static_cast<std::size_t>(kind));
                else if (PyUnicode_CopyCharacters(out.get(), at, p, 0, n) < 0)
                    throw PyError::fetch();
                at += n;
                if (k == fields) break;
                for (std::size_t d = 0; d < ndigits; ++d)
                    PyUnicode_WRITE(kind, data, at + static_cast<Py_ssize_t>(d), static_cast<Py_UCS4>(digits[d]));
                at += static_cast<Py_ssize_t>(ndigits);
            }
            return out;
        }
    }
    return method(tmpl, format_name, {kw(key, value)});
}

}  // namespace pyrt
