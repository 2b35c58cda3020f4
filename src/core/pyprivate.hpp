// The one home of every read of CPython's private object layout. Each read has
// a fallback on the public API, used when QUILLON_PUBLIC_API_ONLY is defined
// (CMake option of that name) or the running version does not have the field.
// Callers must treat an empty answer as "unknown" and stay correct with it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace qcore::priv {

#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
inline constexpr bool kPrivateFields = true;
#else
inline constexpr bool kPrivateFields = false;
#endif

// A stamp that changes whenever dict `d` changes (its version tag), or empty:
// without private fields no stamp is given and nothing remembered about a dict
// may be trusted.
inline std::optional<std::uint64_t> dict_version(PyObject *d) {
#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
#else
    (void)d;
    return std::nullopt;
#endif
}

// The identity of a combined dict's key table (it changes when the table is
// rebuilt or cleared), or nullptr for a split table or without private fields.
inline const void *dict_key_table(PyObject *d) {
#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
    auto *dp = reinterpret_cast<PyDictObject *>(d);
    if (dp->ma_values) return nullptr;
    return dp->ma_keys;
#else
    (void)d;
    return nullptr;
#endif
}

// The number of bits of |v| for an int (int.bit_length()); (size_t)-1 with a
// Python error set on failure.
inline size_t long_bits(PyObject *v) {
#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030D0000
    return _PyLong_NumBits(v);
#else
    PyObject *n = PyObject_CallMethod(v, "bit_length", nullptr);
    if (!n) return static_cast<size_t>(-1);
    size_t bits = PyLong_AsSize_t(n);
    Py_DECREF(n);
    return bits;
#endif
}

// type.__dict__[name] as a new reference, or nullptr (no error set) when the
// class's own namespace has no such entry; nullptr with an error set on
// failure.
inline PyObject *type_own_attr(PyTypeObject *type, const char *name) {
#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
    PyObject *v = PyDict_GetItemString(type->tp_dict, name);
    Py_XINCREF(v);
    return v;
#else
    PyObject *ns = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__dict__");
    if (!ns) return nullptr;
    PyObject *v = PyMapping_GetItemString(ns, name);
    Py_DECREF(ns);
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return v;
#endif
}

// The attribute `name` found along the method resolution order of `type`
// (borrowed, through the interpreter's method cache; nullptr when none), or
// false when unknown (public API only: the caller then takes the ordinary
// attribute lookup).
inline bool type_lookup(PyTypeObject *type, PyObject *name, PyObject **out) {
#if !defined(QUILLON_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030D0000
    *out = _PyType_Lookup(type, name);
    return true;
#else
    (void)type;
    (void)name;
    *out = nullptr;
    return false;
#endif
}

// The instance's own attribute dict (borrowed; nullptr when it has none yet
// and no attribute), or false when unknown.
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
    (void)obj;
    *out = nullptr;
    return false;
#endif
}

}  // namespace qcore::priv
