// Forms that count: sums of comparisons, counts of boolean variables tied to a
// boolean, boolean trees compared with 0/1 literals, and the cardinality of
// comparisons.
//
// Not built yet: each recogniser takes the shapes of its family and the form
// refuses them by name, never dropping a constraint. Shapes they miss reach the
// linear row, which refuses anything that is not linear.
#include "handler.hpp"

namespace tw::handler {
namespace {

bool is_comparison(const py::handle &n) {
    if (type_is(n, "constraint")) return true;
    if (!type_is(n, "binop")) return false;
    py::object st = qcore::get(n, "sem_type");
    return qcore::is_str(st) && qcore::str(st) == "boolean";
}

// sum(...) whose body is a comparison
bool is_sum_of_comparisons(const py::handle &n) {
    py::object s = unwrap_paren(n);
    return type_is(s, "sum") && is_comparison(unwrap_paren(qcore::get(s, "expression")));
}

}  // namespace

// sum(comparison) op k, or a name compared with such a sum.
bool sum_of_comparisons_recognises(const HandlerCtx &ctx, const py::dict &) {
    return ctx.in_constraint_case && (is_sum_of_comparisons(ctx.left) || is_sum_of_comparisons(ctx.right));
}
Outcome sum_of_comparisons_encode(HandlerCtx &ctx, const py::dict &) { refuse_form(ctx, "sum of comparisons"); }

// b == (x + y + z >= k), or a boolean tree compared with a 0/1 literal.
bool bool_count_and_tree_literal_recognises(const HandlerCtx &ctx, const py::dict &) {
    if (!ctx.in_constraint_case) return false;
    // a tree compared with anything but a 0/1 literal, and an AND/OR tree
    // compared with "==", are left to the later forms
    auto literal01 = [](const py::handle &n) { return type_is(n, "boolean_literal") || is_num01(n); };
    auto and_or = [](const py::handle &n) { return type_is(n, "and") || type_is(n, "or"); };
    bool eq = qcore::is_str(ctx.op_sym_top) && qcore::str(ctx.op_sym_top) == "==";
    auto tree_vs_literal = [&](const py::object &tree, const py::object &lit) {
        return ctx.is_bool_tree(ctx, tree) && literal01(lit) && !(eq && and_or(tree));
    };
    auto at_least = [](const py::handle &n) {
        py::object op = qcore::get(n, "op");
        return type_is(n, "constraint") && qcore::is_str(op) && qcore::str(op) == ">=";
    };
    bool count = eq && ((is_var_node(ctx.left) && at_least(ctx.right)) || (is_var_node(ctx.right) && at_least(ctx.left)));
    return count || tree_vs_literal(ctx.left, ctx.right) || tree_vs_literal(ctx.right, ctx.left);
}
Outcome bool_count_and_tree_literal_encode(HandlerCtx &ctx, const py::dict &) {
    refuse_form(ctx, "count of boolean variables or boolean tree compared with a literal");
}

// A comparison counted inside an arithmetic side.
bool cardinality_recognises(const HandlerCtx &, const py::dict &) { return false; }
Outcome cardinality_encode(HandlerCtx &ctx, const py::dict &) { refuse_form(ctx, "cardinality of comparisons"); }

}  // namespace tw::handler
