// Lowering of operators and of constraints: arithmetic, comparisons, logical
// connectives, and a constraint statement into the generator's rows.
#include <algorithm>
#include <cmath>
#include <functional>

#include "typing.hpp"

namespace qc {

// A conjunction, disjunction, implication or negation over decision variables
// read as a 0/1 number (a term of a sum, an operand of arithmetic) has no form
// the generator encodes: refused here with its place rather than lost there.
void Compiler::refuse_logic_term(const Ex &e, const Token &t) {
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

void Compiler::add_constraint_from(Ex e, py::list &out, const Token &at) {
    e = gen(e, at);
    py::object n = e.node;
    std::string ty = node_type(n);
    while (ty == "parenthesized_expression") {
        n = n["expression"];
        ty = node_type(n);
    }
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (is_cmp(op)) {
            py::object l = n["left"], r = n["right"];
            std::string lt = node_type(l);
            bool chain = lt == "binop" && is_cmp(qcore::str(l["op"])) && op != "==" && op != "!=" &&
                         qcore::str(l["op"]) != "==" && qcore::str(l["op"]) != "!=";
            if (chain) {
                // lo <= e <= hi: two constraints over the middle expression
                if (!infinite_bound_holds(qcore::str(l["op"]), l["left"], l["right"], at)) {
                    py::dict c1 = node("constraint");
                    c1["op"] = l["op"];
                    c1["left"] = l["left"];
                    c1["right"] = l["right"];
                    out.append(c1);
                }
                if (!infinite_bound_holds(op, l["right"], r, at)) {
                    py::dict c2 = node("constraint");
                    c2["op"] = py::str(op);
                    c2["left"] = l["right"];
                    c2["right"] = r;
                    out.append(c2);
                }
                return;
            }
            if (infinite_bound_holds(op, l, r, at)) return;
            py::dict c = node("constraint");
            c["op"] = py::str(op);
            c["left"] = l;
            c["right"] = r;
            out.append(c);
            return;
        }
    }
    if (ty == "and") {
        // both sides must hold: two constraints
        Ex l, r;
        l.node = n["left"];
        r.node = n["right"];
        l.var = r.var = e.var;
        l.boolean = r.boolean = true;
        add_constraint_from(l, out, at);
        add_constraint_from(r, out, at);
        return;
    }
    if (ty == "implies") {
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
            return;
        }
        py::dict c = node("implication_constraint");
        c["antecedent"] = n["left"];
        c["consequent"] = n["right"];
        out.append(c);
        return;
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
        return;
    }
    fail(at, "a constraint must be a comparison or a logical expression");
}

}  // namespace qc
