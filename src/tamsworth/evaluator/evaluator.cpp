// The expression evaluator: its entry `eval` with the handler dispatch and the
// checks applied to every handler result, the literal fallback, the simple
// handlers (numbers, boolean and tuple literals, parentheses, conditionals,
// unary minus), minl/maxl, and the generator's two entry points that own the
// generator's single evaluator.
#include "evaluator/evaluator.hpp"
#include "rows/fast_terms.hpp"
#include "origin.hpp"

py::object tw::ev::evaluator_of(const py::handle &gen) {
    py::object existing = qcore::getattr_or(gen, "_expr_evaluator", py::handle());
    if (existing) return existing;
    py::object created = tw::g().ExpressionEvaluator(gen);
    gen.attr(tw::detail::iname("_expr_evaluator")) = created;
    return created;
}

namespace {

namespace ev = tw::ev;
using qcore::Args;
using ev::evaluator_of;

// ---------------------------------------------------------------------------
// Entry points on the generator


// SciPyCSCCodeGenerator._eval_expr(expr, env=None): the evaluator result of a node.
py::object gen_eval_expr(Args &a) {
    py::object ev_obj = evaluator_of(a[0]);
    return tw::call(ev_obj, tw::method::eval, a[1], a[2]);
}

// SciPyCSCCodeGenerator._eval_index_expr(dim_expr, env): ({}, index value).
py::object gen_eval_index_expr(Args &a) {
    py::object ev_obj = evaluator_of(a[0]);
    return tw::call(ev_obj, tw::method::_eval_index_expr, a[1], a[2]);
}

// ---------------------------------------------------------------------------
// Construction and dispatch

// ExpressionEvaluator(parent): keeps the back-reference and nothing else.
py::object init(Args &a) {
    a[0].attr(tw::detail::iname("parent")) = a[1];
    return py::none();
}

// The field-access context is active while a call of _eval_field_access runs.
bool in_field_access(const py::handle &self) {
    py::object depth = qcore::getattr_or(self, ev::kFieldAccessDepth, py::int_(0));
    return qcore::truthy(depth);
}

// The result rules `eval` applies to every handler result.
py::object check_result(const py::handle &self, const py::handle &tobj, const py::handle &expr,
                        const py::object &res, bool dbg) {
    std::string t = qcore::str(tobj);
    if (dbg) ev::log_handler_returned(t, res);
    if (res.is_none()) {
        std::string e = qcore::str(expr);
        tw::log_error([&] { return "[EVAL] Handler for type '" + t + "' returned None. Expr: " + e; });
        tw::raise_semantic("ExpressionEvaluator.eval: handler for type '" + t + "' returned None (expr=" + e + ")");
    }
    if (PyTuple_Check(res.ptr()) && PyTuple_GET_SIZE(res.ptr()) == 2) {
        py::object coef = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(res.ptr(), 0));
        py::object val = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(res.ptr(), 1));
        if (dbg) ev::log_returned_tuple(t, coef, val);
        PyObject *v = val.ptr();
        if (PyFloat_Check(v)) return ev::result(coef, val);
        if (PyLong_Check(v)) {
            PyObject *f = PyNumber_Float(v);
            if (!f) qcore::throw_current();
            return ev::result(coef, py::reinterpret_steal<py::object>(f));
        }
        if (PyUnicode_Check(v) || PyTuple_Check(v)) return ev::result(coef, val);
        if (PyDict_Check(v)) {
            if (in_field_access(self)) return ev::result(coef, val);
            std::string r = qcore::str(res);
            std::string msg = "returned tuple with dict value: " + r + ", which is not allowed by type signature.";
            tw::log_error([&] { return "[EVAL] Handler for type '" + t + "' " + msg; });
            tw::raise_semantic("ExpressionEvaluator.eval: handler for type '" + t + "' " + msg);
        }
    }
    std::string r = qcore::str(res);
    tw::log_error([&] { return "[EVAL] Handler for type '" + t + "' returned non-tuple result: " + r; });
    tw::raise_semantic("ExpressionEvaluator.eval: handler for type '" + t + "' returned non-tuple result: " + r);
}

// An indexed name read on the direct path of sum terms (a column, or a
// parameter's number), as _eval_indexed_name gives it; null when the evaluator
// must read it. Only for the generator's own evaluator, and not while the
// direct path's checking mode reads the same name through this evaluator.
py::object direct_name(const py::object &self, const py::object &expr, const py::object &env) {
    static bool reading = false;
    if (reading || !PyDict_CheckExact(env.ptr()) || tw::fast::mode() == tw::fast::Mode::Off) return py::object();
    py::object gen = qcore::getattr_or(self, "parent", py::handle());
    if (!gen || qcore::getattr_or(gen, "_expr_evaluator", py::handle()).ptr() != self.ptr()) return py::object();
    tw::fast::Term term;
    reading = true;
    bool answered;
    try {
        answered = tw::fast::read_name(gen, expr, env, term);
    } catch (...) {
        reading = false;
        throw;
    }
    reading = false;
    if (!answered) return py::object();
    if (!term.has_column) return ev::result_float(ev::new_map(), term.value);
    if (term.coef != 1.0 || term.value != 0.0 || !PyUnicode_CheckExact(term.column.ptr())) return py::object();
    py::dict m;
    m[term.column] = py::float_(1.0);
    return ev::result_float(m, 0.0);
}

// eval(expr, env=None): evaluates one expression node to (coefficient map, value).
void note_failing_index(py::error_already_set &e, const py::object &expr, const py::object &type);

py::object eval(Args &a) {
    py::object self = a[0], expr = a[1], env = a[2];
    bool dbg = ev::debug_enabled();
    if (dbg) ev::log_entry(expr, env);
    if (env.is_none()) env = py::dict();
    py::object t = qcore::get(expr, "type");
    if (!PyUnicode_Check(t.ptr()))
        qcore::raise_obj(tw::call(ev::parent(self), tw::method::_unsupported_type_error, "expr", "missing or non-string 'type'"));
    if (ev::str_eq(t, ntype::implies)) return ev::eval(self, tw::call(self, tw::method::_rewrite_implies, expr), env);
    if (ev::str_eq(t, ntype::constraint)) return ev::result_float(ev::new_map(), 0.0);
    try {
        if (!dbg && ev::str_eq(t, ntype::indexed_name)) {
            py::object direct = direct_name(self, expr, env);
            if (direct) return direct;
        }
        py::object handler = tw::call(self, tw::method::_get_handler, t);
        if (handler.is_none()) return tw::call(self, tw::method::_handle_literal_fallback, t, expr, env);
        py::object res = handler(expr, env);
        return check_result(self, t, expr, res, dbg);
    } catch (py::error_already_set &e) {
        note_failing_index(e, expr, t);
        tw::note_node(e, expr);  // where in the model the error arose, if the front end knows the node
        throw;
    }
}

// An index outside its dimension names which index failed (`_index_at`, set
// by the parameter lookup): that index's node is noted ahead of the indexed
// name, once, so that the error is placed at the index.
void note_failing_index(py::error_already_set &e, const py::object &expr, const py::object &type) {
    if (!ev::str_eq(type, ntype::indexed_name) || !e.value()) return;
    PyObject *v = e.value().ptr();
    PyObject *at = PyObject_GetAttrString(v, "_index_at");
    if (!at) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t k = PyLong_Check(at) ? PyLong_AsSsize_t(at) : -1;
    Py_DECREF(at);
    if (k == -1 && PyErr_Occurred()) PyErr_Clear();
    if (PyObject_DelAttrString(v, "_index_at") < 0) PyErr_Clear();
    if (!PyDict_Check(expr.ptr())) return;
    PyObject *dims = PyDict_GetItemString(expr.ptr(), "dimensions");  // borrowed
    if (k >= 0 && dims && PyList_Check(dims) && k < PyList_GET_SIZE(dims))
        tw::note_node(e, py::handle(PyList_GET_ITEM(dims, k)));
}

// Node kinds without a handler: index literals and string literals give their
// value as stored; every other kind is not supported.
py::object handle_literal_fallback(Args &a) {
    py::object t = a[1], expr = a[2];
    if (ev::str_eq(t, ntype::number_literal_index) || ev::str_eq(t, ntype::string_literal))
        return ev::result(ev::new_map(), qcore::getitem(expr, "value"));
    qcore::raise(PyExc_NotImplementedError, "Expression type '" + qcore::str(qcore::get(expr, "type")) +
                                                 "' is not supported by the SciPy code generator.");
}

// implies(A, B) as or(not(A), B), sharing the operand nodes.
py::object rewrite_implies(Args &a) {
    py::object expr = a[1];
    py::dict not_node;
    not_node["type"] = ntype::not_;
    not_node["value"] = qcore::getitem(expr, "left");
    py::dict out;
    out["type"] = ntype::or_;
    out["left"] = not_node;
    out["right"] = qcore::getitem(expr, "right");
    return out;
}

// The handler of a node kind: the operation named _eval_<t>, or None.
py::object get_handler(Args &a) {
    std::string name = "_eval_" + qcore::str(a[1]);
    return qcore::getattr_or(a[0], name.c_str(), py::none());
}

// ---------------------------------------------------------------------------
// Simple handlers

py::object eval_number(Args &a) { return ev::result(ev::new_map(), qcore::getitem(a[1], "value")); }

py::object eval_boolean_literal(Args &a) {
    py::object v = qcore::get(a[1], "value", py::bool_(false));
    return ev::result_float(ev::new_map(), qcore::truthy(v) ? 1.0 : 0.0);
}

py::object eval_parenthesized_expression(Args &a) { return ev::eval(a[0], qcore::getitem(a[1], "expression"), a[2]); }

// A conditional picks a branch by a ground condition; only that branch is read.
py::object eval_conditional(Args &a) {
    py::object self = a[0], expr = a[1], env = a[2];
    py::object cond = qcore::getitem(expr, "condition");
    auto [cmap, cval] = ev::unpack2(ev::eval(self, cond, env));
    // the symbolic text of an undecided boolean (inside the constraint build)
    // depends on decision variables just as a coefficient map does
    if (qcore::truthy(cmap) || ev::is_symbolic_boolean(cond, cval))
        qcore::raise_obj(tw::call(ev::parent(self), tw::method::_unsupported_type_error, "conditional", "non-ground condition"));
    if (qcore::truthy(cval)) return ev::eval(self, qcore::getitem(expr, "then"), env);
    return ev::eval(self, qcore::getitem(expr, "else"), env);
}

// Unary minus: every coefficient and the value negated; text and tuples give "-(<v>)".
py::object eval_uminus(Args &a) {
    py::object self = a[0], expr = a[1], env = a[2];
    auto [coef, val] = ev::unpack2(ev::eval(self, qcore::getitem(expr, "value"), env));
    if (ev::is_aux_var(coef)) ev::raise_aux_in_arithmetic("unary -");
    py::dict out;
    for (auto item : coef.attr(tw::detail::iname("items"))()) {
        auto [k, v] = ev::unpack2(item);
        PyObject *neg = PyNumber_Negative(v.ptr());
        if (!neg) qcore::throw_current();
        out[k] = py::reinterpret_steal<py::object>(neg);
    }
    if (ev::is_text_or_tuple(val)) return ev::result(out, qcore::to_pystr("-(" + ev::text(val) + ")"));
    return ev::result_float(out, -ev::pyfloat(val));
}

// One element of a tuple literal.
py::object to_tuple_recursive(const py::handle &self, const py::handle &e, const py::handle &env) {
    if (!PyDict_Check(e.ptr())) return py::reinterpret_borrow<py::object>(e);
    py::object t = qcore::get(e, "type");
    if (ev::str_eq(t, ntype::tuple_literal)) {
        qcore::RecursionGuard guard(" while evaluating a tuple literal");
        py::list items;
        for (auto sub : qcore::getitem(e, "elements")) items.append(to_tuple_recursive(self, sub, env));
        return py::tuple(items);
    }
    if (ev::str_eq(t, ntype::boolean_literal)) return py::bool_(qcore::truthy(qcore::get(e, "value")));
    auto [coef, val] = ev::unpack2(ev::eval(self, e, env));
    // A tuple is a ground value: an element over decision variables has no
    // value at generation time, and taking its constant part would change the model.
    if (!PyDict_Check(coef.ptr()) || PyDict_GET_SIZE(coef.ptr()) > 0)
        tw::raise_semantic("Tuple element depends on decision variables: " + qcore::repr(e));
    PyObject *v = val.ptr();
    if (PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyTuple_Check(v)) return val;
    tw::raise_semantic("Tuple element evaluated to unsupported type: " + ev::type_text(val));
}

py::object eval_tuple_literal(Args &a) {
    py::object self = a[0], expr = a[1], env = a[2];
    py::list items;
    for (auto e : qcore::getitem(expr, "elements")) items.append(to_tuple_recursive(self, e, env));
    return ev::result(ev::new_map(), py::tuple(items));
}

// _extract_index_value(idx): the value of an evaluator-result-shaped pair, else idx.
py::object extract_index_value(Args &a) {
    PyObject *idx = a[0].ptr();
    if (PyTuple_Check(idx) && PyTuple_GET_SIZE(idx) == 2 && PyDict_Check(PyTuple_GET_ITEM(idx, 0)))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(idx, 1));
    return a[0];
}

// ---------------------------------------------------------------------------
// minl / maxl over ground arguments

py::object eval_min_max(Args &a, bool is_min) {
    py::object self = a[0], expr = a[1], env = a[2];
    const std::string op = is_min ? "minl" : "maxl";
    std::vector<double> values;
    py::object args = qcore::get(expr, "args", py::list());
    for (auto arg : args) {
        auto [coef, val] = ev::unpack2(ev::eval(self, arg, env));
        if (qcore::truthy(coef)) tw::raise_semantic("Non-ground argument in " + op + "()");
        PyObject *v = val.ptr();
        if (PyLong_Check(v) || PyFloat_Check(v)) {
            values.push_back(ev::pyfloat(val));
        } else if (PyUnicode_Check(v)) {
            PyObject *f = PyNumber_Float(v);
            if (!f) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) qcore::throw_current();
                PyErr_Clear();
                tw::raise_semantic("Non-numeric argument '" + qcore::str(val) + "' in " + op + "()");
            }
            values.push_back(PyFloat_AS_DOUBLE(f));
            Py_DECREF(f);
        } else {
            tw::raise_semantic("Unsupported argument type in " + op + "(): " + ev::type_text(val));
        }
    }
    if (values.empty()) tw::raise_semantic(op + "() requires at least one argument");
    double best = values[0];
    for (size_t i = 1; i < values.size(); ++i)
        if (is_min ? values[i] < best : values[i] > best) best = values[i];
    return ev::result_float(ev::new_map(), best);
}

py::object eval_minl(Args &a) { return eval_min_max(a, true); }
py::object eval_maxl(Args &a) { return eval_min_max(a, false); }

}  // namespace

void tw::register_evaluator(tw::Methods &m) {
    m.add_static(tw::Cls::Evaluator, 1, extract_index_value,
          "_extract_index_value(idx)");
    m.add(tw::Cls::Evaluator, 3, eval_tuple_literal,
          "_eval_tuple_literal(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], Tuple[Any, ...]]");
    m.add(tw::Cls::Evaluator, 2, init,
          "__init__(self, parent: 'SciPyCSCCodeGenerator') -> None");
    m.add(tw::Cls::Evaluator, 3, eval_minl,
          "_eval_minl(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], float]");
    m.add(tw::Cls::Evaluator, 3, eval_maxl,
          "_eval_maxl(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], float]");
    m.add(tw::Cls::Evaluator, 3, eval,
          "eval(self, expr: Dict[str, Any], env: Optional[Dict[str, Any]] = None) -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]");
    m.add(tw::Cls::Evaluator, 4, handle_literal_fallback,
          "_handle_literal_fallback(self, t: str, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]");
    m.add(tw::Cls::Evaluator, 2, rewrite_implies,
          "_rewrite_implies(self, expr: Dict[str, Any]) -> Dict[str, Any]");
    m.add(tw::Cls::Evaluator, 2, get_handler,
          "_get_handler(self, t: str) -> Any");
    m.add(tw::Cls::Evaluator, 3, eval_boolean_literal,
          "_eval_boolean_literal(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], float]");
    m.add(tw::Cls::Evaluator, 3, eval_conditional,
          "_eval_conditional(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]");
    m.add(tw::Cls::Evaluator, 3, eval_number,
          "_eval_number(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], float]");
    m.add(tw::Cls::Evaluator, 3, eval_uminus,
          "_eval_uminus(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], Union[float, str]]");
    m.add(tw::Cls::Evaluator, 3, eval_parenthesized_expression,
          "_eval_parenthesized_expression(self, expr: Dict[str, Any], env: Dict[str, Any]) -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]");
    m.add(tw::Cls::Generator, 3, gen_eval_expr,
          "_eval_expr(self, expr, env=None)");
    m.add(tw::Cls::Generator, 3, gen_eval_index_expr,
          "_eval_index_expr(self, dim_expr: Dict[str, Any], env: Dict[str, Any]) -> tuple[Dict[str, Any], Any]");
}
