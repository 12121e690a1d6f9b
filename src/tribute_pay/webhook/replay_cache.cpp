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

// The cache is kept flat by a mirror of its dict where the interpreter tells whether anything
// but this file changed the dict: a dict watcher from 3.12, the dict's version tag (a private
// field, read on 3.11 only) before. Elsewhere every delivery walks the cache.
#if PY_VERSION_HEX >= 0x030C0000
#define TP_REPLAY_WATCHED 1
#elif PY_VERSION_HEX >= 0x030B0000
#define TP_REPLAY_VERSIONED 1
#endif

#if defined(TP_REPLAY_WATCHED) || defined(TP_REPLAY_VERSIONED)

// A mirror of the cache dict in insertion order. It is trusted only while every change of the
// dict since it was built was made here or is known to it; any other change (the host may read
// or edit the cache between deliveries) makes the next delivery rebuild it.
struct Mirror {
    struct Entry {
        Ref key;
        double seen;
    };
    Ref dict;  // the dict mirrored, kept alive so its identity cannot be reused
    std::deque<Entry> entries;
    bool ordered = true;  // times never decrease along the entries
    bool trusted = false;
#ifdef TP_REPLAY_WATCHED
    bool writing = false;
    int watcher = -1;
#else
    // The dict's version tag after the last change made or seen here. Every change of any dict
    // gives it a new tag, never given before, so an equal tag means no change since.
    std::uint64_t version = 0;
#endif

    void append(PyObject* key, double seen) {
        if (!entries.empty() && !(entries.back().seen <= seen)) ordered = false;
        entries.push_back({Ref::borrow(key), seen});
    }
};

Mirror& mirror() {
    static Mirror* m = new Mirror();  // never destroyed: it may outlive the interpreter's objects
    return *m;
}

void distrust(Mirror& m) noexcept { m.trusted = false; }

#ifdef TP_REPLAY_VERSIONED
std::uint64_t version_of(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

bool trusted(const Mirror& m, PyObject* dict) noexcept { return m.trusted && version_of(dict) == m.version; }

// Runs a change of the dict made here; the mirror stays trusted if it was before.
template <class F>
void write(Mirror& m, PyObject* dict, F&& change) {
    const bool was = trusted(m, dict);
    change();
    if (was) m.version = version_of(dict);
}
#else
bool trusted(const Mirror& m, PyObject*) noexcept { return m.trusted; }

template <class F>
void write(Mirror& m, PyObject*, F&& change) {
    m.writing = true;
    try {
        change();
    } catch (...) {
        m.writing = false;
        throw;
    }
    m.writing = false;
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* value) {
    Mirror& m = mirror();
    if (dict != m.dict.get() || m.writing || !m.trusted) return 0;
    // A text key the host adds with a plain float time goes where the dict puts it, at the end:
    // the mirror stays the dict's. Any other change is left to the next delivery's rebuild.
    if (event == PyDict_EVENT_ADDED && PyUnicode_CheckExact(key) && PyFloat_CheckExact(value)) {
        try {
            m.append(key, PyFloat_AS_DOUBLE(value));
            return 0;
        } catch (...) {
            m.entries.clear();  // no memory for it: rebuilt from the dict next time
        }
    }
    m.trusted = false;
    return 0;
}
#endif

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
// False when the contents are not all exact text keys with plain float times, which only the
// walk handles: a key of another type may run the host's code in the middle of a change made
// here, which the mirror would then miss.
bool attach(Mirror& m, PyObject* dict) {
#ifdef TP_REPLAY_WATCHED
    if (m.watcher < 0) {
        m.watcher = PyDict_AddWatcher(on_dict_event);
        if (m.watcher < 0) {
            PyErr_Clear();
            return false;
        }
    }
#endif
    if (m.dict.get() != dict) {
#ifdef TP_REPLAY_WATCHED
        if (!m.dict.is_null()) PyDict_Unwatch(m.watcher, m.dict.get());
#endif
        m.entries.clear();
        distrust(m);
        m.dict = Ref::borrow(dict);
#ifdef TP_REPLAY_WATCHED
        check(PyDict_Watch(m.watcher, dict));
#endif
    }
    if (trusted(m, dict)) return true;
    m.entries.clear();
    m.ordered = true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyFloat_CheckExact(value)) {
            m.entries.clear();
            return false;
        }
        m.append(key, PyFloat_AS_DOUBLE(value));
    }
    m.trusted = true;
#ifdef TP_REPLAY_VERSIONED
    m.version = version_of(dict);
#endif
    return true;
}

// del dict[key], as the walk's pop(key, None) does it: a key already gone is no error. The
// mirror then no longer matches the dict, and is rebuilt next time.
void remove(Mirror& m, PyObject* dict, PyObject* key) {
    write(m, dict, [&] {
        if (PyDict_DelItem(dict, key) == 0) return;
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError::fetch();
        PyErr_Clear();
        distrust(m);
    });
}

bool seen_by_mirror(Mirror& m, PyObject* dict, PyObject* sig_norm, PyObject* now_obj, double now, double ttl,
                    bool record) {
    auto expired = [&](double seen) { return now - seen > ttl; };
    if (m.ordered) {
        // Times in insertion order: the expired entries are a prefix.
        while (!m.entries.empty() && expired(m.entries.front().seen)) {
            Ref key = std::move(m.entries.front().key);
            m.entries.pop_front();
            remove(m, dict, key.get());
        }
    } else {
        std::deque<Mirror::Entry> kept;
        for (Mirror::Entry& e : m.entries) {
            if (expired(e.seen))
                remove(m, dict, e.key.get());
            else
                kept.push_back(std::move(e));
        }
        m.entries.swap(kept);
        m.ordered = true;
        for (std::size_t i = 1; i < m.entries.size(); ++i)
            if (!(m.entries[i - 1].seen <= m.entries[i].seen)) m.ordered = false;
    }
    int present = check(PyDict_Contains(dict, sig_norm));
    if (present) return true;
    if (!record) return false;
    write(m, dict, [&] { check(PyDict_SetItem(dict, sig_norm, now_obj)); });
    m.append(sig_norm, now);
    return false;
}

#endif

}  // namespace

bool replay_seen(Obj recent, Obj sig_norm, Obj now, Obj ttl, bool record) {
#if defined(TP_REPLAY_WATCHED) || defined(TP_REPLAY_VERSIONED)
    double now_d = 0, ttl_d = 0;
    if (PyDict_CheckExact(recent.get()) && PyUnicode_CheckExact(sig_norm.get()) && PyFloat_CheckExact(now.get()) &&
        as_double(ttl.get(), ttl_d)) {
        now_d = PyFloat_AS_DOUBLE(now.get());
        Mirror& m = mirror();
        bool usable;
        try {
            usable = attach(m, recent.get());
        } catch (...) {
            distrust(m);
            throw;
        }
        if (usable) {
            try {
                return seen_by_mirror(m, recent.get(), sig_norm.get(), now.get(), now_d, ttl_d, record);
            } catch (...) {
                distrust(m);  // part-way: rebuild from the dict next time
                throw;
            }
        }
    }
#endif
    return seen_by_walking(recent, sig_norm, now, ttl, record);
}

}  // namespace tribute_pay
