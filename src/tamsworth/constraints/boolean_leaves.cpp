// The leaves of the boolean forms: shape tests, built nodes, negation and the
// rows of comparisons with truth sides (declared in boolean_leaves.hpp).
#include <cmath>
#include <optional>

#include "encode/normalise.hpp"
#include "constraints/boolean_leaves.hpp"
#include "constraints/truth_flags.hpp"

namespace tw::handler::boolean {


std::string op_text(const py::handle &op) { return qcore::is_str(op) ? qcore::str(op) : qcore::repr(op); }

bool sem_boolean(const py::handle &n) { return op_in(qcore::get(n, "sem_type"), {"boolean"}); }

bool is_and_or(const py::handle &n) { return type_is(n, ntype::and_) || type_is(n, ntype::or_); }

// A comparison binop of the linear kind ("<=", ">=", "==", "!=").
bool is_linear_cmp(const py::handle &n) { return qcore::is_dict(n) && bc::is_linear_comparison(n); }
// A strict comparison binop ("<", ">").
bool is_strict_cmp(const py::handle &n) {
    return type_is(n, ntype::binop) && sem_boolean(n) && op_in(qcore::get(n, "op"), {"<", ">"});
}

// A node whose value is a truth (0/1) rather than a number: logic nodes, a
// nested constraint node, a comparison binop, an aux_var flag; parentheses
// looked through.
bool is_truth_node(const py::handle &node) {
    py::object n = unwrap_paren(node);
    if (!qcore::is_dict(n)) return false;
    for (const char *t : {ntype::and_, ntype::or_, ntype::not_, ntype::implies, ntype::constraint})
        if (type_is(n, t)) return true;
    if (type_is(n, ntype::aux_var)) return sem_boolean(n);
    return is_linear_cmp(n) || is_strict_cmp(n);
}

// The value of a literal side: a boolean literal (no value reads as true) or a
// number node with a numeric value.
std::optional<double> literal_value(const py::handle &n) {
    if (type_is(n, ntype::boolean_literal)) return qcore::truthy(qcore::get(n, "value", py::bool_(true))) ? 1.0 : 0.0;
    if (type_is(n, ntype::number)) {
        py::object v = qcore::get(n, "value");
        if (qcore::is_number(v)) return to_double(v);
    }
    return std::nullopt;
}

// A literal that stands for true or false: a boolean literal, or the number 0 or 1.
std::optional<bool> truth_literal(const py::handle &n) {
    if (type_is(n, ntype::boolean_literal)) return literal_value(n) == 1.0;
    if (is_num01(n)) return literal_value(n) == 1.0;
    return std::nullopt;
}

py::dict true_literal() { return truth_literal_node(true); }
py::dict false_literal() { return truth_literal_node(false); }
py::dict number_node(double v, const char *sem_type) {
    py::dict d = make_node({{"type", py::str(ntype::number)}, {"value", py::float_(v)}});
    if (sem_type) d["sem_type"] = py::str(sem_type);
    return d;
}
py::dict cmp_binop(const char *op, const py::object &l, const py::object &r) {
    return make_node({{"type", py::str(ntype::binop)}, {"op", py::str(op)}, {"left", l}, {"right", r},
                      {"sem_type", py::str("boolean")}});
}
// A column named directly, as an expression node (it evaluates to the column).
py::dict column_node(const py::handle &col) {
    return make_node({{"type", py::str(ntype::name)}, {"value", py::reinterpret_borrow<py::object>(col)}});
}

// The column name of a variable node under the call's environment.
py::object var_column(const HandlerCtx &ctx, const py::handle &node) {
    if (type_is(node, ntype::indexed_name)) return call(ctx.self, tw::method::_multi_indexed_var_name, node, ctx.env);
    return qcore::get(node, "value");
}

py::str encode_bool(HandlerCtx &ctx, const py::handle &node) {
    return bc::bool_expr_var(ctx.scope, py::reinterpret_borrow<py::object>(node), ctx.env);
}

void code_line(const HandlerCtx &ctx, const char *line) { call(ctx.self, tw::method::_add_code_line, line); }

// One equality row `col = v`.
void fix_column(const HandlerCtx &ctx, const py::handle &col, double v) {
    build::Row row = ctx.new_row();
    row.assign(ctx.column_of(col), py::float_(1.0));
    ctx.add_eq(row, py::float_(v));
}

// An error the model itself causes: no later form may answer it.
bool is_model_error(py::error_already_set &e) { return error_kind(e) == ErrorKind::Model; }

[[noreturn]] void refuse(const HandlerCtx &ctx, const char *form, const std::string &why) {
    raise_semantic(message(kFormPending, form, "constraint " + ctx.describe_constraint() + (why.empty() ? "" : " (" + why + ")")));
}

// The truth column `aux` (0/1) compared with the number v by op ("==", "!=",
// "<=", ">="). Comparisons that hold for both truth values add nothing.
void truth_vs_number(const HandlerCtx &ctx, const py::str &aux, const std::string &op, double v) {
    auto skip = [&] {
        log_debug([&] {
            return "[DEBUG] Skipping tautological constraint: " + qcore::str(aux) + " " + op + " " + qcore::str(py::float_(v));
        });
    };
    if (op == "==") {
        fix_column(ctx, aux, v);  // a value other than 0 or 1 leaves no solution
    } else if (op == "!=") {
        if (v == 0.0) fix_column(ctx, aux, 1.0);
        else if (v == 1.0) fix_column(ctx, aux, 0.0);
        else skip();
    } else if (op == ">=") {
        if (v <= 0.0) skip();
        else if (v == 1.0) fix_column(ctx, aux, 1.0);
        else {
            build::Row row = ctx.new_row();
            row.assign(ctx.column_of(aux), py::float_(1.0));
            ctx.add_ge(row, py::float_(v));
        }
    } else if (op == "<=") {
        if (v >= 1.0) skip();
        else if (v == 0.0) fix_column(ctx, aux, 0.0);
        else {
            build::Row row = ctx.new_row();
            row.assign(ctx.column_of(aux), py::float_(1.0));
            ctx.add_le(row, py::float_(v));
        }
    } else {
        refuse(ctx, kBoolRelation, "operator '" + op + "'");
    }
}

// A nested constraint node as the comparison binop it states, unless the
// encoder reads it as it is (a literal `var == 0/1`, "!=" between boolean
// expressions).
py::object as_truth_node(const py::object &node) {
    py::object n = unwrap_paren(node);
    if (!type_is(n, ntype::constraint) || !is_comparison_op(qcore::get(n, "op")) || is_atomic_bool(n)) return node;
    py::object l = qcore::get(n, "left"), r = qcore::get(n, "right");
    if (op_in(qcore::get(n, "op"), {"!="}) && is_xor_side(l) && is_xor_side(r)) return node;
    return make_node({{"type", py::str(ntype::binop)}, {"op", qcore::get(n, "op")}, {"left", l}, {"right", r},
                      {"sem_type", py::str("boolean")}});
}


// The negation of a truth node, one level down (De Morgan: the children come
// back wrapped in "not"; comparisons flip their operator, `<=` to `>`, `==`
// to `!=`), so that a tree that must be false becomes a tree that must be
// true. Nothing for a node with no such form (the caller keeps "not" over it).
// The leaves' sides are shared, not copied.
std::optional<py::object> negate_once(const py::object &root) {
    py::object n = unwrap_paren(root);
    if (type_is(n, ntype::not_)) return qcore::get(n, "value");
    if (type_is(n, ntype::and_) || type_is(n, ntype::or_)) {
        return py::object(make_node({{"type", py::str(type_is(n, ntype::and_) ? ntype::or_ : ntype::and_)},
                                     {"left", not_node(qcore::get(n, "left"))},
                                     {"right", not_node(qcore::get(n, "right"))}, {"sem_type", py::str("boolean")}}));
    }
    if (type_is(n, ntype::implies)) {
        return py::object(make_node({{"type", py::str(ntype::and_)}, {"left", qcore::get(n, "left")},
                                     {"right", not_node(qcore::get(n, "right"))}, {"sem_type", py::str("boolean")}}));
    }
    if (type_is(n, ntype::boolean_literal))
        return py::object(qcore::truthy(qcore::get(n, "value", py::bool_(true))) ? false_literal() : true_literal());
    py::object c = as_truth_node(n);
    bool bool_xor = op_in(qcore::get(c, "op"), {"!="}) && is_xor_side(qcore::get(c, "left")) &&
                    is_xor_side(qcore::get(c, "right"));
    if ((is_linear_cmp(c) || is_strict_cmp(c)) && !bool_xor) {
        std::string op = qcore::str(qcore::get(c, "op"));
        const char *flipped = qcore::cmp::negated(op);
        return py::object(cmp_binop(flipped, qcore::get(c, "left"), qcore::get(c, "right")));
    }
    return std::nullopt;
}

// A "not" node met where a tree is taken apart: its operand negated one level,
// or the node itself when that has no such form.
py::object push_not(const py::object &n) {
    if (!type_is(n, ntype::not_)) return n;
    auto r = negate_once(qcore::get(n, "value"));
    return r ? unwrap_paren(*r) : n;
}

// A side of a comparison as a numeric expression: a truth node becomes its
// encoder column, a boolean literal the number 0 or 1; anything else stays.
py::object numeric_side(HandlerCtx &ctx, const py::object &side) {
    if (type_is(side, ntype::boolean_literal)) return number_node(*literal_value(side));
    if (is_truth_node(side)) {
        py::object t = as_truth_node(side);
        return column_node(naming(ctx, kBoolRelation, [&] { return encode_bool(ctx, t); }));
    }
    return side;
}

// f(x) = sum(terms) + constant of `l - r`.
bc::LinearForm difference(const HandlerCtx &ctx, const py::object &l, const py::object &r) {
    return bc::comparison_form(ctx.self, cmp_binop("<=", l, r), ctx.env);
}

void fill_form(const HandlerCtx &ctx, build::Row &row, const bc::LinearForm &f, double sign) {
    for (auto &t : f.terms) row.accumulate(ctx.column_of(t.first), py::float_(sign * t.second));
}

// "l != r" through the encoder's two-sided truth flag fixed to 1.
// A row that is strict on its own is exact only over an integral difference;
// otherwise its optimum may not be attained, and it is refused by name.
void require_integral(HandlerCtx &ctx, const bc::LinearForm &f, const std::string &what) {
    if (!bc::integral_form(ctx.self, f))
        raise_semantic(message(kStrictNotIntegral, what.empty() ? ctx.describe_constraint() : what));
}

void not_equal_by_flag(HandlerCtx &ctx, const py::object &l, const py::object &r) {
    require_integral(ctx, difference(ctx, l, r));
    py::str t = bc::comparison_truth_var(ctx.scope, cmp_binop("!=", l, r), ctx.env);
    fix_column(ctx, t, 1.0);
    code_line(ctx, "# encoded != via truth var fallback");
}

// `left op right` where either side may be a truth value: rows on the
// difference of the numeric sides.
void encode_relation(HandlerCtx &ctx, const std::string &op, const py::object &left, const py::object &right) {
    if (op != "==" && op != "!=" && op != "<=" && op != ">=" && op != "<" && op != ">")
        refuse(ctx, kBoolRelation, "operator '" + op + "'");
    py::object l = numeric_side(ctx, left), r = numeric_side(ctx, right);
    if (op == "!=") {
        not_equal_by_flag(ctx, l, r);
        return;
    }
    bc::LinearForm f = difference(ctx, l, r);
    if (op == "<" || op == ">") require_integral(ctx, f);
    f = bc::normalised_form(ctx.self, f, op);  // its margin on the normal form
    build::Row row = ctx.new_row();
    if (op == "==" || op == "<=" || op == "<") {
        fill_form(ctx, row, f, 1.0);
        double rhs = -f.constant - (op == "<" ? bc::strict_margin(ctx.self, f) : 0.0);
        if (op == "==") ctx.add_eq(row, py::float_(rhs));
        else ctx.add_le(row, py::float_(rhs));
    } else {
        fill_form(ctx, row, f, -1.0);
        double rhs = f.constant - (op == ">" ? bc::strict_margin(ctx.self, f) : 0.0);
        ctx.add_le(row, py::float_(rhs));
    }
}
}  // namespace tw::handler::boolean
