// The lowering of max, min, abs and piecewise-linear functions over decisions
// into columns and rows, shared by lower_minmax.cpp and lower_piecewise.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>

#include "bindings_limit.hpp"
#include "comparison.hpp"
#include "lower/lowering.hpp"
#include "parse/typing.hpp"

namespace qc {

struct Interval {
    double lo = 0, hi = 0;
};

// A loop index a made column is indexed by.
struct Index {
    std::string name;
    Dom dom;
};

inline double mul0(double a, double b) { return a == 0 || b == 0 ? 0.0 : a * b; }

inline Interval mul(Interval a, Interval b) {
    double c[4] = {mul0(a.lo, b.lo), mul0(a.lo, b.hi), mul0(a.hi, b.lo), mul0(a.hi, b.hi)};
    return {*std::min_element(c, c + 4), *std::max_element(c, c + 4)};
}

// A node `l op r` of the given type: an operation, or a row.
inline py::dict two_sided(NodeType type, const char *op, py::object l, py::object r) {
    py::dict d = node(type);
    d["op"] = py::str(op);
    d["left"] = l;
    d["right"] = r;
    return d;
}

inline py::dict binop_node(const char *op, py::object l, py::object r) { return two_sided(NodeType::binop, op, l, r); }

inline py::dict row_node(const char *op, py::object l, py::object r) { return two_sided(NodeType::constraint, op, l, r); }

// A number written once the whole model is read (a big-M, a range end); a
// row holding one bounds no column until then.
inline py::dict pending_number() {
    py::dict d = num_lit(py::float_(0.0));
    d["_pending"] = py::bool_(true);
    return d;
}

inline void settle(const py::handle &n, double v) {
    py::dict d = py::reinterpret_borrow<py::dict>(n);
    d["value"] = py::float_(v);
    if (d.contains("_pending")) PyDict_DelItemString(d.ptr(), "_pending");
}

inline bool holds_pending(const py::handle &n) {
    return bool(find_node(n, [](py::handle x) { return PyDict_GetItemString(x.ptr(), "_pending") != nullptr; }));
}

// The model text from `from` to the last token read, its white space run
// together: what the user wrote for the node being made.
inline std::string written_text(const Parser &c, const Token &from) {
    const auto &toks = c.tokens().toks;
    size_t p = c.mark();
    if (p == 0 || p > toks.size()) return std::string();
    const Token &last = toks[p - 1];
    if (last.off < from.off) return std::string();
    std::string_view all(c.tokens().src.text);
    size_t end = std::min<size_t>(all.size(), size_t(last.off) + last.len);
    if (from.off >= end) return std::string();
    std::string out;
    for (char ch : all.substr(from.off, end - from.off)) {
        bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : ch;
    }
    return qcore::shortened(out, 120);
}

// True when a max, min, abs or piecewise node lies inside `n`.
inline bool holds_lowerable(const py::handle &n) {
    return bool(find_node(n, [](py::handle x) { return is_type(x, "_minmax") || is_type(x, "_pwl"); }));
}

// The terms of a max/min node, each a dict with its "expression" (and
// "iterators" where it runs over a set). An abs node holds its argument a
// once; its terms are a and -(a), made here.
inline py::list minmax_terms(const py::handle &mm) {
    py::list parts = py::reinterpret_borrow<py::list>(mm["parts"]);
    PyObject *abs = PyDict_GetItemString(mm.ptr(), "_abs");
    if (!abs || !PyObject_IsTrue(abs)) return parts;
    py::object a = parts[0]["expression"];
    py::dict pos, neg;
    pos["expression"] = a;
    py::dict m = node(NodeType::uminus);
    py::dict par = node(NodeType::parenthesized_expression);
    par["expression"] = a;
    m["value"] = par;
    neg["expression"] = m;
    py::list out;
    out.append(pos);
    out.append(neg);
    return out;
}
// One row `term op other` (or `other op term`) per term of a maximum or minimum.
void rows_per_term(const py::object &mm, const std::string &op, const py::object &other, bool term_left,
                   py::list &out);
// A maximum or minimum whose terms hold no other one (nor a piecewise function).
bool plain_minmax(const py::object &mm);

// Where a node stands in the model: the loops around its statement (their
// filters), for reading the data under every binding later.
struct Place {
    std::vector<int> scope;
    std::vector<Ex> guards;
};

// The name a node reads as a decision column (a plain or indexed name), else ""
// (lower_direction.cpp).
std::string column_name(const Lowering &c, const py::handle &n);
// Whether a decision column is read anywhere inside `n`.
bool reads_column(const Lowering &c, const py::handle &n);

// Refuses a max, min, abs or piecewise node at its own place in the model text.
[[noreturn]] inline void refuse_at(const Lowering &c, const py::dict &n, const std::string &msg) {
    uint32_t line = static_cast<uint32_t>(PyLong_AsLong(py::object(n["_line"]).ptr()));
    uint32_t col = static_cast<uint32_t>(PyLong_AsLong(py::object(n["_col"]).ptr()));
    py::object exc = front_semantic_error()(qcore::to_pystr(msg), line);
    place_error(exc, c.source().name, c.source().text, line, col);
    qcore::raise_obj(exc);
}

// Bounds of linear terms over decisions, read from the columns' declared
// ranges, the rows that bound a single column (`x <= 5`, `forall(i in I)
// x[i] >= lo[i]`, wherever they stand in the model) and the data.
class Bounder {
public:
    explicit Bounder(Lowering &c) : c_(c) {}
    std::vector<std::string> unbounded;  // columns found without finite bounds

    bool reads_column(const py::handle &n) const { return qc::reads_column(c_, n); }

    Interval range(const py::handle &n, Env &env) {
        qcore::RecursionGuard guard(" while bounding max, min and abs");
        std::string ty = node_type(n);
        if (ty == "parenthesized_expression") return range(n["expression"], env);
        if (ty == "name" || ty == "indexed_name") {
            std::string name = qcore::str(n[ty == "name" ? "value" : "name"]);
            if (const Sym *s = column(name, env)) {
                auto [lo, hi] = c_.column_range(*s);
                book();
                py::dict bk = py::reinterpret_borrow<py::dict>(c_.entry_bounds);
                if (bk.contains(py::str(name))) {
                    py::dict entries = bk[py::str(name)];
                    py::object key = ty == "name" ? py::object(py::tuple()) : entry_key(n["dimensions"], env);
                    if (entries.contains(key)) {
                        py::list b = entries[key];
                        lo = std::max(lo, b[0].cast<double>());
                        hi = std::min(hi, b[1].cast<double>());
                    }
                }
                if ((!std::isfinite(lo) || !std::isfinite(hi)) &&
                    std::find(unbounded.begin(), unbounded.end(), name) == unbounded.end())
                    unbounded.push_back(name);
                return {lo, hi};
            }
        }
        if (!reads_column(n)) {
            double v = number(n, env);
            if (std::isnan(v)) return {-HUGE_VAL, HUGE_VAL};
            return {v, v};
        }
        if (ty == "uminus") {
            Interval a = range(n["value"], env);
            return {-a.hi, -a.lo};
        }
        if (ty == "sum") {
            Interval acc;
            c_.evaluator.iterate(n["iterators"], 0, filter_of(n), env, [&] {
                Interval t = range(n["expression"], env);
                acc = {acc.lo + t.lo, acc.hi + t.hi};
            });
            return acc;
        }
        if (ty == "conditional")
            return qcore::truthy(c_.evaluator.eval(n["condition"], env)) ? range(n["then"], env) : range(n["else"], env);
        if (ty == "binop") {
            std::string op = qcore::str(n["op"]);
            if (qcore::cmp::is_comparison(op)) return {0, 1};
            Interval a = range(n["left"], env), b = range(n["right"], env);
            if (op == "+") return {a.lo + b.lo, a.hi + b.hi};
            if (op == "-") return {a.lo - b.hi, a.hi - b.lo};
            if (op == "*") return mul(a, b);
            if (op == "/" && b.lo == b.hi && b.lo != 0 && std::isfinite(b.lo)) return mul(a, {1 / b.lo, 1 / b.lo});
        }
        if (ty == "and" || ty == "or" || ty == "not" || ty == "implies") return {0, 1};
        return {-HUGE_VAL, HUGE_VAL};
    }

    // Every binding of the loops at `place`, then of the sums and parts `around`
    // (outermost first); a failure to read the data refuses `n`.
    void each_binding(const py::dict &n, const Place &place, const std::vector<py::dict> &around,
                      const std::function<void(Env &)> &body) {
        std::vector<int> outer;
        for (int id : place.scope)
            if (!c_.iter(id).pattern) outer.push_back(id);
        Env env;
        saved_ = c_.swap_guards(place.guards);  // the guards of the place, the current ones kept
        struct Restore {
            Lowering &c;
            std::vector<Ex> &saved;
            ~Restore() { saved = c.swap_guards(std::move(saved)); }
        } restore{c_, saved_};
        std::function<void(size_t)> inner = [&](size_t j) {
            if (j == around.size()) {
                body(env);
                return;
            }
            const py::dict &b = around[j];
            py::object filter = filter_of(b);
            if (!b.contains("iterators")) {
                if (!filter.is_none() && !qcore::truthy(c_.evaluator.eval(filter, env))) return;
                inner(j + 1);
                return;
            }
            c_.evaluator.iterate(b["iterators"], 0, filter, env, [&] { inner(j + 1); });
        };
        double weight = 1;  // the bindings of the loops listed so far
        std::function<void(size_t)> loops = [&](size_t k) {
            if (k == outer.size()) {
                if (!c_.excluded_by_guards(outer, env)) inner(0);
                return;
            }
            const Iter &it = c_.iter(outer[k]);
            py::object dom = c_.evaluator.domain_values(it.range_node, env);
            // weighed before it is listed: a loop over a huge range is refused by name
            Py_ssize_t size = PyObject_Length(dom.ptr());
            double count = size >= 0 ? static_cast<double>(size) : HUGE_VAL;
            if (size < 0) PyErr_Clear();
            if (!(weight * count <= qcore::kMaxBindings))
                semantic_error(qcore::too_many_bindings_text("the loop over " + it.user, weight * count), 0);
            const double saved = weight;
            weight *= count;
            struct Unweigh {
                double &w;
                double was;
                ~Unweigh() { w = was; }
            } unweigh{weight, saved};
            py::list values = PyList_Check(dom.ptr()) ? py::reinterpret_borrow<py::list>(dom)
                                                      : qcore::steal(PySequence_List(dom.ptr()));
            for (auto v : values) {
                env.emplace_back(it.name, py::reinterpret_borrow<py::object>(v));
                loops(k + 1);
                env.pop_back();
            }
        };
        try {
            loops(0);
        } catch (py::error_already_set &err) {
            if (err.matches(PyExc_MemoryError) || err.matches(PyExc_KeyboardInterrupt) ||
                err.matches(PyExc_RecursionError) || err.matches(front_syntax_error()))
                throw;
            refuse_at(c_, n, "'" + qcore::str(n["_what"]) +
                                 "' here needs bounds on its terms, which cannot be read from the data: " +
                                 qcore::str(err.value()));
        }
    }

    // the names found unbounded, for a message
    std::string unbounded_names() const {
        std::string names;
        for (auto &u : unbounded) names += (names.empty() ? "'" : ", '") + u + "'";
        return names.empty() ? std::string()
                             : ": " + names + " " + (unbounded.size() == 1 ? "has" : "have") + " no finite bounds";
    }

private:
    Lowering &c_;
    std::vector<Ex> saved_;

    static py::object filter_of(const py::handle &n) {
        py::dict d = py::reinterpret_borrow<py::dict>(n);
        return d.contains("index_constraint") ? py::object(d["index_constraint"]) : py::object(py::none());
    }

    const Sym *column(const std::string &name, const Env &env) {
        for (auto &b : env)
            if (b.first == name) return nullptr;
        auto *it = c_.find_sym(name);
        return it && it->kind == SK::Dvar ? it : nullptr;
    }

    double number(const py::handle &n, Env &env) {
        py::object v = c_.evaluator.eval(n, env);
        if (!(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))) return std::numeric_limits<double>::quiet_NaN();
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) qcore::throw_current();
        return d;
    }

    // the index values of one entry, as the data keys it
    py::object entry_key(const py::handle &dims, Env &env) {
        py::list key;
        for (auto d : dims) {
            std::string ty = node_type(d);
            if (ty == "number_literal_index") key.append(d["value"]);
            else if (ty == "name_reference_index") key.append(c_.evaluator.lookup_name(qcore::str(d["name"]), env));
            else if (ty == "field_access_index") {
                py::dict fa = node(NodeType::field_access);
                fa["base"] = d["base"];
                fa["field"] = d["field"];
                key.append(c_.evaluator.eval(fa, env));
            } else key.append(c_.evaluator.eval(d, env));
        }
        return py::tuple(key);
    }

    // A row `column op data`: the column and the side of data, with the operator read from the column.
    bool bound_row(const py::handle &r, std::string &op, py::object &col, py::object &other) const {
        if (!is_type(r, "constraint")) return false;
        op = qcore::str(r["op"]);
        if (op != "<=" && op != ">=" && op != "==" && op != "<" && op != ">") return false;
        py::object l = r["left"], rt = r["right"];
        while (is_type(l, "parenthesized_expression")) l = l["expression"];
        while (is_type(rt, "parenthesized_expression")) rt = rt["expression"];
        auto is_col = [&](const py::object &x) { return !column_name(c_, x).empty(); };
        if (holds_pending(l) || holds_pending(rt)) return false;
        if (is_col(l) && !reads_column(rt)) {
            col = l, other = rt;
            return true;
        }
        if (is_col(rt) && !reads_column(l)) {
            col = rt, other = l;
            op = qcore::cmp::mirrored(op);
            return true;
        }
        return false;
    }

    bool holds_bound_row(const py::handle &rows) const {
        for (auto r : rows) {
            if (is_type(r, "forall_constraint") && holds_bound_row(r["constraints"])) return true;
            std::string op;
            py::object col, other;
            if (bound_row(r, op, col, other)) return true;
        }
        return false;
    }

    void scan(const py::handle &rows, Env &env, py::dict &bk) {
        for (auto r : rows) {
            if (is_type(r, "forall_constraint")) {
                if (!holds_bound_row(r["constraints"])) continue;
                try {
                    c_.evaluator.iterate(r["iterators"], 0, filter_of(r), env, [&] { scan(r["constraints"], env, bk); });
                } catch (py::error_already_set &err) {
                    // a bound that cannot be read is no bound
                    if (err.matches(PyExc_MemoryError) || err.matches(PyExc_KeyboardInterrupt) ||
                        err.matches(PyExc_RecursionError))
                        throw;
                }
                continue;
            }
            std::string op;
            py::object col, other;
            if (!bound_row(r, op, col, other)) continue;
            double v;
            py::object key;
            try {
                v = number(other, env);
                key = is_type(col, "name") ? py::object(py::tuple()) : entry_key(col["dimensions"], env);
            } catch (py::error_already_set &err) {
                if (err.matches(PyExc_MemoryError) || err.matches(PyExc_KeyboardInterrupt) ||
                    err.matches(PyExc_RecursionError))
                    throw;
                continue;
            }
            if (std::isnan(v)) continue;
            py::str name(qcore::str(col[is_type(col, "name") ? "value" : "name"]));
            if (!bk.contains(name)) bk[name] = py::dict();
            py::dict entries = bk[name];
            py::list b;
            if (entries.contains(key)) {
                b = entries[key];
            } else {
                b.append(py::float_(-HUGE_VAL));
                b.append(py::float_(HUGE_VAL));
                entries[key] = b;
            }
            if (op != "<=" && op != "<") b[0] = py::float_(std::max(b[0].cast<double>(), v));
            if (op != ">=" && op != ">") b[1] = py::float_(std::min(b[1].cast<double>(), v));
        }
    }

    // the bounds rows give single entries, read once from every row of the model
    void book() {
        if (!c_.entry_bounds.is_none()) return;
        py::dict bk;
        Env env;
        scan(c_.tree.rows(), env, bk);
        c_.entry_bounds = bk;
    }
};

// A max/min over decisions replaced by a column: `z >= every term` (a maximum;
// `<=` for a minimum) where the position only ever pushes z down (up), and
// otherwise the exact selector form
//   z >= t_k,   z <= t_k + M_k (1 - s_k),   sum_k s_k = 1,   s_k binary,
// with M_k = (largest upper bound of any term) - (lower bound of t_k), the
// bounds read once the whole model is read (Bounder).
class ColumnLowering {
public:
    ColumnLowering(Lowering &c, py::list &out, const Token &at) : c_(c), out_(out), at_(at) {}
    // a sum (or a term of a maximum) around what is walked next: its indices bind the columns made
    void bind(const py::dict &around) { binders_.push_back(around); }

    py::object walk(const py::handle &n, int pol) {
        qcore::RecursionGuard guard(" while lowering max, min and abs");
        if (PyList_Check(n.ptr())) {
            py::list l = py::reinterpret_borrow<py::list>(n);
            py::list copy;
            bool changed = false;
            for (auto x : l) {
                py::object y = walk(x, 0);
                changed = changed || y.ptr() != x.ptr();
                copy.append(y);
            }
            return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(n);
        }
        if (!PyDict_Check(n.ptr())) return py::reinterpret_borrow<py::object>(n);
        std::string ty = node_type(n);
        if (ty == "_minmax") return encode_minmax(py::reinterpret_borrow<py::dict>(n), pol);
        if (ty == "_pwl") return encode_piecewise(py::reinterpret_borrow<py::dict>(n), pol);
        py::dict d = py::reinterpret_borrow<py::dict>(n);
        // the polarity each child is read with
        auto child_pol = [&](const std::string &key) -> int {
            if (ty == "parenthesized_expression") return pol;
            if (ty == "uminus") return -pol;
            if (ty == "sum") return key == "expression" ? pol : 0;
            if (ty != "binop") return 0;
            std::string op = qcore::str(d["op"]);
            if (op == "+") return pol;
            if (op == "-") return key == "left" ? pol : -pol;
            if (op == "*" || op == "/") {
                const char *other = key == "left" ? "right" : "left";
                if (op == "/" && key == "right") return 0;
                if (pol == 0 || !d.contains(other) || !holds_lowerable(d[key.c_str()])) return 0;
                if (is_type(d[other], "number")) {
                    double v = PyFloat_AsDouble(py::object(d[other]["value"]).ptr());
                    if (PyErr_Occurred()) {
                        PyErr_Clear();
                        return 0;
                    }
                    return v > 0 ? pol : v < 0 ? -pol : 0;
                }
                // a factor of data: its sign over every binding around
                Bounder bd(c_);
                if (bd.reads_column(d[other])) return 0;
                double lo = HUGE_VAL, hi = -HUGE_VAL;
                try {
                    py::dict at = node(NodeType::_factor);
                    at["_what"] = py::str("*");
                    at["_line"] = py::int_(at_.line);
                    at["_col"] = py::int_(at_.col);
                    bd.each_binding(at, place(), binders_, [&](Env &env) {
                        Interval f = bd.range(d[other], env);
                        lo = std::min(lo, f.lo);
                        hi = std::max(hi, f.hi);
                    });
                } catch (py::error_already_set &err) {
                    if (err.matches(PyExc_MemoryError) || err.matches(PyExc_KeyboardInterrupt)) throw;
                    return 0;
                }
                if (lo > hi) return 0;
                return lo >= 0 && hi > 0 ? pol : hi <= 0 && lo < 0 ? -pol : 0;
            }
            return 0;
        };
        bool sum = ty == "sum";
        if (sum) binders_.push_back(d);
        py::dict copy;
        bool changed = false;
        for (auto kv : d) {
            py::object v = py::reinterpret_borrow<py::object>(kv.second);
            py::object w = v;
            if (PyDict_Check(v.ptr()) || PyList_Check(v.ptr())) w = walk(v, child_pol(qcore::str(kv.first)));
            changed = changed || w.ptr() != v.ptr();
            copy[kv.first] = w;
        }
        if (sum) binders_.pop_back();
        return changed ? py::object(copy) : py::object(d);
    }


    py::object encode_minmax(const py::dict &mm, int pol);
    py::list lowered_terms(const py::dict &mm, int pol, bool convex, bool abs);
    py::object selector_rows(const py::dict &mm, const py::list &parts, const std::vector<Index> &free,
                             const std::string &z, const py::object &zref, bool is_max, std::vector<py::dict> &bigs,
                             std::vector<py::dict> &picks, py::list &rows);
    py::object encode_piecewise(const py::dict &pw, int pol);
    py::object encode_piecewise_per_binding(const py::dict &pw, int pol);
    // its tables filled once the whole model is read (piecewise.cpp)
    struct PerBindingFill;
    // the segment columns d_1..d_n of a piecewise function and its binaries z_1..z_n-1
    struct SegmentColumns {
        std::vector<std::string> d, z;
    };
    SegmentColumns segment_columns(size_t n, bool integral, const std::vector<Index> &free, const py::dict &pw);

    Lowering &c_;
    py::list &out_;
    const Token &at_;
    std::vector<py::dict> binders_;  // sums and parts of maxima around the node being walked

    [[noreturn]] void refuse(const py::dict &mm, const std::string &msg) { refuse_at(c_, mm, msg); }

    Place place() const { return Place{c_.scope(), c_.guards()}; }

    py::object ref(const std::string &name, const std::vector<Index> &ix) {
        if (ix.empty()) {
            py::dict d = node(NodeType::name);
            d["value"] = py::str(name);
            return d;
        }
        py::dict d = node(NodeType::indexed_name);
        d["name"] = py::str(name);
        py::list dims;
        for (auto &i : ix) {
            py::dict r = node(NodeType::name_reference_index);
            r["name"] = py::str(i.name);
            dims.append(r);
        }
        d["dimensions"] = dims;
        return d;
    }

    // `of` (a max, min, abs or piecewise node) names the column in messages by
    // what the user wrote, `role` before it ("the argument of "), with its place
    // and the indices the column runs over
    void declare(const std::string &name, const char *vt, const std::vector<Index> &ix,
                 const py::dict *of = nullptr, const char *role = "") {
        std::vector<Dom> dims;
        for (auto &i : ix) dims.push_back(i.dom);
        c_.emit_dvar(name, vt, dims);
        if (of && of->contains("_text") && c_.tree.declared() > 0) {
            py::dict d = py::reinterpret_borrow<py::dict>(c_.tree.declaration(c_.tree.declared() - 1));
            d["_shown"] = py::str(std::string(role) + "'" + qcore::str((*of)["_text"]) + "' (" + c_.tokens().src.name +
                                  ":" + qcore::str((*of)["_line"]) + ":" + qcore::str((*of)["_col"]) + ")");
            py::list names;
            for (auto &i : ix) names.append(py::str(i.name));
            d["_shown_index"] = names;
        }
        Sym s;
        s.kind = SK::Dvar;
        bool b = std::string(vt) == "boolean";
        s.ty = Ty{b ? Base::Bool : std::string(vt).rfind("int", 0) == 0 ? Base::Int : Base::Float};
        s.dims = dims;
        s.line = at_.line;
        s.boolean = b;
        s.var_type = vt;
        if (b) s.lb = 0.0, s.ub = 1.0;
        c_.define(name, std::move(s));
        c_.taken.insert(name);
    }

    // ---- the indices a column made for a node needs
    // The values an iterator entry runs over, as a dimension, when known from the data alone.
    std::optional<Dom> dom_of(const py::handle &range) const {
        std::string ty = node_type(range);
        if (ty == "range_specifier" && is_type(range["start"], "number") && is_type(range["end"], "number")) {
            py::object a = range["start"]["value"], b = range["end"]["value"];
            if (!PyLong_Check(a.ptr()) || !PyLong_Check(b.ptr())) return std::nullopt;
            Dom d;
            d.is_range = true;
            d.lo = PyLong_AsLongLong(a.ptr());
            d.hi = PyLong_AsLongLong(b.ptr());
            return d;
        }
        if (ty == "named_range" || ty == "named_set") {
            std::string nm = qcore::str(range["name"]);
            for (auto &it : c_.all_iters())
                if (it.const_domain && !it.pattern && it.dom.name == nm) return it.dom;
        }
        return std::nullopt;
    }

    // names a node reads that no iterator inside it binds
    static void free_names(const py::handle &n, std::vector<std::string> &bound, std::unordered_set<std::string> &out) {
        if (PyList_Check(n.ptr())) {
            for (auto x : n) free_names(x, bound, out);
            return;
        }
        if (!PyDict_Check(n.ptr())) return;
        py::dict d = py::reinterpret_borrow<py::dict>(n);
        std::string ty = node_type(n);
        auto note = [&](const py::handle &v) {
            std::string nm = qcore::str(v);
            if (std::find(bound.begin(), bound.end(), nm) == bound.end()) out.insert(nm);
        };
        if (ty == "name") note(d["value"]);
        if (ty == "name_reference_index") note(d["name"]);
        size_t depth = bound.size();
        if (d.contains("iterators") && PyList_Check(py::object(d["iterators"]).ptr())) {
            for (auto e : py::reinterpret_borrow<py::list>(d["iterators"])) {
                if (!PyDict_Check(e.ptr())) continue;
                py::dict ed = py::reinterpret_borrow<py::dict>(e);
                if (ed.contains("range")) free_names(ed["range"], bound, out);
                if (ed.contains("iterator")) bound.push_back(qcore::str(ed["iterator"]));
            }
        }
        for (auto kv : d)
            if (qcore::str(kv.first) != "iterators") free_names(kv.second, bound, out);
        bound.resize(depth);
    }

    // The loop indices around the node (enclosing loops, sums and parts) that it reads, outermost first.
    std::vector<Index> free_indices(const py::dict &mm, const py::handle &n) {
        struct Around {
            std::string name, shown;
            std::optional<Dom> dom;
            py::object range;
            size_t binders = 0;  // the sums and parts around the node that bind it, counted from outside
        };
        std::vector<Around> around;
        for (int id : c_.scope()) {
            const Iter &it = c_.iter(id);
            if (it.pattern) continue;
            around.push_back({it.name, it.user, it.const_domain ? std::optional<Dom>(it.dom) : std::nullopt,
                              it.range_node, 0});
        }
        for (size_t j = 0; j < binders_.size(); ++j) {
            const py::dict &b = binders_[j];
            if (!b.contains("iterators")) continue;
            for (auto e : py::reinterpret_borrow<py::list>(b["iterators"]))
                around.push_back({qcore::str(e["iterator"]), qcore::str(e["iterator"]), dom_of(e["range"]),
                                  py::reinterpret_borrow<py::object>(e["range"]), j + 1});
        }
        std::unordered_set<std::string> used;
        std::vector<std::string> bound;
        free_names(n, bound, used);
        std::vector<Index> out;
        std::unordered_set<std::string> seen;
        for (size_t k = around.size(); k-- > 0;) {
            const Around &a = around[k];
            if (!used.count(a.name) || seen.count(a.name)) continue;
            seen.insert(a.name);
            out.push_back({a.name, a.dom ? *a.dom : hull_of(mm, a.range, a.binders, a.shown)});
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    // the indices a part of a maximum iterates
    std::vector<Index> own_indices(const py::dict &mm, const py::dict &part) {
        std::vector<Index> out;
        if (!part.contains("iterators")) return out;
        binders_.push_back(part);
        for (auto e : py::reinterpret_borrow<py::list>(part["iterators"])) {
            auto dom = dom_of(e["range"]);
            std::string name = qcore::str(e["iterator"]);
            out.push_back({name, dom ? *dom : hull_of(mm, e["range"], binders_.size(), name)});
        }
        binders_.pop_back();
        return out;
    }

    // An integer range whose bounds read other indices, as one range holding
    // every value it takes over the bindings around the node (the loops at its
    // statement and the first `binders` sums and parts, which bind it).
    Dom hull_of(const py::dict &mm, const py::handle &range, size_t binders, const std::string &shown) {
        if (node_type(range) != "range_specifier") refuse_range(mm, shown);
        Bounder bd(c_);
        std::vector<py::dict> loops(binders_.begin(), binders_.begin() + static_cast<std::ptrdiff_t>(binders));
        long long lo = std::numeric_limits<long long>::max(), hi = std::numeric_limits<long long>::min();
        bool integral = true;
        bd.each_binding(mm, place(), loops, [&](Env &env) {
            py::object a = c_.evaluator.eval(range["start"], env), b = c_.evaluator.eval(range["end"], env);
            if (!PyLong_Check(a.ptr()) || !PyLong_Check(b.ptr())) {
                integral = false;
                return;
            }
            long long x = PyLong_AsLongLong(a.ptr()), y = PyLong_AsLongLong(b.ptr());
            if (PyErr_Occurred()) qcore::throw_current();
            if (x <= y) lo = std::min(lo, x), hi = std::max(hi, y);
        });
        if (!integral) refuse_range(mm, shown);
        Dom d;
        d.is_range = true;
        d.lo = lo <= hi ? lo : 0;
        d.hi = lo <= hi ? hi : 0;
        return d;
    }

    [[noreturn]] void refuse_range(const py::dict &mm, const std::string &index) {
        refuse(mm, "'" + qcore::str(mm["_what"]) + "' over decision variables at this place reads the index '" +
                       index + "', whose values are not a range or set of the data; its encoding needs a column per "
                       "index value, which cannot be declared over them");
    }

    // the rows of one part, under the part's own iterators and filter
    void part_rows(const py::dict &part, py::list rows, py::list &into) {
        if (!part.contains("iterators")) {
            for (auto r : rows) into.append(r);
            return;
        }
        py::dict f = node(NodeType::forall_constraint);
        f["iterators"] = part["iterators"];
        if (part.contains("index_constraint")) f["index_constraint"] = part["index_constraint"];
        f["constraints"] = rows;
        into.append(f);
    }

    // the rows made for a node, under the sums and parts around it, into the output
    void emit(py::list rows) {
        for (size_t j = binders_.size(); j-- > 0;) {
            const py::dict &b = binders_[j];
            if (!b.contains("iterators")) continue;
            py::dict f = node(NodeType::forall_constraint);
            f["iterators"] = b["iterators"];
            if (b.contains("index_constraint")) f["index_constraint"] = b["index_constraint"];
            f["constraints"] = rows;
            py::list wrapped;
            wrapped.append(f);
            rows = wrapped;
        }
        for (auto r : rows) out_.append(r);
    }
};

}  // namespace qc
