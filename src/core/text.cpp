// Text forms, always Python's own: str, repr, format, float text and the
// script literals of values.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>
#include <algorithm>

#include "qcore.hpp"

namespace qcore {

// ---------------------------------------------------------------------------
// Text

void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

py::str to_pystr(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    }
    if (!o) throw_current();
    return py::reinterpret_steal<py::str>(o);
}

std::string shortened(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    size_t cut = max < 3 ? 0 : max - 3;
    // a continuation byte (10xxxxxx) at the cut: the character began before it
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

namespace {

// The whole text of a dict whose keys are all exact str and whose values are
// all exact floats, ints, bools or None, written here; false (nothing
// written) for any other dict.
bool plain_dict_json(std::string &out, PyObject *dict, int level);

bool json_container(PyObject *o) { return PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o); }
bool exact_container(PyObject *o) { return PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o); }

struct JsonIndent {
    py::object dumps, as_text;
    std::string out;     // the text as UTF-8 (json's texts are ASCII)
    bool ascii = true;

    void spaces(int n) { out.append(static_cast<size_t>(n), ' '); }

    void put(const py::handle &text, Py_ssize_t from = 0, Py_ssize_t cut = 0) {
        PyObject *s = text.ptr();
        if (!PyUnicode_Check(s)) raise(PyExc_TypeError, "json.dumps returned no str");
        const Py_ssize_t len = PyUnicode_GET_LENGTH(s) - cut;
        if (PyUnicode_IS_ASCII(s)) {
            out.append(static_cast<const char *>(PyUnicode_DATA(s)) + from, static_cast<size_t>(len - from));
            return;
        }
        ascii = false;
        py::object part = steal(PyUnicode_Substring(s, from, len));
        py::object b = steal(PyUnicode_AsEncodedString(part.ptr(), "utf-8", "surrogatepass"));
        out.append(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    }

    py::object text() const {
        if (!ascii) return steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass"));
        PyObject *o = PyUnicode_New(static_cast<Py_ssize_t>(out.size()), 127);
        if (!o) throw_current();
        std::memcpy(PyUnicode_DATA(o), out.data(), out.size());
        return steal(o);
    }

    // dumps(value) with an item separator that ends the line and indents the
    // next item as `level` wants: the whole text of a container of scalars.
    py::object flat(const py::handle &value, int level) {
        py::dict kw;
        kw["sort_keys"] = true;
        kw["default"] = as_text;
        kw["separators"] = py::make_tuple(py::str(",\n" + std::string(2 * (level + 1), ' ')), py::str(": "));
        return dumps(value, **kw);
    }

    // False when the value holds what is left to json itself: keys that are
    // not exactly str (json converts or refuses them), nesting so deep that
    // it is likely a cycle (json names it).
    bool write(PyObject *value, int level) {
        if (level > 100) return false;
        if (!json_container(value)) {
            put(flat(value, level));
            return true;
        }
        if (!exact_container(value)) return false;  // a subclass may read its items its own way
        const bool is_dict = PyDict_Check(value);
        if (is_dict) {
            const size_t at = out.size();
            if (plain_dict_json(out, value, level)) return true;
            out.resize(at);
        }
        py::list keys;
        py::object seq;
        Py_ssize_t n = 0;
        bool all_scalars = true;
        if (is_dict) {
            keys = py::reinterpret_steal<py::list>(check(PyDict_Keys(value)));
            n = PyList_GET_SIZE(keys.ptr());
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(value, &pos, &k, &v)) {
                if (!PyUnicode_CheckExact(k)) return false;
                if (json_container(v)) all_scalars = false;
            }
        } else {
            seq = py::reinterpret_steal<py::object>(check(PySequence_Fast(value, "a list")));
            n = PySequence_Fast_GET_SIZE(seq.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                if (json_container(PySequence_Fast_GET_ITEM(seq.ptr(), i))) all_scalars = false;
        }
        if (n == 0) {
            out += is_dict ? "{}" : "[]";
            return true;
        }
        if (all_scalars) {
            // "{a,\n  b}" from the C encoder is "{\n  a,\n  b\n}" without its
            // first and last characters
            py::object text = flat(value, level);
            out += is_dict ? "{\n" : "[\n";
            spaces(2 * (level + 1));
            put(text, 1, 1);
            out += '\n';
            spaces(2 * level);
            out += is_dict ? '}' : ']';
            return true;
        }
        if (is_dict && PyList_Sort(keys.ptr()) < 0) throw_current();
        out += is_dict ? "{\n" : "[\n";
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ",\n";
            spaces(2 * (level + 1));
            py::object item;
            if (is_dict) {
                PyObject *key = PyList_GET_ITEM(keys.ptr(), i);
                put(dumps(py::handle(key)));
                out += ": ";
                PyObject *v = PyDict_GetItemWithError(value, key);
                if (!v) {
                    if (PyErr_Occurred()) throw_current();
                    return false;  // changed while written
                }
                item = py::reinterpret_borrow<py::object>(v);
            } else {
                item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            }
            if (!write(item.ptr(), level + 1)) return false;
        }
        out += '\n';
        spaces(2 * level);
        out += is_dict ? '}' : ']';
        return true;
    }
};

}  // namespace

py::object json_indented(const py::handle &json_module, const py::handle &value) {
    JsonIndent j{json_module.attr("dumps"),
                 py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type))};
    if (j.write(value.ptr(), 0)) return j.text();
    j.out = std::string();
    py::dict kw;
    kw["indent"] = 2;
    kw["sort_keys"] = true;
    kw["default"] = j.as_text;
    return j.dumps(value, **kw);
}

namespace {
std::string utf8(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        // lone surrogates: fall back to an escaped form rather than failing
        PyErr_Clear();
        PyObject *b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
        if (!b) throw_current();
        std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        return out;
    }
    return std::string(p, static_cast<size_t>(n));
}
std::string steal_text(PyObject *s) {
    if (!s) throw_current();
    std::string out = utf8(s);
    Py_DECREF(s);
    return out;
}
}  // namespace

std::string str(const py::handle &o) {
    if (PyUnicode_CheckExact(o.ptr())) return utf8(o.ptr());
    return steal_text(PyObject_Str(o.ptr()));
}


std::string format(const py::handle &o) {
    if (PyUnicode_CheckExact(o.ptr())) return utf8(o.ptr());
    return steal_text(PyObject_Format(o.ptr(), nullptr));
}

namespace {
// repr() of a finite float from its shortest round-trip digits, laid out as
// Python lays them out: positional for a decimal exponent in [-4, 16), with
// ".0" after a whole number; else d.ddde+XX with at least two exponent digits.
bool shortest_repr(double x, std::string &out) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (r.ec != std::errc()) return false;
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t i = 0;
    bool negative = false;
    if (i < sci.size() && sci[i] == '-') {
        negative = true;
        ++i;
    }
    size_t e_at = sci.find('e', i);
    if (e_at == std::string_view::npos) return false;
    char digits[32];
    size_t n = 0;
    for (size_t k = i; k < e_at; ++k)
        if (sci[k] != '.') {
            if (n >= sizeof digits) return false;
            digits[n++] = sci[k];
        }
    int exp10 = 0;
    std::string_view es = sci.substr(e_at + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    auto er = std::from_chars(es.data(), es.data() + es.size(), exp10);
    if (er.ec != std::errc() || n == 0) return false;
    while (n > 1 && digits[n - 1] == '0') --n;  // the digits are shortest already; keep it so
    const int decpt = exp10 + 1;
    if (negative) out += '-';
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) out += '0';
        char eb[8];
        auto w = std::to_chars(eb, eb + sizeof eb, a);
        out.append(eb, w.ptr);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, n);
    } else if (static_cast<size_t>(decpt) >= n) {
        out.append(digits, n);
        out.append(static_cast<size_t>(decpt) - n, '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits + decpt, n - static_cast<size_t>(decpt));
    }
    return true;
}
}  // namespace

namespace {
// The texts of the floats written last, by their bits: models repeat a few
// values (costs, bounds, 0.0 and 1.0) many times.
struct FloatText {
    std::uint64_t bits = 0;
    unsigned char len = 0;  // 0: empty slot
    char text[31];
};
thread_local FloatText float_texts[256];

void float_repr_into(std::string &out, double x) {
    const size_t at = out.size();
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    FloatText &slot = float_texts[(bits ^ (bits >> 29) ^ (bits >> 47)) & 255];
    if (slot.len && slot.bits == bits) {
        out.append(slot.text, slot.len);
        return;
    }
    if (std::isfinite(x) && shortest_repr(x, out)) {
        const size_t len = out.size() - at;
        if (len < sizeof slot.text) {
            slot.bits = bits;
            slot.len = static_cast<unsigned char>(len);
            std::memcpy(slot.text, out.data() + at, len);
        }
        return;
    }
    out.resize(at);
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw_current();
    out += s;
    PyMem_Free(s);
}

void float_literal_into(std::string &out, double x) {
    if (std::isnan(x)) out += "float('nan')";
    else if (std::isinf(x)) out += x > 0 ? "float('inf')" : "-float('inf')";
    else float_repr_into(out, x);
}
}  // namespace

namespace {
// A str as json writes it by default (ensure_ascii): printable ASCII as it
// is, the two-letter escapes, any other code point as \\u and four lowercase
// hex digits, one beyond the BMP as its UTF-16 surrogate pair. Writes at `w`,
// which has room for json_string_room(s) bytes; returns the end.
size_t json_string_room(PyObject *s) {
    const size_t per = PyUnicode_KIND(s) == PyUnicode_4BYTE_KIND ? 12 : 6;
    return 2 + per * static_cast<size_t>(PyUnicode_GET_LENGTH(s));
}

char *json_string_to(char *w, PyObject *s) {
    static constexpr char hex[] = "0123456789abcdef";
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    auto u4 = [&w](Py_UCS4 c) {
        w[0] = '\\';
        w[1] = 'u';
        w[2] = hex[(c >> 12) & 0xF];
        w[3] = hex[(c >> 8) & 0xF];
        w[4] = hex[(c >> 4) & 0xF];
        w[5] = hex[c & 0xF];
        w += 6;
    };
    *w++ = '"';
    Py_ssize_t i = 0;
    if (kind == PyUnicode_1BYTE_KIND) {  // the printable ASCII it begins with at once
        const unsigned char *p = static_cast<const unsigned char *>(data);
        while (i < n && p[i] >= ' ' && p[i] <= '~' && p[i] != '\\' && p[i] != '"') ++i;
        std::memcpy(w, p, static_cast<size_t>(i));
        w += i;
    }
    for (; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            *w++ = static_cast<char>(c);
            continue;
        }
        char two = 0;
        switch (c) {
        case '\\': two = '\\'; break;
        case '"': two = '"'; break;
        case '\b': two = 'b'; break;
        case '\f': two = 'f'; break;
        case '\n': two = 'n'; break;
        case '\r': two = 'r'; break;
        case '\t': two = 't'; break;
        default:
            if (c >= 0x10000) {
                const Py_UCS4 v = c - 0x10000;
                u4(0xD800 | (v >> 10));
                u4(0xDC00 | (v & 0x3FF));
            } else {
                u4(c);
            }
        }
        if (two) {
            *w++ = '\\';
            *w++ = two;
        }
    }
    *w++ = '"';
    return w;
}

// json's text of an exact float, int (of at most 64 bits), bool or None;
// false for any other value.
bool json_scalar_into(std::string &out, PyObject *v) {
    if (PyFloat_CheckExact(v)) {
        const double x = PyFloat_AS_DOUBLE(v);
        if (std::isnan(x)) out += "NaN";
        else if (std::isinf(x)) out += x > 0 ? "Infinity" : "-Infinity";
        else float_repr_into(out, x);
        return true;
    }
    if (v == Py_True) out += "true";
    else if (v == Py_False) out += "false";
    else if (v == Py_None) out += "null";
    else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, i);
        out.append(buf, r.ptr);
    } else {
        return false;
    }
    return true;
}

// Python's order of two str: by code point, a prefix first.
bool str_less(PyObject *a, PyObject *b) {
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
    const Py_ssize_t n = na < nb ? na : nb;
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
        const int c = std::memcmp(da, db, static_cast<size_t>(n));
        return c != 0 ? c < 0 : na < nb;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ca = PyUnicode_READ(ka, da, i), cb = PyUnicode_READ(kb, db, i);
        if (ca != cb) return ca < cb;
    }
    return na < nb;
}

// A dict's item for sorting: the key's first 16 characters as two big-endian
// numbers (Latin-1 keys, zeros past the end), which order most pairs alone.
struct JsonItem {
    std::uint64_t head[2];
    PyObject *key, *value;
};

// Sorts the items by key as Python sorts str, the order the dict holds them
// in used as timsort uses it: a solution's names come in long ascending runs
// (x_1_1 .. x_1_9, x_1_10 .. x_1_99, ...), merged here pairwise, the merges
// of runs already in order skipped.
template <class Less>
void sort_items(std::vector<JsonItem> &items, Less less) {
    const size_t n = items.size();
    std::vector<size_t> runs;  // the start of each run, and n
    for (size_t i = 0; i < n;) {
        runs.push_back(i);
        size_t j = i + 1;
        if (j < n && less(items[j], items[i])) {  // descending (keys are distinct: strictly)
            while (j + 1 < n && less(items[j + 1], items[j])) ++j;
            std::reverse(items.begin() + static_cast<std::ptrdiff_t>(i),
                         items.begin() + static_cast<std::ptrdiff_t>(j + 1));
            ++j;
        } else {
            while (j < n && !less(items[j], items[j - 1])) ++j;
        }
        i = j;
    }
    runs.push_back(n);
    std::vector<JsonItem> low;
    JsonItem *base = items.data();
    while (runs.size() > 2) {
        std::vector<size_t> merged;
        size_t r = 0;
        for (; r + 2 < runs.size(); r += 2) {
            JsonItem *lo = base + runs[r], *mid = base + runs[r + 1], *hi = base + runs[r + 2];
            merged.push_back(runs[r]);
            if (!less(*mid, *(mid - 1))) continue;  // in order already
            // the head of the first run below the second's first item and the
            // tail of the second above the first's last stay where they are
            lo = std::upper_bound(lo, mid, *mid, less);
            hi = std::lower_bound(mid, hi, *(mid - 1), less);
            low.assign(lo, mid);
            const JsonItem *a = low.data(), *a_end = a + low.size();
            JsonItem *b = mid, *w = lo;
            while (a != a_end && b != hi) *w++ = less(*b, *a) ? *b++ : *a++;
            while (a != a_end) *w++ = *a++;  // what is left of the second run is in place
        }
        if (r + 1 < runs.size()) merged.push_back(runs[r]);  // a last run without a partner
        merged.push_back(n);
        runs.swap(merged);
    }
}

bool plain_dict_json(std::string &out, PyObject *dict, int level) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (size == 0) {
        out += "{}";
        return true;
    }
    std::vector<JsonItem> items;
    items.reserve(static_cast<size_t>(size));
    bool latin1 = true;
    size_t key_chars = 0;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
        if (!(PyFloat_CheckExact(v) || PyLong_CheckExact(v) || v == Py_True || v == Py_False || v == Py_None))
            return false;
        JsonItem item{{0, 0}, k, v};
        const Py_ssize_t n = PyUnicode_GET_LENGTH(k);
        key_chars += static_cast<size_t>(n);
        if (PyUnicode_KIND(k) == PyUnicode_1BYTE_KIND) {
            const unsigned char *p = static_cast<const unsigned char *>(PyUnicode_DATA(k));
            for (Py_ssize_t i = 0; i < 16; ++i) item.head[i / 8] = (item.head[i / 8] << 8) | (i < n ? p[i] : 0);
        } else {
            latin1 = false;
        }
        items.push_back(item);
    }
    if (latin1) {
        sort_items(items, [](const JsonItem &a, const JsonItem &b) {
            if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
            if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
            return str_less(a.key, b.key);
        });
    } else {
        sort_items(items, [](const JsonItem &a, const JsonItem &b) { return str_less(a.key, b.key); });
    }
    // each item after its line's start (",\n" and the indent; the first after "{\n" and the indent)
    const std::string start = ",\n" + std::string(2 * static_cast<size_t>(level + 1), ' ');
    const size_t need = out.size() + key_chars + items.size() * (start.size() + 32) + 8;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    out += '{';
    size_t from = 1;  // the comma of the first item's start is left out
    for (const JsonItem &e : items) {
        size_t at = out.size();
        const size_t room = start.size() + json_string_room(e.key) + 2;
        if (out.capacity() < at + room) out.reserve(std::max(at + room, 2 * out.capacity()));
        out.resize(at + room);
        char *w = out.data() + at;
        std::memcpy(w, start.data() + from, start.size() - from);
        w = json_string_to(w + (start.size() - from), e.key);
        *w++ = ':';
        *w++ = ' ';
        out.resize(static_cast<size_t>(w - out.data()));
        from = 0;
        if (!json_scalar_into(out, e.value)) return false;
    }
    out += '\n';
    out.append(2 * static_cast<size_t>(level), ' ');
    out += '}';
    return true;
}

// repr() of a tuple of a few exact ints within 64 bits and finite exact
// floats (a tuple of numbers, as tuple sets of data hold them), written in a
// buffer of its own and appended once; false, with nothing written, for any
// other tuple.
bool number_tuple_repr_into(std::string &out, PyObject *t) {
    constexpr Py_ssize_t kMost = 12;
    constexpr size_t kItemRoom = 32;  // the longest repr of a double or a long long is 24 bytes
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    if (n < 2 || n > kMost) return false;
    char buf[kMost * (kItemRoom + 2) + 2];
    char *w = buf;
    *w++ = '(';
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyTuple_GET_ITEM(t, i);
        if (i) {
            *w++ = ',';
            *w++ = ' ';
        }
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || (x == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            w = std::to_chars(w, w + kItemRoom, x).ptr;
        } else if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
            const double x = PyFloat_AS_DOUBLE(v);
            std::uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            const FloatText &slot = float_texts[(bits ^ (bits >> 29) ^ (bits >> 47)) & 255];
            if (slot.len && slot.bits == bits) {
                std::memcpy(w, slot.text, sizeof slot.text);  // the whole slot: a copy of fixed size, within the room
                w += slot.len;
            } else {
                std::string text;
                float_repr_into(text, x);
                if (text.size() > kItemRoom) return false;
                std::memcpy(w, text.data(), text.size());
                w += text.size();
            }
        } else {
            return false;
        }
    }
    *w++ = ')';
    out.append(buf, static_cast<size_t>(w - buf));
    return true;
}

// repr() of exact ints, floats and tuples of them written here (the same text
// as the types' own repr); any other item through repr() itself.
bool fast_repr_into(std::string &out, PyObject *o, int depth) {
    if (PyFloat_CheckExact(o)) {
        float_repr_into(out, PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
        return true;
    }
    if (PyTuple_CheckExact(o) && depth < 32) {
        const Py_ssize_t n = PyTuple_GET_SIZE(o);
        if (number_tuple_repr_into(out, o)) return true;
        out += '(';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out.append(", ", 2);
            PyObject *item = PyTuple_GET_ITEM(o, i);
            if (!fast_repr_into(out, item, depth + 1)) out += steal_text(PyObject_Repr(item));
        }
        if (n == 1) out += ',';
        out += ')';
        return true;
    }
    return false;
}
}  // namespace

std::string float_repr(double x) {
    std::string out;
    float_repr_into(out, x);
    return out;
}

std::string repr(const py::handle &o) {
    std::string out;
    if (fast_repr_into(out, o.ptr(), 0)) return out;
    return steal_text(PyObject_Repr(o.ptr()));
}

void repr_into(std::string &out, const py::handle &o) {
    // fast_repr_into writes nothing where it declines
    if (!fast_repr_into(out, o.ptr(), 0)) out += steal_text(PyObject_Repr(o.ptr()));
}

std::string float_literal(double x) {
    std::string out;
    float_literal_into(out, x);
    return out;
}

namespace {
// repr() of a value that is not one of the types written structurally (a NumPy
// scalar, a complex, bytes): used only when the text is a Python literal
// (ast.literal_eval reads it), so a foreign object's __repr__ can neither
// break the script nor put code into it.
void foreign_literal_into(std::string &out, PyObject *o) {
    py::object text = steal(PyObject_Repr(o));
    if (Py_IS_TYPE(o, &PyRange_Type)) {  // range(a, b[, c]) of ints reads back by name
        out += utf8(text.ptr());
        return;
    }
    static PyObject *literal_eval = nullptr;
    if (!literal_eval) {
        py::object fn = import("ast").attr("literal_eval");
        literal_eval = fn.release().ptr();
    }
    PyObject *back = PyObject_CallOneArg(literal_eval, text.ptr());
    Py_XDECREF(back);
    if (!back) {
        // a text that is no literal: ValueError, SyntaxError or TypeError, or
        // the MemoryError and RecursionError with which the parser refuses a
        // text nested deeper than it can build
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_SyntaxError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_MemoryError) &&
            !PyErr_ExceptionMatches(PyExc_RecursionError))
            throw_current();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("a value of type '") + Py_TYPE(o)->tp_name +
                                   "' cannot be written as a script literal");
    }
    out += utf8(text.ptr());
}

// The plain values, out of line: literal_into recurses into containers, and
// its frame is what bounds how deep a literal can be on a small thread stack.
[[gnu::noinline]] void int_literal_into(std::string &out, PyObject *o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow && !(v == -1 && PyErr_Occurred())) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
        return;
    }
    PyErr_Clear();
    out += steal_text(PyLong_Type.tp_repr(o));
}

[[gnu::noinline]] void text_literal_into(std::string &out, PyObject *o) {
    // printable ASCII without a quote or a backslash: repr only adds the quotes
    if (PyUnicode_IS_COMPACT_ASCII(o)) {
        const char *p = static_cast<const char *>(PyUnicode_DATA(o));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i)
            plain = p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\'' && p[i] != '\\';
        if (plain) {
            out += '\'';
            out.append(p, static_cast<size_t>(n));
            out += '\'';
            return;
        }
    }
    out += steal_text(PyUnicode_Type.tp_repr(o));
}

thread_local int literal_depth = 0;  // containers open in the literal being written

bool numpy_scalar(PyObject *o) {
    // NumPy's scalar types are static types named "numpy.<kind>"
    const char *name = Py_TYPE(o)->tp_name;
    if (std::strncmp(name, "numpy.", 6) != 0 || !PyObject_HasAttrString(o, "item")) return false;
    PyObject *ndim = PyObject_GetAttrString(o, "ndim");  // a scalar has no dimension
    if (!ndim) {
        PyErr_Clear();
        return false;
    }
    long n = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : -1;
    Py_DECREF(ndim);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n == 0;
}

void literal_into(std::string &out, PyObject *o) {
    if (PyFloat_Check(o)) {
        float_literal_into(out, PyFloat_AS_DOUBLE(o));
        return;
    }
    if (o == Py_None || PyBool_Check(o)) {
        out += o == Py_None ? "None" : (o == Py_True ? "True" : "False");
        return;
    }
    // int and str subclasses are written as the plain value (their base's repr)
    if (PyLong_Check(o)) {
        int_literal_into(out, o);
        return;
    }
    if (PyUnicode_Check(o)) {
        text_literal_into(out, o);
        return;
    }
    bool is_list = PyList_Check(o), is_tuple = PyTuple_Check(o), is_dict = PyDict_Check(o);
    bool is_set = PyAnySet_Check(o);
    if (!(is_list || is_tuple || is_dict || is_set)) {
        // A NumPy scalar (repr 'np.int64(7)' since NumPy 2) is written as the
        // Python number it holds.
        if (numpy_scalar(o)) {
            py::object plain = steal(PyObject_CallMethod(o, "item", nullptr));
            if (!numpy_scalar(plain.ptr())) {
                literal_into(out, plain.ptr());
                return;
            }
        }
        foreign_literal_into(out, o);
        return;
    }
    // A container that holds itself has no literal form.
    int rec = Py_ReprEnter(o);
    if (rec != 0) {
        if (rec > 0) raise(PyExc_ValueError, "a self-referencing value cannot be written as a script literal");
        throw_current();
    }
    struct Leave {
        PyObject *o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{o};
    struct Nest {
        int levels;  // brackets this container opens: frozenset({...}) opens two
        explicit Nest(int n) : levels(n) {
            literal_depth += levels;
            if (literal_depth > kScriptLiteralDepth) {
                literal_depth -= levels;
                raise(PyExc_ValueError, std::string(kTooDeepLiteral) + " " + std::to_string(kScriptLiteralDepth) +
                                            " levels cannot be written as a script literal");
            }
        }
        ~Nest() { literal_depth -= levels; }
    } nest(PyFrozenSet_Check(o) ? 2 : 1);
    RecursionGuard guard(" while writing a script literal");
    if (is_dict) {
        out += '{';
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        bool first = true;
        py::object keep = py::reinterpret_borrow<py::object>(o);
        while (PyDict_Next(o, &pos, &k, &v)) {
            py::object kk = py::reinterpret_borrow<py::object>(k), vv = py::reinterpret_borrow<py::object>(v);
            if (!first) out += ", ";
            first = false;
            literal_into(out, kk.ptr());
            out += ": ";
            literal_into(out, vv.ptr());
        }
        out += '}';
        return;
    }
    py::list items = py::reinterpret_steal<py::list>(check(PySequence_List(o)));
    if (is_set) {
        if (items.empty()) {
            out += PyFrozenSet_Check(o) ? "frozenset()" : "set()";
            return;
        }
        if (PyFrozenSet_Check(o)) out += "frozenset(";
    }
    out += is_list ? '[' : (is_tuple ? '(' : '{');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        literal_into(out, items[i].ptr());
    }
    if (is_tuple && items.size() == 1) out += ',';
    out += is_list ? ']' : (is_tuple ? ')' : '}');
    if (is_set && PyFrozenSet_Check(o)) out += ')';
}
}  // namespace

std::string script_literal(const py::handle &o) {
    std::string out;
    literal_into(out, o.ptr());
    return out;
}

bool is_too_deep_literal(py::error_already_set &e) {
    if (!e.matches(PyExc_ValueError)) return false;
    return str(e.value()).rfind(kTooDeepLiteral, 0) == 0;
}

std::string comment_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\0') out += "\\x00";  // the compiler refuses NUL in source
        else out += ch;
    }
    return out;
}

std::string str_literal(std::string_view text) { return qcore::repr(py::handle(to_pystr(text))); }

py::object shared_float(double d) {
    struct Slot {
        std::uint64_t bits = 0;
        PyObject *value = nullptr;
    };
    static auto *slots = new std::array<Slot, 4096>();  // lives as long as the process
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    if (std::isnan(d)) return qcore::steal(PyFloat_FromDouble(d));
    Slot &s = (*slots)[(bits ^ (bits >> 31) ^ (bits >> 47)) & 4095];
    if (s.value && s.bits == bits) return py::reinterpret_borrow<py::object>(s.value);
    py::object v = qcore::steal(PyFloat_FromDouble(d));
    PyObject *old = s.value;
    s.bits = bits;
    s.value = v.inc_ref().ptr();
    Py_XDECREF(old);
    return v;
}

}  // namespace qcore
