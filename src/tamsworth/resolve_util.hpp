// Small helpers shared by the name-resolution sources (resolve*.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pycache.hpp"
#include "tamsworth.hpp"

namespace tw::resolve_detail {

using tw::cache::dict_stamp;
using tw::cache::DictStamp;
using tw::cache::IdentityCache;

// True for a float (subclasses included) whose value is integral and finite,
// as float.is_integer() answers.
inline bool is_integral_float(const py::handle &o) {
    if (!PyFloat_Check(o.ptr())) return false;
    double d = PyFloat_AS_DOUBLE(o.ptr());
    return std::isfinite(d) && d == std::floor(d);
}

using qcore::is_ordinary;

// o == text: by text for a str, by Python's equality for anything else (a
// value of the model may define its own).
inline bool str_eq(const py::handle &o, const char *text) {
    if (PyUnicode_Check(o.ptr())) return PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
    return qcore::py_eq(o, qcore::to_pystr(text));
}
using tw::py_float;
using tw::to_int;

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
        const void *keys = qcore::priv::dict_key_table(d);
        if (!keys) return false;  // a split table, or no way to tell: never followed
        if (keys != table) return false;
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
        table = qcore::priv::dict_key_table(d);
    }
};

// ---------------------------------------------------------------------------
// Declarations by name

// `self._find_decl(name, decl_type)`, looked up on the instance (the method
// answers from its declaration index).
inline py::object find_decl(const py::object &self, const py::object &name, const py::object &decl_type) {
    return decl_type.is_none() ? tw::call(self, "_find_decl", name) : tw::call(self, "_find_decl", name, decl_type);
}

}  // namespace tw::resolve_detail
