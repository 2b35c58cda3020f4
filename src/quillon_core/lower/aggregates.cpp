// The objective's products of a number and a sum in the generator's form, and
// `and`/`or`/`forall` over decisions as counts of 0/1 columns.
#include <algorithm>
#include <functional>

#include "lower/logic_nodes.hpp"
#include "lower/lowering.hpp"

namespace qc {

// The objective's products of a number and a sum, `2 * sum(...)` or
// `sum(...) * c`, written as the product of the number and the parenthesised
// sum, the form the generator reads; the walk follows + - * and parentheses.
py::object Lowering::scaled_sums(const py::object &n) {
    qcore::RecursionGuard guard(" while lowering the objective");
    std::string ty = node_type(n);
    if (ty == "parenthesized_expression") {
        n["expression"] = scaled_sums(n["expression"]);
    } else if (ty == "uminus") {
        n["value"] = scaled_sums(n["value"]);
    } else if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (op != "+" && op != "-" && op != "*") return n;
        if (op == "+" || op == "-") {
            logic::along_sum_spine(n, [&](const py::object &x) { return scaled_sums(x); });
            return n;
        }
        py::object l = scaled_sums(n["left"]), r = scaled_sums(n["right"]);
        if (op == "*") {
            auto wrap = [](const py::object &s) {
                py::dict w = node(NodeType::parenthesized_expression);
                w["expression"] = s;
                return py::object(w);
            };
            if (is_type(l, "number") && is_type(r, "sum")) r = wrap(r);
            else if (is_type(r, "number") && is_type(l, "sum")) l = wrap(l);
        }
        n["left"] = l;
        n["right"] = r;
    }
    return n;
}

namespace {

bool holds_bool_agg(const py::handle &n0) {
    return bool(find_node(n0, [](py::handle n) { return is_type(n, "_bool_agg"); }));
}

py::object without_parens(py::object n) {
    while (is_type(n, "parenthesized_expression")) n = n["expression"];
    return n;
}

}  // namespace

// `and(h) c` / `or(h) c` over decision variables, wherever it stands in a
// constraint or the objective: each term's truth is a 0/1 decision r tied to
// it both ways (by `reified`, repeated over the aggregate's bindings and those
// of enclosing sums), and the aggregate is the count `sum(h) r >= 1` (or) or
// `sum(h) (1 - r) <= 0` (and): exact for any number of bindings, none included.
py::object Lowering::lower_bool_aggs(const py::object &n, py::list &out, std::vector<py::object> &sums,
                                     const Token &at) {
    if (bool_aggs_made == 0 || !holds_bool_agg(n)) return n;
    if (sums.empty() && deeper_than(n, kLogicRewriteDepth))
        fail(at, "an 'and'/'or'/'forall' over decision variables inside an expression nested deeper than " +
                     std::to_string(kLogicRewriteDepth) + " levels is not supported");
    qcore::RecursionGuard guard(" while lowering an aggregate truth value");
    if (PyList_Check(n.ptr())) {
        py::list l;
        for (auto x : py::reinterpret_borrow<py::list>(n)) l.append(lower_bool_aggs(py::reinterpret_borrow<py::object>(x), out, sums, at));
        return l;
    }
    if (!PyDict_Check(n.ptr())) return n;
    py::dict d = py::reinterpret_borrow<py::dict>(n);
    bool binds = d.contains("iterators") && !is_type(n, "_bool_agg");
    if (is_type(n, "_bool_agg")) {
        std::string op = qcore::str(d["op"]);
        sums.push_back(n);
        py::object body;
        try {
            body = without_parens(lower_bool_aggs(d["expression"], out, sums, at));
            // the forms the generator encodes: strict comparisons of integral forms
            // with a margin, implications as disjunctions, negations complemented
            body = without_parens(normalize_logic(body, false));
            bool decided = is_type(body, "boolean_literal");
            // a boolean decision's own literal needs no second column
            bool literal = !decided && is_type(body, "binop") && qcore::str(body["op"]) == "==" && boolean_literal_test(body) &&
                           !without_parens(body["right"]).is_none() && is_type(without_parens(body["right"]), "number") &&
                           qcore::truthy(without_parens(body["right"])["value"].attr("__eq__")(py::int_(1)));
            if (decided) body = num_lit(py::int_(qcore::truthy(body["value"]) ? 1 : 0));
            else body = literal ? py::object(body["left"]) : reified(body, out, sums, at);
        } catch (...) {
            sums.pop_back();
            throw;
        }
        sums.pop_back();
        py::dict term;
        if (op == "and") {
            term = node(NodeType::binop);
            term["op"] = "-";
            term["left"] = num_lit(py::int_(1));
            term["right"] = body;
        }
        py::dict count = node(NodeType::sum);
        count["iterators"] = d["iterators"];
        count["expression"] = op == "and" ? py::object(term) : body;
        if (d.contains("index_constraint")) count["index_constraint"] = d["index_constraint"];
        py::dict cmp = node(NodeType::binop);
        cmp["op"] = py::str(op == "and" ? "<=" : ">=");
        cmp["left"] = count;
        cmp["right"] = num_lit(py::int_(op == "and" ? 0 : 1));
        cmp["sem_type"] = "boolean";
        py::dict par = node(NodeType::parenthesized_expression);
        par["expression"] = cmp;
        par["sem_type"] = "boolean";
        return par;
    }
    py::dict c;
    if (binds) sums.push_back(n);
    try {
        for (auto kv : d) c[kv.first] = lower_bool_aggs(py::reinterpret_borrow<py::object>(kv.second), out, sums, at);
    } catch (...) {
        if (binds) sums.pop_back();
        throw;
    }
    if (binds) sums.pop_back();
    return c;
}

// A constraint that is `and(h) c` (or `forall(h) c` read as an expression) as
// a whole: the rows of c over the bindings, no count needed.
bool Lowering::top_level_conjunction(const py::object &agg, py::list &out, const Token &at) {
    py::object n = without_parens(agg);
    if (!is_type(n, "_bool_agg") || qcore::str(n["op"]) != "and") return false;
    std::vector<int> ids;
    for (auto entry : py::reinterpret_borrow<py::list>(n["iterators"])) {
        std::string nm = qcore::str(entry["iterator"]);
        int found = iter_named(nm);
        if (found < 0) return false;  // renamed in a decision expression: lowered as a count
        ids.push_back(found);
    }
    for (int id : ids) push_scope(id);
    py::list body;
    try {
        Ex c;
        c.node = n["expression"];
        c.var = true;
        c.boolean = true;
        add_constraint_from(c, body, at);
    } catch (...) {
        scope_to(scope_mark() - ids.size());
        throw;
    }
    scope_to(scope_mark() - ids.size());
    py::dict f = node(NodeType::forall_constraint);
    f["iterators"] = n["iterators"];
    py::dict nd = py::reinterpret_borrow<py::dict>(n);
    if (nd.contains("index_constraint")) f["index_constraint"] = n["index_constraint"];
    f["constraints"] = body;
    out.append(f);
    return true;
}

}  // namespace qc
