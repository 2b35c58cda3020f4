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

// A stamp that changes whenever a dict is changed: its length and, where the
// interpreter keeps one, its version tag.
struct DictStamp {
    Py_ssize_t len = -1;
    unsigned long long version = 0;
    bool operator==(const DictStamp &o) const { return len == o.len && version == o.version; }
};
inline DictStamp dict_stamp(PyObject *d) {
    DictStamp s;
    s.len = PyDict_GET_SIZE(d);
#if PY_VERSION_HEX < 0x030C0000
    s.version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
#endif
    return s;
}

}  // namespace tw::resolve_detail
