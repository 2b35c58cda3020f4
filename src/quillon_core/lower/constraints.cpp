// Lowering of a constraint statement into the generator's rows: rows with an
// infinite side, conjunctions taken apart, logic posted in the forms the
// generator encodes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "lower/logic_nodes.hpp"
#include "lower/lowering.hpp"
#include "parse/typing.hpp"
#include "messages.hpp"

namespace qc {

using namespace logic;

// A side of a row with its products and quotients of a sum, `c * sum(...)`,
// `sum(...) * c` or `(sum(...)) / c`, written with the sum in parentheses: the
// generator forms a sum operand only under + and -, and reads the product of
// a parenthesised sum as a scaled linear form (a product of two decisions
// stays its own refusal there). The walk follows + - * / unary minus and
// parentheses; a long written-out sum is a deep left spine, walked without
// recursion, and a tree deeper than the rewrites may go is left as written.
static py::object scaled_sum_operands(const py::object &n, int depth = 0) {
    if (depth > kLogicRewriteDepth) return n;
    std::string ty = node_type(n);
    if (ty == "parenthesized_expression") {
        n["expression"] = scaled_sum_operands(n["expression"], depth + 1);
    } else if (ty == "uminus") {
        n["value"] = scaled_sum_operands(n["value"], depth + 1);
    } else if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (op == "+" || op == "-") {
            along_sum_spine(n, [&](const py::object &x) { return scaled_sum_operands(x, depth + 1); });
            return n;
        }
        if (op != "*" && op != "/") return n;
        auto wrap = [](const py::object &s) {
            py::dict w = node(NodeType::parenthesized_expression);
            w["expression"] = s;
            return py::object(w);
        };
        py::object l = scaled_sum_operands(n["left"], depth + 1), r = scaled_sum_operands(n["right"], depth + 1);
        if (is_type(l, "sum")) l = wrap(l);
        if (op == "*" && is_type(r, "sum")) r = wrap(r);
        n["left"] = l;
        n["right"] = r;
    }
    return n;
}

// Appends the row `l op r`. A side that is `infinity` is the unbounded side:
// the row holds for every finite value of the other side (and is dropped) or
// for none (and is the infeasible row 0 >= 1).
void Lowering::append_row(py::list &out, const py::object &op_obj, const py::object &l, const py::object &r,
                          const Token &at) {
    std::string op = qcore::str(op_obj);
    int li = infinite_side(l), ri = infinite_side(r);
    if ((li != 0 && ri == 0 && holds_infinity(r, symbols())) || (ri != 0 && li == 0 && holds_infinity(l, symbols())))
        refuse(source(), at.line, at.col,
               "this constraint compares infinity with an expression that itself holds infinity (such as "
               "x * infinity or x + infinity), which is not a linear row");
    if (li == 0 && ri == 0) {
        py::dict c = node(NodeType::constraint);
        c["op"] = op_obj;
        // a number times a sum (`2 * sum(...)`, `c * sum(...)`) as the parenthesised product the generator reads
        c["left"] = scaled_sum_operands(scaled_sums(l));
        c["right"] = scaled_sum_operands(scaled_sums(r));
        out.append(c);
        return;
    }
    // a finite side stands as 0 between -infinity (-1) and infinity (+1)
    bool holds = qcore::cmp::holds(li, op, ri);
    if (holds) return;
    append_infeasible(out);
}

// The row `0 >= 1`: a constraint that holds for no value of the decisions.
void Lowering::append_infeasible(py::list &out) {
    py::dict c = node(NodeType::constraint);
    c["op"] = py::str(">=");
    c["left"] = num_lit(py::int_(0));
    c["right"] = num_lit(py::int_(1));
    out.append(c);
}

void Lowering::add_constraint_from(Ex top, py::list &out, const Token &at) {
    // A conjunction is split into its conjuncts, left to right; a long chain
    // of '&&' is a deep tree, so the split keeps its own stack.
    std::vector<Ex> todo;
    todo.push_back(std::move(top));
    while (!todo.empty()) {
        Ex e = std::move(todo.back());
        todo.pop_back();
        if (auto right = add_one_constraint(e, out, at)) {
            todo.push_back(std::move(right->second));
            todo.push_back(std::move(right->first));
        }
    }
}

// True when some path from `n` down through its nodes is longer than `limit`.
bool deeper_than(const py::handle &n, int limit) {
    std::vector<std::pair<PyObject *, int>> stack{{n.ptr(), 0}};
    size_t seen = 0;
    while (!stack.empty()) {
        auto [o, d] = stack.back();
        stack.pop_back();
        if (d > limit || ++seen > 1000000) return true;
        if (!PyDict_Check(o)) continue;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v))
            if (PyDict_Check(v)) stack.push_back({v, d + 1});
    }
    return false;
}

std::optional<std::pair<Ex, Ex>> Lowering::add_one_constraint(Ex e, py::list &out, const Token &at) {
    e = host_.gen(e, at);
    if (bool_aggs_made && e.var) {
        // and/or/forall over decisions: rows over the bindings when it is the whole
        // constraint, else counts (a conjunction is split first)
        if (top_level_conjunction(e.node, out, at)) return std::nullopt;
        if (!is_type(strip_parens(e.node), "and")) {
            std::vector<py::object> sums;
            e.node = lower_bool_aggs(e.node, out, sums, at);
        }
    }
    // The logic rewrites walk the tree by recursion; a tree deeper than they
    // may go (a long written-out sum or chain) is handed on as written, where
    // the generator's own forms encode it exactly or refuse it by name.
    py::object n = deeper_than(e.node, kLogicRewriteDepth) ? e.node : normalize_logic(e.node, true);
    std::string ty = node_type(n);
    while (ty == "parenthesized_expression") {
        n = n["expression"];
        ty = node_type(n);
    }
    if (e.var && !deeper_than(n, kLogicRewriteDepth)) {
        // comparisons and connectives of data inside the logic are decided:
        // folded where they read no loop index, split per binding where they do
        if (split_on_empty_min(n, out, at)) return std::nullopt;
        n = strip_parens(fold_truth(n));
        ty = node_type(n);
        if (ty != "boolean_literal" && split_on_data(n, out, at)) return std::nullopt;
    }
    while (ty == "parenthesized_expression") {
        n = n["expression"];
        ty = node_type(n);
    }
    if (ty == "boolean_literal") {
        // a decided constraint: it holds whatever the decisions, or never
        if (!qcore::truthy(n["value"])) append_infeasible(out);
        return std::nullopt;
    }
    bool truth_pair = ty == "binop" && qcore::cmp::is_comparison(qcore::str(n["op"])) && truth_node(n["left"]) && truth_node(n["right"]);
    if (e.var && (ty == "or" || ty == "not" || ty == "implies" || truth_pair) && !deeper_than(n, kLogicRewriteDepth))
        n = reify_logic_leaves(n, out, at);
    if (e.var && ty == "binop" && qcore::cmp::is_comparison(qcore::str(n["op"])) && !deeper_than(n, kLogicRewriteDepth))
        n = reify_row_sides(n, out, at);
    if (e.var && lower_defined_extremum(n, out, at)) return std::nullopt;
    if (e.var && lower_minmax_constraint(n, out)) return std::nullopt;
    // a conjunction is split: each conjunct is looked at alone
    if (ty != "and" && e.var) n = lower_minmax_columns(n, out, at, 0);
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (qcore::cmp::is_comparison(op)) {
            py::object l = n["left"], r = n["right"];
            std::string lt = node_type(l);
            bool chain = lt == "binop" && qcore::cmp::is_comparison(qcore::str(l["op"])) && op != "==" && op != "!=" &&
                         qcore::str(l["op"]) != "==" && qcore::str(l["op"]) != "!=";
            if (chain) {
                // lo <= e <= hi: two constraints over the middle expression
                append_row(out, l["op"], l["left"], l["right"], at);
                append_row(out, py::str(op), l["right"], r, at);
                return std::nullopt;
            }
            append_row(out, py::str(op), l, r, at);
            return std::nullopt;
        }
    }
    if (ty == "and") {
        // both sides must hold: two constraints
        Ex l, r;
        l.node = n["left"];
        r.node = n["right"];
        l.var = r.var = e.var;
        l.boolean = r.boolean = true;
        return std::make_pair(std::move(l), std::move(r));
    }
    if (ty == "implies") return add_implication(n, e.var, out, at);
    if (e.boolean || ty == "boolean_literal") {
        py::dict t = node(NodeType::boolean_literal);
        t["value"] = py::bool_(true);
        t["sem_type"] = "boolean";
        py::dict c = node(NodeType::constraint);
        c["op"] = "==";
        c["left"] = n;
        c["right"] = t;
        out.append(c);
        return std::nullopt;
    }
    fail(at, msg::kConstraintNotComparison);
}

// The sides of a row `left op right` with truth values among their terms
// (also inside the terms of a maximum, minimum, abs or piecewise function),
// each tied to a 0/1 decision: a `sum` of one comparison stays the generator's
// own counting form where it is compared with data or a boolean column, never
// by !=; a written-out count `(a >= 1) + (b >= 1) >= 1` is reified too, as the
// generator's linear forms read no comparison as a term. A chain `lo <= e <= hi`
// is left as written.
py::object Lowering::reify_row_sides(const py::object &n, py::list &out, const Token &at) {
    std::string op = qcore::str(n["op"]);
    py::object l = n["left"], r = n["right"];
    if (is_type(l, "binop") && qcore::cmp::is_comparison(qcore::str(l["op"])) && op != "==" && op != "!=") return n;
    if (!holds_truth(l) && !holds_truth(r)) return n;
    if (truth_node(l) && truth_node(r)) return n;
    bool lc = op != "!=" && count_partner(r), rc = op != "!=" && count_partner(l);
    py::object nl = reify_side(l, out, at, lc), nr = reify_side(r, out, at, rc);
    if (nl.is(l) && nr.is(r)) return n;
    py::dict c = py::reinterpret_borrow<py::dict>(n.attr("copy")());
    c["left"] = nl;
    c["right"] = nr;
    return c;
}

namespace {

// the two sides of an integral x != v: x <= v - 1 and x >= v + 1
std::pair<py::object, py::object> neq_sides(const py::object &a) {
    std::pair<py::object, py::object> sides;
    for (const char *op : {"-", "+"}) {
        py::dict shifted = node(NodeType::binop);
        shifted["op"] = op;
        shifted["left"] = a["right"];
        shifted["right"] = num_lit(py::int_(1));
        py::object side = cmp_node(op[0] == '-' ? "<=" : ">=", a["left"], shifted);
        (op[0] == '-' ? sides.first : sides.second) = side;
    }
    return sides;
}

// `x != v` over integral numbers (not a boolean decision's literal, not truth values)
bool integral_neq(Lowering &lw, const py::object &a) {
    return is_type(a, "binop") && qcore::str(a["op"]) == "!=" && !lw.boolean_literal_test(a) &&
           !truth_node(a["left"]) && !truth_node(a["right"]) && lw.integral_node(a["left"]) &&
           lw.integral_node(a["right"]);
}

// A conjunction holding an integral x != v, as the two conjunctions with
// x <= v - 1 and with x >= v + 1 in its place.
std::optional<std::pair<py::object, py::object>> split_neq(Lowering &lw, const py::object &a0, int depth) {
    py::object a = strip_parens(a0);
    if (depth > kLogicRewriteDepth) return std::nullopt;
    if (integral_neq(lw, a)) return neq_sides(a);
    if (!is_type(a, "and")) return std::nullopt;
    auto conj = [](const py::object &l, const py::object &r) {
        py::dict c = node(NodeType::and_);
        c["left"] = l;
        c["right"] = r;
        c["sem_type"] = "boolean";
        return py::object(c);
    };
    if (auto sl = split_neq(lw, a["left"], depth + 1))
        return std::make_pair(conj(sl->first, a["right"]), conj(sl->second, a["right"]));
    if (auto sr = split_neq(lw, a["right"], depth + 1))
        return std::make_pair(conj(a["left"], sr->first), conj(a["left"], sr->second));
    return std::nullopt;
}

// `n` (A => C) as the generator's implication constraint; A => x == v over
// numbers as the pair A => x <= v, A => x >= v (a boolean decision's literal
// and a truth value compared stay as written).
void post_implication_rows(Lowering &lw, const py::object &n, py::list &out) {
    py::object cons = n["right"];
    while (is_type(cons, "parenthesized_expression")) cons = cons["expression"];
    auto truth = [](const py::object &x) {
        py::object y = x;
        while (is_type(y, "parenthesized_expression")) y = y["expression"];
        py::dict d = py::reinterpret_borrow<py::dict>(y);
        return is_type(y, "boolean_literal") ||
               (d.contains("sem_type") && qcore::str(d["sem_type"]) == "boolean");
    };
    if (is_type(cons, "binop") && qcore::str(cons["op"]) == "==" && !lw.boolean_literal_test(cons) &&
        !truth(cons["left"]) && !truth(cons["right"])) {
        for (const char *op : {"<=", ">="}) {
            py::dict half = node(NodeType::binop);
            half["op"] = op;
            half["left"] = cons["left"];
            half["right"] = cons["right"];
            half["sem_type"] = "boolean";
            py::dict c = node(NodeType::implication_constraint);
            c["antecedent"] = n["left"];
            c["consequent"] = half;
            out.append(c);
        }
        return;
    }
    py::dict c = node(NodeType::implication_constraint);
    c["antecedent"] = n["left"];
    c["consequent"] = n["right"];
    out.append(c);
}

}  // namespace

// A constraint `left => right` (`var`: it reads decisions), posted in the
// forms the generator encodes: a decided antecedent, an integral `!=` split
// into its two sides, a conjunction taken apart, or the generator's own
// implication constraint.
std::optional<std::pair<Ex, Ex>> Lowering::add_implication(const py::object &n, bool var, py::list &out,
                                                           const Token &at) {
    py::object ante = n["left"];
    while (is_type(ante, "parenthesized_expression")) ante = ante["expression"];
    // posts `left => right`, lowered by the rules here
    auto post_implies = [&](const py::object &left, const py::object &right) {
        py::dict imp = node(NodeType::implies);
        imp["left"] = left;
        imp["right"] = right;
        Ex c;
        c.node = imp;
        c.var = var;
        c.boolean = true;
        add_constraint_from(c, out, at);
    };
    if (is_type(ante, "boolean_literal")) {
        // a decided antecedent: the consequent holds, or nothing is required
        if (!qcore::truthy(ante["value"])) return std::nullopt;
        Ex c;
        c.node = n["right"];
        c.var = var;
        c.boolean = true;
        add_constraint_from(c, out, at);
        return std::nullopt;
    }
    if (integral_neq(*this, ante)) {
        // integral x != v => C: (x <= v - 1) => C and (x >= v + 1) => C
        auto [below, above] = neq_sides(ante);
        post_implies(below, n["right"]);
        post_implies(above, n["right"]);
        return std::nullopt;
    }
    if (!deeper_than(n, kLogicRewriteDepth)) {
        // (A && x != v) => C, over an integral form: (A && x <= v-1) => C and (A && x >= v+1) => C
        if (is_type(strip_parens(n["left"]), "and")) {
            if (auto parts = split_neq(*this, n["left"], 0)) {
                post_implies(parts->first, n["right"]);
                post_implies(parts->second, n["right"]);
                return std::nullopt;
            }
        }
        py::object inner = strip_parens(n["right"]);
        if (is_type(inner, "and")) {
            // A => (C1 && C2) is A => C1 and A => C2, each lowered by the rules here
            post_implies(n["left"], inner["left"]);
            post_implies(n["left"], inner["right"]);
            return std::nullopt;
        }
        if (is_type(inner, "implies")) {
            // A => (C => D) is (A && C) => D
            py::dict both = node(NodeType::and_);
            both["left"] = n["left"];
            both["right"] = inner["left"];
            both["sem_type"] = "boolean";
            post_implies(both, inner["right"]);
            return std::nullopt;
        }
        bool unequal = is_type(inner, "binop") && qcore::str(inner["op"]) == "!=" && !boolean_literal_test(inner) &&
                       !truth_node(inner["left"]) && !truth_node(inner["right"]);
        if (unequal || is_type(inner, "or") || is_type(inner, "not")) {
            // A => x != v, A => (C || D), A => !C: !A || ..., which the disjunction forms encode
            py::dict either = node(NodeType::or_);
            either["left"] = normalize_logic(not_node(n["left"]), false);
            either["right"] = inner;
            either["sem_type"] = "boolean";
            Ex c;
            c.node = either;
            c.var = var;
            c.boolean = true;
            add_constraint_from(c, out, at);
            return std::nullopt;
        }
    }
    post_implication_rows(*this, n, out);
    return std::nullopt;
}

}  // namespace qc
