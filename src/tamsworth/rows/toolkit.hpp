// The toolkit every form of the constraint handler shares: tolerances,
// operator texts, literal and 0/1 tests, and node builders. A fact about
// operators or literals lives here once; a form file keeps only what is its
// own.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "comparison.hpp"
#include "tamsworth.hpp"
#include "tolerances.hpp"

namespace tw::handler {

// ---- operators
// A node's operator (or other text field) is the text `s`, or one of `ops`;
// a field that is not text is none of them.
inline bool op_is(const py::handle &op, const char *s) { return qcore::is_str(op) && qcore::str(op) == s; }

inline bool op_in(const py::handle &op, std::initializer_list<const char *> ops) {
    if (!qcore::is_str(op)) return false;
    std::string o = qcore::str(op);
    for (const char *s : ops)
        if (o == s) return true;
    return false;
}

// The comparison algebra (mirrored, negated, holds): qcore::cmp, comparison.hpp.
// An operator text that is one of the six comparisons.
inline bool is_comparison_op(const py::handle &op) {
    return qcore::is_str(op) && qcore::cmp::is_comparison(qcore::str(op));
}

// ---- boolean and 0/1 tests

// Three questions with three answers; a form asks the one it means.
//
// is_declared_boolean: the node is a variable ("name" or "indexed_name")
// whose model declaration is a `dvar` / `dvar_indexed` of var_type `boolean`.
// Only the declarations are read (the first of the name and kind that says
// boolean decides); the columns, their bounds and the node's indices play no
// part.
inline bool is_declared_boolean(const py::handle &self, const py::handle &node) {
    if (!qcore::is_dict(node)) return false;
    py::object t = qcore::get(node, "type"), id;
    if (op_is(t, ntype::name)) id = qcore::get(node, "value");
    else if (op_is(t, ntype::indexed_name)) id = qcore::get(node, "name");
    else return false;
    py::object ast = self.attr("ast");
    for (auto d : qcore::get(ast, "declarations", py::list())) {
        if (!qcore::is_dict(d)) continue;
        if (!qcore::py_eq(qcore::get(d, "name"), id)) continue;
        if (!op_in(qcore::get(d, "type"), {ntype::dvar, ntype::dvar_indexed})) continue;
        if (op_is(qcore::get(d, "var_type"), "boolean")) return true;
    }
    return false;
}

// is_zero_one_column: `name` is a column with integrality 1 whose bounds are
// numbers inside [0, 1] (a fixed 0 or 1 column included): its value is a
// truth value whatever the rows say, so it may stand for a literal itself.
// False for a name that is no column (or cannot be a key of var_indices).
inline bool is_zero_one_column(const py::handle &self, const py::handle &name) {
    py::object var_indices = self.attr("var_indices");
    if (!qcore::is_dict(var_indices)) return false;
    PyObject *pos = PyDict_GetItemWithError(var_indices.ptr(), name.ptr());
    if (!pos) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) qcore::throw_current();
            PyErr_Clear();
        }
        return false;
    }
    py::object idx = py::reinterpret_borrow<py::object>(pos);
    py::object integrality = qcore::getattr_or(self, "integrality", py::none());
    py::object bounds = qcore::getattr_or(self, "bounds", py::none());
    // a position missing from the lists, or lists of another shape: no 0/1 column
    return catching_column_read([&] {
               if (!qcore::py_eq(qcore::getitem(integrality, idx), py::int_(1))) return false;
               py::object b = qcore::getitem(bounds, idx);
               py::object lo = qcore::getitem(b, py::int_(0)), up = qcore::getitem(b, py::int_(1));
               if (!qcore::is_number(lo) || !qcore::is_number(up)) return false;
               return tw::to_double(lo) >= 0.0 && tw::to_double(up) <= 1.0;
           })
        .value_or(false);
}

// is_integer_column_from_zero: `name` is a column with integrality 1, lower
// bound 0 and upper bound 1 or open (None). Such a column equal to a truth
// value is linked to the truth's 0/1 column by one row; a column outside
// this shape is left to the forms after it. False for a name that is no
// column.
inline bool is_integer_column_from_zero(const py::handle &self, const py::handle &name) {
    py::object var_indices = self.attr("var_indices");
    try {
        if (!qcore::contains(var_indices, name)) return false;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
    // a position missing from the lists, or lists of another shape: not such a column
    return catching_column_read([&] {
               py::object vidx = qcore::getitem(var_indices, name);
               py::object integ = qcore::getitem(self.attr("integrality"), vidx);
               py::object b = qcore::getitem(self.attr("bounds"), vidx);
               py::object lo = qcore::getitem(b, py::int_(0)), up = qcore::getitem(b, py::int_(1));
               return qcore::py_eq(integ, py::int_(1)) && qcore::py_eq(lo, py::int_(0)) &&
                      (up.is_none() || qcore::py_eq(up, py::int_(1)));
           })
        .value_or(false);
}

// ---- node builders (keys in the order the front end writes them)
inline py::dict make_node(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (auto &kv : items) d[kv.first] = kv.second;
    return d;
}
inline py::dict truth_literal_node(bool v) {
    return make_node({{"type", py::str(ntype::boolean_literal)}, {"value", py::bool_(v)}, {"sem_type", py::str("boolean")}});
}
inline py::dict constraint_node(const py::object &op, const py::object &l, const py::object &r) {
    return make_node({{"type", py::str(ntype::constraint)}, {"op", op}, {"left", l}, {"right", r}});
}
inline py::dict not_node(const py::object &v) {
    return make_node({{"type", py::str(ntype::not_)}, {"value", v}, {"sem_type", py::str("boolean")}});
}

}  // namespace tw::handler
