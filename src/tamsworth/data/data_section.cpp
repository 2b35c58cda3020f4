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

// The literal of a tuple of plain values (exact ints within 64 bits, finite
// exact floats, None, exact texts of printable ASCII without a quote or a
// backslash), a member of a set of tuples: the text qcore::script_literal
// writes for it. False, with `out` as it was, for any other tuple.
bool plain_tuple_into(TextBuffer &out, PyObject *t) {
    const size_t start = out.used;
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    *out.room(1) = '(';
    ++out.used;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyTuple_GET_ITEM(t, i);
        char *p = out.room(32);
        char *q = p;
        if (i) *q++ = ',', *q++ = ' ';
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || (x == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                out.used = start;
                return false;
            }
            q = std::to_chars(q, p + 32, x).ptr;
            out.used += static_cast<size_t>(q - p);
        } else if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
            out.used += static_cast<size_t>(q - p);
            const std::string text = qcore::float_repr(PyFloat_AS_DOUBLE(v));
            std::memcpy(out.room(text.size()), text.data(), text.size());
            out.used += text.size();
        } else if (v == Py_None) {
            std::memcpy(q, "None", 4);
            out.used += static_cast<size_t>(q + 4 - p);
        } else if (PyUnicode_CheckExact(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
            out.used += static_cast<size_t>(q - p);
            const char *c = static_cast<const char *>(PyUnicode_DATA(v));
            const size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(v));
            for (size_t k = 0; k < len; ++k)
                if (c[k] < 0x20 || c[k] >= 0x7f || c[k] == '\'' || c[k] == '\\') {
                    out.used = start;
                    return false;
                }
            char *w = out.room(len + 2);
            w[0] = '\'';
            std::memcpy(w + 1, c, len);
            w[len + 1] = '\'';
            out.used += len + 2;
        } else {
            out.used = start;
            return false;
        }
    }
    char *p = out.room(2);
    if (n == 1) *p++ = ',', ++out.used;
    *p = ')';
    ++out.used;
    return true;
}

// The script literal of a list of plain numbers (exact ints and finite exact
// floats) or of lists of them, nested at most a few levels, or of a list of
// tuples of plain values (plain_tuple_into): the text
// qcore::script_literal writes for it, written here without its per-item
// dispatch. False, with `out` as it was, for any other value (script_literal
// writes that one).
bool number_list_into(TextBuffer &out, PyObject *o, int depth) {
    if (!PyList_CheckExact(o) || depth > 8) return false;
    const size_t start = out.used;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    *out.room(1) = '[';
    ++out.used;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(o, i);
        char *p = out.room(32);
        char *q = p;
        if (i) *q++ = ',', *q++ = ' ';
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || (x == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                out.used = start;
                return false;
            }
            q = std::to_chars(q, p + 32, x).ptr;
            out.used += static_cast<size_t>(q - p);
        } else if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
            out.used += static_cast<size_t>(q - p);
            const std::string text = qcore::float_repr(PyFloat_AS_DOUBLE(v));
            std::memcpy(out.room(text.size()), text.data(), text.size());
            out.used += text.size();
        } else if (PyTuple_CheckExact(v) && depth == 0) {
            out.used += static_cast<size_t>(q - p);
            if (!plain_tuple_into(out, v)) {
                out.used = start;
                return false;
            }
        } else {
            out.used += static_cast<size_t>(q - p);
            if (!number_list_into(out, v, depth + 1)) {
                out.used = start;
                return false;
            }
        }
    }
    *out.room(1) = ']';
    ++out.used;
    return true;
}

// True for the values number_list_into writes (plain numbers in lists nested
// at most a few levels): their literal can hold no refusal.
bool number_list(PyObject *o, int depth) {
    if (!PyList_CheckExact(o) || depth > 8) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        PyObject *v = PyList_GET_ITEM(o, i);
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || (x == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
        } else if (!(PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) && !number_list(v, depth + 1)) {
            return false;
        }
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
    // the values alone (a solve in process): a list of numbers is not written
    // (the phases read the data itself); anything else is, for the refusals its
    // literal can meet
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
