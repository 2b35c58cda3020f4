// Small helpers shared by the name-resolution sources (resolve*.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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

// ---------------------------------------------------------------------------
// Declarations by name

// True when `_find_decl` on this generator is the class's own method (not
// replaced on the instance or by a subclass), so its answer may be given from
// an index instead. The last object found genuine is remembered.
inline bool own_find_decl(const py::handle &self) {
    static py::object *known = new py::object();  // held, so an address is never reused
    PyObject *cls = tw::g().SciPyCSCCodeGenerator.ptr();
    if (reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())) != cls) return false;
    PyObject *f = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls)->tp_dict, "_find_decl");
    if (!f) return false;
    if (f != known->ptr()) {
        if (std::string_view(Py_TYPE(f)->tp_name) != "quillon.function") return false;
        py::object qualname = qcore::getattr_or(f, "__qualname__", py::none());
        if (!PyUnicode_Check(qualname.ptr()) || qcore::str(qualname) != "SciPyCSCCodeGenerator._find_decl") return false;
        *known = py::reinterpret_borrow<py::object>(f);
    }
    PyObject **dictptr = _PyObject_GetDictPtr(self.ptr());
    if (dictptr && *dictptr && PyDict_GetItemString(*dictptr, "_find_decl")) return false;
    return true;
}

// Positions of the declarations by name for one declarations list. Used only
// while the list holds exactly the declaration objects it was built from,
// each unchanged since (its dict version tag): a check of a few machine words
// per declaration and no Python calls. A declaration replaced, added,
// removed or edited in place has the index built again. `usable` is false
// when some declaration is not a plain dict with a plain-text name and kind
// (their comparisons could run code of their own) or the interpreter keeps no
// version tags: the lookup then goes through `_find_decl` itself.
struct DeclIndex {
    bool usable = false;
    std::vector<std::pair<PyObject *, DictStamp>> seen;  // identities only; the list holds the objects
    std::unordered_map<std::string, std::vector<Py_ssize_t>> by_name;
};

inline bool decl_index_current(const DeclIndex &ix, PyObject *decls) {
    Py_ssize_t n = PyList_GET_SIZE(decls);
    if (static_cast<size_t>(n) != ix.seen.size()) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *d = PyList_GET_ITEM(decls, i);
        if (d != ix.seen[i].first || !(ix.seen[i].second == dict_stamp(d))) return false;
    }
    return true;
}

inline bool plain_text_or_absent(PyObject *d, const char *key, std::string_view *out) {
    PyObject *v = PyDict_GetItemString(d, key);  // exact dict, str key: no code of the caller runs
    if (!v) return true;
    if (!PyUnicode_CheckExact(v)) return false;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    if (out) *out = std::string_view(p, static_cast<size_t>(n));
    return true;
}

inline DeclIndex &decl_index(PyObject *decls) {
    static auto *cache = new IdentityCache<DeclIndex>(8);
    DeclIndex *ix = cache->find(decls);
    if (ix && ix->usable && decl_index_current(*ix, decls)) return *ix;
    DeclIndex fresh;
    fresh.usable = true;
    fresh.seen.reserve(static_cast<size_t>(PyList_GET_SIZE(decls)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decls); ++i) {
        PyObject *d = PyList_GET_ITEM(decls, i);
        std::string_view name;
        bool has_name = PyDict_CheckExact(d) && PyDict_GetItemString(d, "name") != nullptr;
        if (!PyDict_CheckExact(d) || !dict_stamp(d).valid || !plain_text_or_absent(d, "name", &name) ||
            !plain_text_or_absent(d, "type", nullptr)) {
            fresh = DeclIndex{};
            break;
        }
        fresh.seen.emplace_back(d, dict_stamp(d));
        if (has_name) fresh.by_name[std::string(name)].push_back(i);
    }
    return cache->insert(py::reinterpret_borrow<py::object>(decls), std::move(fresh));
}

// `self._find_decl(name, decl_type)`: answered from the index when the method
// is the class's own and the declarations allow it, else by calling it.
inline py::object find_decl(const py::object &self, const py::object &name, const py::object &decl_type) {
    auto call_it = [&] {
        return decl_type.is_none() ? tw::call(self, "_find_decl", name) : tw::call(self, "_find_decl", name, decl_type);
    };
    if (!PyUnicode_CheckExact(name.ptr()) || !(decl_type.is_none() || PyUnicode_CheckExact(decl_type.ptr())) ||
        !own_find_decl(self))
        return call_it();
    py::object ast = self.attr("ast");
    if (!PyDict_CheckExact(ast.ptr())) return call_it();
    PyObject *decls = PyDict_GetItemString(ast.ptr(), "declarations");
    if (!decls || !PyList_CheckExact(decls)) return call_it();
    py::object hold = py::reinterpret_borrow<py::object>(decls);
    DeclIndex &ix = decl_index(decls);
    if (!ix.usable) return call_it();
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return call_it();
    }
    auto it = ix.by_name.find(std::string(p, static_cast<size_t>(n)));
    if (it == ix.by_name.end()) return py::none();
    std::vector<Py_ssize_t> positions = it->second;  // the index may be rebuilt meanwhile
    for (Py_ssize_t i : positions) {
        if (i >= PyList_GET_SIZE(decls)) break;
        PyObject *d = PyList_GET_ITEM(decls, i);
        if (decl_type.is_none()) return py::reinterpret_borrow<py::object>(d);
        PyObject *t = PyDict_GetItemString(d, "type");
        if (t && PyUnicode_Compare(t, decl_type.ptr()) == 0) return py::reinterpret_borrow<py::object>(d);
    }
    return py::none();
}

}  // namespace tw::resolve_detail
