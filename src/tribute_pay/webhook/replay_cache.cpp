#include "tribute_pay/webhook/replay_cache.hpp"

#include "tribute_pay/host/names.hpp"

#include <cmath>
#include <deque>

namespace tribute_pay {

using namespace pyrt;

namespace {

// The walk the cache's contract describes: a snapshot of the keys, each removed when older
// than the time-to-live. Works on any mapping and any time values.
bool seen_by_walking(Obj recent, Obj sig_norm, Obj now, Obj ttl, bool record) {
    Ref snapshot = check(PySequence_List(method(recent, n::keys).get()));
    for (Py_ssize_t i = 0, size = PyList_GET_SIZE(snapshot.get()); i < size; ++i) {
        PyObject* k = PyList_GET_ITEM(snapshot.get(), i);
        PyObject* stored = nullptr;
        Ref stored_ref;
        if (PyDict_Check(recent.get())) {
            stored = PyDict_GetItemWithError(recent.get(), k);
            if (!stored) {
                check_error();
                continue;  // already gone
            }
            stored_ref = Ref::borrow(stored);
        } else {
            stored_ref = item(recent, k);
        }
        Ref age = check(PyNumber_Subtract(now.get(), stored_ref.get()));
        if (compare(age, ttl, Py_GT)) method(recent, n::pop, {k, Py_None});
    }
    if (check(PySequence_Contains(recent.get(), sig_norm.get()))) return true;
    if (!record) return false;
    check(PyObject_SetItem(recent.get(), sig_norm.get(), now.get()));
    return false;
}

#if PY_VERSION_HEX >= 0x030C0000

// A mirror of the cache dict in insertion order. It is trusted only while every change of the
// dict since it was built was made here, which a dict watcher tells; any other change (the host
// may read or edit the cache between deliveries) makes the next delivery rebuild it.
struct Mirror {
    struct Entry {
        Ref key;
        double seen;
    };
    Ref dict;  // the dict mirrored, kept alive so its identity cannot be reused
    std::deque<Entry> entries;
    bool trusted = false;
    bool ordered = true;  // times never decrease along the entries
    bool writing = false;
    int watcher = -1;
};

Mirror& mirror() {
    static Mirror* m = new Mirror();  // never destroyed: it may outlive the interpreter's objects
    return *m;
}

int on_dict_event(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    Mirror& m = mirror();
    if (dict == m.dict.get() && !m.writing) m.trusted = false;
    return 0;
}

bool as_double(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v > (1LL << 53) || v < -(1LL << 53)) return false;  // only where the double is exact
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

// Follows the dict the module now names, and rebuilds the mirror when it cannot be trusted.
// False when the contents are not all plain float times, which only the walk handles.
bool attach(Mirror& m, PyObject* dict) {
    if (m.watcher < 0) {
        m.watcher = PyDict_AddWatcher(on_dict_event);
        if (m.watcher < 0) {
            PyErr_Clear();
            return false;
        }
    }
    if (m.dict.get() != dict) {
        if (!m.dict.is_null()) PyDict_Unwatch(m.watcher, m.dict.get());
        m.entries.clear();
        m.trusted = false;
        m.dict = Ref::borrow(dict);
        check(PyDict_Watch(m.watcher, dict));
    }
    if (m.trusted) return true;
    m.entries.clear();
    m.ordered = true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyFloat_CheckExact(value)) {
            m.entries.clear();
            return false;
        }
        double seen = PyFloat_AS_DOUBLE(value);
        if (!m.entries.empty() && !(m.entries.back().seen <= seen)) m.ordered = false;
        m.entries.push_back({Ref::borrow(key), seen});
    }
    m.trusted = true;
    return true;
}

class Writing {
public:
    explicit Writing(Mirror& m) : m_(m) { m_.writing = true; }
    ~Writing() { m_.writing = false; }

private:
    Mirror& m_;
};

bool seen_by_mirror(Mirror& m, PyObject* dict, PyObject* sig_norm, PyObject* now_obj, double now, double ttl,
                    bool record) {
    auto expired = [&](double seen) { return now - seen > ttl; };
    if (m.ordered) {
        // Times in insertion order: the expired entries are a prefix.
        while (!m.entries.empty() && expired(m.entries.front().seen)) {
            Ref key = std::move(m.entries.front().key);
            m.entries.pop_front();
            Writing w(m);
            check(PyDict_DelItem(dict, key.get()));
        }
    } else {
        std::deque<Mirror::Entry> kept;
        for (Mirror::Entry& e : m.entries) {
            if (expired(e.seen)) {
                Writing w(m);
                check(PyDict_DelItem(dict, e.key.get()));
            } else {
                kept.push_back(std::move(e));
            }
        }
        m.entries.swap(kept);
        m.ordered = true;
        for (std::size_t i = 1; i < m.entries.size(); ++i)
            if (!(m.entries[i - 1].seen <= m.entries[i].seen)) m.ordered = false;
    }
    int present = check(PyDict_Contains(dict, sig_norm));
    if (present) return true;
    if (!record) return false;
    {
        Writing w(m);
        check(PyDict_SetItem(dict, sig_norm, now_obj));
    }
    if (!m.entries.empty() && !(m.entries.back().seen <= now)) m.ordered = false;
    m.entries.push_back({Ref::borrow(sig_norm), now});
    return false;
}

#endif

}  // namespace

bool replay_seen(Obj recent, Obj sig_norm, Obj now, Obj ttl, bool record) {
#if PY_VERSION_HEX >= 0x030C0000
    double now_d = 0, ttl_d = 0;
    if (PyDict_CheckExact(recent.get()) && PyFloat_CheckExact(now.get()) && as_double(ttl.get(), ttl_d)) {
        now_d = PyFloat_AS_DOUBLE(now.get());
        Mirror& m = mirror();
        bool usable;
        try {
            usable = attach(m, recent.get());
        } catch (...) {
            m.trusted = false;
            throw;
        }
        if (usable) {
            try {
                return seen_by_mirror(m, recent.get(), sig_norm.get(), now.get(), now_d, ttl_d, record);
            } catch (...) {
                m.trusted = false;  // part-way: rebuild from the dict next time
                throw;
            }
        }
    }
#endif
    return seen_by_walking(recent, sig_norm, now, ttl, record);
}

}  // namespace tribute_pay
