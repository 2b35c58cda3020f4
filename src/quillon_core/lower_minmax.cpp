// Lowering of max, min, maxl, minl and abs over decision variables: the
// positions where one linear row per term is exact (an objective minimising a
// maximum or maximising a minimum, through an epigraph column; a maximum
// bounded above, a minimum bounded below); every other use through a column:
// bounded on one side only where the position only ever pushes it that way,
// otherwise equal to the maximum (minimum) by selector binaries (ColumnLowering,
// lower_columns.hpp).
#include <vector>
#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>

#include "lower_columns.hpp"

namespace qc {

static py::object bare(py::object n) {
    while (is_type(n, "parenthesized_expression")) n = n["expression"];
    return n;
}

Ex Compiler::minmax_node(const std::string &op, py::list parts, const Ex &shape, const Token &at) {
    Ex r = shape;
    r.node = node("_minmax");
    r.node["op"] = py::str(op);
    r.node["parts"] = parts;
    r.node["_what"] = py::str(std::string(mts->text(at)));
    r.node["_line"] = py::int_(at.line);
    r.node["_col"] = py::int_(at.col);
    r.node["_integral"] = py::bool_(shape.ty.base == Base::Int || shape.ty.base == Base::Bool);
    r.var = true;
    r.internal = false;
    r.boolean = false;
    r.arr = 0;
    r.line = at.line;
    r.col = at.col;
    return r;
}

// One row `term op other` (or `other op term`) per term of the maximum or minimum.
static void rows_per_term(const py::object &mm, const std::string &op, const py::object &other, bool term_left,
                          py::list &out) {
    for (auto part : py::reinterpret_borrow<py::list>(mm["parts"])) {
        py::dict row = node("constraint");
        row["op"] = py::str(op);
        row["left"] = term_left ? part["expression"] : other;
        row["right"] = term_left ? other : part["expression"];
        py::dict pd = py::reinterpret_borrow<py::dict>(part);
        if (!pd.contains("iterators")) {
            out.append(row);
            continue;
        }
        py::dict f = node("forall_constraint");
        f["iterators"] = part["iterators"];
        if (pd.contains("index_constraint")) f["index_constraint"] = part["index_constraint"];
        py::list body;
        body.append(row);
        f["constraints"] = body;
        out.append(f);
    }
}

// The first maximum, minimum or piecewise function over decisions inside a node (a walk with an explicit stack).
static py::object find_minmax(const py::handle &n0) {
    std::vector<py::handle> stack{n0};
    while (!stack.empty()) {
        py::handle n = stack.back();
        stack.pop_back();
        if (PyDict_Check(n.ptr())) {
            if (is_type(n, "_minmax") || is_type(n, "_pwl")) return py::reinterpret_borrow<py::object>(n);
            for (auto kv : py::reinterpret_borrow<py::dict>(n)) stack.push_back(kv.second);
        } else if (PyList_Check(n.ptr())) {
            for (auto x : n) stack.push_back(x);
        }
    }
    return py::none();
}

static bool holds_minmax(const py::handle &n) { return !find_minmax(n).is_none(); }

// A maximum or minimum whose terms hold no other one: one row per term is all it needs.
static bool plain_minmax(const py::object &mm) {
    if (!is_type(mm, "_minmax")) return false;
    for (auto part : py::reinterpret_borrow<py::list>(mm["parts"]))
        if (holds_minmax(part["expression"])) return false;
    return true;
}

bool Compiler::lower_minmax_constraint(const py::object &cmp, py::list &out) {
    if (!is_type(cmp, "binop")) return false;
    std::string op = qcore::str(cmp["op"]);
    py::object l = bare(cmp["left"]), r = bare(cmp["right"]);
    auto bounded = [&](const py::object &mm, const std::string &o) {
        if (!plain_minmax(mm)) return false;
        std::string kind = qcore::str(mm["op"]);
        return (kind == "max" && (o == "<=" || o == "<")) || (kind == "min" && (o == ">=" || o == ">"));
    };
    static const std::unordered_map<std::string, std::string> mirror = {
        {"<=", ">="}, {">=", "<="}, {"<", ">"}, {">", "<"}, {"==", "=="}, {"!=", "!="}};
    if (bounded(l, op) && !holds_minmax(r)) {
        rows_per_term(l, op, cmp["right"], true, out);
        return true;
    }
    if (bounded(r, mirror.at(op)) && !holds_minmax(l)) {
        rows_per_term(r, op, cmp["left"], false, out);
        return true;
    }
    return false;
}

py::object Compiler::lower_minmax_objective(const std::string &sense, const py::object &e) {
    py::object mm = bare(e);
    if (!plain_minmax(mm)) return e;
    std::string kind = qcore::str(mm["op"]);
    if (!((sense == "minimize" && kind == "max") || (sense == "maximize" && kind == "min"))) return e;
    // the epigraph: a free column above every term (below, for a minimum)
    std::string name = fresh(kind == "max" ? "_max_bound" : "_min_bound");
    Sym s;
    s.kind = SK::Dvar;
    s.ty = Ty{Base::Float};
    s.var_type = "float";
    syms[name] = s;
    py::dict d = node("dvar");
    d["name"] = py::str(name);
    d["var_type"] = "float";
    emit_decl(d);
    py::dict ref = node("name");
    ref["value"] = py::str(name);
    rows_per_term(mm, kind == "max" ? "<=" : ">=", ref, true, constraints);
    return ref;
}


std::pair<double, double> Compiler::column_range(const Sym &s) const {
    double lo = -HUGE_VAL, hi = HUGE_VAL;
    if (s.var_type == "boolean") lo = 0, hi = 1;
    if (!s.var_type.empty() && s.var_type.back() == '+') lo = std::max(lo, 0.0);
    if (s.lb) lo = std::max(lo, *s.lb);
    if (s.ub) hi = std::min(hi, *s.ub);
    if (s.lo_all) lo = std::max(lo, *s.lo_all);
    if (s.hi_all) hi = std::min(hi, *s.hi_all);
    return {lo, hi};
}

py::object ColumnLowering::encode_minmax(const py::dict &mm, int pol) {
    std::string kind = qcore::str(mm["op"]);
    bool is_max = kind == "max";
    bool convex = (is_max && pol > 0) || (!is_max && pol < 0);
    std::vector<Index> free = free_indices(mm, mm);
    // the terms first: a maximum inside a term is lowered under this one's parts
    py::list parts;
    for (auto p0 : py::reinterpret_borrow<py::list>(mm["parts"])) {
        py::dict part = py::reinterpret_borrow<py::dict>(PyDict_Copy(p0.ptr()));
        binders_.push_back(part);
        part["expression"] = walk(part["expression"], convex ? pol : 0);
        binders_.pop_back();
        parts.append(part);
    }
    std::string z = c_.fresh(is_max ? "_max" : "_min");
    // integral when every term is: equal to one of them, or above (below) them all, where an integer column is as good
    bool integral = mm.contains("_integral") && qcore::truthy(mm["_integral"]);
    if (!integral) {
        integral = true;
        for (auto p0 : parts) integral = integral && c_.integral_node(p0["expression"]);
    }
    declare(z, integral ? "int" : "float", free);
    py::object zref = ref(z, free);
    py::list rows;
    // z above every term of a maximum (below every term of a minimum)
    for (auto p0 : parts) {
        py::dict part = py::reinterpret_borrow<py::dict>(p0);
        py::list one;
        one.append(row_node(is_max ? "<=" : ">=", part["expression"], zref));
        part_rows(part, one, rows);
    }
    if (!convex) {
        // one selector per part; the big-M values are written once the whole
        // model is read, when every row that bounds a column is known
        py::object onehot;
        std::vector<py::dict> bigs;  // the two literals of M in each part's row
        int k = 0;
        for (auto p0 : parts) {
            py::dict part = py::reinterpret_borrow<py::dict>(p0);
            std::vector<Index> sids = free;
            for (auto &i : own_indices(mm, part)) sids.push_back(i);
            std::string s = z + "_s" + std::to_string(++k);
            declare(s, "boolean", sids);
            py::object sref = ref(s, sids);
            // z <= t + M - M s (a maximum), z >= t - M + M s (a minimum)
            py::dict m1 = pending_number(), m2 = pending_number();
            bigs.push_back(m1);
            bigs.push_back(m2);
            py::object slack = binop_node("-", m1, binop_node("*", m2, sref));
            py::list one;
            one.append(is_max ? row_node("<=", zref, binop_node("+", part["expression"], slack))
                              : row_node(">=", zref, binop_node("-", part["expression"], slack)));
            part_rows(part, one, rows);
            py::object count = sref;
            if (part.contains("iterators")) {
                py::dict sm = node("sum");
                sm["iterators"] = part["iterators"];
                sm["expression"] = sref;
                if (part.contains("index_constraint")) sm["index_constraint"] = part["index_constraint"];
                count = sm;
            }
            onehot = onehot ? py::object(binop_node("+", onehot, count)) : count;
        }
        rows.append(row_node("==", onehot, num_lit(py::int_(1))));
        // the column's own bounds, for any big-M that reads it later
        py::dict zlo = pending_number(), zhi = pending_number();
        rows.append(row_node(">=", zref, zlo));
        rows.append(row_node("<=", zref, zhi));
        Compiler *c = &c_;
        Place at = place();
        std::vector<py::dict> around = binders_;
        c_.finishers.push_back([c, mm, parts, at, around, bigs, zlo, zhi, z, is_max, integral] {
            Bounder bd(*c);
            // bounds of each part's terms over every binding
            std::vector<Interval> span;
            for (auto p0 : parts) {
                py::dict part = py::reinterpret_borrow<py::dict>(p0);
                Interval acc{HUGE_VAL, -HUGE_VAL};
                std::vector<py::dict> loops = around;
                loops.push_back(part);
                bd.each_binding(mm, at, loops, [&](Env &env) {
                    Interval t = bd.range(part["expression"], env);
                    acc = {std::min(acc.lo, t.lo), std::max(acc.hi, t.hi)};
                });
                span.push_back(acc);
            }
            double top = -HUGE_VAL, bottom = HUGE_VAL;
            bool finite = true;
            for (auto &sp : span) {
                top = std::max(top, sp.hi);
                bottom = std::min(bottom, sp.lo);
                finite = finite && (sp.lo > sp.hi || (std::isfinite(sp.lo) && std::isfinite(sp.hi)));
            }
            if (!finite)
                refuse_at(*c, mm, "'" + qcore::str(mm["_what"]) +
                                      "' over decision variables at this place needs selector binaries, whose "
                                      "big-M comes from bounds on its terms, and its terms are unbounded" +
                                      bd.unbounded_names() + " (declare them with 'in lo..hi')");
            if (top < bottom) top = bottom = 0;  // no term at all: nothing to select
            if (integral) top = std::ceil(top), bottom = std::floor(bottom);
            for (size_t j = 0; j < span.size(); ++j) {
                const Interval &sp = span[j];
                double big = sp.lo > sp.hi ? 0 : is_max ? top - sp.lo : sp.hi - bottom;
                settle(bigs[2 * j], big);
                settle(bigs[2 * j + 1], big);
            }
            settle(zlo, bottom);
            settle(zhi, top);
            Sym &zs = c->syms[z];
            zs.lo_all = bottom;
            zs.hi_all = top;
        });
    }
    emit(rows);
    return zref;
}

py::object Compiler::lower_minmax_columns(const py::object &n, py::list &out, const Token &at, int polarity) {
    if (!holds_minmax(n)) return n;
    ColumnLowering low(*this, out, at);
    py::object b = bare(n);
    if (is_type(b, "binop") && cmp_op(qcore::str(b["op"]))) {
        // a comparison: the side that must stay small is read as minimised
        std::string op = qcore::str(b["op"]);
        int left = op == "<" || op == "<=" ? 1 : op == ">" || op == ">=" ? -1 : 0;
        py::dict d = py::reinterpret_borrow<py::dict>(PyDict_Copy(b.ptr()));
        d["left"] = low.walk(b["left"], left);
        d["right"] = low.walk(b["right"], -left);
        return d;
    }
    return low.walk(n, polarity);
}

}  // namespace qc
