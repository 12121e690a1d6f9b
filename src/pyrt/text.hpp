// template.format(key=value) for a text template read at call time.
#pragma once

#include "pyrt/call.hpp"

#include <vector>

namespace pyrt {

// One call site of `template.format(key=value)`. An exact str template whose only fields are
// `{key}` (literal text and doubled braces around them) with an exact int value that fits in a
// word gives the literal parts with the int's digits between them: what str.format makes of it,
// since an exact str's format method cannot be rebound and format(int, "") is str(int). The
// parts are cut once per template object and kept while it is the one met; any other template
// or value (a spec, a conversion, another field, a brace error) is called as it is.
class KeywordTemplate {
public:
    constexpr KeywordTemplate() noexcept = default;
    KeywordTemplate(const KeywordTemplate&) = delete;
    KeywordTemplate& operator=(const KeywordTemplate&) = delete;

    Ref format(Obj tmpl, const Name& format_name, const Name& key, Obj value);

private:
    [[gnu::noinline]] void learn(PyObject* tmpl, PyObject* key);

    PyObject* template_ = nullptr;  // owned while kept, so its address names no other object
    PyObject* key_ = nullptr;       // identity only: an interned name, alive for the process
    bool plain_ = false;            // the template is literal text and `{key}` fields only
    std::vector<Ref>* parts_ = nullptr;  // the literal parts, one more than the fields
};

}  // namespace pyrt
