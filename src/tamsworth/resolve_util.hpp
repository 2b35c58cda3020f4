// Small helpers shared by the name-resolution sources (resolve*.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tamsworth.hpp"

namespace tw::resolve_detail {

// True for a float (subclasses included) whose value is integral and finite,
// as float.is_integer() answers.
inline bool is_integral_float(const py::handle &o) {
    if (!PyFloat_Check(o.ptr())) return false;
    double d = PyFloat_AS_DOUBLE(o.ptr());
    return std::isfinite(d) && d == std::floor(d);
}

// int(o) by Python's rules.
inline py::object to_int(const py::handle &o) { return py::reinterpret_steal<py::object>(qcore::check(PyNumber_Long(o.ptr()))); }

// float(o) by Python's rules (numeric texts parsed).
inline py::object py_float(const py::handle &o) { return py::reinterpret_steal<py::object>(qcore::check(PyNumber_Float(o.ptr()))); }

// True when the caught error belongs to Python's ordinary exception family
// (Exception and its subclasses); interrupts and exits are not.
inline bool is_ordinary(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// A small cache of values keyed by the identity of a Python object. Each entry
// holds a strong reference to its key object, so an identity is never reused
// while the entry lives. The least recently used entry is dropped when full.
template <class T>
class IdentityCache {
public:
    explicit IdentityCache(size_t cap) : cap_(cap) {}
    T *find(PyObject *key) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i]->key.ptr() == key) {
                if (i != 0) std::rotate(entries_.begin(), entries_.begin() + i, entries_.begin() + i + 1);
                return &entries_[0]->value;
            }
        }
        return nullptr;
    }
    T &insert(const py::handle &key, T value) {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i]->key.ptr() == key.ptr()) {
                entries_.erase(entries_.begin() + i);
                break;
            }
        if (entries_.size() >= cap_) entries_.pop_back();
        auto e = std::make_unique<Entry>();
        e->key = py::reinterpret_borrow<py::object>(key);
        e->value = std::move(value);
        entries_.insert(entries_.begin(), std::move(e));
        return entries_[0]->value;
    }
    void erase(PyObject *key) {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i]->key.ptr() == key) {
                entries_.erase(entries_.begin() + i);
                return;
            }
    }

private:
    struct Entry {
        py::object key;
        T value;
    };
    size_t cap_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// A stamp that changes whenever a dict is changed, where the interpreter keeps
// a per-dict version tag (3.11: every insertion, deletion or value change
// takes a new, globally unique tag). Without one no stamp is trusted.
struct DictStamp {
    bool valid = false;
    unsigned long long version = 0;
    bool operator==(const DictStamp &o) const { return valid && o.valid && version == o.version; }
};
inline DictStamp dict_stamp(PyObject *d) {
    DictStamp s;
#if PY_VERSION_HEX < 0x030C0000
    s.valid = true;
    s.version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
#else
    (void)d;
#endif
    return s;
}

// Follows the keys of one dict that normally only grows, so that an index of
// its keys can be extended with the keys added since the last look instead of
// being rebuilt. `changed` tells whether anything at all happened since;
// `append_only` whether the keys seen so far still sit where they were seen
// (same key table, no deletion, the first and the last seen key in place), so
// that scanning on from `pos` finds exactly the new keys. Anything else (a
// deletion, a clear, a rebuilt table) asks for a scan from the start.
struct DictFollower {
    bool synced = false;
    DictStamp stamp;
    const void *table = nullptr;  // identity of the key table (changes when the dict is rebuilt or cleared)
    Py_ssize_t pos = 0;           // PyDict_Next position after the last key seen
    Py_ssize_t count = 0;         // keys seen
    Py_ssize_t first_pos = 0;     // slot of the first key seen
    py::object first, last;       // the first and last key seen (strong references)

    bool changed(PyObject *d) const { return !synced || !(stamp == dict_stamp(d)); }

    bool append_only(PyObject *d) const {
        if (!synced) return false;
        auto *dp = reinterpret_cast<PyDictObject *>(d);
        if (dp->ma_values) return false;  // a split table: never followed
        if (static_cast<const void *>(dp->ma_keys) != table) return false;
        if (PyDict_GET_SIZE(d) < count) return false;
        if (count == 0) return true;
        PyObject *k, *v;
        Py_ssize_t p = first_pos;
        if (!PyDict_Next(d, &p, &k, &v) || p != first_pos + 1 || k != first.ptr()) return false;
        p = pos - 1;
        if (!PyDict_Next(d, &p, &k, &v) || p != pos || k != last.ptr()) return false;
        return true;
    }

    void reset() { *this = DictFollower{}; }

    // Scans on from `pos`, calling `on_key` for each key not seen yet.
    template <class F>
    void scan(PyObject *d, F &&on_key) {
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (count == 0) {
                first = py::reinterpret_borrow<py::object>(k);
                first_pos = pos - 1;
            }
            ++count;
            last = py::reinterpret_borrow<py::object>(k);
            on_key(k);
        }
        synced = true;
        stamp = dict_stamp(d);
        table = reinterpret_cast<PyDictObject *>(d)->ma_keys;
    }
};

}  // namespace tw::resolve_detail
