// A column defined by an equality to a maximum (`m == maxl(a, b)`, `m ==
// abs(x)`) whose every other appearance only ever prefers it smaller needs no
// selection: `m >= each term` is exact, since any answer with m above the
// maximum stays feasible, and no worse, with m lowered to it. The mirror holds
// for a minimum and a column preferred larger. Whether the column is pushed
// one way is known only once the whole model is read, so both encodings are
// posted at the equality and one of them is dropped after the deferred work.
#include <cmath>

#include "lower/columns.hpp"

namespace qc {

std::string column_name(const Lowering &c, const py::handle &n) {
    std::string ty = node_type(n);
    if (ty != "name" && ty != "indexed_name") return {};
    std::string nm = qcore::str(n[ty == "name" ? "value" : "name"]);
    return c.find_dvar(nm) ? nm : std::string();
}

bool reads_column(const Lowering &c, const py::handle &n) {
    return bool(find_node(n, [&](py::handle x) { return !column_name(c, x).empty(); }));
}

namespace {

py::object bare(py::object n) {
    while (is_type(n, "parenthesized_expression")) n = n["expression"];
    return n;
}

bool mentions(const py::handle &n, const std::string &name) {
    return bool(find_node(n, [&](py::handle x) {
        std::string ty = node_type(x);
        return (ty == "name" && qcore::str(x["value"]) == name) || (ty == "indexed_name" && qcore::str(x["name"]) == name);
    }));
}

// abs(e) as the front end writes it: the maximum of e and -(e), never below 0.
bool abs_shape(const py::dict &mm) {
    // the front end's abs holds its argument once, marked `_abs`
    if (mm.contains("_abs") && qcore::truthy(mm["_abs"])) return true;
    py::list parts = mm["parts"];
    if (py::len(parts) != 2) return false;
    py::dict a = parts[0], b = parts[1];
    if (a.contains("iterators") || b.contains("iterators")) return false;
    py::object neg = b["expression"];
    if (!is_type(neg, "uminus")) return false;
    py::object inner = neg["value"];
    return is_type(inner, "parenthesized_expression") && inner["expression"].is(a["expression"]);
}

// Where the appearances of one column push it: `smaller` where a lower value
// only ever helps (a row `a*m <= b` with a > 0, an objective minimising it),
// `larger` the mirror, `both` for an equality, logic, a coefficient of unknown
// sign or any other place.
struct Pulls {
    const std::string &name;
    const std::unordered_set<PyObject *> &own;  // the defining equality's own rows
    Lowering &c;
    bool smaller = false, larger = false, both = false, in_objective = false;
    std::vector<double> floors, ceilings;  // rows `m >= number`, `m <= number`

    void mark(int sign) {
        if (sign > 0) smaller = true;
        else if (sign < 0) larger = true;
        else both = true;
    }

    // every appearance inside `n` read with no known direction
    void unknown(const py::handle &n) {
        if (mentions(n, name)) both = true;
    }

    // the sign of a number the data fixes, 0 where it is not one
    int data_sign(const py::handle &n) {
        if (mentions_column(n)) return 0;
        std::string ty = node_type(n);
        if (ty == "number") {
            double v = PyFloat_AsDouble(py::object(n["value"]).ptr());
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
            return v > 0 ? 1 : v < 0 ? -1 : 0;
        }
        if (ty == "parenthesized_expression") return data_sign(n["expression"]);
        if (ty == "uminus") return -data_sign(n["value"]);
        return 0;
    }

    bool mentions_column(const py::handle &n) const { return reads_column(c, n); }

    // an expression whose larger values are worse (`sign` > 0), better (< 0), or either (0)
    void expr(const py::handle &n, int sign) {
        qcore::RecursionGuard guard(" while reading where a column is pushed");
        if (!mentions(n, name)) return;
        std::string ty = node_type(n);
        if (ty == "name" || ty == "indexed_name") {
            if (column_name(c, n) == name) mark(sign);
            else unknown(n);
            return;
        }
        if (ty == "parenthesized_expression") return expr(n["expression"], sign);
        if (ty == "uminus") return expr(n["value"], -sign);
        if (ty == "sum") {
            unknown(n["iterators"]);
            if (py::reinterpret_borrow<py::dict>(n).contains("index_constraint")) unknown(n["index_constraint"]);
            return expr(n["expression"], sign);
        }
        if (ty == "binop") {
            std::string op = qcore::str(n["op"]);
            if (op == "+" || op == "-") {
                expr(n["left"], sign);
                expr(n["right"], op == "+" ? sign : -sign);
                return;
            }
            if (op == "*") {
                int ls = data_sign(n["left"]), rs = data_sign(n["right"]);
                if (ls != 0) return expr(n["right"], sign * ls);
                if (rs != 0) return expr(n["left"], sign * rs);
            }
            if (op == "/") {
                int rs = data_sign(n["right"]);
                if (rs != 0) return expr(n["left"], sign * rs);
            }
        }
        unknown(n);
    }

    // the column alone against a number: a bound of its own
    bool bound_row(const py::object &l, const py::object &r, const std::string &op) {
        py::object a = bare(l), b = bare(r);
        bool left = column_name(c, a) == name && is_type(b, "number");
        bool right = column_name(c, b) == name && is_type(a, "number");
        if (!left && !right) return false;
        double v = PyFloat_AsDouble(py::object((left ? b : a)["value"]).ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        bool above = (left && (op == ">=" || op == ">")) || (right && (op == "<=" || op == "<"));
        bool below = (left && (op == "<=" || op == "<")) || (right && (op == ">=" || op == ">"));
        if (op == "==") above = below = true;
        if (above) floors.push_back(v);
        if (below) ceilings.push_back(v);
        return above || below;
    }

    void rows(const py::handle &list) {
        for (auto r : list) row(r);
    }

    void row(const py::handle &r) {
        if (own.count(r.ptr()) || !mentions(r, name)) return;
        std::string ty = node_type(r);
        if (ty == "forall_constraint") {
            py::dict d = py::reinterpret_borrow<py::dict>(r);
            unknown(d["iterators"]);
            if (d.contains("index_constraint")) unknown(d["index_constraint"]);
            rows(d["constraints"]);
            return;
        }
        if (ty == "constraint") {
            std::string op = qcore::str(r["op"]);
            py::object l = r["left"], rt = r["right"];
            if (bound_row(l, rt, op)) return;
            int s = op == "<=" || op == "<" ? 1 : op == ">=" || op == ">" ? -1 : 0;
            expr(l, s);
            expr(rt, -s);
            return;
        }
        unknown(r);
    }
};

}  // namespace

bool Lowering::lower_defined_extremum(const py::object &n, py::list &out, const Token &at) {
    if (!is_type(n, "binop") || qcore::str(n["op"]) != "==") return false;
    py::object l = bare(n["left"]), r = bare(n["right"]);
    py::object col = l, mm = r;
    if (!(is_type(r, "_minmax") && plain_minmax(r))) {
        if (!(is_type(l, "_minmax") && plain_minmax(l))) return false;
        col = r, mm = l;
    }
    std::string name = column_name(*this, col);
    if (name.empty() || mentions(mm, name)) return false;
    // one entry of the column per binding of the loops around: a scalar outside
    // any loop, or an entry indexed by every loop index in scope
    std::vector<std::string> loops;
    for (int id : scope()) {
        if (iter(id).pattern) return false;
        if (std::find(loops.begin(), loops.end(), iter(id).name) == loops.end()) loops.push_back(iter(id).name);
    }
    if (is_type(col, "indexed_name")) {
        std::vector<std::string> read;
        for (auto d : py::reinterpret_borrow<py::list>(col["dimensions"])) {
            if (!is_type(d, "name_reference_index")) return false;
            std::string nm = qcore::str(d["name"]);
            if (std::find(read.begin(), read.end(), nm) != read.end()) return false;
            read.push_back(nm);
        }
        for (auto &lp : loops)
            if (std::find(read.begin(), read.end(), lp) == read.end()) return false;
    } else if (!loops.empty()) {
        return false;
    }
    const Sym &s = sym(name);
    py::dict mmd = py::reinterpret_borrow<py::dict>(mm);
    bool is_max = qcore::str(mmd["op"]) == "max";
    // an integer column is the maximum only where the terms are integral
    if (s.boolean || s.var_type == "boolean") return false;
    if (s.ty.base != Base::Float)
        for (auto p : py::reinterpret_borrow<py::list>(mmd["parts"]))
            if (!integral_node(p["expression"])) return false;
    // what the maximum is never below (a minimum never above), for the column's own bound
    double reach = is_max ? -HUGE_VAL : HUGE_VAL;
    if (is_max && abs_shape(mmd)) reach = 0;
    for (auto p0 : py::reinterpret_borrow<py::list>(mmd["parts"])) {
        py::dict part = py::reinterpret_borrow<py::dict>(p0);
        if (part.contains("iterators")) continue;
        py::object t = bare(part["expression"]);
        double lo = -HUGE_VAL, hi = HUGE_VAL;
        if (is_type(t, "number")) {
            lo = hi = PyFloat_AsDouble(py::object(t["value"]).ptr());
            if (PyErr_Occurred()) {
                PyErr_Clear();
                continue;
            }
        } else if (std::string tn = column_name(*this, t); !tn.empty()) {
            std::tie(lo, hi) = column_range(sym(tn));
        }
        reach = is_max ? std::max(reach, lo) : std::min(reach, hi);
    }
    // both encodings: the selection (as any equality to a maximum) and one row per term
    DefinedExtremum d;
    d.column = name;
    d.is_max = is_max;
    d.reach = reach;
    size_t declared = tree.declared();
    py::list sel, epi;
    py::object low = lower_minmax_columns(n, sel, at, 0);
    append_row(sel, low["op"], low["left"], low["right"], at);
    for (size_t k = declared; k < tree.declared(); ++k) d.declarations.push_back(tree.declaration(k));
    rows_per_term(mm, is_max ? "<=" : ">=", col, true, epi);
    for (auto x : sel) {
        d.selection.push_back(py::reinterpret_borrow<py::object>(x));
        out.append(x);
    }
    for (auto x : epi) {
        d.epigraph.push_back(py::reinterpret_borrow<py::object>(x));
        out.append(x);
    }
    defined_extrema.push_back(std::move(d));
    return true;
}

void Lowering::settle_defined_extrema() {
    std::unordered_set<PyObject *> dropped;
    for (auto &d : defined_extrema) {
        std::unordered_set<PyObject *> own;
        for (auto &x : d.selection) own.insert(x.ptr());
        for (auto &x : d.epigraph) own.insert(x.ptr());
        Pulls p{d.column, own, *this};
        p.rows(tree.rows());
        py::object obj = tree.objective();
        if (!obj.is_none() && mentions(obj["expression"], d.column)) {
            Pulls q{d.column, own, *this};
            q.expr(obj["expression"], qcore::str(obj["type"]) == "minimize" ? 1 : -1);
            p.smaller = p.smaller || q.smaller;
            p.larger = p.larger || q.larger;
            p.both = p.both || q.both;
            p.in_objective = d.is_max ? q.smaller && !q.larger && !q.both : q.larger && !q.smaller && !q.both;
        }
        // a decision expression over the column is read wherever it is used
        for (auto &kv : symbols())
            if (kv.second.kind == SK::Dexpr && kv.second.body && mentions(kv.second.body, d.column)) p.both = true;
        const Sym &s = sym(d.column);
        auto [lo, hi] = column_range(s);
        bool fits = d.is_max ? lo <= d.reach : hi >= d.reach;
        for (double f : d.is_max ? p.floors : p.ceilings) fits = fits && (d.is_max ? f <= d.reach : f >= d.reach);
        bool one_way = d.is_max ? !p.larger && !p.both : !p.smaller && !p.both;
        bool fire = one_way && fits && p.in_objective;
        for (auto &x : fire ? d.selection : d.epigraph) dropped.insert(x.ptr());
        if (fire)
            for (auto &x : d.declarations) dropped.insert(x.ptr());
    }
    if (!dropped.empty()) tree.drop(dropped);
}

}  // namespace qc
