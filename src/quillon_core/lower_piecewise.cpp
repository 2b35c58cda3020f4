// Lowering of piecewise-linear functions of one decision variable:
//   piecewise{ s1 -> b1; s2 -> b2; ...; sn } (x0, y0) x
// slope s1 up to breakpoint b1, s2 between b1 and b2, ..., sn after the last
// breakpoint; the function passes through (x0, y0), or (0, 0) when no anchor is
// written.
//
// The encoding is exact over the variable's declared range [L, U] (both finite):
// the range is cut at the breakpoints inside it into segments of lengths len_j,
// and
//   x = L + sum_j d_j,   0 <= d_j <= len_j,
//   f(x) = f(L) + sum_j slope_j * d_j,
// where, with more than one segment, binaries z_j make the segments fill in
// order: d_j >= len_j * z_j and d_{j+1} <= len_{j+1} * z_j. The columns are
// indexed over the loop indices the argument reads, so a function of x[a]
// inside sum(a in A) gets its own columns per a.
#include <algorithm>
#include <cmath>
#include <functional>

#include "typing.hpp"

namespace qc {

namespace {

py::dict num(double v) { return num_lit(py::float_(v)); }

py::dict bin(const char *op, py::object l, py::object r) {
    py::dict d = node("binop");
    d["op"] = py::str(op);
    d["left"] = l;
    d["right"] = r;
    return d;
}

py::dict cmp(const char *op, py::object l, py::object r) {
    py::dict d = node("constraint");
    d["op"] = py::str(op);
    d["left"] = l;
    d["right"] = r;
    return d;
}

}  // namespace

Ex Compiler::piecewise(const Token &t) {
    auto refuse = [&](const std::string &why) {
        semantic_error("piecewise-linear function at line " + std::to_string(t.line) + ": " + why, t.line);
    };
    if (at("(")) refuse("the indexed form piecewise(i in ...) is not supported; write its slopes and breakpoints");
    expect("{", "after 'piecewise'");
    auto number = [&](const char *what) -> double {
        const Token &nt = tok();
        Ex e = expr_add();
        if (e.var) fail(nt, std::string("a piecewise ") + what + " must not depend on decision variables");
        if (!e.constant()) fail(nt, std::string("a piecewise ") + what + " must be known from the data (it reads loop indices)");
        if (!numeric(e.ty)) fail(nt, std::string("a piecewise ") + what + " must be a number");
        py::object v = eval_const(e, nt);
        double d = PyFloat_AsDouble(v.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            fail(nt, std::string("a piecewise ") + what + " must be a number");
        }
        if (!std::isfinite(d)) fail(nt, std::string("a piecewise ") + what + " must be finite");
        return d;
    };
    std::vector<double> slopes, points;
    for (;;) {
        slopes.push_back(number("slope"));
        if (accept("->")) {
            const Token &bt = tok();
            double b = number("breakpoint");
            if (!points.empty() && b < points.back()) fail(bt, "piecewise breakpoints must not decrease");
            if (!points.empty() && b == points.back())
                fail(bt, "a repeated breakpoint (a step in the function) is not supported in a piecewise function");
            points.push_back(b);
            expect(";", "after the breakpoint");
            continue;
        }
        accept(";");
        expect("}", "to close the piecewise function (its last slope has no breakpoint)");
        break;
    }
    double x0 = 0, y0 = 0;
    if (accept("(")) {
        x0 = number("anchor");
        if (!accept(","))
            refuse("the anchor needs two numbers: (x, f(x))");
        y0 = number("anchor");
        expect(")", "to close the anchor");
    }
    const Token &at_arg = tok();
    Ex arg = expr_unary();
    if (!arg.var) {
        // of data alone: evaluated later like any number, by the same definition
        fail(at_arg, "a piecewise function here applies to data; it takes one decision variable");
    }
    std::string ty = node_type(arg.node);
    if (ty != "name" && ty != "indexed_name") fail(at_arg, "a piecewise function takes one decision variable, not an expression");
    std::string var = ty == "name" ? qcore::str(arg.node["value"]) : qcore::str(arg.node["name"]);
    auto sit = syms.find(var);
    if (sit == syms.end() || sit->second.kind != SK::Dvar)
        fail(at_arg, "a piecewise function takes one decision variable");
    const Sym &vs = sit->second;
    if (!vs.lb || !vs.ub || !std::isfinite(*vs.lb) || !std::isfinite(*vs.ub))
        fail(at_arg, "the piecewise function of '" + var +
                         "' needs finite constant bounds on it (declare it with 'in lo..hi')");
    double L = *vs.lb, U = *vs.ub;
    if (L > U) fail(at_arg, "'" + var + "' has an empty range");
    for (int f : arg.free)
        if (!iters[f].const_domain || iters[f].pattern)
            fail(at_arg, "the piecewise function reads the index '" + iters[f].user +
                             "' whose range depends on other indices");

    // the function's value: its primitive from the first breakpoint, shifted through the anchor
    auto primitive = [&](double z) {
        if (points.empty()) return slopes[0] * z;
        if (z <= points[0]) return slopes[0] * (z - points[0]);
        double acc = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            double hi = k + 1 < points.size() ? points[k + 1] : HUGE_VAL;
            if (z <= hi) return acc + slopes[k + 1] * (z - points[k]);
            acc += slopes[k + 1] * (hi - points[k]);
        }
        return acc;
    };
    auto value_at = [&](double z) { return y0 + primitive(z) - primitive(x0); };
    // segments of [L, U] cut at the breakpoints inside it
    std::vector<double> cuts{L};
    for (double b : points)
        if (b > L && b < U) cuts.push_back(b);
    if (U > L) cuts.push_back(U);
    std::vector<double> len, slope;
    for (size_t j = 1; j < cuts.size(); ++j) {
        len.push_back(cuts[j] - cuts[j - 1]);
        size_t piece = 0;
        for (double b : points)
            if (b <= cuts[j - 1]) ++piece;
        slope.push_back(slopes[piece]);
    }

    // the columns, indexed over the loop indices the argument reads
    std::string base = fresh("_pw");
    std::vector<Dom> dims;
    for (int f : arg.free) dims.push_back(iters[f].dom);
    auto declare_col = [&](const std::string &n, const char *vt) {
        py::dict d = node(dims.empty() ? "dvar" : "dvar_indexed");
        d["name"] = py::str(n);
        d["var_type"] = py::str(vt);
        if (!dims.empty()) {
            py::list dl;
            for (auto &dm : dims) dl.append(dm.dim_node());
            d["dimensions"] = dl;
        }
        emit_decl(d);
        Sym s;
        s.kind = SK::Dvar;
        s.ty = Ty{std::string(vt) == "boolean" ? Base::Bool : Base::Float};
        s.dims = dims;
        s.line = t.line;
        s.boolean = std::string(vt) == "boolean";
        s.var_type = vt;
        syms[n] = std::move(s);
        taken.insert(n);
    };
    auto ref = [&](const std::string &n) -> py::object {
        if (dims.empty()) {
            py::dict d = node("name");
            d["value"] = py::str(n);
            return d;
        }
        py::dict d = node("indexed_name");
        d["name"] = py::str(n);
        py::list ix;
        for (int f : arg.free) {
            py::dict i = node("name_reference_index");
            i["name"] = py::str(iters[f].name);
            ix.append(i);
        }
        d["dimensions"] = ix;
        return d;
    };
    std::vector<std::string> dn, zn;
    for (size_t j = 0; j < len.size(); ++j) {
        dn.push_back(base + "_d" + std::to_string(j + 1));
        declare_col(dn.back(), "float+");
    }
    for (size_t j = 0; j + 1 < len.size(); ++j) {
        zn.push_back(base + "_z" + std::to_string(j + 1));
        declare_col(zn.back(), "boolean");
    }
    py::list rows;
    py::object total = num(L);
    for (size_t j = 0; j < len.size(); ++j) total = bin("+", total, ref(dn[j]));
    rows.append(cmp("==", arg.node, total));
    for (size_t j = 0; j < len.size(); ++j) rows.append(cmp("<=", ref(dn[j]), num(len[j])));
    for (size_t j = 0; j + 1 < len.size(); ++j) {
        rows.append(cmp(">=", ref(dn[j]), bin("*", num(len[j]), ref(zn[j]))));
        rows.append(cmp("<=", ref(dn[j + 1]), bin("*", num(len[j + 1]), ref(zn[j]))));
    }
    if (dims.empty()) {
        for (auto r : rows) constraints.append(r);
    } else {
        py::list its;
        for (int f : arg.free) {
            py::dict entry;
            entry["iterator"] = py::str(iters[f].name);
            entry["range"] = iters[f].range_node;
            its.append(entry);
        }
        py::dict fa = node("forall_constraint");
        fa["iterators"] = its;
        fa["constraints"] = rows;
        constraints.append(fa);
    }
    // the value: f(L) + sum_j slope_j * d_j
    py::object value = num(value_at(L));
    for (size_t j = 0; j < len.size(); ++j) value = bin("+", value, bin("*", num(slope[j]), ref(dn[j])));
    Ex e;
    e.line = t.line;
    e.col = t.col;
    e.var = true;
    e.free = arg.free;
    e.ty = Ty{Base::Float};
    py::dict paren = node("parenthesized_expression");
    paren["expression"] = value;
    e.node = paren;
    return e;
}

}  // namespace qc
