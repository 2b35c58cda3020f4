// Lowering of operators and of constraints: arithmetic, comparisons, logical
// connectives, and a constraint statement into the generator's rows.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "typing.hpp"

namespace qc {

static bool truth_node(const py::object &n0);
static bool holds_truth(const py::handle &n0);
static py::object strip_parens(py::object n);
static std::optional<double> literal_value(const py::object &n0);
static py::dict cmp_node(const std::string &op, const py::object &l, const py::object &r);
static void names_in(const py::handle &n0, std::unordered_set<std::string> &into);
static py::dict not_node(const py::object &v);

// True when an infinite number stands somewhere inside `n`: a literal, or a
// scalar parameter whose value is infinity; with `minima`, also a minimum over
// decisions (infinity where it has no term).
static bool holds_infinity(const py::handle &n, const std::unordered_map<std::string, Sym> &syms,
                           bool minima = false) {
    std::vector<py::handle> stack{n};
    size_t seen = 0;
    while (!stack.empty() && ++seen < 1000000) {
        py::handle x = stack.back();
        stack.pop_back();
        if (PyList_Check(x.ptr())) {
            for (auto v : py::reinterpret_borrow<py::list>(x)) stack.push_back(v);
            continue;
        }
        if (!PyDict_Check(x.ptr())) continue;
        std::string ty = node_type(x);
        py::object v;
        if (ty == "number") {
            v = py::reinterpret_borrow<py::dict>(x)["value"];
        } else if (minima && ty == "_minmax") {
            py::object op = py::reinterpret_borrow<py::dict>(x)["op"];
            if (PyUnicode_Check(op.ptr()) && qcore::str(op) == "min") return true;
        } else if (ty == "name") {
            py::object nm = py::reinterpret_borrow<py::dict>(x)["value"];
            if (!PyUnicode_Check(nm.ptr())) continue;
            auto it = syms.find(qcore::str(nm));
            if (it != syms.end() && it->second.kind == SK::Param && it->second.dims.empty() && it->second.value)
                v = it->second.value;
        }
        if (v && PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return true;
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(x.ptr(), &pos, &k, &val))
            if (PyDict_Check(val) || PyList_Check(val)) stack.push_back(val);
    }
    return false;
}

// A conjunction, disjunction, implication or negation over decision variables
// read as a 0/1 number (a term of a sum, an operand of arithmetic) has no form
// the generator encodes: refused here with its place rather than lost there.
void Compiler::refuse_logic_term(const Ex &e, const Token &t) {
    // truth values over decisions in arithmetic are tied to 0/1 columns where
    // the constraint or objective is lowered (reify_terms); data-only ones are evaluated
    return;
    if (!e.var) return;
    py::object n = e.node;
    while (is_type(n, "parenthesized_expression")) n = n["expression"];
    std::string ty = node_type(n);
    if (ty == "and" || ty == "or" || ty == "implies" || ty == "not")
        fail(t, "a logical expression over decision variables ('" + ty +
                    "', or a chained comparison) used as a 0/1 number is not supported");
}

Ex Compiler::binop(const std::string &op, Ex l, Ex r, const Token &t) {
    Ex e = combine(l, r);
    e.line = t.line;
    e.col = t.col;
    bool cmp = op == "==" || op == "!=" || op == "<=" || op == ">=" || op == "<" || op == ">";
    bool logic = op == "&&" || op == "||" || op == "=>";
    bool arith = op == "+" || op == "-" || op == "*" || op == "/";
    bool set_op = op == "union" || op == "inter" || op == "diff" || op == "symdiff";
    if (l.arr || r.arr) fail(t, "'" + op + "' cannot be applied to a whole array");
    if (arith) {
        refuse_logic_term(l, t);
        refuse_logic_term(r, t);
        if (!numeric(l.ty) || !numeric(r.ty)) {
            if (!(op == "+" && l.ty.base == Base::Str && r.ty.base == Base::Str))
                fail(t, "'" + op + "' needs numbers");
        }
        e.ty.base = (l.ty.base == Base::Float || r.ty.base == Base::Float || op == "/") ? Base::Float : l.ty.base;
        if (e.ty.base == Base::Bool || e.ty.base == Base::None) e.ty.base = Base::Int;
        if (l.ty.base == Base::Str) e.ty.base = Base::Str;
    } else if (cmp) {
        e.ty = Ty{Base::Bool};
        e.boolean = true;
    } else if (logic) {
        e.ty = Ty{Base::Bool};
        e.boolean = true;
    } else if (set_op) {
        if (!l.ty.set && !l.ty.range) fail(t, "'" + op + "' needs sets");
        e.ty = l.ty;
        e.ty.range = false;
        e.ty.set = true;
        e.internal = true;
    } else if (op == "in" || op == "not in") {
        if (!r.ty.set && !r.ty.range) fail(t, "'" + op + "' needs a set on its right");
        e.ty = Ty{Base::Bool};
        e.boolean = true;
        e.internal = true;
    } else {  // div mod ^
        if (!numeric(l.ty) || !numeric(r.ty)) fail(t, "'" + op + "' needs numbers");
        e.ty.base = (op == "^" && (l.ty.base == Base::Float || r.ty.base == Base::Float)) || l.ty.base == Base::Float
                        ? Base::Float
                        : Base::Int;
        e.internal = true;
    }
    if (e.internal && e.var && !arith && !cmp && !logic)
        var_fail(t, "'" + op + "' cannot be applied to decision variables");
    if (e.var && logic) {
        // a comparison of texts or tuples over loop indices beside decisions: the
        // generator compares only numbers there, so its truth is tabulated (0/1)
        auto text_truth = [&](Ex x) {
            if (x.var || !x.texty || !x.boolean || x.free.empty() || x.arr) return x;
            for (int id : x.free)
                if (!iters[id].const_domain || iters[id].pattern) return x;
            return materialize(x, t);
        };
        l = text_truth(l);
        r = text_truth(r);
    }
    if (e.var) {
        l = gen(l, t);
        r = gen(r, t);
        e.internal = false;
    }
    if (op == "&&" || op == "||") {
        // a boolean variable as an operand of a logical tree: its truth is "b == 1"
        l = truth_of(l);
        r = truth_of(r);
    }
    if (arith || cmp) {
        e.node = node("binop");
        e.node["op"] = py::str(op);
        e.node["left"] = l.node;
        e.node["right"] = r.node;
        if (cmp) e.node["sem_type"] = "boolean";
    } else if (logic) {
        e.node = node(op == "&&" ? "and" : op == "||" ? "or" : "implies");
        e.node["left"] = l.node;
        e.node["right"] = r.node;
        if (op != "=>") e.node["sem_type"] = "boolean";
    } else {
        e.node = node("_op");
        e.node["op"] = py::str(op);
        e.node["left"] = l.node;
        e.node["right"] = r.node;
        e.node["_line"] = py::int_(t.line);
    }
    return finish(e);
}

// "b == 1" for a bare boolean decision variable b; any other expression unchanged.
Ex Compiler::truth_of(Ex e) {
    if (!e.var || !e.boolean || e.arr) return e;
    std::string ty = node_type(e.node);
    if (ty != "name" && ty != "indexed_name") return e;
    e.node = is_one(e.node);
    return e;
}

static bool is_cmp(const std::string &op) {
    return op == "==" || op == "!=" || op == "<=" || op == ">=" || op == "<" || op == ">";
}

// `b == 0` or `b == 1` (either side) for a boolean decision variable b.
bool Compiler::boolean_literal_test(const py::object &cmp) {
    auto is_bool_var = [&](const py::object &x) {
        if (!is_type(x, "name") && !is_type(x, "indexed_name")) return false;
        auto s = syms.find(qcore::str(is_type(x, "name") ? x["value"] : x["name"]));
        return s != syms.end() && s->second.kind == SK::Dvar && s->second.boolean;
    };
    auto is_bit = [](const py::object &x) {
        if (!is_type(x, "number")) return false;
        py::object v = x["value"];
        return qcore::truthy(v.attr("__eq__")(py::int_(0))) || qcore::truthy(v.attr("__eq__")(py::int_(1)));
    };
    py::object l = cmp["left"], r = cmp["right"];
    return (is_bool_var(l) && is_bit(r)) || (is_bool_var(r) && is_bit(l));
}

// +1 or -1 when a side of a comparison is OPL's `infinity` (the literal, its
// negation, or a scalar parameter holding it), else 0.
int Compiler::infinite_side(const py::handle &side) const {
    py::object n = py::reinterpret_borrow<py::object>(side);
    while (node_type(n) == "parenthesized_expression") n = n["expression"];
    py::object v;
    std::string ty = node_type(n);
    if (ty == "number") {
        v = n["value"];
    } else if (ty == "name") {
        auto it = syms.find(qcore::str(n["value"]));
        if (it == syms.end() || it->second.kind != SK::Param || !it->second.dims.empty() || !it->second.value)
            return 0;
        v = it->second.value;
    } else {
        return 0;
    }
    if (!PyFloat_Check(v.ptr())) return 0;
    double d = PyFloat_AS_DOUBLE(v.ptr());
    return std::isinf(d) ? (d > 0 ? 1 : -1) : 0;
}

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
            std::vector<py::object> spine;
            py::object cur = n;
            while (is_type(cur, "binop") && (qcore::str(cur["op"]) == "+" || qcore::str(cur["op"]) == "-")) {
                spine.push_back(cur);
                cur = cur["left"];
            }
            spine.back()["left"] = scaled_sum_operands(cur, depth + 1);
            for (auto &s : spine) s["right"] = scaled_sum_operands(s["right"], depth + 1);
            return n;
        }
        if (op != "*" && op != "/") return n;
        auto wrap = [](const py::object &s) {
            py::dict w = node("parenthesized_expression");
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
void Compiler::append_row(py::list &out, const py::object &op_obj, const py::object &l, const py::object &r,
                          const Token &at) {
    std::string op = qcore::str(op_obj);
    int li = infinite_side(l), ri = infinite_side(r);
    if ((li != 0 && ri == 0 && holds_infinity(r, syms)) || (ri != 0 && li == 0 && holds_infinity(l, syms)))
        refuse(mts->src, at.line, at.col,
               "this constraint compares infinity with an expression that itself holds infinity (such as "
               "x * infinity or x + infinity), which is not a linear row");
    if (li == 0 && ri == 0) {
        py::dict c = node("constraint");
        c["op"] = op_obj;
        // a number times a sum (`2 * sum(...)`, `c * sum(...)`) as the parenthesised product the generator reads
        c["left"] = scaled_sum_operands(scaled_sums(l));
        c["right"] = scaled_sum_operands(scaled_sums(r));
        out.append(c);
        return;
    }
    // a finite side stands as 0 between -infinity (-1) and infinity (+1)
    bool holds = op == "==" ? li == ri : op == "!=" ? li != ri : op == "<=" ? li <= ri : op == ">=" ? li >= ri
                 : op == "<"  ? li < ri
                              : li > ri;
    if (holds) return;
    append_infeasible(out);
}

// The row `0 >= 1`: a constraint that holds for no value of the decisions.
void Compiler::append_infeasible(py::list &out) {
    py::dict c = node("constraint");
    c["op"] = py::str(">=");
    c["left"] = num_lit(py::int_(0));
    c["right"] = num_lit(py::int_(1));
    out.append(c);
}

void Compiler::add_constraint_from(Ex top, py::list &out, const Token &at) {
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

std::optional<std::pair<Ex, Ex>> Compiler::add_one_constraint(Ex e, py::list &out, const Token &at) {
    e = gen(e, at);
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
    bool truth_pair = ty == "binop" && is_cmp(qcore::str(n["op"])) && truth_node(n["left"]) && truth_node(n["right"]);
    if (e.var && (ty == "or" || ty == "not" || ty == "implies" || truth_pair) && !deeper_than(n, kLogicRewriteDepth))
        n = reify_logic_leaves(n, out, at);
    if (e.var && lower_minmax_constraint(n, out)) return std::nullopt;
    // a conjunction is split: each conjunct is looked at alone
    if (ty != "and" && e.var) n = lower_minmax_columns(n, out, at, 0);
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (is_cmp(op)) {
            py::object l = n["left"], r = n["right"];
            std::string lt = node_type(l);
            bool chain = lt == "binop" && is_cmp(qcore::str(l["op"])) && op != "==" && op != "!=" &&
                         qcore::str(l["op"]) != "==" && qcore::str(l["op"]) != "!=";
            if (chain) {
                // lo <= e <= hi: two constraints over the middle expression
                append_row(out, l["op"], l["left"], l["right"], at);
                append_row(out, py::str(op), l["right"], r, at);
                return std::nullopt;
            }
            if (e.var && !deeper_than(n, kLogicRewriteDepth)) {
                // truth values among the terms are tied to 0/1 decisions (a `sum` of
                // one comparison stays the generator's own counting form where it is
                // compared with data or a boolean column, never by !=); a written-out
                // count `(a >= 1) + (b >= 1) >= 1` is reified too, as the generator's
                // linear forms read no comparison as a term
                if (holds_truth(l) || holds_truth(r)) {
                    bool lc = op != "!=" && count_partner(r), rc = op != "!=" && count_partner(l);
                    l = reify_side(l, out, at, lc);
                    r = reify_side(r, out, at, rc);
                }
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
    if (ty == "implies") {
        py::object ante = n["left"];
        while (is_type(ante, "parenthesized_expression")) ante = ante["expression"];
        // posts `left => right`, lowered by the rules here
        auto post_implies = [&](const py::object &left, const py::object &right) {
            py::dict imp = node("implies");
            imp["left"] = left;
            imp["right"] = right;
            Ex c;
            c.node = imp;
            c.var = e.var;
            c.boolean = true;
            add_constraint_from(c, out, at);
        };
        // the two sides of an integral x != v: x <= v - 1 and x >= v + 1
        auto neq_sides = [](const py::object &a) {
            std::pair<py::object, py::object> sides;
            for (const char *op : {"-", "+"}) {
                py::dict shifted = node("binop");
                shifted["op"] = op;
                shifted["left"] = a["right"];
                shifted["right"] = num_lit(py::int_(1));
                py::object side = cmp_node(op[0] == '-' ? "<=" : ">=", a["left"], shifted);
                (op[0] == '-' ? sides.first : sides.second) = side;
            }
            return sides;
        };
        if (is_type(ante, "boolean_literal")) {
            // a decided antecedent: the consequent holds, or nothing is required
            if (!qcore::truthy(ante["value"])) return std::nullopt;
            Ex c;
            c.node = n["right"];
            c.var = e.var;
            c.boolean = true;
            add_constraint_from(c, out, at);
            return std::nullopt;
        }
        if (is_type(ante, "binop") && qcore::str(ante["op"]) == "!=" && !boolean_literal_test(ante) &&
            !truth_node(ante["left"]) && !truth_node(ante["right"]) && integral_node(ante["left"]) &&
            integral_node(ante["right"])) {
            // integral x != v => C: (x <= v - 1) => C and (x >= v + 1) => C
            auto [below, above] = neq_sides(ante);
            post_implies(below, n["right"]);
            post_implies(above, n["right"]);
            return std::nullopt;
        }
        if (!deeper_than(n, kLogicRewriteDepth)) {
            // (A && x != v) => C, over an integral form: (A && x <= v-1) => C and (A && x >= v+1) => C
            std::function<std::optional<std::pair<py::object, py::object>>(const py::object &, int)> split_neq =
                [&](const py::object &a0, int depth) -> std::optional<std::pair<py::object, py::object>> {
                py::object a = strip_parens(a0);
                if (depth > kLogicRewriteDepth) return std::nullopt;
                if (is_type(a, "binop") && qcore::str(a["op"]) == "!=" && !boolean_literal_test(a) &&
                    !truth_node(a["left"]) && !truth_node(a["right"]) && integral_node(a["left"]) &&
                    integral_node(a["right"]))
                    return neq_sides(a);
                if (!is_type(a, "and")) return std::nullopt;
                auto conj = [](const py::object &l, const py::object &r) {
                    py::dict c = node("and");
                    c["left"] = l;
                    c["right"] = r;
                    c["sem_type"] = "boolean";
                    return py::object(c);
                };
                if (auto sl = split_neq(a["left"], depth + 1))
                    return std::make_pair(conj(sl->first, a["right"]), conj(sl->second, a["right"]));
                if (auto sr = split_neq(a["right"], depth + 1))
                    return std::make_pair(conj(a["left"], sr->first), conj(a["left"], sr->second));
                return std::nullopt;
            };
            if (is_type(strip_parens(n["left"]), "and")) {
                if (auto parts = split_neq(n["left"], 0)) {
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
                py::dict both = node("and");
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
                py::dict either = node("or");
                either["left"] = normalize_logic(not_node(n["left"]), false);
                either["right"] = inner;
                either["sem_type"] = "boolean";
                Ex c;
                c.node = either;
                c.var = e.var;
                c.boolean = true;
                add_constraint_from(c, out, at);
                return std::nullopt;
            }
        }
        // A => x == v over numbers: the pair A => x <= v, A => x >= v (a boolean
        // decision's literal and a truth value compared stay as written)
        py::object cons = n["right"];
        while (is_type(cons, "parenthesized_expression")) cons = cons["expression"];
        auto truth = [](const py::object &x) {
            py::object y = x;
            while (is_type(y, "parenthesized_expression")) y = y["expression"];
            py::dict d = py::reinterpret_borrow<py::dict>(y);
            return is_type(y, "boolean_literal") ||
                   (d.contains("sem_type") && qcore::str(d["sem_type"]) == "boolean");
        };
        if (is_type(cons, "binop") && qcore::str(cons["op"]) == "==" && !boolean_literal_test(cons) &&
            !truth(cons["left"]) && !truth(cons["right"])) {
            for (const char *op : {"<=", ">="}) {
                py::dict half = node("binop");
                half["op"] = op;
                half["left"] = cons["left"];
                half["right"] = cons["right"];
                half["sem_type"] = "boolean";
                py::dict c = node("implication_constraint");
                c["antecedent"] = n["left"];
                c["consequent"] = half;
                out.append(c);
            }
            return std::nullopt;
        }
        py::dict c = node("implication_constraint");
        c["antecedent"] = n["left"];
        c["consequent"] = n["right"];
        out.append(c);
        return std::nullopt;
    }
    if (e.boolean || ty == "boolean_literal") {
        py::dict t = node("boolean_literal");
        t["value"] = py::bool_(true);
        t["sem_type"] = "boolean";
        py::dict c = node("constraint");
        c["op"] = "==";
        c["left"] = n;
        c["right"] = t;
        out.append(c);
        return std::nullopt;
    }
    fail(at, "a constraint must be a comparison or a logical expression");
}

}  // namespace qc

namespace qc {

// ---------------------------------------------------------------------------
// Exact rewrites of logic into the forms the generator encodes: a truth value
// compared with a constant becomes the truth value, its negation, or a constant
// truth; `!` of a comparison the complementary comparison; an implication inside
// an expression `!A || B`; a strict comparison of integral forms the non-strict
// one with a margin of 1.

static py::object strip_parens(py::object n) {
    while (is_type(n, "parenthesized_expression")) n = n["expression"];
    return n;
}

static bool truth_node(const py::object &n0) {
    py::object n = strip_parens(n0);
    std::string ty = node_type(n);
    if (ty == "boolean_literal" || ty == "and" || ty == "or" || ty == "implies" || ty == "not") return true;
    return ty == "binop" && is_cmp(qcore::str(n["op"]));
}

// The value of a number or truth literal.
static std::optional<double> literal_value(const py::object &n0) {
    py::object n = strip_parens(n0);
    if (is_type(n, "boolean_literal")) return qcore::truthy(n["value"]) ? 1.0 : 0.0;
    if (is_type(n, "number")) {
        py::object v = n["value"];
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return d;
    }
    return std::nullopt;
}

static py::dict truth_literal(bool v) {
    py::dict t = node("boolean_literal");
    t["value"] = py::bool_(v);
    t["sem_type"] = "boolean";
    return t;
}

static py::dict cmp_node(const std::string &op, const py::object &l, const py::object &r) {
    py::dict c = node("binop");
    c["op"] = py::str(op);
    c["left"] = l;
    c["right"] = r;
    c["sem_type"] = "boolean";
    return c;
}

static py::dict not_node(const py::object &v) {
    py::dict c = node("not");
    c["value"] = v;
    c["sem_type"] = "boolean";
    return c;
}

static bool holds(double t, const std::string &op, double v) {
    if (op == "==") return t == v;
    if (op == "!=") return t != v;
    if (op == "<=") return t <= v;
    if (op == ">=") return t >= v;
    if (op == "<") return t < v;
    return t > v;
}

static std::string mirrored(const std::string &op) {
    if (op == "<=") return ">=";
    if (op == ">=") return "<=";
    if (op == "<") return ">";
    if (op == ">") return "<";
    return op;
}

static std::string complement(const std::string &op) {
    if (op == "==") return "!=";
    if (op == "!=") return "==";
    if (op == "<=") return ">";
    if (op == ">=") return "<";
    if (op == "<") return ">=";
    return "<=";
}

bool Compiler::integral_node(const py::handle &h) const {
    py::object n = strip_parens(py::reinterpret_borrow<py::object>(h));
    std::string ty = node_type(n);
    if (ty == "number") {
        py::object v = n["value"];
        if (PyLong_Check(v.ptr())) return true;
        if (PyFloat_Check(v.ptr())) {
            double d = PyFloat_AS_DOUBLE(v.ptr());
            return std::isfinite(d) && d == std::floor(d);
        }
        return false;
    }
    if (ty == "boolean_literal" || ty == "and" || ty == "or" || ty == "not" || ty == "implies") return true;
    if (ty == "name" || ty == "indexed_name") {
        std::string nm = qcore::str(ty == "name" ? n["value"] : n["name"]);
        if (ty == "name") {
            bool seen = false, all_int = true;
            for (const Iter &it : iters)
                if (it.name == nm) {
                    seen = true;
                    all_int = all_int && it.ty.scalar() && it.ty.base == Base::Int && !it.pattern;
                }
            if (seen) return all_int;
        }
        auto s = syms.find(nm);
        if (s == syms.end()) return false;
        if (s->second.kind == SK::Dvar)
            return s->second.var_type == "int" || s->second.var_type == "int+" || s->second.var_type == "boolean";
        if (s->second.kind == SK::Param)
            return s->second.ty.scalar() && (s->second.ty.base == Base::Int || s->second.ty.base == Base::Bool);
        return false;
    }
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (is_cmp(op)) return true;
        if (op == "+" || op == "-" || op == "*") return integral_node(n["left"]) && integral_node(n["right"]);
        return false;
    }
    if (ty == "uminus") return integral_node(n["value"]);
    if (ty == "sum") return integral_node(n["expression"]);
    return false;
}

// A left-leaning chain of one family (a || b || c, a + b - c): walked along
// its spine without recursion, each right operand by `each`, rebuilt only
// where something changed.
static bool chain_link(const py::object &n, const std::string &family) {
    std::string ty = node_type(n);
    if (family == "and" || family == "or") return ty == family;
    if (ty != "binop") return false;
    std::string op = qcore::str(n["op"]);
    return op == "+" || op == "-" || op == "*" || op == "/";
}

static py::object along_chain(const py::object &n0, const std::string &family,
                              const std::function<py::object(const py::object &)> &each) {
    std::vector<py::object> spine;
    py::object cur = n0;
    while (chain_link(cur, family)) {
        spine.push_back(cur);
        cur = cur["left"];
    }
    py::object acc = each(cur);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        py::object r = each((*it)["right"]);
        if (acc.is((*it)["left"]) && r.is((*it)["right"])) {
            acc = *it;
            continue;
        }
        py::dict c = py::reinterpret_borrow<py::dict>(it->attr("copy")());
        c["left"] = acc;
        c["right"] = r;
        acc = c;
    }
    return acc;
}

static std::string chain_family(const py::object &n) {
    std::string ty = node_type(n);
    if (ty == "and" || ty == "or") return ty;
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (op == "+" || op == "-" || op == "*" || op == "/") return "arith";
    }
    return "";
}

py::object Compiler::normalize_logic(const py::object &n0, bool top) {
    qcore::RecursionGuard guard(" while lowering a logical expression");
    std::string family = chain_family(n0);
    if (!family.empty())
        return along_chain(n0, family, [&](const py::object &x) { return normalize_logic(x, false); });
    if (is_type(n0, "parenthesized_expression")) {
        py::object inner = normalize_logic(n0["expression"], top);
        if (inner.is(n0["expression"])) return n0;
        if (is_type(inner, "boolean_literal") || is_type(inner, "number")) return inner;
        py::dict par = node("parenthesized_expression");
        par["expression"] = inner;
        py::dict d0 = py::reinterpret_borrow<py::dict>(n0);
        if (d0.contains("sem_type")) par["sem_type"] = d0["sem_type"];
        return par;
    }
    std::string ty = node_type(n0);
    if (ty == "not") {
        py::object v = normalize_logic(n0["value"], false);
        py::object sv = strip_parens(v);
        std::string vt = node_type(sv);
        if (vt == "boolean_literal") return truth_literal(!qcore::truthy(sv["value"]));
        if (vt == "not") return sv["value"];
        if (vt == "binop" && is_cmp(qcore::str(sv["op"])) && !truth_node(sv["left"]) && !truth_node(sv["right"])) {
            std::string op = qcore::str(sv["op"]);
            if ((op == "==" || op == "!=") && boolean_literal_test(sv)) {
                // a boolean decision's literal: its negation is encoded as it stands
                if (v.is(n0["value"])) return n0;
                return not_node(v);
            }
            // the complement; a strict one over values that are not integral is refused by the generator
            return normalize_logic(cmp_node(complement(op), sv["left"], sv["right"]), false);
        }
        if (v.is(n0["value"])) return n0;
        return not_node(v);
    }
    if (ty == "and" || ty == "or") {
        py::object l = normalize_logic(n0["left"], false), r = normalize_logic(n0["right"], false);
        if (l.is(n0["left"]) && r.is(n0["right"])) return n0;
        py::dict c = node(ty.c_str());
        c["left"] = l;
        c["right"] = r;
        c["sem_type"] = "boolean";
        return c;
    }
    if (ty == "implies") {
        py::object l = normalize_logic(n0["left"], false), r = normalize_logic(n0["right"], false);
        // a side that compares two truth values (an equivalence, an exclusive or)
        // makes no single row: the whole implication is the disjunction !A || B
        auto truth_pair = [&](const py::object &x) {
            py::object y = strip_parens(x);
            return is_type(y, "binop") && is_cmp(qcore::str(y["op"])) && truth_node(y["left"]) &&
                   truth_node(y["right"]);
        };
        bool as_disjunction = truth_pair(r) || truth_pair(l);
        if (top && !as_disjunction) {
            if (l.is(n0["left"]) && r.is(n0["right"])) return n0;
            py::dict c = node("implies");
            c["left"] = l;
            c["right"] = r;
            return c;
        }
        // inside an expression: !A || B (a bare boolean decision b read as b == 1)
        auto bare = [](const py::object &x) {
            py::object y = strip_parens(x);
            return is_type(y, "name") || is_type(y, "indexed_name");
        };
        if (bare(l)) l = is_one(strip_parens(l));
        if (bare(r)) r = is_one(strip_parens(r));
        py::dict c = node("or");
        c["left"] = normalize_logic(not_node(l), false);
        c["right"] = r;
        c["sem_type"] = "boolean";
        return c;
    }
    if (ty == "binop") {
        std::string op = qcore::str(n0["op"]);
        py::object l = n0["left"], r = n0["right"];
        if (is_cmp(op)) {
            // a truth value compared with a constant: the truth value, its negation or a constant
            bool lt = truth_node(l), rt = truth_node(r);
            auto lv = literal_value(r), lv2 = literal_value(l);
            if ((lt && lv && !is_type(strip_parens(l), "boolean_literal")) ||
                (rt && lv2 && !is_type(strip_parens(r), "boolean_literal"))) {
                bool left_truth = lt && lv;
                py::object t = left_truth ? l : r;
                double v = left_truth ? *lv : *lv2;
                std::string o = left_truth ? op : mirrored(op);
                bool when1 = holds(1, o, v), when0 = holds(0, o, v);
                if (when1 && when0) return truth_literal(true);
                if (!when1 && !when0) return truth_literal(false);
                py::object tn = normalize_logic(t, false);
                return when1 ? tn : normalize_logic(not_node(tn), false);
            }
            py::object nl = normalize_logic(l, false), nr = normalize_logic(r, false);
            if ((op == "<" || op == ">") && integral_node(nl) && integral_node(nr)) {
                // integral forms: a < b is a <= b - 1, a > b is a >= b + 1
                py::dict shifted = node("binop");
                shifted["op"] = op == "<" ? "-" : "+";
                shifted["left"] = nr;
                shifted["right"] = num_lit(py::int_(1));
                return cmp_node(op == "<" ? "<=" : ">=", nl, shifted);
            }
            if (nl.is(l) && nr.is(r)) return n0;
            py::dict c = cmp_node(op, nl, nr);
            return c;
        }
        if (op == "+" || op == "-" || op == "*" || op == "/") {
            py::object nl = normalize_logic(l, false), nr = normalize_logic(r, false);
            if (nl.is(l) && nr.is(r)) return n0;
            py::dict c = py::reinterpret_borrow<py::dict>(n0.attr("copy")());
            c["left"] = nl;
            c["right"] = nr;
            return c;
        }
        return n0;
    }
    if (ty == "uminus") {
        py::object v = normalize_logic(n0["value"], false);
        if (v.is(n0["value"])) return n0;
        py::dict c = node("uminus");
        c["value"] = v;
        return c;
    }
    if (ty == "sum") {
        py::object v = normalize_logic(n0["expression"], false);
        if (v.is(n0["expression"])) return n0;
        py::dict c = py::reinterpret_borrow<py::dict>(n0.attr("copy")());
        c["expression"] = v;
        return c;
    }
    return n0;
}

}  // namespace qc

namespace qc {

// Truth literals inside logic folded away: `A || true` holds, `A || false` is
// A, `A && false` never holds, `false => B` holds, `true => B` is B, `A =>
// false` is !A, a truth value compared with a literal its value or negation.
py::object Compiler::fold_truth(const py::object &n0) {
    qcore::RecursionGuard guard(" while lowering a logical expression");
    py::object n = strip_parens(n0);
    std::string ty = node_type(n);
    auto lit = [](const py::object &x) -> std::optional<bool> {
        py::object y = strip_parens(x);
        if (is_type(y, "boolean_literal")) return qcore::truthy(y["value"]);
        return std::nullopt;
    };
    if (ty == "and" || ty == "or") {
        py::object l = fold_truth(n["left"]), r = fold_truth(n["right"]);
        auto a = lit(l), b = lit(r);
        bool conj = ty == "and";
        if ((a && *a != conj) || (b && *b != conj)) return truth_literal(!conj);
        if (a) return r;
        if (b) return l;
        if (l.is(n["left"]) && r.is(n["right"])) return n0;
        py::dict c = node(ty.c_str());
        c["left"] = l;
        c["right"] = r;
        c["sem_type"] = "boolean";
        return c;
    }
    if (ty == "implies") {
        py::object l = fold_truth(n["left"]), r = fold_truth(n["right"]);
        auto a = lit(l), b = lit(r);
        if ((a && !*a) || (b && *b)) return truth_literal(true);
        if (a) return r;
        if (b) return normalize_logic(not_node(l), false);
        if (l.is(n["left"]) && r.is(n["right"])) return n0;
        py::dict c = node("implies");
        c["left"] = l;
        c["right"] = r;
        return c;
    }
    if (ty == "not") {
        py::object v = fold_truth(n["value"]);
        if (auto a = lit(v)) return truth_literal(!*a);
        if (v.is(n["value"])) return n0;
        return normalize_logic(not_node(v), false);
    }
    if (ty == "binop" && is_cmp(qcore::str(n["op"]))) {
        std::string op = qcore::str(n["op"]);
        py::object l = n["left"], r = n["right"];
        py::object fl = truth_node(l) ? fold_truth(l) : l, fr = truth_node(r) ? fold_truth(r) : r;
        auto a = literal_value(fl), b = literal_value(fr);
        if (a && b && !std::isnan(*a) && !std::isnan(*b)) return truth_literal(holds(*a, op, *b));
        // an infinite side against a finite expression (every value of the
        // decisions is finite): decided as that expression stood at 0
        auto inf_of = [](const std::optional<double> &v) { return v && std::isinf(*v) ? (*v > 0 ? 1.0 : -1.0) : 0.0; };
        // (an expression that holds infinity itself is left as written, to be refused where it is encoded)
        if ((inf_of(a) != 0) != (inf_of(b) != 0) && !(a && b) && !holds_infinity(a ? fr : fl, syms, true))
            return truth_literal(holds(inf_of(a), op, inf_of(b)));
        if (fl.is(l) && fr.is(r)) return n0;
        return normalize_logic(cmp_node(op, fl, fr), false);
    }
    return n0;
}

// A truth value that reads no decision: a comparison or connective of data.
bool Compiler::data_truth(const py::object &n0) const {
    py::object n = strip_parens(n0);
    if (!truth_node(n) || is_type(n, "boolean_literal")) return false;
    std::unordered_set<std::string> used;
    names_in(n, used);
    for (auto &u : used) {
        if (u == "_minmax" || u == "_pwl") return false;
        auto s = syms.find(u);
        if (s != syms.end() && s->second.kind == SK::Dvar) return false;
    }
    return true;
}

// The children of a logic node that stand as truth values.
static std::vector<py::object> logic_children(const py::object &n0) {
    py::object n = strip_parens(n0);
    std::string ty = node_type(n);
    if (ty == "and" || ty == "or" || ty == "implies") return {n["left"], n["right"]};
    if (ty == "not") return {n["value"]};
    std::vector<py::object> out;
    if (ty == "binop" && is_cmp(qcore::str(n["op"])) && (truth_node(n["left"]) || truth_node(n["right"])))
        for (const char *k : {"left", "right"})
            if (truth_node(n[k])) out.push_back(n[k]);
    return out;
}

bool Compiler::split_on_data(const py::object &n, py::list &out, const Token &at) {
    // the data truth values in logic positions, the first one split on
    std::vector<py::object> leaves;
    std::vector<py::object> todo{n};
    while (!todo.empty()) {
        py::object x = todo.back();
        todo.pop_back();
        for (auto &k : logic_children(x)) {
            if (data_truth(k)) leaves.push_back(k);
            else todo.push_back(k);
        }
    }
    // each condition doubles the copies of the statement; beyond eight (maximal
    // data parts, so `a[i] == 0 || b[i] == 0` is one) it is handed on as it stands
    if (leaves.empty() || leaves.size() > 8) return false;
    py::object leaf = leaves.back();
    // the condition as the generator reads it per binding: a 0/1 table over the
    // loop indices it reads (texts and tuples compared by value), or as written
    // where an index's values are not known from the data alone
    py::object cond = strip_parens(leaf);
    // the copies made for the other conditions share this one: one table for all
    for (auto &[seen, table] : split_conditions)
        if (seen.is(leaf)) cond = table;
    if (cond.is(strip_parens(leaf))) {
        std::unordered_set<std::string> used;
        names_in(cond, used);
        Ex ce;
        ce.node = cond;
        ce.boolean = true;
        ce.ty = Ty{Base::Bool};
        bool tabulable = true;
        for (int id : scope)
            if (used.count(iters[id].name)) {
                ce.free.push_back(id);
                tabulable = tabulable && iters[id].const_domain && !iters[id].pattern;
            }
        std::sort(ce.free.begin(), ce.free.end());
        ce.free.erase(std::unique(ce.free.begin(), ce.free.end()), ce.free.end());
        if (tabulable && !ce.free.empty()) cond = materialize(ce, at).node;
        split_conditions.emplace_back(leaf, cond);
    }
    std::function<py::object(const py::object &, bool)> sub = [&](const py::object &x, bool v) -> py::object {
        if (x.is(leaf)) return truth_literal(v);
        if (!PyDict_Check(x.ptr())) return x;
        std::string ty = node_type(x);
        std::vector<const char *> keys;
        if (ty == "parenthesized_expression") keys = {"expression"};
        else if (ty == "and" || ty == "or" || ty == "implies" || ty == "binop") keys = {"left", "right"};
        else if (ty == "not") keys = {"value"};
        py::dict d = py::reinterpret_borrow<py::dict>(x);
        py::dict copy;
        bool changed = false;
        for (const char *k : keys) {
            if (!d.contains(k)) continue;
            py::object c = sub(d[k], v);
            if (!c.is(d[k])) {
                if (!changed) copy = py::reinterpret_borrow<py::dict>(x.attr("copy")());
                changed = true;
                copy[k] = c;
            }
        }
        return changed ? py::object(copy) : x;
    };
    for (bool v : {true, false}) {
        Ex c;
        c.node = sub(n, v);
        c.var = true;
        c.boolean = true;
        py::list body;
        add_constraint_from(c, body, at);
        if (py::len(body) == 0) continue;
        // the bindings where the condition has this value
        out.append(guarded_once(v ? cond : py::object(not_node(cond)), body));
    }
    return true;
}

py::dict Compiler::guarded_once(const py::object &cond, const py::list &body) {
    py::dict rng = node("range_specifier");
    rng["start"] = num_lit(py::int_(1));
    rng["end"] = num_lit(py::int_(1));
    py::dict entry;
    entry["iterator"] = py::str(fresh("_if"));
    entry["range"] = rng;
    py::list its;
    its.append(entry);
    py::dict f = node("forall_constraint");
    f["iterators"] = its;
    f["index_constraint"] = cond;
    f["constraints"] = body;
    return f;
}

// Every string a node holds (names of columns, parameters and loop indices).
static void names_in(const py::handle &n0, std::unordered_set<std::string> &into) {
    std::vector<py::handle> stack{n0};
    while (!stack.empty()) {
        py::handle n = stack.back();
        stack.pop_back();
        if (PyUnicode_Check(n.ptr())) {
            into.insert(qcore::str(py::reinterpret_borrow<py::object>(n)));
        } else if (PyDict_Check(n.ptr())) {
            for (auto kv : py::reinterpret_borrow<py::dict>(n)) stack.push_back(kv.second);
        } else if (PyList_Check(n.ptr()) || PyTuple_Check(n.ptr())) {
            for (auto x : n) stack.push_back(x);
        }
    }
}

// A truth value read as a number: a fresh boolean decision r (indexed by the
// loop indices the truth value reads) and the row r == truth, inside the sums
// that bind those indices.
py::object Compiler::reified(const py::object &truth, py::list &out, const std::vector<py::object> &sums,
                             const Token &at) {
    std::unordered_set<std::string> used;
    names_in(truth, used);
    std::vector<int> ids;
    auto take = [&](int id) {
        const Iter &it = iters[id];
        if (!used.count(it.name)) return;
        if (!it.const_domain || it.pattern || it.internal)
            fail(at, "a truth value over decision variables used as a 0/1 number reads the index '" + it.user +
                         "' whose domain is not known from the data alone");
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (int id : scope) take(id);
    py::list sum_its;
    py::object filter;
    for (const py::object &s : sums) {
        for (auto entry : py::reinterpret_borrow<py::list>(s["iterators"])) {
            std::string nm = qcore::str(entry["iterator"]);
            int found = -1;
            for (int k = static_cast<int>(iters.size()) - 1; k >= 0; --k)
                if (iters[k].name == nm) {
                    found = k;
                    break;
                }
            if (found < 0) fail(at, "a truth value used as a 0/1 number reads an index of a sum it cannot be tied to");
            sum_its.append(entry);
            used.insert(nm);  // every index of the enclosing sums: the row is repeated over them
            take(found);
        }
        py::dict sd = py::reinterpret_borrow<py::dict>(s);
        if (sd.contains("index_constraint")) {
            if (filter.is_none() || !filter) {
                filter = s["index_constraint"];
            } else {
                py::dict both = node("and");
                both["left"] = filter;
                both["right"] = s["index_constraint"];
                both["sem_type"] = "boolean";
                filter = both;
            }
        }
    }
    std::string name = fresh("_truth");
    Sym sym;
    sym.kind = SK::Dvar;
    sym.ty = Ty{Base::Bool};
    sym.boolean = true;
    sym.var_type = "boolean";
    sym.line = at.line;
    for (int id : ids) sym.dims.push_back(iters[id].dom);
    syms[name] = sym;
    py::dict d = node(ids.empty() ? "dvar" : "dvar_indexed");
    d["name"] = py::str(name);
    d["var_type"] = "boolean";
    if (!ids.empty()) {
        py::list dl;
        for (int id : ids) dl.append(iters[id].dom.dim_node());
        d["dimensions"] = dl;
    }
    emit_decl(d);
    Ex ref = name_ref(at, name);
    if (!ids.empty()) {
        std::vector<Ex> idx;
        for (int id : ids) {
            Ex ie;
            ie.node = node("name");
            ie.node["value"] = py::str(iters[id].name);
            ie.free = {id};
            ie.ty = iters[id].ty;
            idx.push_back(ie);
        }
        ref = index_expr(ref, idx, at);
    }
    py::dict def = node("constraint");
    def["op"] = "==";
    def["left"] = ref.node;
    def["right"] = truth;
    if (py::len(sum_its) == 0) {
        out.append(def);
    } else {
        py::dict f = node("forall_constraint");
        f["iterators"] = sum_its;
        if (filter && !filter.is_none()) f["index_constraint"] = filter;
        py::list body;
        body.append(def);
        f["constraints"] = body;
        out.append(f);
    }
    py::dict par = node("parenthesized_expression");
    par["expression"] = ref.node;
    return ref.node;
}

// Whether a tree holds a truth value at all (a walk with an explicit stack).
static bool holds_truth(const py::handle &n0) {
    std::vector<py::handle> stack{n0};
    while (!stack.empty()) {
        py::handle n = stack.back();
        stack.pop_back();
        if (PyDict_Check(n.ptr())) {
            if (truth_node(py::reinterpret_borrow<py::object>(n))) return true;
            for (auto kv : py::reinterpret_borrow<py::dict>(n)) stack.push_back(kv.second);
        } else if (PyList_Check(n.ptr())) {
            for (auto x : n) stack.push_back(x);
        }
    }
    return false;
}

py::object Compiler::reify_terms(const py::object &n, py::list &out, std::vector<py::object> &sums,
                                 const Token &at) {
    if (sums.empty() && !holds_truth(n)) return n;
    qcore::RecursionGuard guard(" while lowering a logical expression");
    std::string ty = node_type(n);
    auto term = [&](const py::object &x) -> py::object {
        if (truth_node(x) && !is_type(strip_parens(x), "boolean_literal")) {
            std::unordered_set<std::string> used;
            names_in(x, used);
            bool reads_var = false;
            for (auto &u : used) {
                auto s = syms.find(u);
                reads_var = reads_var || (s != syms.end() && s->second.kind == SK::Dvar);
            }
            if (!reads_var) return x;
            // truth literals inside it folded first: a decided one is the number 0 or 1
            py::object t = deeper_than(x, kLogicRewriteDepth) ? strip_parens(x) : strip_parens(fold_truth(x));
            if (is_type(t, "boolean_literal")) return py::object(num_lit(py::int_(qcore::truthy(t["value"]) ? 1 : 0)));
            return reified(t, out, sums, at);
        }
        return reify_terms(x, out, sums, at);
    };
    if (ty == "parenthesized_expression") {
        py::object inner = term(n["expression"]);
        if (inner.is(n["expression"])) return n;
        py::dict par = node("parenthesized_expression");
        par["expression"] = inner;
        return par;
    }
    if (ty == "binop") {
        if (chain_family(n) != "arith") return n;
        return along_chain(n, "arith", term);
    }
    if (ty == "uminus") {
        py::object v = term(n["value"]);
        if (v.is(n["value"])) return n;
        py::dict c = node("uminus");
        c["value"] = v;
        return c;
    }
    if (ty == "sum") {
        sums.push_back(n);
        py::object v = term(n["expression"]);
        sums.pop_back();
        if (v.is(n["expression"])) return n;
        py::dict c = py::reinterpret_borrow<py::dict>(n.attr("copy")());
        c["expression"] = v;
        return c;
    }
    return n;
}

// One side of a comparison: a count of plain comparisons standing alone is
// the generator's own counting form; any other truth value in arithmetic is reified.
// Whether `n`, the other side of a comparison with a count, is what the
// generator's counting form compares a count with: an expression without
// decision variables, or a 0/1 column itself. With anything else (an integer
// column, a linear form) each counted comparison gets its own truth flag.
bool Compiler::count_partner(const py::object &n) {
    py::object s = strip_parens(n);
    std::unordered_set<std::string> used;
    names_in(s, used);
    const Sym *var = nullptr;
    size_t vars = 0;
    for (auto &u : used) {
        auto it = syms.find(u);
        if (it != syms.end() && it->second.kind == SK::Dvar) {
            var = &it->second;
            ++vars;
        }
    }
    if (vars == 0) return true;
    return vars == 1 && var->var_type == "boolean" && (is_type(s, "name") || is_type(s, "indexed_name"));
}

// The comparisons at the leaves of a logical tree (under ||, &&, ! and =>):
// a truth value read as a number inside one of them (a count of comparisons,
// a comparison times a number) has no form of its own there, so each gets its
// truth flag, as a side of a row does. A comparison between two truth values
// is left as written.
py::object Compiler::reify_logic_leaves(const py::object &n, py::list &out, const Token &at, int depth) {
    if (depth > kLogicRewriteDepth) return n;
    std::string ty = node_type(n);
    auto changed = [&](const char *key, const py::object &v) {
        py::dict c = py::reinterpret_borrow<py::dict>(n.attr("copy")());
        c[key] = v;
        return py::object(c);
    };
    if (ty == "parenthesized_expression") {
        py::object v = reify_logic_leaves(n["expression"], out, at, depth + 1);
        return v.is(n["expression"]) ? n : changed("expression", v);
    }
    if (ty == "not") {
        py::object v = reify_logic_leaves(n["value"], out, at, depth + 1);
        return v.is(n["value"]) ? n : changed("value", v);
    }
    if (ty == "implies") {
        // an equivalence or exclusive or of truth values inside the condition
        // of an implication has no form there: each becomes its own 0/1 flag,
        // tied to the comparison by a row of its own
        std::function<py::object(const py::object &, int)> flags = [&](const py::object &x, int d) -> py::object {
            if (d > kLogicRewriteDepth) return x;
            std::string t = node_type(x);
            if (t == "parenthesized_expression" || t == "not") {
                const char *key = t == "not" ? "value" : "expression";
                py::object v = flags(x[key], d + 1);
                if (v.is(x[key])) return x;
                py::dict c = py::reinterpret_borrow<py::dict>(x.attr("copy")());
                c[key] = v;
                return c;
            }
            if (t == "and" || t == "or" || t == "implies") {
                py::object l = flags(x["left"], d + 1), r = flags(x["right"], d + 1);
                if (l.is(x["left"]) && r.is(x["right"])) return x;
                py::dict c = py::reinterpret_borrow<py::dict>(x.attr("copy")());
                c["left"] = l;
                c["right"] = r;
                return c;
            }
            if (t == "binop" && is_cmp(qcore::str(x["op"])) && truth_node(x["left"]) && truth_node(x["right"])) {
                py::object pair = reify_logic_leaves(x, out, at, d + 1);
                return is_one(reified(pair, out, {}, at));
            }
            return x;
        };
        py::object cond = flags(n["left"], depth + 1);
        py::object l = reify_logic_leaves(cond, out, at, depth + 1);
        py::object r = reify_logic_leaves(n["right"], out, at, depth + 1);
        if (l.is(n["left"]) && r.is(n["right"])) return n;
        py::object c = changed("left", l);
        c["right"] = r;
        return c;
    }
    if (ty == "and" || ty == "or") {
        py::object l = reify_logic_leaves(n["left"], out, at, depth + 1);
        py::object r = reify_logic_leaves(n["right"], out, at, depth + 1);
        if (l.is(n["left"]) && r.is(n["right"])) return n;
        py::object c = changed("left", l);
        c["right"] = r;
        return c;
    }
    if (ty == "binop" && is_cmp(qcore::str(n["op"]))) {
        py::object l = n["left"], r = n["right"];
        if (truth_node(l) && truth_node(r)) {
            // two truth values compared (an equivalence, an exclusive or): both are trees
            py::object nl = reify_logic_leaves(l, out, at, depth + 1), nr = reify_logic_leaves(r, out, at, depth + 1);
            if (nl.is(l) && nr.is(r)) return n;
            py::object c = changed("left", nl);
            c["right"] = nr;
            return c;
        }
        if (truth_node(l) || truth_node(r) || (!holds_truth(l) && !holds_truth(r))) return n;
        py::object nl = reify_side(l, out, at, false), nr = reify_side(r, out, at, false);
        if (nl.is(l) && nr.is(r)) return n;
        py::object c = changed("left", nl);
        c["right"] = nr;
        return c;
    }
    return n;
}

py::object Compiler::reify_side(const py::object &n, py::list &out, const Token &at, bool count_alone) {
    py::object s = strip_parens(n);
    if (truth_node(s)) return n;
    if (count_alone && is_type(s, "sum")) {
        py::object body = strip_parens(s["expression"]);
        if (is_type(body, "binop") && is_cmp(qcore::str(body["op"]))) return n;
    }
    std::vector<py::object> sums;
    return reify_terms(n, out, sums, at);
}

}  // namespace qc
