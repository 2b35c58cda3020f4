// Lowering of piecewise-linear functions of one decision variable:
//   piecewise{ s1 -> b1; s2 -> b2; ...; sn } (x0, y0) x
// slope s1 up to breakpoint b1, s2 between b1 and b2, ..., sn after the last
// breakpoint; the function passes through (x0, y0), or (0, 0) when no anchor is
// written. Two equal breakpoints in a row make a jump: the number between them
// is the jump's height, not a slope. At the jump the function takes either
// limit (both ends of the two pieces are closed), so the anchor must not stand
// on it.
//
// The argument is any linear expression over decisions. Where the position
// only ever pushes the value down and the function is convex (slopes never
// decrease, no jump), or up and it is concave, the value is a column y with
// one row per piece, y >= piece_j(x) (<= for concave), exact over the whole
// line and needing no bounds. Otherwise the encoding is exact over a finite
// range [L, U] of the argument, from the bounds of its columns: the range is
// cut at the breakpoints inside it into segments of lengths len_j, and
//   x = L + sum_j d_j,   0 <= d_j <= len_j,
//   f(x) = f(L-) + sum_j slope_j * d_j + sum_jumps h_k * z_k-1,
// where, with more than one segment, binaries z_j make the segments fill in
// order: d_j >= len_j * z_j and d_{j+1} <= len_{j+1} * z_j. A jump is a
// segment of length 0 whose binary z_k-1 says the argument stands past it;
// with jumps the binaries are chained, z_j <= z_j-1, as a segment of length 0
// no longer orders them. The columns are indexed over the loop indices the
// argument reads, so a function of x[a] inside sum(a in A) gets its own
// columns per a.
#include <algorithm>
#include <cmath>
#include <functional>

#include "lower/columns.hpp"
#include "messages.hpp"
#include "lower/piecewise_values.hpp"

namespace qc {

using pwl::on_jump;
using pwl::pwl_value;
using pwl::whole;

namespace {

// What the segment form of a piecewise function settles once the whole model is read.
struct PwlSegments {
    py::dict pw;
    py::object arg;
    py::dict lo_lit, value_lit, first_sign, first_slope;
    std::vector<std::vector<py::dict>> len_lits;  // every literal standing for len_j
    std::vector<py::object> jump_lits;  // per piece: the literal of its jump's height, null where it is no jump
    std::vector<double> points, slopes;
    double x0 = 0, y0 = 0;
    bool integral = false;
    std::vector<py::dict> caps, fills, opens;  // d_j <= len_j; d_j >= len_j z_j; d_j+1 <= len_j+1 z_j
    py::dict left_free, right_free, left_ray, right_ray;
    double value_at(double z) const { return pwl_value(slopes, points, x0, y0, z); }
};

// The argument's range [L, U] over every binding, the cuts at the breakpoints
// inside it and the pieces' lengths; rays at an open end. The largest value of
// each segment column d_j.
std::vector<double> settle_segments(Lowering *c, const Place &at, const std::vector<py::dict> &around,
                                    const PwlSegments &seg) {
    const py::dict &pw = seg.pw, &lo_lit = seg.lo_lit, &value_lit = seg.value_lit, &first_sign = seg.first_sign,
                   &first_slope = seg.first_slope, &left_free = seg.left_free, &right_free = seg.right_free,
                   &left_ray = seg.left_ray, &right_ray = seg.right_ray;
    const py::object &arg = seg.arg;
    const std::vector<std::vector<py::dict>> &len_lits = seg.len_lits;
    const std::vector<double> &points = seg.points, &slopes = seg.slopes;
    const std::vector<py::dict> &caps = seg.caps, &fills = seg.fills, &opens = seg.opens;
    const bool integral = seg.integral;
    auto value_at = [&seg](double z) { return seg.value_at(z); };
    std::vector<double> his;
    Bounder bd(*c);
    Interval span{HUGE_VAL, -HUGE_VAL};
    bd.each_binding(pw, at, around, [&](Env &env) {
        Interval r = bd.range(arg, env);
        span = {std::min(span.lo, r.lo), std::max(span.hi, r.hi)};
    });
    if (span.lo > span.hi) span = {0, 0};  // never evaluated
    const size_t n = len_lits.size();
    auto become = [](const py::dict &row, const py::dict &with) {
        PyDict_Clear(row.ptr());
        qcore::check_int(PyDict_Update(row.ptr(), with.ptr()));
    };
    if (!std::isfinite(span.lo) || !std::isfinite(span.hi)) {
        // rays at the open ends; every breakpoint stays a cut, so only a jump
        // is a piece of length 0 between them, and its chained binaries keep
        // the two rays from both opening
        const bool left = !std::isfinite(span.lo), right = !std::isfinite(span.hi);
        double L = left ? points.front() : std::min(span.lo, points.front());
        double U = right ? points.back() : std::max(span.hi, points.back());
        if (integral && !left) L = std::floor(L);
        if (integral && !right) U = std::ceil(U);
        std::vector<double> cuts{L};
        for (double b : points) cuts.push_back(b);
        cuts.push_back(U);
        settle(lo_lit, left ? points.front() : L);
        settle(value_lit, value_at(left ? points.front() : L));
        for (size_t j = 0; j < n; ++j)  // every jump lies inside [L, U]
            if (seg.jump_lits[j]) {
                settle(seg.jump_lits[j], slopes[j]);
                c->note_big_m(std::fabs(slopes[j]));  // a jump's height multiplies z_j-1 in the value
            }
        settle(first_sign, left ? -1.0 : 1.0);
        settle(first_slope, left ? -slopes.front() : slopes.front());
        for (size_t j = 0; j < n; ++j) {
            const bool ray = (j == 0 && left) || (j + 1 == n && right);
            double len = ray ? 0.0 : cuts[j + 1] - cuts[j];
            for (auto d : len_lits[j]) settle(d, len);
            c->note_big_m(len);  // a length multiplies z_j in the rows of the pieces
            his.push_back(ray ? HUGE_VAL : len);
        }
        if (left) {
            become(caps[0], left_free);
            become(fills[0], left_ray);  // z_1 = 1 (the pieces to the right open): the ray unused
        }
        if (right) {
            become(caps[n - 1], right_free);
            become(opens[n - 2], right_ray);  // z_n-1 = 0: the ray unused
        }
        return his;
    }
    double L = span.lo, U = span.hi;
    if (integral) L = std::ceil(L), U = std::max(L, std::floor(U));  // the integers of the range
    std::vector<double> cuts{L};
    for (double b : points) cuts.push_back(std::min(std::max(b, L), U));
    cuts.push_back(U);
    settle(lo_lit, L);
    settle(value_lit, value_at(L));  // the left limit where L stands on a jump
    // a jump left of L is in f(L), one right of U never reached
    for (size_t j = 0; j < n; ++j)
        if (seg.jump_lits[j]) {
            double height = points[j] >= L && points[j] <= U ? slopes[j] : 0.0;
            settle(seg.jump_lits[j], height);
            c->note_big_m(std::fabs(height));
        }
    settle(first_sign, 1.0);
    settle(first_slope, slopes.front());
    for (size_t j = 0; j < n; ++j) {
        double len = cuts[j + 1] - cuts[j];
        for (auto d : len_lits[j]) settle(d, len);
        c->note_big_m(len);
        his.push_back(len);
    }
    return his;
}

// The rows the pieces at either end become when they are rays: d >= 0 in
// place of its length, and the selection of the ray by an implication left
// to the generator's big-M (its default limit, warned and probed, where
// nothing the model says bounds the argument).
struct RayRows {
    py::dict left_free, right_free, left_ray, right_ray;
};

RayRows ray_rows(ColumnLowering &cl, const std::vector<std::string> &dn, const std::vector<std::string> &zn,
                 const std::vector<Index> &free) {
    const size_t n = dn.size();
    auto flag = [&](size_t j, int v) {
        py::dict d = binop_node("==", cl.ref(zn[j], free), num_lit(py::int_(v)));
        d["sem_type"] = py::str("boolean");
        return d;
    };
    auto unused = [&](size_t j, py::dict when) {
        py::dict none = binop_node("<=", cl.ref(dn[j], free), num_lit(py::int_(0)));
        none["sem_type"] = py::str("boolean");
        py::dict c = node(NodeType::implication_constraint);
        c["antecedent"] = when;
        c["consequent"] = none;
        return c;
    };
    RayRows r;
    r.left_free = row_node(">=", cl.ref(dn[0], free), num_lit(py::int_(0)));
    r.right_free = row_node(">=", cl.ref(dn[n - 1], free), num_lit(py::int_(0)));
    r.left_ray = unused(0, flag(0, 1));
    r.right_ray = unused(n - 1, flag(n - 2, 0));
    return r;
}

// The epigraph (hypograph) of the pieces: a column y with `y op piece_j` for
// every piece, exact where the position pushes y towards the pieces.
py::object epigraph(ColumnLowering &cl, const py::dict &pw, const std::vector<Index> &free, bool integral,
                    size_t pieces, const char *op, const std::function<py::dict(size_t)> &piece) {
    std::string y = cl.c_.fresh("_pw");
    cl.declare(y, integral ? "int" : "float", free, &pw);
    py::object yref = cl.ref(y, free);
    py::list rows;
    for (size_t j = 0; j < pieces; ++j) rows.append(row_node(op, yref, piece(j)));
    cl.emit(rows);
    return yref;
}

}  // namespace

namespace {

// One binding's function, its numbers read from the data.
struct PwlNumbers {
    std::vector<double> slopes, points;
    double x0 = 0, y0 = 0;
    double value_at(double z) const { return pwl_value(slopes, points, x0, y0, z); }
};

// The numbers of a function whose slopes, breakpoints or anchor read loop
// indices, at one binding; what makes them no function, in `why`.
PwlNumbers numbers_at(DataEvaluator &ev, const py::dict &pw, Env &env, std::string &why) {
    auto number = [&](const py::handle &n) {
        py::object v = ev.eval(n, env);
        double d = PyFloat_AsDouble(v.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            if (why.empty()) why = "a slope, breakpoint or anchor is not a number";
            return 0.0;
        }
        if (!std::isfinite(d) && why.empty()) why = "a slope, breakpoint or anchor is not finite";
        return d;
    };
    PwlNumbers f;
    if (pw.contains("head")) {
        // the indexed form: its pairs at every binding of its head, the last slope after them
        py::dict h = pw["head"];
        py::object filter = h.contains("index_constraint") ? py::object(h["index_constraint"]) : py::object(py::none());
        py::list hs = h["slopes"], hp = h["points"];
        ev.iterate(h["iterators"], 0, filter, env, [&]() {
            for (size_t k = 0; k < py::len(hs); ++k) {
                f.slopes.push_back(number(hs[k]));
                f.points.push_back(number(hp[k]));
            }
        });
    }
    for (auto n : py::reinterpret_borrow<py::list>(pw["slope_nodes"])) f.slopes.push_back(number(n));
    for (auto n : py::reinterpret_borrow<py::list>(pw["point_nodes"])) f.points.push_back(number(n));
    py::list an = py::reinterpret_borrow<py::list>(pw["anchor_nodes"]);
    if (py::len(an) == 2) f.x0 = number(an[0]), f.y0 = number(an[1]);
    for (size_t k = 1; k < f.points.size() && why.empty(); ++k) {
        if (f.points[k] < f.points[k - 1])
            why = "its breakpoints decrease (" + qcore::repr(py::float_(f.points[k])) + " after " +
                  qcore::repr(py::float_(f.points[k - 1])) + ")";
        else if (k >= 2 && f.points[k] == f.points[k - 1] && f.points[k] == f.points[k - 2])
            why = msg::kRepeatedBreakpoint;
    }
    if (why.empty() && on_jump(f.points, f.x0))
        why = "its anchor stands on one of its jumps (at " + qcore::repr(py::float_(f.x0)) +
              " it takes either limit), so it does not define the function";
    return f;
}

// the loop indices' values at a binding, as a table keys them
py::tuple binding_key(DataEvaluator &ev, const std::vector<Index> &free, Env &env) {
    py::list k;
    for (auto &i : free) k.append(ev.lookup_name(i.name, env));
    return py::tuple(k);
}

std::string binding_text(const std::vector<Index> &free, const py::tuple &key) {
    std::string out;
    for (size_t k = 0; k < free.size(); ++k)
        out += (k ? ", " : "") + free[k].name + " = " + qcore::repr(key[k]);
    return out;
}

// A table over the indices `free`: entry(binding) where the binding is listed in `at`, else 0.
py::object table_of(const std::vector<Index> &free, const py::dict &at, const std::function<double(size_t)> &entry) {
    std::function<py::object(size_t, py::list &)> fill = [&](size_t d, py::list &key) -> py::object {
        if (d == free.size()) {
            py::tuple k(key);
            if (!at.contains(k)) return py::float_(0.0);
            return py::float_(entry(py::object(at[k]).cast<size_t>()));
        }
        py::list out;
        for (size_t k = 0; k < free[d].dom.size(); ++k) {
            key.append(free[d].dom.element(k));
            out.append(fill(d + 1, key));
            PySequence_DelItem(key.ptr(), py::len(key) - 1);
        }
        return out;
    };
    py::list key;
    return fill(0, key);
}

}  // namespace

ColumnLowering::SegmentColumns ColumnLowering::segment_columns(size_t n, bool integral,
                                                               const std::vector<Index> &free, const py::dict &pw) {
    std::string base = c_.fresh("_pw");
    SegmentColumns cols;
    for (size_t j = 0; j < n; ++j) {
        cols.d.push_back(base + "_d" + std::to_string(j + 1));
        declare(cols.d.back(), integral ? "int+" : "float+", free, &pw, "the argument of ");
    }
    for (size_t j = 0; j + 1 < n; ++j) {
        cols.z.push_back(base + "_z" + std::to_string(j + 1));
        declare(cols.z.back(), "boolean", free);
    }
    return cols;
}

// The tables of a piecewise function read per binding that wait for the whole
// model: the range [L, U] of its argument at each binding, cut at the
// breakpoints, gives the start, the value there, the segments' lengths and
// the heights of the jumps passed.
struct ColumnLowering::PerBindingFill {
    Lowering *c;
    Place at;
    std::vector<py::dict> around;
    py::dict pwd;
    py::object arg;
    std::vector<Index> free;
    std::vector<PwlNumbers> fns;
    py::dict at_key;
    std::vector<Dom> dims;
    bool integral;
    size_t n;
    std::string lo_t, value_t;
    std::vector<std::string> len_t, jump_t, dn;

    void operator()() const {
        Bounder bd(*c);
        std::vector<double> lo(fns.size(), HUGE_VAL), hi(fns.size(), -HUGE_VAL);
        bd.each_binding(pwd, at, around, [&](Env &env) {
            size_t b = py::object(at_key[binding_key(c->evaluator, free, env)]).cast<size_t>();
            Interval r = bd.range(arg, env);
            lo[b] = std::min(lo[b], r.lo);
            hi[b] = std::max(hi[b], r.hi);
        });
        std::vector<double> L(fns.size()), U(fns.size());
        std::vector<std::vector<double>> cuts(fns.size());
        for (size_t b = 0; b < fns.size(); ++b) {
            if (!std::isfinite(lo[b]) || !std::isfinite(hi[b]))
                refuse_at(*c, pwd, "this piecewise function, its slopes and breakpoints read per binding, is "
                                   "neither convex where it is minimised nor concave where it is maximised at "
                                   "every binding; over an argument without finite bounds" + bd.unbounded_names() +
                                   " this is not encoded (declare them with 'in lo..hi')");
            L[b] = lo[b], U[b] = hi[b];
            if (integral) L[b] = std::ceil(L[b]), U[b] = std::max(L[b], std::floor(U[b]));
            cuts[b].push_back(L[b]);
            for (double p : fns[b].points) cuts[b].push_back(std::min(std::max(p, L[b]), U[b]));
            cuts[b].push_back(U[b]);
        }
        auto fill = [&](const std::string &name, const std::function<double(size_t)> &entry) {
            py::object value = table_of(free, at_key, entry);
            c->ps_.sym(name).value = value;
            c->set_data(name, data_form(value, dims));
        };
        fill(lo_t, [&](size_t b) { return L[b]; });
        fill(value_t, [&](size_t b) { return fns[b].value_at(L[b]); });  // the left limit on a jump at L
        for (size_t j = 0; j < n; ++j) {
            double most = 0;
            fill(len_t[j], [&](size_t b) {
                double len = cuts[b][j + 1] - cuts[b][j];
                most = std::max(most, len);
                return len;
            });
            c->note_big_m(most);  // the lengths multiply z_j in the rows of the pieces
            // a jump left of L is in f(L), one right of U never reached
            fill(jump_t[j], [&](size_t b) {
                const auto &p = fns[b].points;
                bool jump = j > 0 && j + 1 < n && p[j - 1] == p[j];
                double height = jump && p[j] >= L[b] && p[j] <= U[b] ? fns[b].slopes[j] : 0.0;
                c->note_big_m(std::fabs(height));  // a height multiplies z_j-1 in the value
                return height;
            });
            Sym &ds = c->ps_.sym(dn[j]);
            ds.lo_all = 0.0;
            ds.hi_all = most;
        }
    }
};

namespace {

// `x` in parentheses.
py::dict parenthesized(py::object x) {
    py::dict d = node(NodeType::parenthesized_expression);
    d["expression"] = x;
    return d;
}

// Whether the functions of every binding, with an argument integral or not,
// take integral values at integral points, and are convex or concave.
struct PwlShape {
    bool integral, convex, concave;
};
PwlShape shape_of(const std::vector<PwlNumbers> &fns, size_t n, bool integral) {
    bool convex = true, concave = true, jumps = false;
    for (auto &f : fns) {
        integral = integral && whole(f.value_at(f.points.empty() ? 0.0 : f.points[0]));
        for (double v : f.slopes) integral = integral && whole(v);
        for (double v : f.points) integral = integral && whole(v);
        for (size_t j = 1; j + 1 < n; ++j) jumps = jumps || f.points[j - 1] == f.points[j];
        for (size_t j = 1; j < n; ++j) {
            convex = convex && f.slopes[j] >= f.slopes[j - 1];
            concave = concave && f.slopes[j] <= f.slopes[j - 1];
        }
    }
    return {integral, convex && !jumps, concave && !jumps};
}

}  // namespace

// A function whose slopes, breakpoints or anchor read loop indices: each
// binding its own function, its numbers tables over the indices. Convex (or
// concave) at every binding where the position allows: one row per piece.
// Otherwise the segments of each binding over the range its own argument
// takes, with the binaries always chained (a binding may have a jump where
// another has none).
py::object ColumnLowering::encode_piecewise_per_binding(const py::dict &pw, int pol) {
    py::list reads;
    for (const char *k : {"argument", "slope_nodes", "point_nodes", "anchor_nodes"}) reads.append(pw[k]);
    if (pw.contains("head")) reads.append(pw["head"]);
    std::vector<Index> free = free_indices(pw, reads);
    py::object arg = walk(pw["argument"], 0);
    Bounder bd(c_);
    py::dict at_key;  // binding key -> position in `fns`
    std::vector<PwlNumbers> fns;
    std::vector<py::tuple> keys;
    std::string why;
    bd.each_binding(pw, place(), binders_, [&](Env &env) {
        py::tuple k = binding_key(c_.evaluator, free, env);
        if (at_key.contains(k)) return;
        std::string w;
        PwlNumbers f = numbers_at(c_.evaluator, pw, env, w);
        if (w.empty() && !fns.empty() && f.slopes.size() != fns.front().slopes.size())
            w = "its number of pieces differs between bindings";
        if (w.empty() && f.slopes.size() < 1) w = "it has no pieces";
        if (!w.empty() && why.empty()) why = w + " where " + binding_text(free, k);
        at_key[k] = py::int_(fns.size());
        fns.push_back(std::move(f));
        keys.push_back(k);
    });
    if (!why.empty()) refuse(pw, "this piecewise function is not one: " + why);
    const size_t n = fns.empty() ? 1 : fns.front().slopes.size();
    std::vector<Dom> dims;
    for (auto &i : free) dims.push_back(i.dom);
    // a table of the given entries, declared now; `later` fills it once the whole model is read
    auto table = [&](const std::function<double(const PwlNumbers &)> &entry) {
        std::string name = c_.fresh("_pwt");
        py::object value = table_of(free, at_key, [&](size_t b) { return entry(fns[b]); });
        Sym s;
        s.kind = SK::Param;
        s.ty = Ty{Base::Float};
        s.dims = dims;
        s.line = at_.line;
        s.value = value;
        c_.define(name, s);
        c_.emit_indexed(name, dims, value);
        return name;
    };
    auto [integral, convex, concave] = shape_of(fns, n, c_.integral_node(arg));
    auto slope_of = [](size_t j) { return [j](const PwlNumbers &f) { return f.slopes[j]; }; };
    if (n == 1 || (convex && pol > 0) || (concave && pol < 0)) {
        // piece j: c_j + s_j x, from the piece's own breakpoint
        std::vector<std::string> cs, ss;
        for (size_t j = 0; j < n; ++j) {
            cs.push_back(table([j](const PwlNumbers &f) {
                double at = f.points.empty() ? 0.0 : f.points[j == 0 ? 0 : j - 1];
                return f.value_at(at) - f.slopes[j] * at;
            }));
            ss.push_back(table(slope_of(j)));
        }
        auto piece = [&](size_t j) {
            return binop_node("+", ref(cs[j], free), binop_node("*", ref(ss[j], free), parenthesized(arg)));
        };
        if (n == 1) return parenthesized(piece(0));
        return epigraph(*this, pw, free, integral, n, convex && pol > 0 ? ">=" : "<=", piece);
    }
    auto [dn, zn] = segment_columns(n, integral, free, pw);
    // the range's start, the value there, the lengths and the jumps' heights: filled once the whole model is read
    auto zero = [](const PwlNumbers &) { return 0.0; };
    std::string lo_t = table(zero), value_t = table(zero);
    std::vector<std::string> len_t, jump_t, slope_t;
    for (size_t j = 0; j < n; ++j) {
        len_t.push_back(table(zero));
        jump_t.push_back(table(zero));
        slope_t.push_back(table(slope_of(j)));
    }
    py::list rows;
    py::object total = ref(lo_t, free);
    for (size_t j = 0; j < n; ++j) total = binop_node("+", total, ref(dn[j], free));
    rows.append(row_node("==", arg, total));
    for (size_t j = 0; j < n; ++j) rows.append(row_node("<=", ref(dn[j], free), ref(len_t[j], free)));
    for (size_t j = 0; j + 1 < n; ++j) {
        rows.append(row_node(">=", ref(dn[j], free), binop_node("*", ref(len_t[j], free), ref(zn[j], free))));
        rows.append(
            row_node("<=", ref(dn[j + 1], free), binop_node("*", ref(len_t[j + 1], free), ref(zn[j], free))));
        if (j > 0) rows.append(row_node("<=", ref(zn[j], free), ref(zn[j - 1], free)));
    }
    emit(rows);
    Lowering *c = &c_;
    Place at = place();
    std::vector<py::dict> around = binders_;
    py::dict pwd = pw;
    c_.tree.defer(PerBindingFill{c, at, around, pwd, arg, free, fns, at_key, dims, integral, n, lo_t, value_t, len_t,
                                 jump_t, dn});
    // the value: f(L) + sum_j slope_j * d_j + the heights of the jumps passed
    py::object value = ref(value_t, free);
    for (size_t j = 0; j < n; ++j) {
        value = binop_node("+", value, binop_node("*", ref(slope_t[j], free), ref(dn[j], free)));
        if (j > 0) value = binop_node("+", value, binop_node("*", ref(jump_t[j], free), ref(zn[j - 1], free)));
    }
    return parenthesized(value);
}

py::object ColumnLowering::encode_piecewise(const py::dict &pw, int pol) {
    if (pw.contains("slope_nodes")) return encode_piecewise_per_binding(pw, pol);
    std::vector<double> slopes, points;
    for (auto v : py::reinterpret_borrow<py::list>(pw["slopes"])) slopes.push_back(v.cast<double>());
    for (auto v : py::reinterpret_borrow<py::list>(pw["points"])) points.push_back(v.cast<double>());
    double x0 = py::object(pw["x0"]).cast<double>(), y0 = py::object(pw["y0"]).cast<double>();
    std::vector<Index> free = free_indices(pw, pw["argument"]);
    py::object arg = walk(pw["argument"], 0);
    auto value_at = [slopes, points, x0, y0](double z) { return pwl_value(slopes, points, x0, y0, z); };
    // integral at every integral argument, and the argument integral: the columns may be integer
    bool integral = whole(value_at(points.empty() ? 0.0 : points[0])) && c_.integral_node(arg);
    for (double v : slopes) integral = integral && whole(v);
    for (double v : points) integral = integral && whole(v);
    // piece j as an affine function c + s x of the argument
    auto piece = [&](size_t j) {
        double s = slopes[j];
        double at = points.empty() ? 0.0 : points[j == 0 ? 0 : j - 1];
        return binop_node("+", num_lit(py::float_(value_at(at) - s * at)),
                          binop_node("*", num_lit(py::float_(s)), parenthesized(arg)));
    };
    if (slopes.size() == 1) return parenthesized(piece(0));
    // piece j is a jump where the breakpoints around it are equal (its number the height)
    auto jump = [&](size_t j) { return j > 0 && j + 1 < slopes.size() && points[j - 1] == points[j]; };
    bool convex = true, concave = true, jumps = false;
    for (size_t j = 1; j < slopes.size(); ++j) jumps = jumps || jump(j);
    for (size_t j = 1; j < slopes.size(); ++j) {
        convex = convex && !jumps && slopes[j] >= slopes[j - 1];
        concave = concave && !jumps && slopes[j] <= slopes[j - 1];
    }
    if ((convex && pol > 0) || (concave && pol < 0))
        return epigraph(*this, pw, free, integral, slopes.size(), convex && pol > 0 ? ">=" : "<=", piece);
    // binaries over the argument's range [L, U], cut at every breakpoint (a
    // piece outside the range has length 0); L, U and the lengths are written
    // once the whole model is read, when every row that bounds a column is known
    size_t n = slopes.size();
    auto [dn, zn] = segment_columns(n, integral, free, pw);
    py::dict lo_lit = pending_number(), value_lit = pending_number();
    // the coefficients of d_1 in the argument and in the value: 1 and slope_1,
    // or -1 and -slope_1 where the first piece is a ray going left
    py::dict first_sign = pending_number(), first_slope = pending_number();
    std::vector<std::vector<py::dict>> len_lits(n);  // every literal standing for len_j
    auto len_lit = [&](size_t j) {
        py::dict d = pending_number();
        len_lits[j].push_back(d);
        return d;
    };
    py::list rows;
    py::object total = binop_node("+", lo_lit, binop_node("*", first_sign, ref(dn[0], free)));
    for (size_t j = 1; j < n; ++j) total = binop_node("+", total, ref(dn[j], free));
    rows.append(row_node("==", arg, total));
    std::vector<py::dict> caps, fills, opens;  // d_j <= len_j; d_j >= len_j z_j; d_j+1 <= len_j+1 z_j
    for (size_t j = 0; j < n; ++j) {
        caps.push_back(row_node("<=", ref(dn[j], free), len_lit(j)));
        rows.append(caps.back());
    }
    for (size_t j = 0; j + 1 < n; ++j) {
        fills.push_back(row_node(">=", ref(dn[j], free), binop_node("*", len_lit(j), ref(zn[j], free))));
        opens.push_back(row_node("<=", ref(dn[j + 1], free), binop_node("*", len_lit(j + 1), ref(zn[j], free))));
        rows.append(fills.back());
        rows.append(opens.back());
    }
    // a segment of length 0 does not order the binaries around it: they are chained
    if (jumps)
        for (size_t j = 1; j + 1 < n; ++j) rows.append(row_node("<=", ref(zn[j], free), ref(zn[j - 1], free)));
    std::vector<py::object> jump_lits(n);  // null objects (a py::dict made empty would count as a jump)
    for (size_t j = 0; j < n; ++j)
        if (jump(j)) jump_lits[j] = pending_number();
    RayRows rays = ray_rows(*this, dn, zn, free);
    emit(rows);
    Lowering *c = &c_;
    Place at = place();
    std::vector<py::dict> around = binders_;
    PwlSegments seg{pw,        arg,   lo_lit,          value_lit,      first_sign,     first_slope,
                    len_lits,  jump_lits, points,      slopes,         x0,             y0,
                    integral,  caps,  fills,           opens,          rays.left_free, rays.right_free,
                    rays.left_ray, rays.right_ray};
    c_.tree.defer([c, at, around, seg, dn] {
        std::vector<double> his = settle_segments(c, at, around, seg);
        for (size_t j = 0; j < his.size(); ++j) {
            Sym &ds = c->ps_.sym(dn[j]);
            ds.lo_all = 0.0;
            ds.hi_all = his[j];
        }
    });
    // the value: f(L) + sum_j slope_j * d_j, a jump's height where its binary says the argument is past it
    py::object value = binop_node("+", value_lit, binop_node("*", first_slope, ref(dn[0], free)));
    for (size_t j = 1; j < n; ++j)
        value = binop_node("+", value,
                           jump(j) ? binop_node("*", jump_lits[j], ref(zn[j - 1], free))
                                   : binop_node("*", num_lit(py::float_(slopes[j])), ref(dn[j], free)));
    return parenthesized(value);
}

}  // namespace qc
