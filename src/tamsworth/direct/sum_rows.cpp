// Rows of a forall read on the direct path: an inner constraint
// `sum(...) op number` or `sum(...) op p[i]` (op <=, >= or ==; p[i] a
// parameter's entry read in place) whose sum the direct path reads
// wholly (fast::sum_terms) becomes its row here, without a handler call per
// binding: the same entries (each column's coefficients added in the order
// the terms come, then onto the row's 0.0), the same right-hand side and the
// same row kind as the handler's table gives that node (none of its forms
// before the linear row takes a sum compared with a number). Anything else —
// a term or filter the direct path leaves to the evaluator, an entry or side
// that is not finite, a position outside the columns — goes through the
// handler as before. In the checking mode the handler makes the row and the
// direct reading must match it exactly.
#include <algorithm>
#include <cmath>

#include "rows/row_record.hpp"
#include "rows/row_scale.hpp"
#include "direct/direct_rows.hpp"
#include "tolerances.hpp"

namespace tw::handler::direct {
namespace {

PyObject *entry(PyObject *d, const char *key) {
    PyObject *v = PyDict_GetItemWithError(d, tw::detail::method_name(key));
    if (!v && PyErr_Occurred()) qcore::throw_current();
    return v;
}

bool text_is(PyObject *o, const char *lit) {
    return o && PyUnicode_CheckExact(o) && PyUnicode_CompareWithASCIIString(o, lit) == 0;
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

[[noreturn]] void differs(const std::string &what, const py::handle &node) {
    qcore::raise(PyExc_AssertionError,
                 "direct row differs from the handler's (" + what + ") for " + qcore::repr(node));
}

// The handler's own row for `node` must be the one read directly.
void check_against_handler(HandlerCtx &ctx, const py::handle &node, const py::dict &env, build::RowKind kind,
                           const std::vector<std::pair<Py_ssize_t, double>> &entries, double rhs) {
    build::SparseRows &mine = ctx.scope.rows(kind);
    build::SparseRows &other = ctx.scope.rows(kind == build::RowKind::Ub ? build::RowKind::Eq : build::RowKind::Ub);
    const Py_ssize_t row0 = mine.row_idx, other0 = other.row_idx;
    const size_t n0 = mine.cols.size();
    RowTrace trace;
    trace_next_call(&trace);
    ctx.reenter(node, env);
    trace_next_call(nullptr);
    check_claim(sum_rows_claim(), trace, node);
    if (mine.row_idx != row0 + 1 || other.row_idx != other0) differs("row count", node);
    std::vector<std::pair<Py_ssize_t, double>> kept;
    for (auto &e : entries)
        if (std::fabs(e.second) > kZeroTol) kept.push_back(e);
    if (mine.cols.size() - n0 != kept.size()) differs("entry count", node);
    for (size_t k = 0; k < kept.size(); ++k) {
        PyObject *d = PyList_GET_ITEM(mine.data.ptr(), static_cast<Py_ssize_t>(n0 + k));
        if (mine.cols[n0 + k] != kept[k].first || mine.rows[n0 + k] != row0 || !PyFloat_CheckExact(d) ||
            !same_double(PyFloat_AS_DOUBLE(d), kept[k].second))
            differs("entry at column " + std::to_string(kept[k].first) + ": " + qcore::repr(d) + " vs " +
                        qcore::float_repr(kept[k].second),
                    node);
    }
    PyObject *b = PyList_GET_ITEM(mine.b.ptr(), PyList_GET_SIZE(mine.b.ptr()) - 1);
    if (!PyFloat_CheckExact(b) || !same_double(PyFloat_AS_DOUBLE(b), rhs))
        differs("right-hand side " + qcore::repr(b) + " vs " + qcore::float_repr(rhs), node);
}


// "+" -> 1.0, "-" -> -1.0, anything else 0.0 (as the linear form reads a chain's operator)
double chain_factor(PyObject *op) {
    if (text_is(op, "+")) return 1.0;
    if (text_is(op, "-")) return -1.0;
    return 0.0;
}

bool chain_leaf(PyObject *n) {
    if (!n || !PyDict_CheckExact(n)) return false;
    if (text_is(entry(n, "type"), ntype::indexed_name)) return true;
    if (!text_is(entry(n, "type"), ntype::number)) return false;
    PyObject *v = entry(n, "value");
    return v && (PyFloat_CheckExact(v) || PyLong_CheckExact(v));
}

// The left spine of a "+"/"-" chain of indexed names and numbers
// (`x[i][b] + x[j][b]`), its operands from the right: the operators and the
// right operands, then the leftmost operand. Empty when the node is no such
// chain.
struct Chain {
    std::vector<std::pair<PyObject *, double>> rights;  // innermost last
    PyObject *first = nullptr;
};

bool read_chain(PyObject *n, Chain &out) {
    out.rights.clear();
    out.first = nullptr;
    size_t steps = 0;
    while (PyDict_CheckExact(n) && text_is(entry(n, "type"), ntype::binop)) {
        if (++steps > 64) return false;  // long chains stay the handler's
        const double f = chain_factor(entry(n, "op"));
        PyObject *right = entry(n, "right");
        if (f == 0.0 || !chain_leaf(right)) return false;
        out.rights.emplace_back(right, f);
        n = entry(n, "left");
    }
    if (out.rights.empty() || !chain_leaf(n)) return false;
    out.first = n;
    return true;
}

}  // namespace

bool name_chain_shape(const py::handle &node) {
    Chain chain;
    return read_chain(node.ptr(), chain);
}

namespace {

// One operand's form as the linear form makes it into a fresh map (a column
// at 0.0 + 1.0 * coef, the constant 0.0 + 1.0 * value); false when the
// direct path does not read it.
struct LeafForm {
    Py_ssize_t pos = -1;
    double coef = 0.0, constant = 0.0;
};

bool leaf_form(HandlerCtx &ctx, NameReads *names, const SumRowPlan::Leaf &leaf, const py::dict &env,
               Py_ssize_t width, LeafForm &out) {
    out.pos = -1;
    if (leaf.is_number) {
        out.constant = 0.0 + 1.0 * leaf.number;
        return true;
    }
    fast::Term t;
    // the forall's own plans where it keeps them (the checking mode compares each reading with the evaluator's)
    const py::handle node(leaf.node);
    const bool read = names && fast::mode() != fast::Mode::Check ? names->read(node, env, t)
                                                                  : fast::read_name(ctx.self, node, env, t);
    if (!read) return false;
    if (t.has_column) {
        if (!t.position || !PyLong_CheckExact(t.position.ptr())) return false;
        const Py_ssize_t pos = PyLong_AsSsize_t(t.position.ptr());
        if (pos < 0 || pos >= width) {
            PyErr_Clear();
            return false;
        }
        out.pos = pos;
        out.coef = 0.0 + 1.0 * t.coef;
    }
    out.constant = 0.0 + 1.0 * t.value;
    return true;
}

// A map of positions in the order first met, as the linear form's dict.
void add_at(std::vector<std::pair<Py_ssize_t, double>> &m, Py_ssize_t pos, double delta) {
    for (auto &e : m)
        if (e.first == pos) {
            e.second = e.second + delta;
            return;
        }
    m.emplace_back(pos, 0.0 + delta);
}

// The side's terms, with the very operations of the linear form
// (evaluator/linear.cpp): the left chain formed on its own (its leftmost
// operand, then each right operand merged with its factor), the top node's
// right operand on its own, both merged into the side's map (the left at
// 1.0, the right at its factor) and the constant 0.0 + 1.0 * (left + f * right).
bool chain_terms(HandlerCtx &ctx, NameReads *names, const SumRowPlan &plan, const py::dict &env,
                 fast::SumTerms &out) {
    const auto &leaves = plan.leaves;  // the leftmost operand, then the right operands from the innermost
    const Py_ssize_t width = ctx.n_columns();
    LeafForm leaf;
    std::vector<std::pair<Py_ssize_t, double>> left;
    if (!leaf_form(ctx, names, leaves[0], env, width, leaf)) return false;
    if (leaf.pos >= 0) left.emplace_back(leaf.pos, leaf.coef);
    double lconst = leaf.constant;
    for (size_t k = 1; k + 1 < leaves.size(); ++k) {
        if (!leaf_form(ctx, names, leaves[k], env, width, leaf)) return false;
        const double f = leaves[k].factor;
        if (leaf.pos >= 0) add_at(left, leaf.pos, f * leaf.coef);
        lconst = lconst + f * leaf.constant;
    }
    const double f = leaves.back().factor;
    if (!leaf_form(ctx, names, leaves.back(), env, width, leaf)) return false;
    out.columns.clear();
    for (auto &e : left) add_at(out.columns, e.first, 1.0 * e.second);
    if (leaf.pos >= 0) add_at(out.columns, leaf.pos, (1.0 * f) * leaf.coef);
    out.constant = 0.0 + 1.0 * (lconst + f * leaf.constant);
    return true;
}

// A number node's value as the linear form reads it; false when it has none.
bool number_value(PyObject *node, double &out) {
    PyObject *v = entry(node, "value");
    if (!v || !(PyFloat_CheckExact(v) || PyLong_CheckExact(v))) return false;
    out = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

bool sum_row_shape(const py::handle &node) { return plan_sum_row(node).ok; }

SumRowPlan plan_sum_row(const py::handle &node) {
    SumRowPlan plan;
    PyObject *n = node.ptr();
    if (!PyDict_CheckExact(n) || !text_is(entry(n, "type"), ntype::constraint)) return plan;
    PyObject *op = entry(n, "op");
    if (!(text_is(op, "<=") || text_is(op, ">=") || text_is(op, "=="))) return plan;
    plan.op = text_is(op, "<=") ? SumRowPlan::Le : text_is(op, ">=") ? SumRowPlan::Ge : SumRowPlan::Eq;
    PyObject *left = entry(n, "left"), *right = entry(n, "right");
    if (!left || !right || !PyDict_CheckExact(left) || !PyDict_CheckExact(right)) return plan;
    if (!text_is(entry(left, "type"), ntype::sum)) {
        Chain chain;
        if (!read_chain(left, chain)) return plan;
        plan.chain = true;
        auto leaf = [&](PyObject *node, double factor) {
            SumRowPlan::Leaf l;
            l.node = node;
            l.factor = factor;
            l.is_number = text_is(entry(node, "type"), ntype::number);
            return !l.is_number || number_value(node, l.number) ? (plan.leaves.push_back(l), true) : false;
        };
        if (!leaf(chain.first, 0.0)) return plan;
        for (size_t k = chain.rights.size(); k-- > 0;)
            if (!leaf(chain.rights[k].first, chain.rights[k].second)) return plan;
    }
    plan.node = n;
    plan.left = left;
    plan.right = right;
    plan.right_is_name = text_is(entry(right, "type"), ntype::indexed_name);
    if (!plan.right_is_name) {
        if (!text_is(entry(right, "type"), ntype::number)) return plan;
        PyObject *v = entry(right, "value");
        if (!v || !(PyFloat_CheckExact(v) || PyLong_CheckExact(v))) return plan;
        // a value the linear form cannot read as a number is left to the handler
        if (!number_value(right, plan.right_value)) return plan;
    }
    plan.ok = true;
    return plan;
}

bool sum_row(HandlerCtx &ctx, const py::handle &node, const py::dict &env, NameReads *names) {
    const SumRowPlan plan = plan_sum_row(node);
    return plan.ok && sum_row(ctx, plan, env, names);
}

bool sum_row(HandlerCtx &ctx, const SumRowPlan &plan, const py::dict &env, NameReads *names) {
    const py::handle node(plan.node);
    double value = plan.right_value;
    const bool is_name = plan.right_is_name;
    if (is_name) {
        // a parameter's entry read in place (a column, or anything the
        // evaluator must read, goes through the handler)
        fast::Term t;
        if (!fast::read_name(ctx.self, py::handle(plan.right), env, t) || t.has_column || !std::isfinite(t.value))
            return false;
        value = t.value;
    }
    fast::SumTerms terms;
    const bool chain = plan.chain;
    if (chain ? !chain_terms(ctx, names, plan, env, terms) : !fast::sum_terms(ctx.self, py::handle(plan.left), env, terms))
        return false;
    const double rhs_const = 0.0 + 1.0 * value;
    // `sum == p[i]` reaches the linear row as `p[i] == sum` (the handler moves
    // a name on the right of == to the left): the sum's terms times -1 onto
    // the row's entries, the constants subtracted the other way round
    const bool swapped = is_name && plan.op == SumRowPlan::Eq;
    double rhs = swapped ? terms.constant - rhs_const : rhs_const - terms.constant;
    const Py_ssize_t width = ctx.n_columns();
    std::vector<std::pair<Py_ssize_t, double>> entries;
    entries.reserve(terms.columns.size());
    for (auto &[pos, coef] : terms.columns) {
        const double e = swapped ? 0.0 + coef * -1.0 : 0.0 + coef;  // onto the row's entry
        if (pos >= width || !std::isfinite(e)) return false;
        entries.emplace_back(pos, e);
    }
    if (!std::isfinite(rhs)) return false;
    // the terms come mostly in column order already; with no column twice
    // that is the one sorted order
    auto by_column = [](const auto &a, const auto &b) { return a.first < b.first; };
    if (std::adjacent_find(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
            return !(a.first < b.first);
        }) != entries.end())
        std::sort(entries.begin(), entries.end(), by_column);
    build::RowKind kind = plan.op == SumRowPlan::Eq ? build::RowKind::Eq : build::RowKind::Ub;
    if (plan.op == SumRowPlan::Ge) {
        // stored as -row.x <= -rhs
        for (auto &e : entries) e.second = -e.second;
        rhs = -rhs;
    }
    // a row too large for the solver in its normal form, as the handler makes it
    build::normalise_large_row(entries, rhs, kind == build::RowKind::Eq ? build::RowSense::Eq : build::RowSense::Le,
                               [&](Py_ssize_t pos) { return ctx.column_is_integer(pos); });
    fast::count_direct_row();
    if (fast::mode() == fast::Mode::Check) check_against_handler(ctx, node, env, kind, entries, rhs);
    else ctx.scope.append_entries(kind, entries, rhs);
    if (plan.op == SumRowPlan::Ge && fast::mode() != fast::Mode::Check) ctx.scope.ub.last_flipped();
    // what was read, for the bound propagation of this build (when it is still to run)
    // (a chain's row is read there as any other row)
    if (build::RowRecord *record = chain ? nullptr : build::RowRecord::recording(ctx.self))
        record->add(node, env, std::move(terms.columns), terms.constant, value);
    return true;
}

}  // namespace tw::handler::direct
