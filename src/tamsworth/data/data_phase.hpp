// Shared by the files of the data phase (data*.cpp): small Python-semantics
// helpers, the names the data section may bind, the range-bound evaluators
// and the phase object whose steps those files define.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>
#include "tamsworth.hpp"

namespace tw::data_phase {

using qcore::contains;
using qcore::getitem;

// ---------------------------------------------------------------------------
// Small Python-semantics helpers

inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }
using qcore::steal;
inline void setitem(const py::handle &d, const py::handle &key, const py::handle &value) {
    qcore::check_int(PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()));
}

inline Py_ssize_t length(const py::handle &o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) qcore::throw_current();
    return n;
}

inline py::object item_at(const py::handle &o, Py_ssize_t i) { return getitem(o, py::int_(i)); }

inline py::object py_int(const py::handle &o) { return steal(PyNumber_Long(o.ptr())); }
inline py::object py_float(const py::handle &o) { return steal(PyNumber_Float(o.ptr())); }
inline py::list py_list(const py::handle &o) { return py::reinterpret_steal<py::list>(qcore::check(PySequence_List(o.ptr()))); }
inline py::object py_tuple(const py::handle &o) { return steal(PySequence_Tuple(o.ptr())); }
inline py::object get_iter(const py::handle &o) { return steal(PyObject_GetIter(o.ptr())); }

// Calls fn(item) for every item of an iterable, as a for loop does.
template <class F>
void for_each(const py::handle &iterable, F &&fn) {
    py::object it = get_iter(iterable);
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object item = steal(raw);
        fn(item);
    }
    if (PyErr_Occurred()) qcore::throw_current();
}

// A snapshot of a dict's (key, value) pairs holding strong references, so
// Python code run while they are used (a key's __hash__, a value's __float__)
// cannot free them by changing the dict.
struct Pair {
    py::object key, value;
};
inline std::vector<Pair> items_of(const py::handle &d) {
    py::list items = py::reinterpret_steal<py::list>(qcore::check(PyDict_Items(d.ptr())));
    std::vector<Pair> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject *t = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
        out.push_back({borrow(PyTuple_GET_ITEM(t, 0)), borrow(PyTuple_GET_ITEM(t, 1))});
    }
    return out;
}

inline bool is_text(const py::handle &o, const char *text) { return tw::kinds::type_is(o, text); }
inline bool is_seq(const py::handle &o) { return qcore::is_list(o) || qcore::is_tuple(o); }
inline bool is_container(const py::handle &o) { return is_seq(o) || qcore::is_dict(o); }

inline bool is_param_kind(const py::handle &t) { return tw::kinds::is_parameter(t); }

inline py::object node_type(const py::handle &node) { return qcore::get(node, "type"); }

inline py::object add(const py::handle &a, const py::handle &b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(const py::handle &a, const py::handle &b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(const py::handle &a, const py::handle &b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object floordiv(const py::handle &a, const py::handle &b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

// end - start + 1, in Python integers.
inline py::object count_of(const py::handle &start, const py::handle &end) { return add(sub(end, start), py::int_(1)); }

// The number of values of `name` when the data gives it as range data (a range,
// whatever the model declares under that name, as iteration reads it); empty otherwise.
inline py::object range_data_count(const py::handle &data, const py::handle &name) {
    py::object rd = qcore::is_dict(data) ? qcore::get(data, name) : py::object(py::none());
    if (!qcore::is_dict(rd) || !is_text(qcore::get(rd, "type"), ntype::range_data)) return py::object();
    py::object start = py_int(getitem(rd, "start"));  // the start first, as the data is read elsewhere
    return count_of(start, py_int(getitem(rd, "end")));
}

inline bool len_differs(Py_ssize_t n, const py::handle &expected) { return !qcore::py_eq(py::int_(n), expected); }

// The model errors of 1-D list data of `n` items that does not fit its
// dimension: a range of `expected` values, or a set of `set_len` elements.
inline void check_range_items(const py::handle &param, Py_ssize_t n, const py::handle &range_name,
                              const py::handle &expected) {
    if (len_differs(n, expected))
        tw::raise_semantic("Parameter '" + qcore::str(param) + "' has " + std::to_string(n) +
                           " items but declared range '" + qcore::str(range_name) + "' expects " +
                           qcore::str(expected) + ".");
}
inline void check_set_items(const py::handle &param, Py_ssize_t n, const py::handle &set_name, Py_ssize_t set_len) {
    if (n != set_len)
        tw::raise_semantic("Parameter '" + qcore::str(param) + "' has " + std::to_string(n) +
                           " items but declared set '" + qcore::str(set_name) + "' has " + std::to_string(set_len) +
                           " elements.");
}

// Runs body; an exception of the Exception family is discarded and false returned.
// Any error, because each step runs code of the caller's: it stores into the
// data mapping the caller gave (its own __setitem__), evaluates bounds through
// methods that may be replaced, and hashes and iterates data values by their
// own methods. A step that fails is left undone, as the data phase always did.
template <class F>
bool swallow_exceptions(F &&body) {
    return qcore::catching_ordinary(std::forward<F>(body));
}

[[noreturn]] inline void raise_exception(const std::string &msg) { tw::raise_semantic(msg); }

// list and tuple keys become tuples (an exact tuple is kept); others unchanged.
inline py::object key_conv(const py::handle &k) {
    if (PyTuple_CheckExact(k.ptr())) return borrow(k.ptr());
    if (is_seq(k)) return py_tuple(k);
    return borrow(k.ptr());
}

// Every item a str or an int (bool included); an empty list passes.
inline bool all_str_or_int(const py::handle &lst) {
    PyObject *l = lst.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
        PyObject *x = PyList_GET_ITEM(l, i);
        if (!PyUnicode_Check(x) && !PyLong_Check(x)) return false;
    }
    return true;
}

// A key/value list the parameter lookup reads as a dictionary (sparse data,
// not data by position): [key, value, ...] or [[key, value], ...] with list,
// tuple or string keys and numeric values.
inline bool is_key_type(const py::handle &k) { return is_seq(k) || qcore::is_str(k); }

inline bool is_kv_list(const py::handle &value) {
    if (!qcore::is_list(value)) return false;
    // the common answers read off the first items in constant time: a plain
    // number first is neither a key nor a pair; a row that is no pair followed
    // by another row (no number) is neither either
    if (PyList_GET_SIZE(value.ptr()) > 0) {
        PyObject *first = PyList_GET_ITEM(value.ptr(), 0);
        if (PyFloat_CheckExact(first) || PyLong_CheckExact(first) || PyBool_Check(first)) return false;
        if (PyList_GET_SIZE(value.ptr()) > 1 && (PyList_CheckExact(first) || PyTuple_CheckExact(first)) &&
            PySequence_Fast_GET_SIZE(first) != 2) {
            PyObject *second = PyList_GET_ITEM(value.ptr(), 1);
            if (PyList_CheckExact(second) || PyTuple_CheckExact(second)) return false;
        }
    }
    py::list items = py_list(value);  // a snapshot: the tests below may run Python code
    size_t n = items.size();
    if (n == 0) return false;
    if (n % 2 == 0) {
        bool flat = true;
        for (size_t i = 0; i < n && flat; i += 2)
            flat = is_key_type(items[i]) && qcore::is_number(items[i + 1]);
        if (flat) return true;
    }
    for (auto el : items) {
        if (!is_seq(el) || length(el) != 2) return false;
        if (!is_key_type(item_at(el, 0)) || !qcore::is_number(item_at(el, 1))) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Names the data section may bind in the script. The header, the LP sections
// and the solve block define or call these names, so a data entry bound under
// one of them would break the script; such entries (and names that are not
// Python identifiers, or are keywords) get a comment line instead.

class ScriptNames {
public:
    explicit ScriptNames(const py::handle &self) {
        for (const char *n : tw::kinds::kScriptNames) reserved_.insert(n);
        reserved_.insert("results");
        py::object rv = qcore::getattr_or(self, "results_varname", py::none());
        if (!rv.is_none()) reserved_.insert(qcore::str(rv));
        iskeyword_ = qcore::import("keyword").attr(tw::detail::iname("iskeyword"));
        normalize_ = qcore::import("unicodedata").attr(tw::detail::iname("normalize"));
    }

    // Why `text` may not be bound in the script, or nullptr when it may.
    // Python reads identifiers in NFKC form, so a non-ASCII name is judged by
    // that form (a full-width "time" binds `time`).
    const char *refusal(const std::string &text) const {
        py::str s = qcore::to_pystr(text);
        if (!qcore::check_int(PyUnicode_IsIdentifier(s.ptr()))) return "not a valid Python identifier";
        std::string as_read = text;
        bool ascii = true;
        for (unsigned char ch : text) ascii = ascii && ch < 0x80;
        if (!ascii) {
            s = py::str(normalize_("NFKC", s));
            as_read = qcore::str(s);
        }
        if (qcore::truthy(iskeyword_(s))) return "a Python keyword";
        if (reserved_.count(as_read)) return "a name the script itself uses";
        return nullptr;
    }

    static std::string comment(const std::string &text, const char *why) {
        return qcore::comment_safe("# Not written to the script: " + qcore::str_literal(text) + " is " + why);
    }

private:
    std::unordered_set<std::string> reserved_;
    py::object iskeyword_, normalize_;
};

// ---------------------------------------------------------------------------
// Range-bound evaluators of the data phase. Leaves are converted with int();
// names must be present in the data. Three flavours differ in what they accept
// and how they word their failures.

enum class BoundEval {
    Plain,       // the length check of check_shape and get_range_bounds
    Dimension,   // bounds carried by a set x range dimension
    Section,     // the length check of the data section
};

inline py::object eval_bound_node(const py::handle &expr, const py::handle &data, BoundEval kind) {
    qcore::RecursionGuard guard(" while evaluating a range bound");
    py::object t;
    if (kind == BoundEval::Dimension) {
        if (!qcore::is_dict(expr)) raise_exception("Unsupported range bound expr");
        t = qcore::get(expr, "type");
    } else {
        t = getitem(expr, "type");
    }
    if (is_text(t, ntype::number)) return py_int(getitem(expr, "value"));
    if (is_text(t, ntype::name)) return py_int(getitem(data, getitem(expr, "value")));
    if (is_text(t, ntype::binop)) {
        py::object op = getitem(expr, "op");
        py::object left = eval_bound_node(getitem(expr, "left"), data, kind);
        py::object right = eval_bound_node(getitem(expr, "right"), data, kind);
        if (is_text(op, "+")) return add(left, right);
        if (is_text(op, "-")) return sub(left, right);
        if (is_text(op, "*")) return mul(left, right);
        if (is_text(op, "/")) return floordiv(left, right);
        if (kind == BoundEval::Dimension) raise_exception("Unsupported range bound expr");
        raise_exception("Unsupported binop in range bound expr: " + qcore::str(op));
    }
    // the forms the iterators also read: (e), -e, minl(..), maxl(..)
    if (is_text(t, ntype::parenthesized_expression)) return eval_bound_node(getitem(expr, "expression"), data, kind);
    if (is_text(t, ntype::uminus))
        return steal(qcore::check(PyNumber_Negative(eval_bound_node(getitem(expr, "value"), data, kind).ptr())));
    if (is_text(t, ntype::minl) || is_text(t, ntype::maxl)) {
        py::object best;
        for_each(getitem(expr, "args"), [&](const py::object &arg) {
            py::object v = eval_bound_node(arg, data, kind);
            if (!best || qcore::check_int(PyObject_RichCompareBool(v.ptr(), best.ptr(), is_text(t, ntype::minl) ? Py_LT : Py_GT)))
                best = v;
        });
        if (best) return best;
    }
    if (kind == BoundEval::Section) raise_exception("Unsupported range bound expr: " + qcore::str(expr));
    raise_exception("Unsupported range bound expr");
}

// ---------------------------------------------------------------------------
// The phase

struct DataPhase {
    py::object self, data_dict;
    mutable py::set emitted_inline_tuple_params;
    py::object section_decl_map;  // built again right before the declaration step
    ScriptNames names;

    DataPhase(py::object s, py::object d) : self(std::move(s)), data_dict(std::move(d)), names(self) {}

    py::object ast() const { return self.attr(tw::detail::iname("ast")); }
    py::object decls() const { return qcore::get(ast(), "declarations", py::list()); }
    py::object param_decl_map() const { return tw::call(self, tw::method::_get_param_decl_map); }

    void emit(const std::string &line) const { tw::call(self, tw::method::_add_code_line, qcore::to_pystr(line)); }

    // Writes "<name> = <rhs>" when the name may be bound in the script, else
    // a comment saying why not. rhs is only computed when the line is written.
    template <class Rhs>
    bool bind(const py::handle &name, Rhs &&rhs) const {
        std::string text = qcore::str(name);
        if (const char *why = names.refusal(text)) {
            emit(ScriptNames::comment(text, why));
            return false;
        }
        emit(text + " = " + literal_for(name, rhs));
        return true;
    }

    // rhs(), a script literal of the entry `name`: a value nested too deeply
    // for the script to compile is refused by the entry's name.
    template <class Rhs>
    static std::string literal_for(const py::handle &name, Rhs &&rhs) {
        try {
            return rhs();
        } catch (py::error_already_set &e) {
            if (!qcore::is_too_deep_literal(e)) throw;
            tw::raise_semantic("Data entry '" + qcore::str(name) + "' is nested deeper than " +
                               std::to_string(qcore::kScriptLiteralDepth) + " levels; a script cannot hold it");
        }
    }

    // "<name>_index": each element's last position in the list of texts and
    // integers `elements`, written out as a dict display (what
    // {v: i for i, v in enumerate(<name>)} gives, key order and kept keys
    // alike); a module with many comprehensions compiles in super-linear time.
    void bind_index(const py::handle &name, const py::handle &elements) const {
        std::string idx = qcore::str(name) + "_index";
        if (const char *why = names.refusal(idx)) {
            emit(ScriptNames::comment(idx, why));
            return;
        }
        std::string text = idx + " = {";
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.ptr()); ++i) {
            if (i) text += ", ";
            text += qcore::script_literal(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(elements.ptr(), i)));
            text += ": " + std::to_string(i);
        }
        emit(text + "}");
    }

    py::object eval_plain(const py::handle &expr) const { return eval_bound_node(expr, data_dict, BoundEval::Plain); }

    void check_scalar_per_key() const;

    void convert_or_check_shapes() const;

    // The first declaration of `decls()` satisfying pred, or None.
    template <class P>
    py::object first_decl(P &&pred) const {
        py::object found = py::none();
        py::object it = get_iter(decls());
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object d = steal(raw);
            if (pred(d)) return d;
        }
        if (PyErr_Occurred()) qcore::throw_current();
        return found;
    }

    // Inline range declarations by name, built once on first use: the first of
    // each name.
    mutable bool indexed = false;
    mutable py::dict first_range;

    void build_index() const;

    // index[name], or for a name that cannot be hashed the first declaration
    // satisfying pred; None when there is none.
    template <class P>
    py::object find_indexed(const py::dict &index, const py::handle &name, P &&pred) const {
        build_index();
        if (PyObject_Hash(name.ptr()) != -1) return qcore::get(index, name);
        PyErr_Clear();
        return first_decl(std::forward<P>(pred));
    }

    void check_shape(const py::handle &param_data, const py::handle &dims, const py::handle &data,
                     const py::handle &param_name) const;

    // The elements of a named set, shaped as keys; None when unknown.
    py::object resolve_set_elems(const py::handle &set_name) const;

    [[noreturn]] static void raise_row_length(const py::handle &name, const py::handle &key, Py_ssize_t n,
                                              const py::handle &expected) {
        tw::raise_semantic("Parameter '" + qcore::str(name) + "' row " + qcore::repr(key) + " has " +
                           std::to_string(n) + " values but " + qcore::str(expected) + " are expected.");
    }

    static py::dict range_row(const py::handle &row, const py::handle &start);

    static bool all_values_containers(const py::handle &d);

    static bool all_rows_of_len(const py::handle &rows, const py::handle &expected);

    // (name, dims, data) of a parameter declaration over two dimensions, a
    // named set then a dimension of type `second`, whose data is given; else false.
    bool set_by_param(const py::handle &decl, const char *second, py::object &name, py::object &dims,
                      py::object &val) const;

    // Stores the 2-D parameter `name`'s data `val` nested by its rows: a dict
    // of rows (each a dict, or a list of `expected` values), or a list of rows
    // in the order of `row_keys` (None when unknown). `cell_key` shapes a
    // key of a row given as a dict, `row_of` a row given as a list.
    template <class CellKey, class RowOf>
    void nest_rows(const py::object &name, const py::object &val, const py::object &row_keys,
                   const py::object &expected, CellKey cell_key, RowOf row_of) const;

    void normalise_set_by_range() const;

    void normalise_set_by_set() const;

    std::pair<py::object, py::object> get_range_bounds(const py::handle &rng_dim) const;

    void normalise_tuple_set_by_range() const;

    void store(const py::handle &name, const py::handle &value) const;

    void declare_tuple_type(const py::handle &decl) const;

    void declare_set_of_tuples(const py::handle &decl) const;

    void declare_typed_set(const py::handle &decl) const;

    void declare_tuple_array(const py::handle &decl) const;

    void declare_inline_indexed(const py::handle &decl) const;

    void declaration_step() const;

    void check_length(const py::handle &map, const py::handle &name, const py::handle &value) const;

    // List data is read by position, and a position the list lacks reads as a
    // missing value, which linear forms take as 0.0. So list data whose length
    // differs from a dimension size known here is a data error, at every
    // level (the rows of 2-D data included), rather than being read short or
    // cut off. Sizes are those the lookups and iterations use: a range's
    // bounds from the dimension node, else its inline declaration, else its
    // range data, evaluated by _eval_bound; a set's number of elements. A
    // size that cannot be found (a bound over a name the data lacks, an
    // unknown set) leaves that level unchecked. Key/value lists (sparse data)
    // and an empty list are not data by position.

    struct DimSize {
        py::object count;
        std::string text;  // "declared range 'R' expects 3", "declared set 'S' has 2 elements"
    };

    bool bound_names_known(const py::handle &node) const;

    std::optional<DimSize> dim_size(const py::handle &dim) const;

    void walk_sizes(const py::handle &name, const std::vector<std::optional<DimSize>> &sizes,
                    const py::handle &v, size_t level, const std::string &path) const;

    void check_list_sizes(const py::handle &map, const py::handle &name, const py::handle &value) const;

    void data_section() const;

    void check_integers() const;

    void run() {
        check_integers();
        check_scalar_per_key();
        convert_or_check_shapes();
        normalise_set_by_range();
        normalise_set_by_set();
        normalise_tuple_set_by_range();
        section_decl_map = param_decl_map();
        declaration_step();
        data_section();
    }
};

}  // namespace tw::data_phase
