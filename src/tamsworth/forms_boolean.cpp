// Forms of boolean logic: boolean trees and implies compared with literals,
// "!=" and negated comparisons, boolean variables equal to boolean
// expressions, and AND/OR trees.
//
// Not built yet: each recogniser takes the shapes of its family and the form
// refuses them by name, never dropping a constraint. Shapes they miss reach the
// linear row, which refuses anything that is not linear.
#include "handler.hpp"

namespace tw::handler {
namespace {

bool op_in(const py::handle &op, std::initializer_list<const char *> ops) {
    if (!qcore::is_str(op)) return false;
    std::string o = qcore::str(op);
    for (const char *s : ops)
        if (o == s) return true;
    return false;
}

bool is_logic_node(const py::handle &n) {
    return type_is(n, "and") || type_is(n, "or") || type_is(n, "not") || type_is(n, "implies") ||
           type_is(n, "boolean_literal");
}

bool is_boolean_binop(const py::handle &n) {
    if (!type_is(n, "binop")) return false;
    py::object st = qcore::get(n, "sem_type");
    return qcore::is_str(st) && qcore::str(st) == "boolean";
}

}  // namespace

// Top level: a boolean tree of `v == 0/1` compared with a literal.
bool bool_tree_literal_recognises(const HandlerCtx &ctx, const py::dict &node) {
    return type_is(node, "constraint") && op_in(qcore::get(node, "op"), {"==", ">=", "<=", "!="}) &&
           ctx.is_bool_tree(ctx, qcore::get(node, "left"));
}
Outcome bool_tree_literal_encode(HandlerCtx &ctx, const py::dict &) {
    refuse_form(ctx, "boolean tree compared with a literal");
}

// "!=" between two boolean expressions (guarded; the constraint falls on).
bool not_equal_bool_exprs_recognises(const HandlerCtx &, const py::dict &node) {
    return type_is(node, "constraint") && op_in(qcore::get(node, "op"), {"!="}) &&
           is_bool_expr(qcore::get(node, "left")) && is_bool_expr(qcore::get(node, "right"));
}
Outcome not_equal_bool_exprs_encode(HandlerCtx &, const py::dict &) { return Outcome::FallOn; }

// (a implies b) compared with anything.
bool implies_literal_recognises(const HandlerCtx &, const py::dict &node) {
    return type_is(node, "constraint") && type_is(qcore::get(node, "left"), "implies");
}
Outcome implies_literal_encode(HandlerCtx &ctx, const py::dict &) { refuse_form(ctx, "implies compared with a literal"); }

// "!=" constraints; not(comparison) == true.
bool not_equal_negation_recognises(const HandlerCtx &ctx, const py::dict &) {
    return ctx.in_constraint_case && (op_in(ctx.op_sym_top, {"!="}) || type_is(ctx.left, "not"));
}
Outcome not_equal_negation_encode(HandlerCtx &ctx, const py::dict &) {
    refuse_form(ctx, "not-equal or negated comparison");
}

// A side that is a boolean expression compared by "==" with a variable.
bool bool_var_eq_columns_recognises(const HandlerCtx &ctx, const py::dict &) {
    if (!ctx.in_constraint_case || !op_in(ctx.op_sym_top, {"=="})) return false;
    auto logic = [](const py::handle &n) { return is_logic_node(n) || is_boolean_binop(n); };
    return logic(unwrap_paren(ctx.left)) || logic(unwrap_paren(ctx.right));
}
Outcome bool_var_eq_columns_encode(HandlerCtx &ctx, const py::dict &) {
    refuse_form(ctx, "boolean variable equal to a boolean expression");
}

bool bool_var_eq_declared_recognises(const HandlerCtx &, const py::dict &) { return false; }
Outcome bool_var_eq_declared_encode(HandlerCtx &ctx, const py::dict &) {
    refuse_form(ctx, "boolean variable equal to a boolean expression");
}

// An AND/OR tree on either side, compared with a literal.
bool literal_and_or_tree_recognises(const HandlerCtx &ctx, const py::dict &) {
    if (!ctx.in_constraint_case) return false;
    auto and_or = [](const py::handle &n) { return type_is(n, "and") || type_is(n, "or"); };
    return and_or(ctx.left) || and_or(ctx.right);
}
Outcome literal_and_or_tree_encode(HandlerCtx &ctx, const py::dict &) {
    refuse_form(ctx, "literal compared with an AND/OR tree");
}

bool and_or_tree_true_recognises(const HandlerCtx &, const py::dict &) { return false; }
Outcome and_or_tree_true_encode(HandlerCtx &ctx, const py::dict &) { refuse_form(ctx, "AND/OR tree required true"); }

}  // namespace tw::handler
