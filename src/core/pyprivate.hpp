// The one home of what the caches need to know about CPython objects beyond
// their values: whether a dict changed, whether it only grew, where a probe of
// a large dict will read (a prefetch hint), a type's own
// namespace, a lookup along a type's method resolution order, an instance's
// attribute dict, the size of an int.
//
// Every supported version answers every question at the same cost:
// - 3.11 reads the dict's version tag and key table (the only way there);
// - 3.12 and later watch the dicts asked about through the public dict
//   watchers (PyDict_AddWatcher/PyDict_Watch), which tell of every change, and
//   keep the stamps themselves;
// - the rest is public API on every version.
// With the CMake option QUILLON_PUBLIC_API_ONLY no private field or function is
// used at all: on 3.11 a dict then has no stamp (callers must treat an empty
// answer as "unknown" and stay correct with it, the indexes scan).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#if PY_VERSION_HEX >= 0x030C0000
#define QUILLON_DICT_WATCHERS 1
#elif !defined(QUILLON_PUBLIC_API_ONLY)
#define QUILLON_DICT_TAGS 1
#endif

namespace qcore::priv {

// Whether dicts get stamps (dict_version/dict_layout give answers).
inline constexpr bool kDictStamps =
#if defined(QUILLON_DICT_WATCHERS) || defined(QUILLON_DICT_TAGS)
    true;
#else
    false;
#endif

#ifdef QUILLON_DICT_WATCHERS
namespace watch {
// The stamps of a watched dict: `version` changes at every change of the dict,
// `layout` at every change other than adding a key or replacing a value.
struct Stamps {
    std::uint64_t version, layout;
};
// The stamps of `d` (an exact or derived dict), watched from now on; null when
// no watcher can be had (every slot of the interpreter taken).
const Stamps *stamps(PyObject *d);
}  // namespace watch
#endif

// A stamp that changes whenever dict `d` changes, unique in the process (no
// other dict, living or gone, has had it), or empty: nothing remembered about
// a dict without a stamp may be trusted.
inline std::optional<std::uint64_t> dict_version(PyObject *d) {
#if defined(QUILLON_DICT_WATCHERS)
    if (const watch::Stamps *s = watch::stamps(d)) return s->version;
    return std::nullopt;
#elif defined(QUILLON_DICT_TAGS)
    return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
#else
    (void)d;
    return std::nullopt;
#endif
}

// A stamp that stays the same while dict `d` only gains keys and has values
// replaced (each key then keeps its position in iteration, PyDict_Next's
// `pos`), or empty when that cannot be told: then nothing may be assumed about
// positions. On 3.11 it is the identity of a combined dict's key table (it
// changes when the table is rebuilt or cleared; a split table has none).
inline std::optional<std::uint64_t> dict_layout(PyObject *d) {
#if defined(QUILLON_DICT_WATCHERS)
    if (const watch::Stamps *s = watch::stamps(d)) return s->layout;
    return std::nullopt;
#elif defined(QUILLON_DICT_TAGS)
    auto *dp = reinterpret_cast<PyDictObject *>(d);
    if (dp->ma_values) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(dp->ma_keys);
#else
    (void)d;
    return std::nullopt;
#endif
}

// A probe of an exact dict's index table for one hash, followed ahead of the
// look-up that will make it, to bring the slots and entries it will read into
// the cache: a hint only, nothing read here decides anything, and on a
// version whose key table is not known here it does nothing. 3.11's key table
// (Objects/dictobject.c): a header, then the index table of 2^dk_log2_size
// slots (4 bytes each from 2^16 slots to 2^31), then the entries, 24 bytes
// (hash, key, value) each in a table of general keys (dk_kind 0); a probe
// starts at hash & mask and goes on at (i * 5 + perturb + 1) & mask, perturb
// starting at the hash and shifted right by 5 before each step.
struct DictProbe {
    std::size_t i = 0, perturb = 0;
    unsigned log2_size = 0;  // 0: nothing to follow
};

#if defined(QUILLON_DICT_TAGS)
namespace probe_detail {
struct KeysHead {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size, dk_log2_index_bytes, dk_kind;
    std::uint32_t dk_version;
    Py_ssize_t dk_usable, dk_nentries;
    char dk_indices[8];
};
// The key table of `d` when it is one followed here (large, 4-byte slots, general keys).
inline const KeysHead *table(PyObject *d) {
    auto *dp = reinterpret_cast<PyDictObject *>(d);
    if (dp->ma_values) return nullptr;
    const auto *keys = reinterpret_cast<const KeysHead *>(dp->ma_keys);
    const unsigned log2_size = keys->dk_log2_size;
    if (log2_size < 16 || log2_size > 31 || keys->dk_log2_index_bytes != log2_size + 2 || keys->dk_kind != 0)
        return nullptr;
    return keys;
}
}  // namespace probe_detail
#endif

// Starts following the probe for `hash`: its first slot is fetched.
inline void probe_start(PyObject *d, Py_hash_t hash, DictProbe &p) {
    p.log2_size = 0;
#if defined(QUILLON_DICT_TAGS)
    const auto *keys = probe_detail::table(d);
    if (!keys) return;
    p.log2_size = keys->dk_log2_size;
    p.perturb = static_cast<std::size_t>(hash);
    p.i = static_cast<std::size_t>(hash) & ((std::size_t(1) << p.log2_size) - 1);
    __builtin_prefetch(keys->dk_indices + p.i * 4);
#else
    (void)d;
    (void)hash;
#endif
}

// One step of the probe: the slot fetched before is read; when it names an
// entry, that entry and the next slot of the probe are fetched; when it is
// empty (or the table was rebuilt since), the probe ends.
inline void probe_step(PyObject *d, DictProbe &p) {
#if defined(QUILLON_DICT_TAGS)
    if (!p.log2_size) return;
    const auto *keys = probe_detail::table(d);
    if (!keys || keys->dk_log2_size != p.log2_size) {
        p.log2_size = 0;
        return;
    }
    const std::int32_t ix = reinterpret_cast<const std::int32_t *>(keys->dk_indices)[p.i];
    if (ix == -1 || ix >= keys->dk_nentries) {  // empty: the look-up ends here
        p.log2_size = 0;
        return;
    }
    if (ix >= 0)
        __builtin_prefetch(keys->dk_indices + (std::size_t(4) << p.log2_size) + static_cast<std::size_t>(ix) * 24);
    p.perturb >>= 5;
    p.i = (p.i * 5 + p.perturb + 1) & ((std::size_t(1) << p.log2_size) - 1);
    __builtin_prefetch(keys->dk_indices + p.i * 4);
#else
    (void)d;
    (void)p;
#endif
}

// The number of bits of |v| for an int (int.bit_length()); (size_t)-1 with a
// Python error set on failure.
inline size_t long_bits(PyObject *v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) return static_cast<size_t>(-1);
    if (!overflow) {
        unsigned long long u = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
        return u ? static_cast<size_t>(64 - __builtin_clzll(u)) : 0;
    }
    PyObject *n = PyObject_CallMethod(v, "bit_length", nullptr);  // beyond 64 bits: rare
    if (!n) return static_cast<size_t>(-1);
    size_t bits = PyLong_AsSize_t(n);
    Py_DECREF(n);
    return bits;
}

// The namespace of `type` (tp_dict), as a new reference; nullptr (no error set)
// when it has none.
inline PyObject *type_namespace(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);  // a builtin type's dict lives in the interpreter since 3.12
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

// type.__dict__[name] as a new reference, or nullptr (no error set) when the
// class's own namespace has no such entry; nullptr with an error set on
// failure.
inline PyObject *type_own_attr(PyTypeObject *type, const char *name) {
    PyObject *ns = type_namespace(type);
    if (!ns) return nullptr;
    PyObject *v = PyDict_GetItemString(ns, name);
    Py_XINCREF(v);
    Py_DECREF(ns);
    return v;
}

// The attribute `name` found along the method resolution order of `type`
// (borrowed: the type's namespaces hold it; nullptr when none), or false when
// unknown (the caller then takes the ordinary attribute lookup).
inline bool type_lookup(PyTypeObject *type, PyObject *name, PyObject **out) {
#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
    *out = _PyType_Lookup(type, name);  // through the interpreter's method cache
    return true;
#else
    *out = nullptr;
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro)) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return false;
        PyObject *ns = type_namespace(reinterpret_cast<PyTypeObject *>(base));
        if (!ns) continue;
        PyObject *v = PyDict_GetItemWithError(ns, name);
        Py_DECREF(ns);
        if (v) {
            *out = v;
            return true;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
#endif
}

// The instance's own attribute dict (borrowed: the instance holds it; made
// from the instance's inline values when it had none yet), or false when
// unknown (the object keeps no attribute dict).
inline bool instance_dict(PyObject *obj, PyObject **out) {
#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
    PyObject **ptr = _PyObject_GetDictPtr(obj);  // a managed dict is made from its values once
    if (!ptr) {
        PyErr_Clear();
        return false;
    }
    *out = *ptr;
    return true;
#else
    PyObject *d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(d);  // the instance keeps it
    *out = d;
    return true;
#endif
}

}  // namespace qcore::priv
