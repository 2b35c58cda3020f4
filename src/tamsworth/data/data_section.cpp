// The data section of the script ("# Data from .dat file").

#include "data/data_phase.hpp"
#include "script/handover.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace tw::data_phase {

using qcore::contains;
using qcore::getitem;

namespace {

// A text written in place, grown by doubling.
struct TextBuffer {
    std::vector<char> bytes;
    size_t used = 0;
    char *room(size_t n) {
        if (bytes.size() - used < n) [[unlikely]] grow(n);
        return bytes.data() + used;
    }
    [[gnu::noinline]] void grow(size_t n) { bytes.resize(std::max(bytes.size() * 2, used + n + 64)); }
};

void append(TextBuffer &out, const char *text, size_t n) {
    std::memcpy(out.room(n), text, n);
    out.used += n;
}

// The literal of a plain number, as qcore::script_literal writes it: 1 for an
// exact int within 64 bits or a finite exact float (written), 0 for any other
// value and -1 for an int beyond 64 bits (nothing written either way).
int plain_number_into(TextBuffer &out, PyObject *v) {
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return -1;
        }
        char *p = out.room(24);
        out.used += static_cast<size_t>(std::to_chars(p, p + 24, x).ptr - p);
        return 1;
    }
    if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
        const std::string text = qcore::float_repr(PyFloat_AS_DOUBLE(v));
        append(out, text.data(), text.size());
        return 1;
    }
    return 0;
}

// The literal of a tuple of plain values (plain numbers, None, exact texts of
// printable ASCII without a quote or a backslash), a member of a set of
// tuples: the text qcore::script_literal writes for it. False, with `out` as
// it was, for any other tuple.
bool plain_tuple_into(TextBuffer &out, PyObject *t) {
    const size_t start = out.used;
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    append(out, "(", 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyTuple_GET_ITEM(t, i);
        if (i) append(out, ", ", 2);
        const int number = plain_number_into(out, v);
        if (number > 0) continue;
        if (number == 0 && v == Py_None) {
            append(out, "None", 4);
            continue;
        }
        if (number == 0 && PyUnicode_CheckExact(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
            const char *c = static_cast<const char *>(PyUnicode_DATA(v));
            const size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(v));
            bool plain = true;
            for (size_t k = 0; k < len && plain; ++k)
                plain = !(c[k] < 0x20 || c[k] >= 0x7f || c[k] == '\'' || c[k] == '\\');
            if (plain) {
                append(out, "'", 1);
                append(out, c, len);
                append(out, "'", 1);
                continue;
            }
        }
        out.used = start;
        return false;
    }
    if (n == 1) append(out, ",", 1);
    append(out, ")", 1);
    return true;
}

// The script literal of a list of plain numbers or of lists of them, nested
// at most a few levels, or of a list of tuples of plain values
// (plain_tuple_into): the text qcore::script_literal writes for it, written
// here without its per-item dispatch. False, with `out` as it was, for any
// other value (script_literal writes that one).
bool number_list_into(TextBuffer &out, PyObject *o, int depth) {
    if (!PyList_CheckExact(o) || depth > 8) return false;
    const size_t start = out.used;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    append(out, "[", 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(o, i);
        if (i) append(out, ", ", 2);
        const int number = plain_number_into(out, v);
        if (number > 0) continue;
        if (number == 0 && (PyTuple_CheckExact(v) && depth == 0 ? plain_tuple_into(out, v)
                                                                 : number_list_into(out, v, depth + 1)))
            continue;
        out.used = start;
        return false;
    }
    append(out, "]", 1);
    return true;
}

// True for a plain number as plain_number_into writes it: an exact int
// within 64 bits or a finite exact float.
bool plain_number(PyObject *v) {
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v));
}

// True for the tuples plain_tuple_into writes.
bool plain_tuple(PyObject *t) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
        PyObject *v = PyTuple_GET_ITEM(t, i);
        if (v == Py_None || plain_number(v)) continue;
        if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_COMPACT_ASCII(v)) return false;
        const char *c = static_cast<const char *>(PyUnicode_DATA(v));
        for (Py_ssize_t k = 0; k < PyUnicode_GET_LENGTH(v); ++k)
            if (c[k] < 0x20 || c[k] >= 0x7f || c[k] == '\'' || c[k] == '\\') return false;
    }
    return true;
}

// True for the values number_list_into writes (plain numbers in lists nested
// at most a few levels, or a list of plain tuples): their literal can hold no
// refusal.
bool number_list(PyObject *o, int depth) {
    if (!PyList_CheckExact(o) || depth > 8) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        PyObject *v = PyList_GET_ITEM(o, i);
        if (plain_number(v)) continue;
        if (!(PyTuple_CheckExact(v) && depth == 0 ? plain_tuple(v) : number_list(v, depth + 1))) return false;
    }
    return true;
}

std::string data_literal(const py::handle &value) {
    TextBuffer out;
    if (number_list_into(out, value.ptr(), 0)) return std::string(out.bytes.data(), out.used);
    return qcore::script_literal(value);
}

}  // namespace

void DataPhase::data_section() const {
    if (length(data_dict) == 0) {
        emit("");
        return;
    }
    emit("# Data from .dat file");
    // the values alone (a solve in process): a list of numbers or of plain
    // tuples is not written (the phases read the data itself); anything else
    // is, for the refusals its literal can meet
    const bool text = tw::handover::script_text(self);
    const py::object &map = section_decl_map;
    py::set tuple_array_names, no_index_names;
    for_each(decls(), [&](const py::object &d) {
        py::object t = node_type(d);
        bool arr = is_text(t, ntype::tuple_array) || is_text(t, ntype::tuple_array_external);
        if (arr) tuple_array_names.add(getitem(d, "name"));
        if (arr || is_text(t, ntype::set_of_tuples) || is_text(t, ntype::set_of_tuples_external)) {
            py::object n = qcore::get(d, "name");
            if (PyObject_Hash(n.ptr()) == -1) PyErr_Clear();
            else no_index_names.add(n);
        }
    });
    for_each(data_dict.attr(tw::detail::iname("items"))(), [&](const py::object &kv) {
        py::object name = item_at(kv, 0), value = item_at(kv, 1);
        if (contains(emitted_inline_tuple_params, name)) return;
        check_length(map, name, value);
        check_list_sizes(map, name, value);
        if (contains(tuple_array_names, name)) return;
        if (qcore::is_dict(value) && is_text(qcore::get(value, "type"), ntype::range_data)) return;
        if (!text && number_list(value.ptr(), 0)) return;
        bool bound = bind(name, [&] { return data_literal(value); });
        if (bound && qcore::is_list(value) && length(value) > 0 && !contains(no_index_names, name) &&
            all_str_or_int(value))
            bind_index(name, value);
    });
    emit("");
}

}  // namespace tw::data_phase
