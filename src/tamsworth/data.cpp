// The data phase of the generator: checks the data dictionary against the
// model's parameter, set, range, tuple-set and tuple-array declarations,
// normalises it in place (flat key/value lists to dictionaries, 2-D data to
// dictionaries of rows) and writes the data section of the script.
//
// Steps, in order (one DataPhase object per call of
// _generate_data_declarations):
//   1. scalar-per-key rule for 1-D keyed parameter data
//   2. flat key/value lists to dictionaries, else length/rectangularity checks
//   3. 2-D normalisation: set x range (bounds on the dimension), then set x set
//   4. set x range list data with bounds found by name (dimension, inline
//      range declaration, range data)
//   5. declaration step: tuple types, sets of tuples, typed sets, tuple
//      arrays, inline indexed parameters (lines emitted and stored back)
//   6. the data section proper ("# Data from .dat file")
//
// Every value reaches the script through qcore::script_literal, so it reads
// back as the same value. A name the script itself uses, or one that is not a
// Python identifier, is never bound: a comment line says so instead.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tamsworth.hpp"

namespace {

using qcore::contains;
using qcore::getitem;

// ---------------------------------------------------------------------------
// Small Python-semantics helpers

py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }
using qcore::steal;
void setitem(const py::handle &d, const py::handle &key, const py::handle &value) {
    qcore::check_int(PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()));
}

Py_ssize_t length(const py::handle &o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) qcore::throw_current();
    return n;
}

py::object item_at(const py::handle &o, Py_ssize_t i) { return getitem(o, py::int_(i)); }

py::object py_int(const py::handle &o) { return steal(PyNumber_Long(o.ptr())); }
py::object py_float(const py::handle &o) { return steal(PyNumber_Float(o.ptr())); }
py::list py_list(const py::handle &o) { return py::reinterpret_steal<py::list>(qcore::check(PySequence_List(o.ptr()))); }
py::object py_tuple(const py::handle &o) { return steal(PySequence_Tuple(o.ptr())); }
py::object get_iter(const py::handle &o) { return steal(PyObject_GetIter(o.ptr())); }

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
std::vector<Pair> items_of(const py::handle &d) {
    py::list items = py::reinterpret_steal<py::list>(qcore::check(PyDict_Items(d.ptr())));
    std::vector<Pair> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject *t = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
        out.push_back({borrow(PyTuple_GET_ITEM(t, 0)), borrow(PyTuple_GET_ITEM(t, 1))});
    }
    return out;
}

bool is_text(const py::handle &o, const char *text) { return tw::kinds::type_is(o, text); }
bool is_seq(const py::handle &o) { return qcore::is_list(o) || qcore::is_tuple(o); }
bool is_container(const py::handle &o) { return is_seq(o) || qcore::is_dict(o); }

bool is_param_kind(const py::handle &t) { return tw::kinds::is_parameter(t); }

py::object node_type(const py::handle &node) { return qcore::get(node, "type"); }

py::object add(const py::handle &a, const py::handle &b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(const py::handle &a, const py::handle &b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(const py::handle &a, const py::handle &b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object floordiv(const py::handle &a, const py::handle &b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

// end - start + 1, in Python integers.
py::object count_of(const py::handle &start, const py::handle &end) { return add(sub(end, start), py::int_(1)); }

bool len_differs(Py_ssize_t n, const py::handle &expected) { return !qcore::py_eq(py::int_(n), expected); }

// Runs body; an exception of the Exception family is discarded and false returned.
template <class F>
bool swallow_exceptions(F &&body) {
    return qcore::catching_ordinary(std::forward<F>(body));
}

[[noreturn]] void raise_exception(const std::string &msg) { tw::raise_semantic(msg); }

// list and tuple keys become tuples (an exact tuple is kept); others unchanged.
py::object key_conv(const py::handle &k) {
    if (PyTuple_CheckExact(k.ptr())) return borrow(k.ptr());
    if (is_seq(k)) return py_tuple(k);
    return borrow(k.ptr());
}

// Every item a str or an int (bool included); an empty list passes.
bool all_str_or_int(const py::handle &lst) {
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
bool is_key_type(const py::handle &k) { return is_seq(k) || qcore::is_str(k); }

bool is_kv_list(const py::handle &value) {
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

py::object eval_bound_node(const py::handle &expr, const py::handle &data, BoundEval kind) {
    qcore::RecursionGuard guard(" while evaluating a range bound");
    py::object t;
    if (kind == BoundEval::Dimension) {
        if (!qcore::is_dict(expr)) raise_exception("Unsupported range bound expr");
        t = qcore::get(expr, "type");
    } else {
        t = getitem(expr, "type");
    }
    if (is_text(t, "number")) return py_int(getitem(expr, "value"));
    if (is_text(t, "name")) return py_int(getitem(data, getitem(expr, "value")));
    if (is_text(t, "binop")) {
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
    if (is_text(t, "parenthesized_expression")) return eval_bound_node(getitem(expr, "expression"), data, kind);
    if (is_text(t, "uminus"))
        return steal(qcore::check(PyNumber_Negative(eval_bound_node(getitem(expr, "value"), data, kind).ptr())));
    if (is_text(t, "minl") || is_text(t, "maxl")) {
        py::object best;
        for_each(getitem(expr, "args"), [&](const py::object &arg) {
            py::object v = eval_bound_node(arg, data, kind);
            if (!best || qcore::check_int(PyObject_RichCompareBool(v.ptr(), best.ptr(), is_text(t, "minl") ? Py_LT : Py_GT)))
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
    py::object param_decl_map() const { return tw::call(self, "_get_param_decl_map"); }

    void emit(const std::string &line) const { tw::call(self, "_add_code_line", qcore::to_pystr(line)); }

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

    // ---- scalar values per key -------------------------------------------

    void check_scalar_per_key() const {
        for_each(param_decl_map().attr(tw::detail::iname("items"))(), [&](const py::object &item) {
            py::object name = item_at(item, 0), decl = item_at(item, 1);
            py::object dims = qcore::get(decl, "dimensions", py::list());
            if (!qcore::truthy(dims)) dims = py::list();
            if (length(dims) != 1) return;
            py::object d0 = item_at(dims, 0);
            py::object t = qcore::get(d0, "type");
            if (!is_text(t, "named_set_dimension") && !is_text(t, "named_range_dimension")) return;
            py::object val = qcore::get(data_dict, name);
            if (!qcore::is_dict(val)) return;
            for (const Pair &kv : items_of(val)) {
                if (!is_container(kv.value)) continue;
                tw::raise_semantic("Parameter '" + qcore::str(name) + "' declared as 1-D over '" +
                                   qcore::str(qcore::get(d0, "name", py::str(""))) +
                                   "' expects scalar values per key, but data provides an array for key " +
                                   qcore::repr(kv.key) + ". Use scalar values (e.g., 2.0), not [2.0].");
            }
        });
    }

    // ---- flat key/value lists and shape checks ----------------------------

    void convert_or_check_shapes() const {
        for_each(decls(), [&](const py::object &decl) {
            if (!is_param_kind(node_type(decl))) return;
            if (!qcore::truthy(qcore::get(decl, "dimensions"))) return;
            py::object name = getitem(decl, "name");
            py::object raw = qcore::get(data_dict, name);
            py::object converted = tw::call(self, "_convert_flat_kv_to_dict", raw);
            if (!converted.is_none()) {
                setitem(data_dict, getitem(decl, "name"), converted);
            } else if (is_seq(raw)) {
                check_shape(raw, getitem(decl, "dimensions"), data_dict, getitem(decl, "name"));
            }
        });
    }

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

    // Declarations by name, built once on first use: the first declaration of
    // a name, its first inline range declaration, and its first set
    // declaration that set elements are taken from (typed_set,
    // set_declaration, or set_of_tuples with a value).
    mutable bool indexed = false;
    mutable py::dict first_any, first_range, first_set;

    void build_index() const {
        if (indexed) return;
        for_each(decls(), [&](const py::object &d) {
            py::object n = qcore::get(d, "name");
            py::object t = qcore::get(d, "type");
            if (PyObject_Hash(n.ptr()) == -1) {
                PyErr_Clear();
                return;
            }
            if (!contains(first_any, n)) setitem(first_any, n, d);
            if (is_text(t, "range_declaration_inline") && !contains(first_range, n)) setitem(first_range, n, d);
            bool set_kind = is_text(t, "typed_set") || is_text(t, "set_declaration") ||
                            (is_text(t, "set_of_tuples") && qcore::truthy(qcore::get(d, "value")));
            if (set_kind && !contains(first_set, n)) setitem(first_set, n, d);
        });
        indexed = true;
    }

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
                     const py::handle &param_name) const {
        if (!qcore::is_list(dims) || qcore::is_dict(param_data)) return;
        Py_ssize_t ndims = length(dims);
        if (ndims == 1 && qcore::is_list(param_data)) {
            py::object d0 = item_at(dims, 0);
            py::object t = qcore::get(d0, "type");
            if (is_text(t, "named_range_dimension")) {
                py::object rng_name = getitem(d0, "name");
                py::object rd = find_indexed(first_range, rng_name, [&](const py::object &d) {
                    return is_text(qcore::get(d, "type"), "range_declaration_inline") &&
                           qcore::py_eq(qcore::get(d, "name"), rng_name);
                });
                if (!rd.is_none()) {
                    py::object start = eval_bound_node(getitem(rd, "start"), data, BoundEval::Plain);
                    py::object end = eval_bound_node(getitem(rd, "end"), data, BoundEval::Plain);
                    py::object expected = count_of(start, end);
                    Py_ssize_t n = length(param_data);
                    if (len_differs(n, expected))
                        tw::raise_semantic("Parameter '" + qcore::str(param_name) + "' has " + std::to_string(n) +
                                           " items but declared range '" + qcore::str(rng_name) + "' expects " +
                                           qcore::str(expected) + ".");
                }
            } else if (is_text(t, "named_set_dimension") && !is_kv_list(param_data)) {  // pairs are no positions
                py::object set_name = getitem(d0, "name");
                py::object elems = qcore::get(data, set_name);
                if (elems.is_none()) {
                    py::object d = find_indexed(first_any, set_name, [&](const py::object &dd) {
                        return qcore::py_eq(qcore::get(dd, "name"), set_name);
                    });
                    if (qcore::truthy(d)) {
                        py::object dt = qcore::get(d, "type");
                        if (is_text(dt, "typed_set") || is_text(dt, "set_declaration")) {
                            elems = qcore::get(d, "value");
                            if (!qcore::truthy(elems)) elems = py::list();
                        }
                    }
                }
                Py_ssize_t set_len = 0;
                if (qcore::is_dict(elems) && contains(elems, "elements")) set_len = length(tw::set_elements(elems));
                else if (qcore::truthy(elems)) set_len = length(elems);
                Py_ssize_t n = length(param_data);
                if (set_len != 0 && n != set_len)
                    tw::raise_semantic("Parameter '" + qcore::str(param_name) + "' has " + std::to_string(n) +
                                       " items but declared set '" + qcore::str(set_name) + "' has " +
                                       std::to_string(set_len) + " elements.");
            }
        }
        if (ndims == 2 && qcore::is_list(param_data)) {
            py::list rows = py_list(param_data);
            for (auto row : rows)
                if (!is_seq(row)) return;
            Py_ssize_t row_len = rows.size() ? length(rows[0]) : 0;
            for (size_t r = 0; r < rows.size(); ++r)
                if (length(rows[r]) != row_len)
                    tw::raise_semantic("Parameter '" + qcore::str(param_name) +
                                       "' 2-D data must be rectangular (all rows same length).");
        }
    }

    // ---- 2-D normalisation ------------------------------------------------

    // The elements of a named set: from the data (the `{'elements': [...]}`
    // form unwrapped), else from the first typed_set, set_declaration or
    // non-empty set_of_tuples declaration of that name; None when unknown.
    py::object resolve_set_elems(const py::handle &set_name) const {
        if (contains(data_dict, set_name)) {
            py::object elems = tw::set_elements(getitem(data_dict, set_name));
            py::list out;
            for_each(elems, [&](const py::object &x) { out.append(key_conv(x)); });
            return py::object(std::move(out));
        }
        py::object d = find_indexed(first_set, set_name, [&](const py::object &dd) {
            if (!qcore::py_eq(qcore::get(dd, "name"), set_name)) return false;
            py::object t = qcore::get(dd, "type");
            return is_text(t, "typed_set") || is_text(t, "set_declaration") ||
                   (is_text(t, "set_of_tuples") && qcore::truthy(qcore::get(dd, "value")));
        });
        if (d.is_none()) return py::none();
        if (!is_text(qcore::get(d, "type"), "set_of_tuples")) {
            py::object v = qcore::get(d, "value");
            return qcore::truthy(v) ? v : py::object(py::list());
        }
        py::list out;
        for_each(getitem(d, "value"), [&](const py::object &item) {
            if (qcore::is_dict(item) && contains(item, "elements")) out.append(py_tuple(getitem(item, "elements")));
            else out.append(py_tuple(item));
        });
        return py::object(std::move(out));
    }

    [[noreturn]] static void raise_row_length(const py::handle &name, const py::handle &key, Py_ssize_t n,
                                              const py::handle &expected) {
        tw::raise_semantic("Parameter '" + qcore::str(name) + "' row " + qcore::repr(key) + " has " +
                           std::to_string(n) + " values but " + qcore::str(expected) + " are expected.");
    }

    // {j: float(row[j - start]) for j in start..end}
    // (Rows reaching here have been checked to hold end - start + 1 items.)
    static py::dict range_row(const py::handle &row, const py::handle &start) {
        Py_ssize_t count = length(row);
        py::dict inner;
        for (Py_ssize_t k = 0; k < count; ++k)
            setitem(inner, add(start, py::int_(k)), py_float(item_at(row, k)));
        return inner;
    }

    static bool all_values_containers(const py::handle &d) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v))
            if (!is_container(v)) return false;
        return true;
    }

    static bool all_rows_of_len(const py::handle &rows, const py::handle &expected) {
        bool ok = true;
        for_each(rows, [&](const py::object &row) {
            if (ok && (!is_seq(row) || len_differs(length(row), expected))) ok = false;
        });
        return ok;
    }

    // (name, dims) of a parameter declaration with two dimensions, else false.
    static bool two_dim_param(const py::handle &decl, py::object &name, py::object &dims) {
        if (!is_param_kind(node_type(decl))) return false;
        name = getitem(decl, "name");
        dims = qcore::get(decl, "dimensions", py::list());
        return length(dims) == 2;
    }

    void normalise_set_by_range() const {
        for_each(decls(), [&](const py::object &decl) {
            py::object name, dims;
            if (!two_dim_param(decl, name, dims)) return;
            if (!is_text(qcore::get(item_at(dims, 0), "type"), "named_set_dimension")) return;
            if (!is_text(qcore::get(item_at(dims, 1), "type"), "named_range_dimension")) return;
            py::object val = qcore::get(data_dict, name);
            if (val.is_none()) return;
            py::object set_name = getitem(item_at(dims, 0), "name");
            py::object rng = item_at(dims, 1);
            py::object start, end;
            bool have_bounds = swallow_exceptions([&] {
                start = eval_bound_node(getitem(rng, "start"), data_dict, BoundEval::Dimension);
                end = eval_bound_node(getitem(rng, "end"), data_dict, BoundEval::Dimension);
            });
            if (!have_bounds) return;
            py::object expected = count_of(start, end);
            py::object set_elems = resolve_set_elems(set_name);
            if (qcore::is_dict(val) && all_values_containers(val)) {
                py::dict nested;
                for (const Pair &kv : items_of(val)) {
                    py::object key = key_conv(kv.key);
                    const py::object &row = kv.value;
                    if (qcore::is_dict(row)) {
                        py::dict inner;
                        for (const Pair &cell : items_of(row)) setitem(inner, py_int(cell.key), py_float(cell.value));
                        setitem(nested, key, inner);
                    } else {
                        Py_ssize_t n = length(row);
                        if (len_differs(n, expected)) raise_row_length(name, kv.key, n, expected);
                        setitem(nested, key, range_row(row, start));
                    }
                }
                if (nested.size()) setitem(data_dict, name, nested);
            } else if (qcore::is_list(val) && !set_elems.is_none() && length(set_elems) == length(val) &&
                       all_rows_of_len(val, expected)) {
                py::dict nested;
                Py_ssize_t i = 0;
                for_each(set_elems, [&](const py::object &key) {
                    setitem(nested, key_conv(key), range_row(item_at(val, i), start));
                    ++i;
                });
                setitem(data_dict, name, nested);
            }
        });
    }

    void normalise_set_by_set() const {
        for_each(decls(), [&](const py::object &decl) {
            py::object name, dims;
            if (!two_dim_param(decl, name, dims)) return;
            if (!is_text(qcore::get(item_at(dims, 0), "type"), "named_set_dimension")) return;
            if (!is_text(qcore::get(item_at(dims, 1), "type"), "named_set_dimension")) return;
            py::object val = qcore::get(data_dict, name);
            if (val.is_none()) return;
            py::object keys1 = resolve_set_elems(getitem(item_at(dims, 0), "name"));
            py::object keys2 = resolve_set_elems(getitem(item_at(dims, 1), "name"));
            if (keys1.is_none() || !qcore::truthy(keys1)) return;
            if (keys2.is_none() || !qcore::truthy(keys2)) return;
            py::list cols = py_list(keys2);
            py::int_ ncols(cols.size());
            py::list colkeys;
            for (auto k2 : cols) colkeys.append(key_conv(k2));
            auto list_row = [&](const py::handle &row) {
                py::dict inner;
                for (size_t j = 0; j < colkeys.size(); ++j) setitem(inner, colkeys[j], py_float(item_at(row, j)));
                return inner;
            };
            if (qcore::is_list(val) && length(val) == length(keys1) && all_rows_of_len(val, ncols)) {
                py::dict nested;
                Py_ssize_t i = 0;
                for_each(keys1, [&](const py::object &k1) {
                    setitem(nested, key_conv(k1), list_row(item_at(val, i)));
                    ++i;
                });
                setitem(data_dict, name, nested);
            } else if (qcore::is_dict(val) && all_values_containers(val)) {
                py::dict nested;
                for (const Pair &kv : items_of(val)) {
                    py::object k1n = key_conv(kv.key);
                    const py::object &row = kv.value;
                    if (qcore::is_dict(row)) {
                        py::dict inner;
                        for (const Pair &cell : items_of(row)) setitem(inner, key_conv(cell.key), py_float(cell.value));
                        setitem(nested, k1n, inner);
                    } else {
                        Py_ssize_t n = length(row);
                        if (len_differs(n, ncols)) raise_row_length(name, kv.key, n, ncols);
                        setitem(nested, k1n, list_row(row));
                    }
                }
                if (nested.size()) setitem(data_dict, name, nested);
            }
        });
    }

    // (start, end) of a range dimension: its own bounds, else the inline
    // range declaration of its name, else a range_data entry of the data.
    std::pair<py::object, py::object> get_range_bounds(const py::handle &rng_dim) const {
        py::object s_node = qcore::get(rng_dim, "start"), e_node = qcore::get(rng_dim, "end");
        if (qcore::is_dict(s_node) && qcore::is_dict(e_node)) {
            py::object s = eval_plain(s_node);
            return {s, eval_plain(e_node)};
        }
        py::object rng_name = qcore::get(rng_dim, "name");
        py::object decl = tw::call(self, "_find_decl", rng_name, py::str("range_declaration_inline"));
        if (qcore::is_dict(decl)) {
            py::object s = eval_plain(getitem(decl, "start"));
            return {s, eval_plain(getitem(decl, "end"))};
        }
        py::object rd = qcore::get(data_dict, rng_name);
        if (qcore::is_dict(rd) && is_text(qcore::get(rd, "type"), "range_data")) {
            py::object s = py_int(getitem(rd, "start"));
            return {s, py_int(getitem(rd, "end"))};
        }
        tw::raise_semantic("Named range '" + qcore::str(rng_name) + "' has no bounds.");
    }

    // List rows over a named set (usually of tuples) and a named range.
    // Tuple elements key their rows as tuples, plain elements bare.
    void normalise_tuple_set_by_range() const {
        for_each(decls(), [&](const py::object &decl) {
            if (!is_param_kind(node_type(decl))) return;
            py::object param_rows = qcore::get(data_dict, getitem(decl, "name"));
            if (!qcore::is_list(param_rows)) return;
            py::object dims = qcore::get(decl, "dimensions", py::list());
            if (length(dims) != 2) return;
            py::object dims_sub = getitem(decl, "dimensions");
            if (!is_text(qcore::get(item_at(dims_sub, 0), "type"), "named_set_dimension")) return;
            if (!is_text(qcore::get(item_at(dims_sub, 1), "type"), "named_range_dimension")) return;
            py::object name = getitem(decl, "name");
            py::object set_name = getitem(item_at(dims_sub, 0), "name");
            py::object rng = item_at(dims_sub, 1);
            py::object set_decl = tw::call(self, "_find_decl", set_name, py::str("set_of_tuples"));
            if (!qcore::truthy(set_decl))
                set_decl = tw::call(self, "_find_decl", set_name, py::str("set_of_tuples_external"));
            py::object set_vals = py::none();
            if (contains(data_dict, set_name)) {
                set_vals = tw::set_elements(getitem(data_dict, set_name));
            } else if (qcore::truthy(set_decl) && qcore::truthy(qcore::get(set_decl, "value"))) {
                py::list vals;
                for_each(getitem(set_decl, "value"),
                         [&](const py::object &item) { vals.append(getitem(item, "elements")); });
                set_vals = std::move(vals);
            }
            if (set_vals.is_none()) return;
            py::list keys;
            for_each(set_vals, [&](const py::object &v) { keys.append(is_seq(v) ? py_tuple(v) : v); });
            auto [start, end] = get_range_bounds(rng);
            py::object expected = count_of(start, end);
            if (length(param_rows) != static_cast<Py_ssize_t>(keys.size()) || !all_rows_of_len(param_rows, expected))
                return;
            py::dict nested;
            for (size_t i = 0; i < keys.size(); ++i) setitem(nested, keys[i], range_row(item_at(param_rows, i), start));
            setitem(data_dict, name, nested);
        });
    }

    // ---- declaration step -------------------------------------------------

    void store(const py::handle &name, const py::handle &value) const {
        setitem(self.attr(tw::detail::iname("data_dict")), name, value);
    }

    void declare_tuple_type(const py::handle &decl) const {
        if (!qcore::hasattr(self, "tuple_types")) self.attr(tw::detail::iname("tuple_types")) = py::dict();
        setitem(self.attr(tw::detail::iname("tuple_types")), getitem(decl, "name"), getitem(decl, "fields"));
    }

    void declare_set_of_tuples(const py::handle &decl) const {
        py::object set_name = getitem(decl, "name");
        py::object tuple_set = tw::g().TupleSetHelper.attr(tw::detail::iname("get_tuple_set"))(set_name, ast(), data_dict);
        if (!qcore::truthy(tuple_set)) return;
        bind(set_name, [&] { return qcore::script_literal(tuple_set); });
        swallow_exceptions([&] { store(set_name, tuple_set); });
    }

    void declare_typed_set(const py::handle &decl) const {
        py::object name = getitem(decl, "name");
        py::object elements;
        if (contains(data_dict, name)) {
            elements = tw::set_elements(getitem(data_dict, name));
        } else {
            elements = qcore::get(decl, "value");
            if (!qcore::truthy(elements)) elements = py::list();
        }
        bool bound = bind(name, [&] { return qcore::script_literal(elements); });
        swallow_exceptions([&] { store(name, py_list(elements)); });
        if (bound && qcore::is_list(elements) && all_str_or_int(elements)) bind_index(name, elements);
    }

    void declare_tuple_array(const py::handle &decl) const {
        py::object arr_name = getitem(decl, "name");
        py::object tuple_type = getitem(decl, "tuple_type");
        py::object index_set = getitem(decl, "index_set");
        py::object data_list = qcore::get(data_dict, arr_name);
        if (data_list.is_none()) return;
        py::object types = qcore::getattr_or(self, "tuple_types", py::none());
        if (types.is_none() || !contains(types, tuple_type)) return;
        py::list field_names;
        for_each(getitem(types, tuple_type), [&](const py::object &f) { field_names.append(getitem(f, "name")); });
        Py_ssize_t nfields = static_cast<Py_ssize_t>(field_names.size());
        py::list records;
        Py_ssize_t pos = 0;
        for_each(data_list, [&](const py::object &row) {
            ++pos;
            Py_ssize_t n = length(row);
            if (n != nfields)
                tw::raise_semantic("Tuple array '" + qcore::str(arr_name) + "' row " + std::to_string(pos) + " has " +
                                   std::to_string(n) + " values but tuple type '" + qcore::str(tuple_type) +
                                   "' has " + std::to_string(nfields) + " fields.");
            py::dict rec;
            for (Py_ssize_t i = 0; i < nfields; ++i) setitem(rec, field_names[i], item_at(row, i));
            records.append(rec);
        });
        py::object index_vals = py::none();
        // index values the script cannot iterate count as none
        swallow_exceptions([&] {
            py::object vals = tw::set_elements(qcore::get(data_dict, index_set));
            if (!vals.is_none()) get_iter(vals);
            index_vals = vals;
        });

        // the script keys the records by the index values: each must be hashable
        if (!index_vals.is_none())
            for_each(index_vals, [&](const py::object &v) {
                if (PyObject_Hash(v.ptr()) != -1) return;
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) qcore::throw_current();
                PyErr_Clear();
                tw::raise_semantic("Tuple array '" + qcore::str(arr_name) + "': index set '" + qcore::str(index_set) +
                                   "' holds " + qcore::repr(v) + " (" + Py_TYPE(v.ptr())->tp_name +
                                   "), which cannot index it");
            });
        std::string arr = qcore::str(arr_name);
        const char *why = names.refusal(arr);
        if (!why) why = names.refusal(arr + "_data");
        if (why) {
            emit(ScriptNames::comment(arr, why));
        } else {
            emit(arr + "_data = " + literal_for(arr_name, [&] { return qcore::script_literal(records); }));
            if (index_vals.is_none())
                emit("# Tuple array " + qcore::str_literal(arr) + ": index set " +
                     qcore::str_literal(qcore::str(index_set)) + " has no elements in the data");
            else
                emit(arr + " = {idx: rec for idx, rec in zip(" +
                     literal_for(index_set, [&] { return qcore::script_literal(index_vals); }) + ", " + arr +
                     "_data)}");
        }
        swallow_exceptions([&] {
            if (!qcore::is_list(index_vals) || length(index_vals) != static_cast<Py_ssize_t>(records.size())) return;
            py::dict by_index;
            for (size_t k = 0; k < records.size(); ++k) setitem(by_index, item_at(index_vals, k), records[k]);
            store(arr_name, by_index);
        });
    }

    void declare_inline_indexed(const py::handle &decl) const {
        py::object dims = qcore::get(decl, "dimensions", py::list());
        py::object name = getitem(decl, "name");
        if (length(dims) == 1 && is_text(getitem(item_at(dims, 0), "type"), "named_set_dimension")) {
            py::object set_name = getitem(item_at(dims, 0), "name");
            bool over_tuples = false;
            py::object it = get_iter(getitem(ast(), "declarations"));
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                py::object d = steal(raw);
                if (is_text(qcore::get(d, "type"), "set_of_tuples") && qcore::py_eq(getitem(d, "name"), set_name)) {
                    over_tuples = true;
                    break;
                }
            }
            if (PyErr_Occurred()) qcore::throw_current();
            if (over_tuples) {
                py::object tuple_set = tw::g().TupleSetHelper.attr(tw::detail::iname("get_tuple_set"))(set_name, ast(), data_dict);
                py::list tuple_keys;
                for_each(tuple_set, [&](const py::object &m) { tuple_keys.append(qcore::is_tuple(m) ? m : py_tuple(m)); });
                py::object param_vals = getitem(decl, "value");
                // one value per member: a short list would leave members without a value
                if (is_seq(param_vals) && tuple_keys.size() > 0 &&
                    length(param_vals) != static_cast<Py_ssize_t>(tuple_keys.size()))
                    tw::raise_semantic("Parameter '" + qcore::str(name) + "' has " +
                                       std::to_string(length(param_vals)) + " items but declared set '" +
                                       qcore::str(set_name) + "' has " + std::to_string(tuple_keys.size()) +
                                       " elements.");
                py::dict param_dict;
                size_t i = 0;
                py::object vit = get_iter(param_vals);
                while (i < tuple_keys.size()) {
                    PyObject *raw = PyIter_Next(vit.ptr());
                    if (!raw) break;
                    setitem(param_dict, tuple_keys[i++], steal(raw));
                }
                if (PyErr_Occurred()) qcore::throw_current();
                bind(name, [&] { return qcore::script_literal(param_dict); });
                emitted_inline_tuple_params.add(name);
                return;
            }
        }
        py::object value = getitem(decl, "value");
        bind(name, [&] { return qcore::script_literal(value); });
        swallow_exceptions([&] { store(name, value); });
    }

    void declaration_step() const {
        for_each(decls(), [&](const py::object &decl) {
            py::object t = node_type(decl);
            if (is_text(t, "tuple_type")) declare_tuple_type(decl);
            else if (is_text(t, "set_of_tuples")) declare_set_of_tuples(decl);
            else if (is_text(t, "typed_set") || is_text(t, "typed_set_external")) declare_typed_set(decl);
            else if (is_text(t, "tuple_array") || is_text(t, "tuple_array_external")) declare_tuple_array(decl);
            else if (is_text(t, "parameter_inline_indexed")) declare_inline_indexed(decl);
        });
    }

    // ---- data section -----------------------------------------------------

    // The length of 1-D list data against its declared inline range or its
    // set's data.
    void check_length(const py::handle &map, const py::handle &name, const py::handle &value) const {
        py::object param_decl = qcore::get(map, name);
        if (param_decl.is_none() || !is_param_kind(qcore::get(param_decl, "type"))) return;
        if (!qcore::is_list(value) || length(value) == 0) return;
        if (length(qcore::get(param_decl, "dimensions", py::list())) != 1) return;
        py::object dim = item_at(getitem(param_decl, "dimensions"), 0);
        py::object t = qcore::get(dim, "type");
        Py_ssize_t n = length(value);
        if (is_text(t, "named_range_dimension")) {
            py::object range_name = getitem(dim, "name");
            py::object range_decl = self.attr(tw::detail::iname("_find_decl"))(range_name, py::arg("decl_type") = "range_declaration_inline");
            if (!qcore::truthy(range_decl)) return;
            py::object start = eval_bound_node(getitem(range_decl, "start"), data_dict, BoundEval::Section);
            py::object end = eval_bound_node(getitem(range_decl, "end"), data_dict, BoundEval::Section);
            py::object expected = count_of(start, end);
            if (len_differs(n, expected))
                tw::raise_semantic("Parameter '" + qcore::str(name) + "' has " + std::to_string(n) +
                                   " items but declared range '" + qcore::str(range_name) + "' expects " +
                                   qcore::str(expected) + ".");
        } else if (is_text(t, "named_set_dimension") && !is_kv_list(value)) {  // pairs are no positions
            py::object set_name = getitem(dim, "name");
            py::object set_data = qcore::get(data_dict, set_name);
            if (set_data.is_none()) return;
            Py_ssize_t set_len = length(tw::set_elements(set_data));
            if (n != set_len)
                tw::raise_semantic("Parameter '" + qcore::str(name) + "' has " + std::to_string(n) +
                                   " items but declared set '" + qcore::str(set_name) + "' has " +
                                   std::to_string(set_len) + " elements.");
        }
    }

    // ---- sizes of list data ----------------------------------------------
    //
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

    // Every name a bound mentions is a key of the data.
    bool bound_names_known(const py::handle &node) const {
        qcore::RecursionGuard guard(" while reading a range bound");
        if (qcore::is_dict(node)) {
            if (is_text(qcore::get(node, "type"), "name")) {
                py::object v = qcore::get(node, "value");
                if (PyObject_Hash(v.ptr()) == -1) {
                    PyErr_Clear();
                    return false;
                }
                return contains(data_dict, v);
            }
            for (const Pair &kv : items_of(node))
                if (!bound_names_known(kv.value)) return false;
            return true;
        }
        if (is_seq(node)) {
            for (auto item : py_list(node))
                if (!bound_names_known(item)) return false;
        }
        return true;
    }

    std::optional<DimSize> dim_size(const py::handle &dim) const {
        std::optional<DimSize> out;
        auto range = [&](const py::object &lo, const py::object &hi, std::string label) {
            py::object n = count_of(lo, hi);
            if (label.empty()) label = qcore::str(lo) + ".." + qcore::str(hi);
            out = DimSize{n, "declared range " + label + " expects " + qcore::str(n)};
        };
        auto from_nodes = [&](const py::object &s, const py::object &e, const std::string &label) {
            if (!bound_names_known(s) || !bound_names_known(e)) return;
            py::object lo = py_int(tw::call(self, "_eval_bound", s));
            range(lo, py_int(tw::call(self, "_eval_bound", e)), label);
        };
        swallow_exceptions([&] {
            if (!qcore::is_dict(dim)) return;
            py::object t = qcore::get(dim, "type");
            if (is_text(t, "range_index")) {
                from_nodes(getitem(dim, "start"), getitem(dim, "end"), "");
            } else if (is_text(t, "named_range_dimension")) {
                py::object rname = qcore::get(dim, "name");
                std::string label = "'" + qcore::str(rname) + "'";
                py::object s = qcore::get(dim, "start"), e = qcore::get(dim, "end");
                if (qcore::is_dict(s) && qcore::is_dict(e)) return from_nodes(s, e, label);
                py::object decl = tw::call(self, "_find_decl", rname, py::str("range_declaration_inline"));
                if (qcore::is_dict(decl)) return from_nodes(getitem(decl, "start"), getitem(decl, "end"), label);
                py::object rd = qcore::get(data_dict, rname);
                if (qcore::is_dict(rd) && is_text(qcore::get(rd, "type"), "range_data")) {
                    py::object lo = py_int(getitem(rd, "start"));
                    range(lo, py_int(getitem(rd, "end")), label);
                }
            } else if (is_text(t, "named_set_dimension")) {
                // a name given as range data, or declared as an inline range, is a range
                py::object sname = getitem(dim, "name");
                std::string label = "'" + qcore::str(sname) + "'";
                py::object sd = qcore::get(data_dict, sname);
                if (qcore::is_dict(sd) && is_text(qcore::get(sd, "type"), "range_data")) {
                    py::object lo = py_int(getitem(sd, "start"));
                    return range(lo, py_int(getitem(sd, "end")), label);
                }
                py::object elems = py::none();
                if (contains(data_dict, sname)) {
                    elems = tw::set_elements(sd);
                } else {
                    py::object decl = tw::call(self, "_find_decl", sname, py::str("range_declaration_inline"));
                    if (qcore::is_dict(decl)) return from_nodes(getitem(decl, "start"), getitem(decl, "end"), label);
                    elems = resolve_set_elems(sname);
                }
                if (elems.is_none()) return;
                Py_ssize_t n = length(elems);
                out = DimSize{py::int_(n), "declared set '" + qcore::str(sname) + "' has " + std::to_string(n) +
                                               " elements"};
            }
        });
        return out;
    }

    void walk_sizes(const py::handle &name, const std::vector<std::optional<DimSize>> &sizes,
                    const py::handle &v, size_t level, const std::string &path) const {
        qcore::RecursionGuard guard(" while checking list data");
        Py_ssize_t n = length(v);
        if (const auto &sz = sizes[level]; sz && len_differs(n, sz->count))
            tw::raise_semantic("Parameter '" + qcore::str(name) + "'" + (path.empty() ? "" : " row " + path) +
                               " has " + std::to_string(n) + " items but " + sz->text + ".");
        bool known_below = false;
        for (size_t k = level + 1; k < sizes.size(); ++k) known_below = known_below || sizes[k].has_value();
        if (!known_below) return;
        py::list rows = py_list(v);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!is_seq(rows[i])) continue;
            std::string pos = std::to_string(i + 1);
            walk_sizes(name, sizes, rows[i], level + 1, path.empty() ? pos : path + ", " + pos);
        }
    }

    void check_list_sizes(const py::handle &map, const py::handle &name, const py::handle &value) const {
        if (!is_seq(value) || length(value) == 0 || is_kv_list(value)) return;
        py::object decl = qcore::get(map, name);
        if (decl.is_none() || !is_param_kind(qcore::get(decl, "type"))) return;
        py::object dims = qcore::get(decl, "dimensions");
        if (!qcore::is_list(dims)) return;
        std::vector<std::optional<DimSize>> sizes;
        for (auto dim : py_list(dims)) sizes.push_back(dim_size(dim));
        if (!sizes.empty()) walk_sizes(name, sizes, value, 0, "");
    }

    void data_section() const {
        if (length(data_dict) == 0) {
            emit("");
            return;
        }
        emit("# Data from .dat file");
        const py::object &map = section_decl_map;
        py::set tuple_array_names, no_index_names;
        for_each(decls(), [&](const py::object &d) {
            py::object t = node_type(d);
            bool arr = is_text(t, "tuple_array") || is_text(t, "tuple_array_external");
            if (arr) tuple_array_names.add(getitem(d, "name"));
            if (arr || is_text(t, "set_of_tuples") || is_text(t, "set_of_tuples_external")) {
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
            if (qcore::is_dict(value) && is_text(qcore::get(value, "type"), "range_data")) return;
            bool bound = bind(name, [&] { return qcore::script_literal(value); });
            if (bound && qcore::is_list(value) && length(value) > 0 && !contains(no_index_names, name) &&
                all_str_or_int(value))
                bind_index(name, value);
        });
        emit("");
    }

    void run() {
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

py::object generate_data_declarations(qcore::Args &a) {
    DataPhase phase(a[0], a[1]);
    phase.run();
    return py::none();
}

// name -> declaration for every parameter declaration (the last of a name wins).
py::object get_param_decl_map(qcore::Args &a) {
    py::object self = a[0];
    py::dict out;
    for_each(qcore::get(self.attr(tw::detail::iname("ast")), "declarations", py::list()), [&](const py::object &d) {
        if (is_param_kind(node_type(d))) setitem(out, getitem(d, "name"), d);
    });
    return py::object(std::move(out));
}

// ['a', 1, 'b', 2.5] -> {'a': 1, 'b': 2.5}; None for anything else.
py::object convert_flat_kv_to_dict(qcore::Args &a) {
    py::object data = a[1];
    if (!qcore::is_list(data)) return py::none();
    py::list lst = py::reinterpret_borrow<py::list>(data);
    size_t n = lst.size();
    if (n == 0 || n % 2) return py::none();
    for (size_t i = 0; i < n; i += 2)
        if (!qcore::is_str(lst[i]) || !qcore::is_number(lst[i + 1])) return py::none();
    py::dict out;
    for (size_t i = 0; i < n; i += 2) setitem(out, lst[i], lst[i + 1]);
    return py::object(std::move(out));
}

}  // namespace

bool tw::is_kv_list(const py::handle &value) { return ::is_kv_list(value); }

void tw::register_data(tw::Methods &m) {
    m.add(tw::Cls::Generator, 1, get_param_decl_map,
          "_get_param_decl_map(self)");
    m.add(tw::Cls::Generator, 2, convert_flat_kv_to_dict,
          "_convert_flat_kv_to_dict(self, param_data)");
    m.add(tw::Cls::Generator, 2, generate_data_declarations,
          "_generate_data_declarations(self, data_dict)");
}
