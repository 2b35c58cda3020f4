// The upper row of a column equal to abs over a linear argument (lower_abs_bound.hpp).
#include "lower/abs_bound.hpp"

namespace qc {

// Wraps a node in parentheses so that it keeps its grouping once it is composed into a larger
// expression.
static py::dict paren(const py::object &e) {
    py::dict p = node(NodeType::parenthesized_expression);
    p["expression"] = e;
    return p;
}

// A none operand stands for a part that reads no column, with zero spread, so the other side is
// returned unchanged rather than building `none + x`.
static py::object plus(const py::object &a, const py::object &b) {
    if (a.is_none()) return b;
    if (b.is_none()) return a;
    return binop_node("+", a, b);
}

// Fails, and so makes no row, when building fails or the argument reads no column (its spread is
// none). K stays pending until settle_reading.
AbsRow::AbsRow(Lowering &c, const py::object &arg) : c_(c), arg_(arg) {
    Built b = build(arg);
    if (!ok_ || b.spread.is_none()) {
        ok_ = false;
        return;
    }
    spread_ = b.spread;
    at_end_ = b.at_end;
    k_ = pending_number();
}

// A plain or indexed name counts as a column only when its symbol is a decision variable.
bool AbsRow::is_column(const py::handle &n) const {
    std::string ty = node_type(n);
    if (ty != "name" && ty != "indexed_name") return false;
    const Sym *s = c_.find_sym(qcore::str(n[ty == "name" ? "value" : "name"]));
    return s && s->kind == SK::Dvar;
}

// Results are memoised by node identity, so a node shared in the tree reuses the same Built and
// the same pending numbers.
AbsRow::Built AbsRow::build(const py::object &n) {
    qcore::RecursionGuard guard(" while bounding abs");
    auto seen = built_.find(n.ptr());
    if (seen != built_.end()) return seen->second;
    // The default covers a data subtree: it has no spread, and its value at the ends is the node
    // itself.
    Built out{py::none(), n};
    Bounder bd(c_);
    std::string ty = node_type(n);
    auto fail = [&] {
        ok_ = false;
        return out;
    };
    if (!ok_) return out;
    if (is_column(n)) {
        // s (x - r): s = 1 and r the lower end, or s = -1 and r the upper end
        Rec r;
        r.column = true;
        // Both numbers are settled by settle_reading. For x in [2, inf) that gives sign 1 and end
        // 2, so the slack reads 1 * (x - 2).
        r.sign = pending_number();
        r.end = pending_number();
        out.spread = binop_node("*", r.sign, paren(binop_node("-", n, r.end)));
        out.at_end = r.end;
        // Keyed by node pointer so that scan can find this record again.
        rec_of_[n.ptr()] = recs_.size();
        recs_.push_back(r);
    } else if (!bd.reads_column(n)) {
        // data: no slack, the same value at the ends
    } else if (ty == "parenthesized_expression") {
        Built in = build(n["expression"]);
        out = {in.spread, paren(in.at_end)};
    } else if (ty == "uminus") {
        Built in = build(n["value"]);
        py::dict m = node(NodeType::uminus);
        // |-a| has the same spread as |a|; only the value at the ends is negated.
        m["value"] = paren(in.at_end);
        out = {in.spread, m};
    } else if (ty == "sum") {
        Built in = build(n["expression"]);
        py::dict d = py::reinterpret_borrow<py::dict>(n);
        auto over = [&](const py::object &body) {
            py::dict s = node(NodeType::sum);
            s["iterators"] = d["iterators"];
            if (d.contains("index_constraint")) s["index_constraint"] = d["index_constraint"];
            s["expression"] = body;
            return s;
        };
        // The spread is summed over the same iterators and filter, so each binding's slack appears
        // once.
        out = {in.spread.is_none() ? py::object(py::none()) : py::object(over(in.spread)), over(in.at_end)};
    } else if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        py::object l = n["left"], r = n["right"];
        if (op == "+" || op == "-") {
            Built a = build(l), b = build(r);
            // Spreads add under both + and -, since each term enters as |c_i|. Only the value at
            // the ends keeps the operator.
            out = {plus(a.spread, b.spread), binop_node(op.c_str(), paren(a.at_end), paren(b.at_end))};
        } else if (op == "*" || op == "/") {
            // Data can stand on the left only of a product. For a division the factor is always
            // the right side, the divisor.
            bool left_data = op == "*" && !bd.reads_column(l);
            if (!left_data && bd.reads_column(r)) return fail();  // a product of decisions
            const py::object &factor = left_data ? l : r;
            Built in = build(left_data ? r : l);
            if (in.spread.is_none()) return fail();
            // the factor times its sign over every binding: |factor|
            // |factor| as sign * factor + 0 where the factor keeps one sign over every
            // binding; a multiplier of either sign as 0 * factor + its largest size.
            // A factor shared by two products keeps one record, read under both.
            auto known = rec_of_.find(factor.ptr());
            if (known == rec_of_.end()) {
                Rec f;
                f.sign = pending_number();
                f.end = pending_number();
                f.divisor = op == "/";
                known = rec_of_.emplace(factor.ptr(), recs_.size()).first;
                recs_.push_back(f);
            }
            // The reference is taken after any push_back, since growing recs_ would invalidate an
            // earlier one.
            Rec &f = recs_[known->second];
            // A node already recorded as a column cannot also serve as a factor.
            if (f.column) return fail();
            // Once any use divides, the divisor flag stays set, so a sign-changing factor is
            // refused for every use.
            f.divisor = f.divisor || op == "/";
            // The size is settled to |factor| or to its largest magnitude. For a factor over [1,
            // 4] it is 1 * factor + 0; over [-3, 2] it is 0 * factor + 3.
            py::object size = paren(binop_node("+", binop_node("*", f.sign, paren(factor)), f.end));
            out.spread = op == "*" ? binop_node("*", size, paren(in.spread)) : binop_node("/", paren(in.spread), size);
            out.at_end = left_data ? binop_node("*", factor, paren(in.at_end)) : binop_node(op.c_str(), paren(in.at_end), factor);
        } else {
            return fail();
        }
    } else {
        return fail();
    }
    // Only successful results are cached, so a failure is never reused as if it were valid.
    if (ok_) built_[n.ptr()] = out;
    return out;
}

// Under one binding, widens each record's [lo, hi] by the range Bounder gives for its node. A
// factor record stops the descent here; a column record falls through to the return below.
void AbsRow::scan(const py::handle &n, Env &env, Bounder &bd) {
    qcore::RecursionGuard guard(" while bounding abs");
    auto at = rec_of_.find(n.ptr());
    if (at != rec_of_.end()) {
        Rec &r = recs_[at->second];
        Interval v = bd.range(n, env);
        r.lo = std::min(r.lo, v.lo);
        r.hi = std::max(r.hi, v.hi);
        if (!r.column) return;
    }
    // Non-dict nodes, columns and data subtrees hold no further records.
    if (!PyDict_Check(n.ptr()) || is_column(n) || !bd.reads_column(n)) return;
    std::string ty = node_type(n);
    if (ty == "sum") {
        py::dict d = py::reinterpret_borrow<py::dict>(n);
        py::object filter = d.contains("index_constraint") ? py::object(d["index_constraint"]) : py::object(py::none());
        // Expands the sum's own iterators so that records inside it are read under every inner
        // binding.
        c_.evaluator.iterate(d["iterators"], 0, filter, env, [&] { scan(d["expression"], env, bd); });
        return;
    }
    // Visits the same child keys that build descends into.
    for (const char *k : {"expression", "value", "left", "right"})
        if (PyDict_GetItemString(n.ptr(), k)) scan(n[k], env, bd);
}

py::dict AbsRow::row(const py::object &zref) const { return row_node("<=", zref, binop_node("+", k_, spread_)); }

// Data errors other than memory, interrupt, recursion or syntax errors yield false, so no row is
// made, instead of refusing the model.
bool AbsRow::settle_over(const py::dict &mm, const Place &at, const std::vector<py::dict> &around) {
    if (!ok_) return false;
    try {
        return settle_reading(mm, at, around);
    } catch (py::error_already_set &err) {
        if (err.matches(PyExc_MemoryError) || err.matches(PyExc_KeyboardInterrupt) ||
            err.matches(PyExc_RecursionError) || err.matches(front_syntax_error()))
            throw;
        return false;  // data this row alone reads (a factor of zero in a division): no row
    }
}

bool AbsRow::settle_reading(const py::dict &mm, const Place &at, const std::vector<py::dict> &around) {
    Bounder bd(c_);
    bd.each_binding(mm, at, around, [&](Env &env) { scan(arg_, env, bd); });
    for (Rec &r : recs_) {
        // lo > hi means no binding reached the record.
        if (r.lo > r.hi) r.lo = r.hi = 0;  // never read: any end serves
        if (r.column) {
            // The lower end is preferred. For x in [0, 10] that gives sign 1 and end 0, so the
            // slack is x - 0.
            bool low = std::isfinite(r.lo);
            if (!low && !std::isfinite(r.hi)) return false;
            settle(r.sign, low ? 1.0 : -1.0);
            settle(r.end, low ? r.lo : r.hi);
        } else {
            bool mixed = r.lo < 0 && r.hi > 0;
            if (mixed && r.divisor) return false;  // a divisor of either sign
            settle(r.sign, mixed ? 0.0 : r.lo >= 0 ? 1.0 : -1.0);
            settle(r.end, mixed ? std::max(-r.lo, r.hi) : 0.0);
            // A factor whose magnitude is unbounded gives no finite row.
            if (!std::isfinite(r.end["value"].cast<double>())) return false;
        }
    }
    // K: the largest |a(r)| over every binding
    double k = 0;
    // Once the columns' ends are settled, at_end_ reads only data, and its range gives |a(r)|
    // under each binding.
    bd.each_binding(mm, at, around, [&](Env &env) {
        Interval v = bd.range(at_end_, env);
        k = std::max({k, std::fabs(v.lo), std::fabs(v.hi)});
    });
    // An infinite K would make the row bound nothing, so none is made.
    if (!std::isfinite(k)) return false;
    settle(k_, k);
    return true;
}

}  // namespace qc
