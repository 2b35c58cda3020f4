// Helpers shared by the expression evaluator's source files (evaluator*.cpp).
// Everything here is inline and lives in tw::ev so that it cannot clash with
// the file-local helpers of other concerns.
#pragma once

#include <cmath>
#include <string>

#include "tamsworth.hpp"

namespace tw::ev {

// ---------------------------------------------------------------------------
// Messages of the evaluator

inline constexpr const char *kNonGroundNot = "Non-ground boolean NOT outside constraint build context";
inline constexpr const char *kNonGroundAnd = "Non-ground boolean AND outside constraint build context";
inline constexpr const char *kNonGroundOr = "Non-ground boolean OR outside constraint build context";
inline constexpr const char *kNonGroundCmp = "Non-ground boolean comparison outside constraint build context";
inline constexpr const char *kNonGroundEq = "Non-ground boolean == outside constraint build context";
inline constexpr const char *kNonNumericCmp = "Non-numeric comparison outside constraint build context";
inline constexpr const char *kDivisionByZero = "division by zero";
// A boolean inequality between two boolean expressions evaluates to an
// `aux_var` node, not to a coefficient map; it cannot take part in arithmetic.
inline constexpr const char *kAuxInArithmetic =
    "A boolean inequality (!= between two boolean expressions) cannot be used in arithmetic (operator '";
inline constexpr const char *kAuxInSum =
    "A boolean inequality (!= between two boolean expressions) cannot be used inside a sum";
inline constexpr const char *kNonGroundFilter = "Non-ground index constraint in sum: ";

// The attribute that marks the field-access context on an evaluator: a
// nesting counter, absent outside every field access.
inline constexpr const char *kFieldAccessDepth = "_field_access_depth";

// ---------------------------------------------------------------------------
// Small value helpers

inline py::object parent(const py::handle &self) { return self.attr(tw::detail::iname("parent")); }

// The generator's evaluator, created on first use and kept in `_expr_evaluator`.
py::object evaluator_of(const py::handle &gen);

// A variable or parameter declared over one set of tuples (its indices are
// read by the tuple-indexed access).
bool is_tuple_indexed_decl(const py::object &gen, const py::object &decl);

// The index values of an indexed parameter as its lookup reads them: a text
// index into list data over a named set becomes the element's 1-based
// position; `indices` comes back unchanged when nothing is remapped.
py::list list_data_positions(const py::object &gen, const py::object &decl, const py::object &name, py::list indices);

// parent._allow_symbolic_bool, an absent attribute counting as false.
inline bool allow_symbolic_bool(const py::handle &self) {
    py::object flag = qcore::getattr_or(parent(self), "_allow_symbolic_bool", py::bool_(false));
    return qcore::truthy(flag);
}

inline bool is_text_or_tuple(const py::handle &o) { return qcore::is_str(o) || qcore::is_tuple(o); }

// `t == "<lit>"` for a value that must be text to match.
inline bool str_eq(const py::handle &o, const char *lit) { return tw::kinds::type_is(o, lit); }

// str(o) as Python writes it (floats in their shortest round-trip form).
inline std::string text(const py::handle &o) {
    if (PyFloat_CheckExact(o.ptr())) return qcore::float_repr(PyFloat_AS_DOUBLE(o.ptr()));
    return qcore::str(o);
}

// float(o) by Python's own conversion (its own errors for values without one).
inline double pyfloat(const py::handle &o) {
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    PyObject *f = PyNumber_Float(o.ptr());
    if (!f) qcore::throw_current();
    double x = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return x;
}

inline py::dict new_map() { return py::dict(); }

// `a, b = obj` with Python's unpacking errors.
inline std::pair<py::object, py::object> unpack2(const py::handle &obj) {
    auto v = qcore::unpack<2>(obj);
    return {v[0], v[1]};
}

// `a, b, c = obj` with Python's unpacking errors.
inline void unpack3(const py::handle &obj, py::object &a, py::object &b, py::object &c) {
    auto v = qcore::unpack<3>(obj);
    a = v[0];
    b = v[1];
    c = v[2];
}
// True when the first item of an evaluator result is the `aux_var` node of a
// boolean inequality rather than a coefficient map (coefficient maps hold
// numbers, so a text "aux_var" under `type` cannot be a coefficient).
inline bool is_aux_var(const py::handle &coef) {
    if (!PyDict_Check(coef.ptr())) return false;
    py::object t = qcore::get(coef, "type");
    return str_eq(t, ntype::aux_var);
}

// A node whose value, when it is text, is the symbolic text of an undecided
// boolean: a comparison or a not/and/or/implies node, inside any number of
// parentheses. Such text stands for a truth value that depends on decision
// variables; it is no string constant and must not be compared as one.
inline bool is_boolean_node(const py::handle &node) {
    py::object n = py::reinterpret_borrow<py::object>(node);
    // the operand has been evaluated already, so its parentheses end; the
    // bound only keeps a self-referencing node from looping
    for (int layers = 0; PyDict_Check(n.ptr()) && str_eq(qcore::get(n, "type"), ntype::parenthesized_expression);) {
        if (++layers > 100000) return false;
        n = qcore::get(n, "expression");
    }
    if (!PyDict_Check(n.ptr())) return false;
    py::object t = qcore::get(n, "type");
    if (str_eq(t, ntype::not_) || str_eq(t, ntype::and_) || str_eq(t, ntype::or_) || str_eq(t, ntype::implies)) return true;
    if (!str_eq(t, ntype::binop)) return false;
    if (str_eq(qcore::get(n, "sem_type"), "boolean")) return true;
    py::object op = qcore::get(n, "op");
    for (const char *cmp : {"==", "!=", "<", ">", "<=", ">="})
        if (str_eq(op, cmp)) return true;
    return false;
}

inline bool is_symbolic_boolean(const py::handle &node, const py::handle &value) {
    return PyUnicode_Check(value.ptr()) && is_boolean_node(node);
}

[[noreturn]] inline void raise_aux_in_arithmetic(const char *op) {
    tw::raise_semantic(std::string(kAuxInArithmetic) + op + "')");
}

// self.eval(node, env), looked up on the instance.
inline py::object eval(const py::handle &self, const py::handle &node, const py::handle &env) {
    return tw::call(self, tw::method::eval, node, env);
}

// An evaluator result: a new pair (coef, value).
inline py::tuple result(py::object coef, py::object value) { return tw::pair(std::move(coef), std::move(value)); }
inline py::tuple result_float(py::object coef, double v) { return tw::pair(std::move(coef), py::float_(v)); }

inline bool debug_enabled() { return tw::g().logger.enabled(qcore::DEBUG); }

// ---------------------------------------------------------------------------
// Debug lines of `eval` (written only when the module logger is enabled for
// DEBUG; callers test that once and pass the answer)

inline std::string type_text(const py::handle &o) {
    return qcore::str(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr()))));
}

inline void log_entry(const py::handle &expr, const py::handle &env) {
    py::object t = qcore::get(expr, "type");
    tw::g().logger.log(qcore::DEBUG, "[EVAL_ENTRY] type=" + qcore::str(t) + ", expr=" + qcore::str(expr) +
                                         ", env=" + qcore::str(env));
}

inline void log_handler_returned(const std::string &t, const py::handle &res) {
    tw::g().logger.log(qcore::DEBUG, "[EVAL] Handler for type '" + t + "' returned: " + qcore::str(res) +
                                         " (type: " + type_text(res) + ")");
}

inline void log_returned_tuple(const std::string &t, const py::handle &coef, const py::handle &val) {
    tw::g().logger.log(qcore::DEBUG, "[EVAL] Handler for type '" + t + "' returned tuple: coef=" + qcore::str(coef) +
                                         ", val=" + qcore::str(val) + " (type(val): " + type_text(val) + ")");
}

}  // namespace tw::ev
