// Indexed names to the names the generator stores (column names of
// `var_indices`, keys of `data_dict`), tuple fields, and the small index and
// name helpers offered to callers that work with index nodes from outside.
#include <string>
#include <vector>

#include "resolve/resolve_util.hpp"

namespace {

using namespace tw::resolve_detail;
using qcore::str;


py::object item(const py::handle &seq, Py_ssize_t i) {
    return py::reinterpret_steal<py::object>(qcore::check(PySequence_GetItem(seq.ptr(), i)));
}

// `_, v = r`: the second of exactly two items, with Python's unpacking errors.
py::object second_of_pair(const py::handle &r) { return qcore::unpack<2>(r)[1]; }

bool known_name(const py::object &self, const py::object &cand) {
    return qcore::contains(self.attr(tw::detail::iname("var_indices")), cand) || qcore::contains(self.attr(tw::detail::iname("data_dict")), cand);
}

// The name under which an `indexed_name` node's entity is kept: the first
// written form present among the columns or the data, else the bare name.
py::object multi_indexed_var_name(qcore::Args &a) {
    py::object self = a[0], expr = a[1], env = a[2], eval_index_expr = a[3];
    if (!str_eq(qcore::getitem(expr, "type"), ntype::indexed_name)) return qcore::getitem(expr, "name");
    py::object base = qcore::getitem(expr, "name");
    py::object dims = qcore::get(expr, "dimensions", py::list());
    bool use_cb = qcore::truthy(eval_index_expr);
    std::vector<py::object> values;
    for (auto dim : dims) {
        py::object v;
        if (str_eq(qcore::get(dim, "type"), ntype::number_literal_index)) v = qcore::getitem(dim, "value");
        else if (use_cb) v = second_of_pair(eval_index_expr(dim, env));
        else v = env.attr(tw::detail::iname("get"))(qcore::get(dim, "name"));
        if (PyTuple_Check(v.ptr()) && PyTuple_GET_SIZE(v.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(v.ptr(), 0)))
            v = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v.ptr(), 1));
        values.push_back(std::move(v));
    }
    std::string b = str(base);
    auto try_cand = [&](const std::string &text) -> py::object {
        py::str cand = qcore::to_pystr(text);
        return known_name(self, cand) ? py::object(cand) : py::object();
    };
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) joined += '_';
        joined += str(values[i]);
    }
    py::object found;
    if (has_renamed_columns(self)) {
        py::tuple vals(values.size());
        for (size_t i = 0; i < values.size(); ++i) vals[i] = values[i];
        if ((found = renamed_column(self, base, vals))) return found;
    }
    if (values.size() == 1 && PyTuple_Check(values[0].ptr()))
        if ((found = try_cand(b + "[" + qcore::repr(values[0]) + "]"))) return found;
    py::tuple all(values.size());
    for (size_t i = 0; i < values.size(); ++i) all[i] = values[i];
    if ((found = try_cand(b + "[" + qcore::repr(all) + "]"))) return found;
    if (values.size() == 1)
        if ((found = try_cand(b + "_" + str(values[0])))) return found;
    if (values.size() >= 2)
        if ((found = try_cand(b + "_" + joined))) return found;
    if (b.find('[') != std::string::npos && b.find(']') != std::string::npos) {
        std::string clean;
        for (char ch : b) {
            if (ch == '[' || ch == ',') clean.push_back('_');
            else if (ch != ']' && ch != '(' && ch != ')' && ch != ' ') clean.push_back(ch);
        }
        if ((found = try_cand(clean + "_" + joined))) return found;
    }
    return base;
}

// The column index of a name whose tuple index is written in another text
// form (x[(1,2)] for x[(1, 2)]); None when the index text is no literal.
py::object resolve_tuple_index_varname(qcore::Args &a) {
    py::object self = a[0], vname = a[1];
    std::string text = str(vname);
    std::string msg = "Variable '" + text + "' not found in environment.";
    if (text.find('[') == std::string::npos || (!text.empty() && text[0] == '\'')) tw::raise_semantic(msg, tw::ErrorKind::LookupMiss);
    try {
        size_t at = text.find('[');
        std::string base = text.substr(0, at), key = text.substr(at + 1);
        while (!key.empty() && key.back() == ']') key.pop_back();
        if (key.size() >= 2 && key.front() == '(' && key.back() == ')') {
            auto parsed_or = qcore::catching_parse_of_text(
                [&] { return qcore::import("ast").attr(tw::detail::iname("literal_eval"))(qcore::to_pystr(key)); });
            if (!parsed_or) return py::none();
            py::object parsed = *parsed_or;
            py::str canonical = qcore::to_pystr(base + "[" + qcore::repr(parsed) + "]");
            py::object var_indices = self.attr(tw::detail::iname("var_indices"));
            if (qcore::contains(var_indices, canonical)) return to_int(qcore::getitem(var_indices, canonical));
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    tw::raise_semantic(msg, tw::ErrorKind::LookupMiss);
}

// A named field of a tuple value by the declared field order of its type.
py::object resolve_tuple_field(qcore::Args &a) {
    py::object self = a[0], tuple_type = a[1], field = a[2], tuple_val = a[3];
    py::object types = self.attr(tw::detail::iname("tuple_types"));
    if (!qcore::contains(types, tuple_type)) return py::none();
    Py_ssize_t i = 0;
    for (auto f : qcore::getitem(types, tuple_type)) {
        if (qcore::py_eq(qcore::getitem(f, "name"), field)) {
            if (PyTuple_Check(tuple_val.ptr())) return item(tuple_val, i);
            if (PyDict_Check(tuple_val.ptr()) && qcore::contains(tuple_val, field)) return qcore::getitem(tuple_val, field);
            return py::none();
        }
        ++i;
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Index and name helpers

py::object normalize_rec(const py::handle &idx) {
    if (!PyList_Check(idx.ptr()) && !PyTuple_Check(idx.ptr())) return py::reinterpret_borrow<py::object>(idx);
    qcore::RecursionGuard guard(" while normalising an index");
    std::vector<py::object> items;
    for (auto x : idx) items.push_back(normalize_rec(x));
    py::tuple t(items.size());
    for (size_t i = 0; i < items.size(); ++i) t[i] = items[i];
    return t;
}

// Lists and tuples, nested, become tuples; other values are kept.
py::object normalize_index(qcore::Args &a) { return normalize_rec(a[0]); }

py::object normalize_index_for_varname(qcore::Args &a) { return a[1]; }

py::object type_equals(const py::handle &dim, const char *kind) {
    py::object t = qcore::get(dim, "type");
    return py::reinterpret_steal<py::object>(
        qcore::check(PyObject_RichCompare(t.ptr(), qcore::to_pystr(kind).ptr(), Py_EQ)));
}

py::object is_number_literal_index(qcore::Args &a) { return type_equals(a[1], ntype::number_literal_index); }
py::object is_field_access_index(qcore::Args &a) { return type_equals(a[1], ntype::field_access_index); }

bool is_tuple_set_decl(const py::object &d) {
    if (!qcore::truthy(d)) return false;
    py::object t = qcore::get(d, "type");
    return str_eq(t, ntype::set_of_tuples) || str_eq(t, ntype::set_of_tuples_external);
}

// True for a declaration over exactly one named set that is a set of tuples.
py::object is_tuple_indexed(qcore::Args &a) {
    py::object self = a[0], decl = a[1];
    if (decl.is_none()) return py::bool_(false);
    py::object dims = qcore::get(decl, "dimensions", py::list());
    Py_ssize_t n = PyObject_Size(dims.ptr());
    if (n < 0) qcore::throw_current();
    if (n != 1) return py::bool_(false);
    py::object dim = item(dims, 0);
    if (!str_eq(qcore::get(dim, "type"), ntype::named_set_dimension)) return py::bool_(false);
    return py::bool_(is_tuple_set_decl(tw::call(self, tw::method::_find_decl, qcore::get(dim, "name"))));
}

// The names of the iterators that run over a set of tuples.
py::object get_tuple_set_names(qcore::Args &a) {
    py::object self = a[0];
    py::set names;
    for (auto entry : a[1]) {
        py::object rng = entry.attr(tw::detail::iname("get"))("range", py::dict());
        if (!str_eq(qcore::get(rng, "type"), ntype::named_set)) continue;
        if (is_tuple_set_decl(tw::call(self, tw::method::_find_decl, qcore::get(rng, "name"))))
            names.add(qcore::get(entry, "iterator"));
    }
    return names;
}

py::object eval_value(const py::object &self, const py::handle &expr, const py::handle &env) {
    return qcore::getitem(tw::call(self, tw::method::_eval_expr, expr, env), py::int_(1));
}

// An index node's value; a text naming a bound iterator or a data entry
// stands for that binding or entry.
py::object extract_normal_index(qcore::Args &a) {
    py::object self = a[0], dim = a[1], env = a[2];
    py::object value = eval_value(self, dim, env);
    if (PyUnicode_Check(value.ptr())) {
        if (qcore::contains(env, value)) return qcore::getitem(env, value);
        py::object data = self.attr(tw::detail::iname("data_dict"));
        if (qcore::contains(data, value)) return qcore::getitem(data, value);
    }
    return value;
}

// A tuple index node's element values (names bound in the environment give
// their values, unbound names themselves), or the node's one value.
py::object extract_tuple_index(qcore::Args &a) {
    py::object self = a[0], dim = a[1], env = a[2];
    if (!qcore::contains(dim, "elements")) return eval_value(self, dim, env);
    std::vector<py::object> vals;
    for (auto el : qcore::getitem(dim, "elements")) {
        if (PyUnicode_Check(el.ptr())) vals.push_back(py::reinterpret_borrow<py::object>(el));
        else if (PyDict_Check(el.ptr()) && qcore::contains(el, "name")) {
            py::object nm = qcore::getitem(el, "name");
            vals.push_back(env.attr(tw::detail::iname("get"))(nm, nm));
        } else vals.push_back(eval_value(self, el, env));
    }
    py::tuple t(vals.size());
    for (size_t i = 0; i < vals.size(); ++i) t[i] = vals[i];
    return t;
}

// The value of a field access index: by the field's declared position when
// the base's tuple type is known, else the first item; a dictionary base by key.
py::object extract_field_access_index(qcore::Args &a) {
    py::object self = a[0], dim = a[1], env = a[2];
    py::object base_expr = qcore::getitem(dim, "base");
    py::object field = qcore::getitem(dim, "field");
    py::object base_val;
    if (str_eq(qcore::getitem(base_expr, "type"), ntype::name)) {
        py::object nm = qcore::getitem(base_expr, "value");
        base_val = env.attr(tw::detail::iname("get"))(nm, nm);
    } else {
        base_val = eval_value(self, base_expr, env);
    }
    if (PyList_Check(base_val.ptr()) || PyTuple_Check(base_val.ptr())) {
        if (qcore::hasattr(self, "tuple_types")) {
            py::object types = self.attr(tw::detail::iname("tuple_types"));
            if (qcore::contains(types, qcore::get(base_expr, "sem_type"))) {
                Py_ssize_t i = 0;
                for (auto f : qcore::getitem(types, qcore::getitem(base_expr, "sem_type"))) {
                    if (qcore::py_eq(qcore::getitem(f, "name"), field)) {
                        // a value shorter than its type falls back to the first-item rule
                        if (i < PySequence_Size(base_val.ptr())) return item(base_val, i);
                        break;
                    }
                    ++i;
                }
            }
        }
        if (PySequence_Size(base_val.ptr()) > 0) return item(base_val, 0);
        return py::none();
    }
    if (PyDict_Check(base_val.ptr())) return base_val.attr(tw::detail::iname("get"))(field);
    return py::none();
}

std::string varname_piece(const py::handle &v) {
    if (qcore::is_number(v)) {
        if (is_integral_float(v)) return str(to_int(v));
        return str(v);
    }
    std::string s = str(v), out;
    for (char ch : s) {
        if (ch == ' ') out.push_back('_');
        else if (ch != '\'' && ch != '"') out.push_back(ch);
    }
    return out;
}

// A column name from a base name and index values.
py::object format_varname(qcore::Args &a) {
    py::object base = a[1], indices = a[2], flag = a[3];
    if (qcore::truthy(flag)) {
        py::object first = py::reinterpret_steal<py::object>(qcore::check(PySequence_GetItem(indices.ptr(), 0)));
        return qcore::to_pystr(str(base) + "[" + qcore::repr(first) + "]");
    }
    std::string joined;
    bool any = false;
    for (auto idx : indices) {
        std::string part;
        if (PyTuple_Check(idx.ptr())) {
            bool f = true;
            for (auto x : idx) {
                if (!f) part += '_';
                part += varname_piece(x);
                f = false;
            }
        } else {
            part = varname_piece(idx);
        }
        if (any) joined += '_';
        joined += part;
        any = true;
    }
    py::object with_sep =
        py::reinterpret_steal<py::object>(qcore::check(PyNumber_Add(base.ptr(), py::str("_").ptr())));
    return py::reinterpret_steal<py::object>(qcore::check(PyNumber_Add(with_sep.ptr(), qcore::to_pystr(joined).ptr())));
}

}  // namespace

void tw::register_resolve_names(tw::Methods &m) {
    m.add(tw::Cls::Generator, 4, multi_indexed_var_name,
          "_multi_indexed_var_name(self, expr, env, eval_index_expr=None)");
    m.add(tw::Cls::Generator, 2, resolve_tuple_index_varname,
          "_resolve_tuple_index_varname(self, vname: str) -> Optional[int]");
    m.add(tw::Cls::Generator, 4, resolve_tuple_field,
          "_resolve_tuple_field(self, tuple_type, field, tuple_val)");
    m.add_static(tw::Cls::Generator, 1, normalize_index,
          "normalize_index(idx: object) -> object");
    m.add(tw::Cls::Generator, 2, normalize_index_for_varname,
          "_normalize_index_for_varname(self, idx)");
    m.add(tw::Cls::Generator, 2, is_number_literal_index,
          "_is_number_literal_index(self, dim)");
    m.add(tw::Cls::Generator, 2, is_field_access_index,
          "_is_field_access_index(self, dim)");
    m.add(tw::Cls::Generator, 2, is_tuple_indexed,
          "_is_tuple_indexed(self, decl)");
    m.add(tw::Cls::Generator, 2, get_tuple_set_names,
          "_get_tuple_set_names(self, iterators)");
    m.add(tw::Cls::Generator, 3, extract_normal_index,
          "_extract_normal_index(self, dim, env)");
    m.add(tw::Cls::Generator, 3, extract_tuple_index,
          "_extract_tuple_index(self, dim, env)");
    m.add(tw::Cls::Generator, 3, extract_field_access_index,
          "_extract_field_access_index(self, dim, env)");
    m.add(tw::Cls::Generator, 4, format_varname,
          "_format_varname(self, base, indices, is_tuple_indexed)");
}
