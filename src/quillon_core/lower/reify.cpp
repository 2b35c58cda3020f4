// Truth literals folded, constraints split on conditions of data, and truth
// values read as numbers given boolean columns of their own.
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

// Truth literals inside logic folded away: `A || true` holds, `A || false` is
// A, `A && false` never holds, `false => B` holds, `true => B` is B, `A =>
// false` is !A, a truth value compared with a literal its value or negation.
py::object Lowering::fold_truth(const py::object &n0) {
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
        return connective(ty, l, r);
    }
    if (ty == "implies") {
        py::object l = fold_truth(n["left"]), r = fold_truth(n["right"]);
        auto a = lit(l), b = lit(r);
        if ((a && !*a) || (b && *b)) return truth_literal(true);
        if (a) return r;
        if (b) return normalize_logic(not_node(l), false);
        if (l.is(n["left"]) && r.is(n["right"])) return n0;
        py::dict c = node(NodeType::implies);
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
    if (ty == "binop" && qcore::cmp::is_comparison(qcore::str(n["op"]))) {
        std::string op = qcore::str(n["op"]);
        py::object l = n["left"], r = n["right"];
        py::object fl = truth_node(l) ? fold_truth(l) : l, fr = truth_node(r) ? fold_truth(r) : r;
        auto a = literal_value(fl), b = literal_value(fr);
        if (a && b && !std::isnan(*a) && !std::isnan(*b)) return truth_literal(qcore::cmp::holds(*a, op, *b));
        // an infinite side against a finite expression (every value of the
        // decisions is finite): decided as that expression stood at 0
        auto inf_of = [](const std::optional<double> &v) { return v && std::isinf(*v) ? (*v > 0 ? 1.0 : -1.0) : 0.0; };
        // (an expression that holds infinity itself is left as written, to be refused where it is encoded)
        if ((inf_of(a) != 0) != (inf_of(b) != 0) && !(a && b) && !holds_infinity(a ? fr : fl, symbols(), true))
            return truth_literal(qcore::cmp::holds(inf_of(a), op, inf_of(b)));
        if (fl.is(l) && fr.is(r)) return n0;
        return normalize_logic(cmp_node(op, fl, fr), false);
    }
    return n0;
}

// A truth value that reads no decision: a comparison or connective of data.
bool Lowering::data_truth(const py::object &n0) const {
    py::object n = strip_parens(n0);
    if (!truth_node(n) || is_type(n, "boolean_literal")) return false;
    std::unordered_set<std::string> used;
    names_in(n, used);
    for (auto &u : used) {
        if (u == "_minmax" || u == "_pwl") return false;
        auto *s = find_sym(u);
        if (s && s->kind == SK::Dvar) return false;
    }
    return true;
}


bool Lowering::split_on_data(const py::object &n, py::list &out, const Token &at) {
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
        for (int id : scope())
            if (used.count(iter(id).name)) {
                ce.free.push_back(id);
                tabulable = tabulable && iter(id).const_domain && !iter(id).pattern;
            }
        std::sort(ce.free.begin(), ce.free.end());
        ce.free.erase(std::unique(ce.free.begin(), ce.free.end()), ce.free.end());
        if (tabulable && !ce.free.empty()) cond = host_.materialize(ce, at).node;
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

py::dict Lowering::guarded_once(const py::object &cond, const py::list &body) {
    py::dict rng = node(NodeType::range_specifier);
    rng["start"] = num_lit(py::int_(1));
    rng["end"] = num_lit(py::int_(1));
    py::dict entry;
    entry["iterator"] = py::str(fresh("_if"));
    entry["range"] = rng;
    py::list its;
    its.append(entry);
    py::dict f = node(NodeType::forall_constraint);
    f["iterators"] = its;
    f["index_constraint"] = cond;
    f["constraints"] = body;
    return f;
}


// The truth value as the generator's encoder reads it: a strict comparison
// left after normalising (one over values that are not integral) is the
// negation of its complement, whose flag carries the encoder's margin as every
// such comparison does.
static py::object strict_as_negation(const py::object &n, int depth) {
    if (depth > kLogicRewriteDepth) return n;
    std::string ty = node_type(n);
    if (ty == "binop" && qcore::cmp::is_comparison(qcore::str(n["op"]))) {
        std::string op = qcore::str(n["op"]);
        if ((op == "<" || op == ">") && !truth_node(n["left"]) && !truth_node(n["right"]))
            return not_node(cmp_node(qcore::cmp::negated(op), n["left"], n["right"]));
        return n;
    }
    const char *keys[2] = {nullptr, nullptr};
    if (ty == "and" || ty == "or" || ty == "implies") keys[0] = "left", keys[1] = "right";
    else if (ty == "not") keys[0] = "value";
    else if (ty == "parenthesized_expression") keys[0] = "expression";
    else return n;
    py::object c;
    for (const char *k : keys) {
        if (!k) continue;
        py::object v = strict_as_negation(n[k], depth + 1);
        if (v.is(n[k])) continue;
        if (!c) c = n.attr("copy")();
        c[k] = v;
    }
    return c ? c : n;
}

// A truth value read as a number: a fresh boolean decision r (indexed by the
// loop indices the truth value reads) and the row r == truth, inside the sums
// that bind those indices.
py::object Lowering::reified(const py::object &truth, py::list &out, const std::vector<py::object> &sums,
                             const Token &at) {
    std::unordered_set<std::string> used;
    names_in(truth, used);
    std::vector<int> ids;
    auto take = [&](int id) {
        const Iter &it = iter(id);
        if (!used.count(it.name)) return;
        if (!it.const_domain || it.pattern || it.internal)
            fail(at, "a truth value over decision variables used as a 0/1 number reads the index '" + it.user +
                         "' whose domain is not known from the data alone");
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (int id : scope()) take(id);
    py::list sum_its;
    py::object filter;
    for (const py::object &s : sums) {
        for (auto entry : py::reinterpret_borrow<py::list>(s["iterators"])) {
            std::string nm = qcore::str(entry["iterator"]);
            int found = iter_named(nm);
            if (found < 0) fail(at, msg::kTruthValueIndexUntied);
            sum_its.append(entry);
            used.insert(nm);  // every index of the enclosing sums: the row is repeated over them
            take(found);
        }
        py::dict sd = py::reinterpret_borrow<py::dict>(s);
        if (sd.contains("index_constraint")) {
            if (filter.is_none() || !filter) {
                filter = s["index_constraint"];
            } else {
                py::dict both = node(NodeType::and_);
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
    for (int id : ids) sym.dims.push_back(iter(id).dom);
    define(name, sym);
    py::dict d = node(ids.empty() ? NodeType::dvar : NodeType::dvar_indexed);
    d["name"] = py::str(name);
    d["var_type"] = "boolean";
    if (!ids.empty()) {
        py::list dl;
        for (int id : ids) dl.append(iter(id).dom.dim_node());
        d["dimensions"] = dl;
    }
    tree.declare(d);
    Ex ref = host_.name_ref(at, name);
    if (!ids.empty()) {
        ref = host_.indexed_by(ref, ids, at);
    }
    py::dict def = node(NodeType::constraint);
    def["op"] = "==";
    def["left"] = ref.node;
    // a maximum, minimum, abs or piecewise function compared inside the truth
    // value: its column equals its value, as the comparison reads it both ways
    py::object body = truth;
    if (used.count("_minmax") || used.count("_pwl")) body = lower_minmax_exact(truth, out, at, sums);
    def["right"] = strict_as_negation(body, 0);
    if (py::len(sum_its) == 0) {
        out.append(def);
    } else {
        py::dict f = node(NodeType::forall_constraint);
        f["iterators"] = sum_its;
        if (filter && !filter.is_none()) f["index_constraint"] = filter;
        py::list body;
        body.append(def);
        f["constraints"] = body;
        out.append(f);
    }
    py::dict par = node(NodeType::parenthesized_expression);
    par["expression"] = ref.node;
    return ref.node;
}


namespace {

// The terms of a maximum, minimum or abs with each truth value in them read
// by `term`: a term written over indices (`maxl(i in I) ...`) binds them as a
// sum does; a truth value shared by terms without indices (abs's two sides)
// is one column.
py::object reify_minmax_terms(const py::object &n, std::vector<py::object> &sums,
                              const std::function<py::object(const py::object &)> &term) {
    std::unordered_map<PyObject *, py::object> shared;
    py::list parts;
    bool changed = false;
    for (auto p0 : py::reinterpret_borrow<py::list>(n["parts"])) {
        py::dict part = py::reinterpret_borrow<py::dict>(p0);
        bool indexed = part.contains("iterators");
        if (indexed) sums.push_back(part);
        std::function<py::object(const py::object &)> once = [&](const py::object &x) -> py::object {
            if (indexed) return term(x);
            auto hit = shared.find(x.ptr());
            if (hit != shared.end()) return hit->second;
            py::object v = term(x);
            shared.emplace(x.ptr(), v);
            return v;
        };
        py::object e = part["expression"];
        // abs's negative side: -(arg), the argument itself shared with the positive side
        py::object v;
        py::object inner = is_type(e, "uminus") && is_type(e["value"], "parenthesized_expression")
                               ? py::object(e["value"]["expression"])
                               : py::object();
        if (inner) {
            py::object iv = once(inner);
            if (iv.is(inner)) {
                v = e;
            } else {
                py::dict par = node(NodeType::parenthesized_expression);
                par["expression"] = iv;
                py::dict m = node(NodeType::uminus);
                m["value"] = par;
                v = m;
            }
        } else {
            v = once(e);
        }
        if (indexed) sums.pop_back();
        if (v.is(e)) {
            parts.append(part);
            continue;
        }
        py::dict c = py::reinterpret_borrow<py::dict>(part.attr("copy")());
        c["expression"] = v;
        parts.append(c);
        changed = true;
    }
    if (!changed) return n;
    py::dict c = py::reinterpret_borrow<py::dict>(n.attr("copy")());
    c["parts"] = parts;
    return c;
}

}  // namespace

py::object Lowering::reify_terms(const py::object &n, py::list &out, std::vector<py::object> &sums,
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
                auto *s = find_sym(u);
                reads_var = reads_var || (s && s->kind == SK::Dvar);
            }
            if (!reads_var) return x;
            // truth literals inside it folded first: a decided one is the number 0 or 1;
            // then written in the forms the generator encodes (a strict comparison of
            // integral forms with its margin, a negation as the complement), as a
            // constraint's own logic is
            bool deep = deeper_than(x, kLogicRewriteDepth);
            py::object t = deep ? strip_parens(x) : strip_parens(fold_truth(x));
            if (is_type(t, "boolean_literal")) return py::object(num_lit(py::int_(qcore::truthy(t["value"]) ? 1 : 0)));
            if (!deep) t = strip_parens(normalize_logic(t, false));
            if (is_type(t, "boolean_literal")) return py::object(num_lit(py::int_(qcore::truthy(t["value"]) ? 1 : 0)));
            return reified(t, out, sums, at);
        }
        return reify_terms(x, out, sums, at);
    };
    // n itself where its one operand `key` is unchanged, else a node of its type around the new one
    auto around = [&](const char *key) -> py::object {
        py::object v = term(n[key]);
        if (v.is(n[key])) return n;
        py::dict c = node(qcore::ast::type_named(ty));
        c[key] = v;
        return c;
    };
    if (ty == "parenthesized_expression") return around("expression");
    if (ty == "binop") {
        if (chain_family(n) != "arith") return n;
        return along_chain(n, "arith", term);
    }
    if (ty == "uminus") return around("value");
    if (ty == "sum") {
        sums.push_back(n);
        py::object v = term(n["expression"]);
        sums.pop_back();
        if (v.is(n["expression"])) return n;
        py::dict c = py::reinterpret_borrow<py::dict>(n.attr("copy")());
        c["expression"] = v;
        return c;
    }
    if (ty == "_minmax") return reify_minmax_terms(n, sums, term);
    if (ty == "_pwl") {
        py::object v = term(n["argument"]);
        if (v.is(n["argument"])) return n;
        py::dict c = py::reinterpret_borrow<py::dict>(n.attr("copy")());
        c["argument"] = v;
        return c;
    }
    return n;
}

// One side of a comparison: a count of plain comparisons standing alone (no
// truth value inside their sides) is the generator's own counting form; any other truth value in arithmetic is reified.
// Whether `n`, the other side of a comparison with a count, is what the
// generator's counting form compares a count with: an expression without
// decision variables, or a 0/1 column itself. With anything else (an integer
// column, a linear form) each counted comparison gets its own truth flag.
bool Lowering::count_partner(const py::object &n) {
    py::object s = strip_parens(n);
    std::unordered_set<std::string> used;
    names_in(s, used);
    const Sym *var = nullptr;
    size_t vars = 0;
    for (auto &u : used) {
        auto *it = find_sym(u);
        if (it && it->kind == SK::Dvar) {
            var = it;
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
py::object Lowering::reify_logic_leaves(const py::object &n, py::list &out, const Token &at, int depth) {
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
            if (t == "binop" && qcore::cmp::is_comparison(qcore::str(x["op"])) && truth_node(x["left"]) && truth_node(x["right"])) {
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
    if (ty == "binop" && qcore::cmp::is_comparison(qcore::str(n["op"]))) {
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

py::object Lowering::reify_side(const py::object &n, py::list &out, const Token &at, bool count_alone) {
    py::object s = strip_parens(n);
    if (truth_node(s)) return n;
    if (count_alone && is_type(s, "sum")) {
        py::object body = strip_parens(s["expression"]);
        // a count of comparisons whose sides hold no truth value themselves; a
        // comparison of a count (`1 <= sum(i in I) (x[i] == q)`) is reified, its
        // flag tied to the inner count by the generator's reified counting form
        if (is_type(body, "binop") && qcore::cmp::is_comparison(qcore::str(body["op"])) &&
            !holds_truth(body["left"]) && !holds_truth(body["right"]))
            return n;
    }
    std::vector<py::object> sums;
    return reify_terms(n, out, sums, at);
}

}  // namespace qc
