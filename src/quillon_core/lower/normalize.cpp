// Exact rewrites of logic into the forms the generator encodes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "lower/logic_nodes.hpp"
#include "lower/lowering.hpp"
#include "parse/typing.hpp"

namespace qc {

using namespace logic;

// ---------------------------------------------------------------------------
// Exact rewrites of logic into the forms the generator encodes: a truth value
// compared with a constant becomes the truth value, its negation, or a constant
// truth; `!` of a comparison the complementary comparison; an implication inside
// an expression `!A || B`; a strict comparison of integral forms the non-strict
// one with a margin of 1.


bool Lowering::integral_node(const py::handle &h) const {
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
            for (const Iter &it : all_iters())
                if (it.name == nm) {
                    seen = true;
                    all_int = all_int && it.ty.scalar() && it.ty.base == Base::Int && !it.pattern;
                }
            if (seen) return all_int;
        }
        auto *s = find_sym(nm);
        if (!s) return false;
        if (s->kind == SK::Dvar)
            return s->var_type == "int" || s->var_type == "int+" || s->var_type == "boolean";
        if (s->kind == SK::Param)
            return s->ty.scalar() && (s->ty.base == Base::Int || s->ty.base == Base::Bool);
        return false;
    }
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (qcore::cmp::is_comparison(op)) return true;
        if (op == "+" || op == "-" || op == "*") return integral_node(n["left"]) && integral_node(n["right"]);
        return false;
    }
    if (ty == "uminus") return integral_node(n["value"]);
    if (ty == "sum") return integral_node(n["expression"]);
    return false;
}

namespace {

// `( e )`: its contents rewritten, the parentheses kept around anything but a literal.
py::object normalize_parenthesized(Lowering &lw, const py::object &n0, bool top) {
    py::object inner = lw.normalize_logic(n0["expression"], top);
    if (inner.is(n0["expression"])) return n0;
    if (is_type(inner, "boolean_literal") || is_type(inner, "number")) return inner;
    py::dict par = node(NodeType::parenthesized_expression);
    par["expression"] = inner;
    py::dict d0 = py::reinterpret_borrow<py::dict>(n0);
    if (d0.contains("sem_type")) par["sem_type"] = d0["sem_type"];
    return par;
}

// `!e`: a literal flipped, a double negation dropped, a comparison of numbers complemented.
py::object normalize_not(Lowering &lw, const py::object &n0) {
    py::object v = lw.normalize_logic(n0["value"], false);
    py::object sv = strip_parens(v);
    std::string vt = node_type(sv);
    if (vt == "boolean_literal") return truth_literal(!qcore::truthy(sv["value"]));
    if (vt == "not") return sv["value"];
    if (vt == "binop" && qcore::cmp::is_comparison(qcore::str(sv["op"])) && !truth_node(sv["left"]) && !truth_node(sv["right"])) {
        std::string op = qcore::str(sv["op"]);
        if ((op == "==" || op == "!=") && lw.boolean_literal_test(sv)) {
            // a boolean decision's literal: its negation is encoded as it stands
            if (v.is(n0["value"])) return n0;
            return not_node(v);
        }
        // the complement; a strict one over values that are not integral is refused by the generator
        return lw.normalize_logic(cmp_node(qcore::cmp::negated(op), sv["left"], sv["right"]), false);
    }
    if (v.is(n0["value"])) return n0;
    return not_node(v);
}

// `A => B`: kept as an implication at the top of a constraint, else `!A || B`.
py::object normalize_implies(Lowering &lw, const py::object &n0, bool top) {
    py::object l = lw.normalize_logic(n0["left"], false), r = lw.normalize_logic(n0["right"], false);
    // a side that compares two truth values (an equivalence, an exclusive or)
    // makes no single row: the whole implication is the disjunction !A || B
    auto truth_pair = [&](const py::object &x) {
        py::object y = strip_parens(x);
        return is_type(y, "binop") && qcore::cmp::is_comparison(qcore::str(y["op"])) && truth_node(y["left"]) &&
               truth_node(y["right"]);
    };
    bool as_disjunction = truth_pair(r) || truth_pair(l);
    if (top && !as_disjunction) {
        if (l.is(n0["left"]) && r.is(n0["right"])) return n0;
        py::dict c = node(NodeType::implies);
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
    py::dict c = node(NodeType::or_);
    c["left"] = lw.normalize_logic(not_node(l), false);
    c["right"] = r;
    c["sem_type"] = "boolean";
    return c;
}

// Whether `n` is a count of comparisons (`sum(...) (a op b)`): the shift of a
// strict comparison with it goes to the other side, so that the count stays
// whole for the generator's counting forms.
bool is_count_of_comparisons(const py::object &n) {
    py::object s = strip_parens(n);
    if (!is_type(s, "sum")) return false;
    py::object body = strip_parens(s["expression"]);
    return is_type(body, "binop") && qcore::cmp::is_comparison(qcore::str(body["op"]));
}

// A comparison or arithmetic: a truth value compared with a constant read as
// the truth value, its negation or a constant; a strict comparison of integral
// sides shifted by 1.
py::object normalize_binop(Lowering &lw, const py::object &n0) {
    std::string op = qcore::str(n0["op"]);
    py::object l = n0["left"], r = n0["right"];
    if (qcore::cmp::is_comparison(op)) {
        // a truth value compared with a constant: the truth value, its negation or a constant
        bool lt = truth_node(l), rt = truth_node(r);
        auto lv = literal_value(r), lv2 = literal_value(l);
        if ((lt && lv && !is_type(strip_parens(l), "boolean_literal")) ||
            (rt && lv2 && !is_type(strip_parens(r), "boolean_literal"))) {
            bool left_truth = lt && lv;
            py::object t = left_truth ? l : r;
            double v = left_truth ? *lv : *lv2;
            std::string o = left_truth ? op : qcore::cmp::mirrored(op);
            bool when1 = qcore::cmp::holds(1, o, v), when0 = qcore::cmp::holds(0, o, v);
            if (when1 && when0) return truth_literal(true);
            if (!when1 && !when0) return truth_literal(false);
            py::object tn = lw.normalize_logic(t, false);
            return when1 ? tn : lw.normalize_logic(not_node(tn), false);
        }
        py::object nl = lw.normalize_logic(l, false), nr = lw.normalize_logic(r, false);
        if ((op == "<" || op == ">") && lw.integral_node(nl) && lw.integral_node(nr) && is_count_of_comparisons(nr) &&
            !is_count_of_comparisons(nl)) {
            // a count on the right: a < b is a + 1 <= b, a > b is a - 1 >= b
            py::dict shifted = node(NodeType::binop);
            shifted["op"] = op == "<" ? "+" : "-";
            shifted["left"] = nl;
            shifted["right"] = num_lit(py::int_(1));
            return cmp_node(op == "<" ? "<=" : ">=", shifted, nr);
        }
        if ((op == "<" || op == ">") && lw.integral_node(nl) && lw.integral_node(nr)) {
            // integral forms: a < b is a <= b - 1, a > b is a >= b + 1
            py::dict shifted = node(NodeType::binop);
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
        py::object nl = lw.normalize_logic(l, false), nr = lw.normalize_logic(r, false);
        if (nl.is(l) && nr.is(r)) return n0;
        py::dict c = py::reinterpret_borrow<py::dict>(n0.attr("copy")());
        c["left"] = nl;
        c["right"] = nr;
        return c;
    }
    return n0;
}

}  // namespace

py::object Lowering::normalize_logic(const py::object &n0, bool top) {
    qcore::RecursionGuard guard(" while lowering a logical expression");
    std::string family = chain_family(n0);
    if (!family.empty())
        return along_chain(n0, family, [&](const py::object &x) { return normalize_logic(x, false); });
    if (is_type(n0, "parenthesized_expression")) return normalize_parenthesized(*this, n0, top);
    std::string ty = node_type(n0);
    if (ty == "not") return normalize_not(*this, n0);
    if (ty == "and" || ty == "or") {
        py::object l = normalize_logic(n0["left"], false), r = normalize_logic(n0["right"], false);
        if (l.is(n0["left"]) && r.is(n0["right"])) return n0;
        return connective(ty, l, r);
    }
    if (ty == "implies") return normalize_implies(*this, n0, top);
    if (ty == "binop") return normalize_binop(*this, n0);
    if (ty == "uminus") {
        py::object v = normalize_logic(n0["value"], false);
        if (v.is(n0["value"])) return n0;
        py::dict c = node(NodeType::uminus);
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
