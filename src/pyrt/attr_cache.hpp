// Attribute reads and method calls that remember, per call site, where the attribute lives.
//
// A site keeps what it learnt about the last type it saw, under that type's version tag: the
// interpreter resets the tag whenever the type or one of its bases changes (an attribute set
// or deleted on the class, a new __getattr__, a changed __bases__), and never gives the same
// tag to another type, so while the tag of the object's type is the one remembered, the
// lookup would find the same thing again. Only cases where the answer cannot depend on the
// instance beyond one slot are taken directly; everything else (instance dicts, properties,
// __getattr__, other descriptors, a slot that is empty, a type of its own getattr) goes the
// interpreter's general way, with its own results and errors.
//
//     Ref chat = PYRT_ATTR(message, n::chat);                 // message.chat
//     PYRT_METHOD(builder, n::row, {button});                 // builder.row(button)
//     co_await PYRT_METHOD(state, n::update_data, {kw(...)});
#pragma once

#include "pyrt/call.hpp"

#include <cstdint>

namespace pyrt {

class AttrSite {
public:
    constexpr AttrSite() noexcept = default;
    AttrSite(const AttrSite&) = delete;
    AttrSite& operator=(const AttrSite&) = delete;

    // o.name
    Ref get(Obj o, const Name& name) {
        PyObject* self = o.get();
        if (Py_TYPE(self)->tp_version_tag == tag_ && kind_ == Kind::slot) {
            PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset_);
            if (value) return Ref::borrow(value);
        }
        return get_slow(o, name);
    }

    // o.name(args...), as the interpreter's method call does.
    Ref call(Obj o, const Name& name) {
        if (Py_TYPE(o.get())->tp_version_tag == tag_ && kind_ == Kind::unbound) return call_unbound(o, name, nullptr);
        return call_slow(o, name, nullptr);
    }
    Ref call(Obj o, const Name& name, const Args& args) {
        if (Py_TYPE(o.get())->tp_version_tag == tag_ && kind_ == Kind::unbound) return call_unbound(o, name, &args);
        return call_slow(o, name, &args);
    }

private:
    enum class Kind : std::uint8_t {
        none,     // learnt: nothing to take directly for this type
        slot,     // a __slots__ member: the object's own pointer at offset_
        unbound,  // a function of the type, for a type without instance dicts: func(o, ...)
    };

    // Kept out of the bodies: a site takes them once per type it meets, and inlined they would
    // stand between the hot steps of every body with a site.
    [[gnu::cold, gnu::noinline]] Ref get_slow(Obj o, const Name& name);
    [[gnu::cold, gnu::noinline]] Ref call_slow(Obj o, const Name& name, const Args* args);
    Ref call_unbound(Obj o, const Name& name, const Args* args);  // args: null for none
    void learn(PyTypeObject* type, const Name& name, bool for_call) noexcept;
    PyObject* kwnames(const Args& args, std::size_t first);  // the names from args[first] on

    unsigned int tag_ = 0;  // 0 is never a valid tag: nothing learnt yet
    Kind kind_ = Kind::none;
    Py_ssize_t offset_ = 0;
    PyObject* function_ = nullptr;  // borrowed from the type's dict, which holds it while the tag holds
    // The keyword names of the site's last call and their tuple, kept for the process's life
    // as a compiled call keeps its constant.
    static constexpr std::size_t kKeywords = 8;
    const Name* names_[kKeywords] = {};
    std::size_t nnames_ = 0;
    PyObject* kwnames_ = nullptr;
};

namespace detail {
// One site per distinct Tag type: each lambda type named in PYRT_ATTR / PYRT_METHOD is new.
template <class Tag>
AttrSite& attr_site() noexcept {
    static constinit AttrSite site;
    return site;
}
}  // namespace detail

}  // namespace pyrt

#define PYRT_ATTR(o, name) (::pyrt::detail::attr_site<decltype([] {})>().get((o), (name)))
#define PYRT_METHOD(o, name, ...) \
    (::pyrt::detail::attr_site<decltype([] {})>().call((o), (name) __VA_OPT__(, ) __VA_ARGS__))
