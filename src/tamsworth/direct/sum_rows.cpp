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

}  // namespace

bool sum_row_shape(const py::handle &node) {
    PyObject *n = node.ptr();
    if (!PyDict_CheckExact(n) || !text_is(entry(n, "type"), ntype::constraint)) return false;
    PyObject *op = entry(n, "op");
    if (!(text_is(op, "<=") || text_is(op, ">=") || text_is(op, "=="))) return false;
    PyObject *left = entry(n, "left"), *right = entry(n, "right");
    if (!left || !right || !PyDict_CheckExact(left) || !PyDict_CheckExact(right)) return false;
    if (!text_is(entry(left, "type"), ntype::sum)) return false;
    if (text_is(entry(right, "type"), ntype::indexed_name)) return true;  // a parameter's entry, read per binding
    if (!text_is(entry(right, "type"), ntype::number)) return false;
    PyObject *v = entry(right, "value");
    return v && (PyFloat_CheckExact(v) || PyLong_CheckExact(v));
}

bool sum_row(HandlerCtx &ctx, const py::handle &node, const py::dict &env) {
    if (!sum_row_shape(node)) return false;  // the node may have been rewritten since it was planned
    PyObject *n = node.ptr();
    PyObject *op = entry(n, "op"), *right = entry(n, "right");
    double value = 0.0;
    const bool is_name = !text_is(entry(right, "type"), ntype::number);
    if (!is_name) {
        // the right side's constant as the linear form reads a number
        PyObject *number = entry(right, "value");
        value = PyFloat_CheckExact(number) ? PyFloat_AS_DOUBLE(number) : PyLong_AsDouble(number);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    } else {
        // a parameter's entry read in place (a column, or anything the
        // evaluator must read, goes through the handler)
        fast::Term t;
        if (!fast::read_name(ctx.self, py::handle(right), env, t) || t.has_column || !std::isfinite(t.value))
            return false;
        value = t.value;
    }
    fast::SumTerms terms;
    if (!fast::sum_terms(ctx.self, py::handle(entry(n, "left")), env, terms)) return false;
    const double rhs_const = 0.0 + 1.0 * value;
    // `sum == p[i]` reaches the linear row as `p[i] == sum` (the handler moves
    // a name on the right of == to the left): the sum's terms times -1 onto
    // the row's entries, the constants subtracted the other way round
    const bool swapped = is_name && text_is(op, "==");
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
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    build::RowKind kind = text_is(op, "==") ? build::RowKind::Eq : build::RowKind::Ub;
    if (text_is(op, ">=")) {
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
    if (text_is(op, ">=") && fast::mode() != fast::Mode::Check) ctx.scope.ub.last_flipped();
    // what was read, for the bound propagation of this build (when it is still to run)
    if (build::RowRecord *record = build::RowRecord::recording(ctx.self))
        record->add(node, env, std::move(terms.columns), terms.constant, value);
    return true;
}

}  // namespace tw::handler::direct
