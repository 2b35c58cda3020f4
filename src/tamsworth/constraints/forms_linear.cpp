// Forms of plain constraints: the guard against parameters without data, the
// trace line, bounds collected from single-variable constraints, the head of
// the constraint case with its parenthesis and literal rewrites, the general
// linear row, and the refusal of unknown node types.
#include <cmath>

#include "rows/row_scale.hpp"
#include "constraints/handler.hpp"

namespace tw::handler {
namespace {

// A comparison as the literal rewrite moves it: a boolean binop with a
// non-strict operator or "!=".
bool is_rewritable_comparison(const py::handle &n) {
    if (!type_is(n, ntype::binop)) return false;
    py::object st = qcore::get(n, "sem_type");
    if (!op_is(st, "boolean")) return false;
    py::object op = qcore::get(n, "op");
    return op_is(op, "<=") || op_is(op, ">=") || op_is(op, "==") || op_is(op, "!=");
}

bool is_bool_literal(const py::handle &n, bool value) {
    if (!type_is(n, ntype::boolean_literal)) return false;
    py::object v = qcore::get(n, "value");
    return v.ptr() == (value ? Py_True : Py_False);
}

bool integral(double x) { return std::isfinite(x) && std::floor(x) == x; }


// Accumulating fill of a linear form's map times `mult`; the debug line of
// every entry; unknown keys raise (through the context's column lookup).
void fill_side(const HandlerCtx &ctx, build::Row &row, const py::handle &map, double mult, const char *label) {
    std::vector<std::pair<Py_ssize_t, py::object>> terms;
    auto add = [&](const py::handle &key, const py::handle &coef) {
        Py_ssize_t pos = ctx.column_of(key);
        log_debug([&] {
            return std::string("[SciPyCSCCodeGenerator] ") + label + " vname: " + qcore::str(key) +
                   ", coef: " + qcore::str(coef) + ", idx: " + std::to_string(pos);
        });
        py::object c = py::reinterpret_borrow<py::object>(coef);
        if (mult != 1.0) c = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Multiply(c.ptr(), py::float_(mult).ptr())));
        terms.emplace_back(pos, c);
    };
    if (PyDict_Check(map.ptr())) {
        PyObject *k, *v;
        Py_ssize_t it = 0;
        py::object keep = py::reinterpret_borrow<py::object>(map);
        while (PyDict_Next(map.ptr(), &it, &k, &v)) add(k, v);
    } else {
        for (auto item : map.attr(tw::detail::iname("items"))()) {
            auto [k, v] = lin::unpack2(item);
            add(k, v);
        }
    }
    for (auto &t : terms) row.accumulate(t.first, t.second);
}

// The comparison for messages: "'x + y < 5'"
std::string comparison_text(const HandlerCtx &ctx) { return ctx.describe_constraint(); }

}  // namespace

// ---------------------------------------------------------------------------
// Guard: a side that names a parameter without data.

bool unbound_param_guard_recognises(const HandlerCtx &ctx, const py::dict &node) {
    if (!type_is(node, ntype::constraint)) return false;
    return is_unbound_param_node(ctx, qcore::get(node, "left")) || is_unbound_param_node(ctx, qcore::get(node, "right"));
}

Outcome unbound_param_guard_encode(HandlerCtx &, const py::dict &) { raise_semantic(kParamNoData); }

// ---------------------------------------------------------------------------
// Trace line

bool trace_recognises(const HandlerCtx &, const py::dict &) { return true; }

Outcome trace_encode(HandlerCtx &ctx, const py::dict &node) {
    log_debug([&] { return "[SciPyCSCCodeGenerator] handle_constraint: " + qcore::str(node); });
    return Outcome::FallOn;
}

// ---------------------------------------------------------------------------
// Bounds from a single-variable constraint: `x op number` or `number op x`.
// The element's collected bound only narrows. No family-wide entry is written:
// a bound of some members is no bound of the others, and the readers derive a
// family's bound from its members alone.

bool bounds_from_constraint_recognises(const HandlerCtx &, const py::dict &node) {
    if (!type_is(node, ntype::constraint)) return false;
    py::object op = qcore::get(node, "op");
    return op_is(op, ">=") || op_is(op, "<=") || op_is(op, "==");
}

Outcome bounds_from_constraint_encode(HandlerCtx &ctx, const py::dict &node) {
    std::string op = qcore::str(qcore::get(node, "op"));
    py::object left = qcore::get(node, "left"), right = qcore::get(node, "right");
    py::object var, num;
    bool lower = false, upper = false;
    if (is_var_node(left) && is_num_node(right)) {
        var = left, num = right;
        lower = op == ">=" || op == "==";
        upper = op == "<=" || op == "==";
    } else if (is_var_node(right) && is_num_node(left)) {
        var = right, num = left;
        lower = op == "<=" || op == "==";
        upper = op == ">=" || op == "==";
    } else {
        return Outcome::FallOn;
    }
    py::object vname;
    if (type_is(var, ntype::indexed_name)) {
        fast::Term direct;  // a column read directly is the one the spelling names
        const bool answered = fast::read_name(ctx.self, var, ctx.env, direct) && direct.has_column;
        if (answered && fast::mode() != fast::Mode::Check) {
            vname = direct.column;
        } else {
            vname = call(ctx.self, tw::method::_multi_indexed_var_name, var, ctx.env);
            // an element that names no column has no bound to record
            const bool column = qcore::contains(ctx.self.attr(tw::detail::iname("var_indices")), vname);
            if (answered) fast::check_column(direct, column ? vname : py::none(), var);
            if (!column) return Outcome::FallOn;
        }
    } else {
        vname = qcore::getitem(var, "value");
    }
    py::object val = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Float(qcore::get(num, "value").ptr())));
    if (lower && upper) tighten_bounds(ctx, vname, val);
    else if (lower) tighten_lower_bound(ctx, vname, val);
    else tighten_upper_bound(ctx, vname, val);
    return Outcome::FallOn;
}

// ---------------------------------------------------------------------------
// Head of the constraint case: the case locals.

bool constraint_case_head_recognises(const HandlerCtx &, const py::dict &node) {
    return qcore::py_eq(qcore::getitem(node, "type"), py::str(ntype::constraint));
}

Outcome constraint_case_head_encode(HandlerCtx &ctx, const py::dict &node) {
    ctx.left = qcore::getitem(node, "left");
    ctx.right = qcore::getitem(node, "right");
    ctx.op_sym_top = qcore::get(node, "op");
    ctx.in_constraint_case = true;
    return Outcome::FallOn;
}

// ---------------------------------------------------------------------------
// Parenthesis and literal rewrites, in place on the node.

bool rewrite_parens_literals_recognises(const HandlerCtx &ctx, const py::dict &) { return ctx.in_constraint_case; }

Outcome rewrite_parens_literals_encode(HandlerCtx &ctx, const py::dict &node) {
    // parentheses around either side (a layer whose content is no node stays)
    auto strip = [&](py::object &side, const char *key) {
        size_t steps = 0;
        while (type_is(side, ntype::parenthesized_expression) && qcore::is_dict(qcore::get(side, "expression"))) {
            // parentheses that contain themselves never end
            if (++steps > 100000) raise_semantic("Parentheses that contain themselves (nested without end)", ErrorKind::Model);
            side = qcore::get(side, "expression");
            node[key] = side;
        }
    };
    strip(ctx.left, "left");
    strip(ctx.right, "right");
    auto reread = [&]() {
        ctx.left = qcore::getitem(node, "left");
        ctx.right = qcore::getitem(node, "right");
        ctx.op_sym_top = qcore::getitem(node, "op");
    };
    // (cmp) == true  ->  cmp
    if (op_is(ctx.op_sym_top, "==") && is_bool_literal(ctx.right, true) && is_rewritable_comparison(ctx.left)) {
        py::object cmp = ctx.left;
        node["op"] = qcore::getitem(cmp, "op");
        node["left"] = qcore::getitem(cmp, "left");
        node["right"] = qcore::getitem(cmp, "right");
        reread();
    }
    // (cmp) == false  ->  not (cmp) == true
    if (op_is(ctx.op_sym_top, "==") && is_bool_literal(ctx.right, false) && is_rewritable_comparison(ctx.left)) {
        py::object cmp = ctx.left;
        py::dict wrapped;
        wrapped["type"] = py::str(ntype::constraint);
        wrapped["op"] = qcore::getitem(cmp, "op");
        wrapped["left"] = qcore::getitem(cmp, "left");
        wrapped["right"] = qcore::getitem(cmp, "right");
        py::dict negation;
        negation["type"] = py::str(ntype::not_);
        negation["value"] = wrapped;
        negation["sem_type"] = py::str("boolean");
        py::dict truth;
        truth["type"] = py::str(ntype::boolean_literal);
        truth["value"] = py::bool_(true);
        truth["sem_type"] = py::str("boolean");
        node["left"] = negation;
        node["right"] = truth;
        reread();
    }
    return Outcome::FallOn;
}

// ---------------------------------------------------------------------------
// The general linear row: left op right as one row. "==" an equality row,
// "<=" a <= row, ">=" a negated <= row. Strict "<"/">" take a margin of 1 when
// every column is integer and every coefficient and the constant integral;
// otherwise they cannot be encoded exactly and are refused, as is every other
// operator.

bool linear_row_recognises(const HandlerCtx &ctx, const py::dict &) { return ctx.in_constraint_case; }

// A plain row with an entry too large for the solver in its normal form
// (row_scale.hpp; the fast path's sum rows make the same): made and true, or
// false when the row is left as written. `negate` reads the row as
// -row.x <sense> -rhs (for >= and >).
bool add_large_row(HandlerCtx &ctx, const build::Row &row, const py::handle &rhs_value, build::RowSense sense,
                   bool negate) {
    std::vector<std::pair<Py_ssize_t, double>> entries;
    auto number = [](const py::handle &v, double &out) {
        if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) return false;
        out = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return std::isfinite(out);
    };
    double rhs = 0.0;
    if (!number(rhs_value, rhs)) return false;
    for (auto &[pos, e] : row.sorted()) {
        double v = 0.0;
        if (!number(e, v)) return false;
        entries.emplace_back(pos, negate ? -v : v);
    }
    if (negate) rhs = -rhs;
    if (!build::normalise_large_row(entries, rhs, sense, [&](Py_ssize_t pos) { return ctx.column_is_integer(pos); }))
        return false;
    build::Row out(row.width());
    for (auto &[pos, v] : entries) out.assign(pos, py::float_(v));
    if (sense == build::RowSense::Eq) ctx.add_eq(out, py::float_(rhs));
    else ctx.add_le(out, py::float_(rhs));
    if (negate && sense != build::RowSense::Eq) ctx.scope.ub.last_flipped();
    return true;
}

Outcome linear_row_encode(HandlerCtx &ctx, const py::dict &node) {
    py::object op = qcore::getitem(node, "op");
    bool eq = op_is(op, "=="), le = op_is(op, "<="), ge = op_is(op, ">="), lt = op_is(op, "<"), gt = op_is(op, ">");
    if (!(eq || le || ge || lt || gt))
        raise_semantic(message(kOperatorNotEncoded, qcore::str(op), "constraint " + comparison_text(ctx)));
    auto [lhs_dict, lhs_const] = ctx.linear_form(ctx.left, ctx.env);
    auto [rhs_dict, rhs_const] = ctx.linear_form(ctx.right, ctx.env);
    log_debug([&] {
        return "[SciPyCSCCodeGenerator] lhs_dict: " + qcore::str(lhs_dict) + ", lhs_const: " + qcore::str(lhs_const);
    });
    log_debug([&] {
        return "[SciPyCSCCodeGenerator] rhs_dict: " + qcore::str(rhs_dict) + ", rhs_const: " + qcore::str(rhs_const);
    });
    build::Row row = ctx.new_row();
    fill_side(ctx, row, lhs_dict, 1.0, "LHS");
    fill_side(ctx, row, rhs_dict, -1.0, "RHS");
    py::object rhs_value = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Subtract(rhs_const.ptr(), lhs_const.ptr())));
    log_debug([&] {
        std::string entries;
        for (auto &[pos, e] : row.sorted()) entries += (entries.empty() ? "" : ", ") + std::to_string(pos) + ": " + qcore::str(e);
        return "[SciPyCSCCodeGenerator] Final constraint row: {" + entries + "}, rhs_value: " + qcore::str(rhs_value);
    });
    bool finite_terms = true;
    for (auto &[pos, e] : row.sorted())
        finite_terms = finite_terms && !(PyFloat_Check(e.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(e.ptr())));
    if ((eq || le || ge) && finite_terms && PyFloat_Check(rhs_value.ptr()) &&
        std::isinf(PyFloat_AS_DOUBLE(rhs_value.ptr()))) {
        // a bound of infinity (data read as infinity): against it the finite
        // side is below +infinity and above -infinity, so the row always holds
        // (no row) or never does (the row 0 <= -1)
        bool up = PyFloat_AS_DOUBLE(rhs_value.ptr()) > 0;
        bool holds = (le && up) || (ge && !up);
        if (!holds) ctx.add_le(build::Row(row.width()), py::float_(-1.0));
        return Outcome::Done;
    }
    // columns on the right alone (`1e21 <= x`): the row's values are shown
    // to the user the other way round
    const bool mirrored = (le || ge) && !qcore::truthy(lhs_dict) && qcore::truthy(rhs_dict);
    if ((eq || le || ge) && add_large_row(ctx, row, rhs_value, eq ? build::RowSense::Eq : build::RowSense::Le, ge)) {
        if (mirrored) ctx.scope.ub.last_mirrored();
        return Outcome::Done;
    }
    if (eq) {
        ctx.add_eq(row, rhs_value);
    } else if (le || ge) {
        if (le) ctx.add_le(row, rhs_value);
        else ctx.add_ge(row, rhs_value);
        if (mirrored) ctx.scope.ub.last_mirrored();
    } else {
        // strict: row.x < rhs (lt) or row.x > rhs (gt)
        double rhs = to_double(rhs_value);
        if (!std::isfinite(rhs))
            raise_semantic("Constraint row has a right-hand side that is not a finite number (" + qcore::str(rhs_value) +
                           ")");
        bool exact = integral(rhs), any_term = false;
        for (auto &[pos, e] : row.sorted()) {
            double c = to_double(e);
            if (std::fabs(c) <= kZeroTol) continue;
            any_term = true;
            exact = exact && integral(c) && ctx.column_is_integer(pos);
        }
        if (!any_term && !exact) {
            // no column left: the comparison is a constant fact
            bool holds = lt ? 0.0 < rhs : 0.0 > rhs;
            ctx.add_le(build::Row(row.width()), py::float_(holds ? 0.0 : -1.0));
        } else if (!exact) {
            raise_semantic(message(kStrictNotIntegral, comparison_text(ctx)));
        } else if (add_large_row(ctx, row, rhs_value, build::RowSense::Lt, gt)) {
        } else if (lt) {
            ctx.add_le(row, py::float_(rhs - 1.0));
        } else {
            ctx.add_ge(row, py::float_(rhs + 1.0));
        }
    }
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// Unknown node types are refused by name.

bool unknown_type_recognises(const HandlerCtx &, const py::dict &) { return true; }

Outcome unknown_type_encode(HandlerCtx &, const py::dict &node) {
    std::string kind = qcore::str(qcore::getitem(node, "type"));
    log_debug([&] { return "Unsupported constraint type: " + kind; });
    raise_semantic(message(kUnknownType, kind));
}

}  // namespace tw::handler
