// The direct path of a forall's plain rows (see direct_rows.hpp): the name
// readings, single-column bound rows, and the loop over the bindings.
#include "direct/direct_rows.hpp"

#include <cmath>
#include <cstring>

#include "encode/bool_encode.hpp"

namespace tw::handler::direct {

bool NameReads::read(const py::handle &node, const py::handle &env, fast::Term &out) {
    if (qcore::epoch() != epoch_) {
        plans_.clear();
        epoch_ = qcore::epoch();
    }
    auto it = plans_.find(node.ptr());
    if (it == plans_.end()) it = plans_.emplace(node.ptr(), fast::SumBody::plan(self_, node)).first;
    return it->second && it->second->eval(env, out);
}

namespace {

// A plain number (an int or a float, not a bool) as a double.
bool plain_value(PyObject *v, double &out) {
    if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v)) return false;
    out = PyFloat_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

PyObject *attribute(const py::object &self, const char *name, py::object &keep) {
    keep = qcore::getattr_or(self, name, py::none());
    return keep.ptr();
}

}  // namespace

bool zero_one_column(const py::object &self, const py::handle &column, const py::handle &position) {
    py::object integrality_obj, bounds_obj;
    PyObject *integrality = attribute(self, "integrality", integrality_obj), *bounds = attribute(self, "bounds", bounds_obj);
    Py_ssize_t pos = PyLong_CheckExact(position.ptr()) ? PyLong_AsSsize_t(position.ptr()) : -1;
    if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
    if (pos >= 0 && PyList_CheckExact(integrality) && PyList_CheckExact(bounds) && pos < PyList_GET_SIZE(integrality) &&
        pos < PyList_GET_SIZE(bounds)) {
        PyObject *integer = PyList_GET_ITEM(integrality, pos), *pair = PyList_GET_ITEM(bounds, pos);
        double flag, lo, up;
        if ((PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) && PySequence_Fast_GET_SIZE(pair) == 2 &&
            plain_value(integer, flag)) {
            if (flag != 1.0) return false;
            PyObject *l = PySequence_Fast_GET_ITEM(pair, 0), *u = PySequence_Fast_GET_ITEM(pair, 1);
            if (plain_value(l, lo) && plain_value(u, up)) return lo >= 0.0 && up <= 1.0;
        }
    }
    return is_zero_one_column(self, column);
}

// A number node's value as the handler reads it: an int or a float (not a
// bool, not a subclass), finite; false for anything else.
bool plain_number(const py::handle &node, double &out) {
    if (!PyDict_CheckExact(node.ptr())) return false;
    PyObject *v = PyDict_GetItemWithError(node.ptr(), tw::detail::method_name("value"));
    if (!v) {
        if (PyErr_Occurred()) qcore::throw_current();
        return false;
    }
    if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v)) return false;
    double x = PyFloat_AsDouble(v);  // an int as float(v) would round it
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (!std::isfinite(x)) return false;
    out = x;
    return true;
}

namespace {

unsigned long long answered = 0;  // bindings made (or compared) on the direct path

PyObject *item(const py::handle &node, const char *key) {
    PyObject *v = PyDict_GetItemWithError(node.ptr(), tw::detail::method_name(key));
    if (!v && PyErr_Occurred()) qcore::throw_current();
    return v;
}

bool text_is(PyObject *v, const char *t) { return v && PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, t) == 0; }

// ---------------------------------------------------------------------------
// Single-column bound rows: `x[i] op number` / `number op x[i]`, op one of
// <=, >=, ==. The handler collects the bound (bounds_from_constraint, the
// node's own orientation) and writes the general linear row, for which a
// variable on the right of "==" has been moved to the left.

struct BoundPlan {
    py::object var;
    double number = 0.0;
    bool var_left = true;
    enum { Le, Ge, Eq } op = Le;
};

std::shared_ptr<const BoundPlan> plan_bound(const py::handle &node) {
    if (!PyDict_CheckExact(node.ptr()) || !type_is(node, ntype::constraint)) return nullptr;
    PyObject *op = item(node, "op"), *l = item(node, "left"), *r = item(node, "right");
    if (!l || !r) return nullptr;
    auto p = std::make_shared<BoundPlan>();
    if (text_is(op, "<=")) p->op = BoundPlan::Le;
    else if (text_is(op, ">=")) p->op = BoundPlan::Ge;
    else if (text_is(op, "==")) p->op = BoundPlan::Eq;
    else return nullptr;
    py::handle left(l), right(r);
    if (type_is(left, ntype::indexed_name) && type_is(right, ntype::number)) {
        p->var = py::reinterpret_borrow<py::object>(left);
        p->var_left = true;
        if (!plain_number(right, p->number)) return nullptr;
    } else if (type_is(right, ntype::indexed_name) && type_is(left, ntype::number)) {
        p->var = py::reinterpret_borrow<py::object>(right);
        p->var_left = false;
        if (!plain_number(left, p->number)) return nullptr;
    } else {
        return nullptr;
    }
    if (!PyDict_CheckExact(p->var.ptr())) return nullptr;
    return p;
}

bool bound_work(HandlerCtx &ctx, const BoundPlan &p, NameReads &names, const py::dict &env, BindingWork &out) {
    fast::Term t;
    if (!names.read(p.var, env, t) || !t.has_column) return false;
    Py_ssize_t pos = PyLong_Check(t.position.ptr()) ? PyLong_AsSsize_t(t.position.ptr()) : -1;
    if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
    build::Row row = ctx.new_row();
    if (pos < 0 || pos >= row.width()) return false;
    // the collected bound, in the node's own orientation
    const bool eq = p.op == BoundPlan::Eq;
    BindingWork::Bound b;
    b.column = t.column;
    b.value = py::float_(p.number);
    b.lower = eq || (p.var_left ? p.op == BoundPlan::Ge : p.op == BoundPlan::Le);
    b.upper = eq || (p.var_left ? p.op == BoundPlan::Le : p.op == BoundPlan::Ge);
    // the linear row: each side's form with its constant, left minus right
    const bool left = p.var_left || eq;
    const double coef = 1.0 * t.coef;
    const double var_const = 0.0 + 1.0 * t.value, num_const = 0.0 + 1.0 * p.number;
    const double entry = 0.0 + (left ? coef : coef * -1.0);
    const double rhs = left ? num_const - var_const : var_const - num_const;
    if (!std::isfinite(entry) || !std::isfinite(rhs)) return false;  // the handler's own cases
    out.bounds.push_back(std::move(b));
    if (p.op == BoundPlan::Ge) {
        row.accumulate(pos, py::float_(-entry));
        out.rows.push_back({build::RowKind::Ub, std::move(row), py::float_(-rhs)});
    } else {
        row.accumulate(pos, py::float_(entry));
        out.rows.push_back({eq ? build::RowKind::Eq : build::RowKind::Ub, std::move(row), py::float_(rhs)});
    }
    return true;
}

// The handler's bound collection (tighten_lower_bound / tighten_upper_bound)
// on a plain dict: the lower bound only rises, the upper only falls.
void collect(HandlerCtx &ctx, const char *attr, const py::object &column, const py::object &val, bool lower) {
    py::object collected = ctx.self.attr(tw::detail::iname(attr));
    if (!PyDict_CheckExact(collected.ptr())) {
        if (lower) tighten_lower_bound(ctx, column, val);
        else tighten_upper_bound(ctx, column, val);
        return;
    }
    PyObject *cur = PyDict_GetItemWithError(collected.ptr(), column.ptr());
    if (!cur && PyErr_Occurred()) qcore::throw_current();
    py::object was = cur && cur != Py_None ? py::reinterpret_borrow<py::object>(cur)
                                           : py::object(py::float_(lower ? -INFINITY : INFINITY));
    int better = qcore::check_int(PyObject_RichCompareBool(val.ptr(), was.ptr(), lower ? Py_GT : Py_LT));
    qcore::check_int(PyDict_SetItem(collected.ptr(), column.ptr(), better ? val.ptr() : was.ptr()));
}

// ---------------------------------------------------------------------------
// The loop

struct Planned {
    std::shared_ptr<const BoundPlan> bound;
    std::shared_ptr<const ImplicationPlan> implication;
    size_t served = 0, missed = 0;  // bindings made here, bindings sent to the handler
    explicit operator bool() const { return bound || implication; }
    // A plan whose first bindings all went to the handler (a name the direct
    // reading never answers) is given up for the rest of the loop.
    void miss() {
        if (++missed >= 8 && served == 0) bound.reset(), implication.reset();
    }
};

// The work of one binding; false (nothing written, nothing to undo) when it
// must go through the handler. An ordinary error of the reading is the
// handler's to report.
bool work(HandlerCtx &ctx, const Planned &p, NameReads &names, const py::dict &env, BindingWork &out) {
    try {
        return p.bound ? bound_work(ctx, *p.bound, names, env, out) : implication_work(ctx, *p.implication, names, env, out);
    } catch (py::error_already_set &e) {
        if (!qcore::is_ordinary(e)) throw;
        return false;
    }
}

bool same_number(PyObject *a, PyObject *b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return qcore::check_int(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}

[[noreturn]] void differs(const std::string &what, const py::handle &node) {
    qcore::raise(PyExc_AssertionError,
                 "the direct rows differ from the handler's (" + what + ") for " + qcore::repr(node));
}

// Checking: the rows the handler appended since (ub_rows, eq_rows) rows and
// (ub_at, eq_at) entries must be the planned rows.
void compare(const build::BuildScope &scope, Py_ssize_t ub_rows, Py_ssize_t eq_rows, size_t ub_at, size_t eq_at,
             const BindingWork &w, const py::handle &node) {
    Py_ssize_t ub_n = 0, eq_n = 0;
    for (auto &r : w.rows) (r.kind == build::RowKind::Ub ? ub_n : eq_n)++;
    if (scope.ub.row_idx - ub_rows != ub_n || scope.eq.row_idx - eq_rows != eq_n)
        differs("row count " + std::to_string(scope.ub.row_idx - ub_rows) + "/" + std::to_string(scope.eq.row_idx - eq_rows) +
                    " vs " + std::to_string(ub_n) + "/" + std::to_string(eq_n),
                node);
    Py_ssize_t ub_row = ub_rows, eq_row = eq_rows;
    size_t ub_k = ub_at, eq_k = eq_at;
    for (auto &r : w.rows) {
        const build::SparseRows &s = r.kind == build::RowKind::Ub ? scope.ub : scope.eq;
        Py_ssize_t &row_no = r.kind == build::RowKind::Ub ? ub_row : eq_row;
        size_t &k = r.kind == build::RowKind::Ub ? ub_k : eq_k;
        for (auto &[pos, e] : r.row.sorted()) {
            const bool kept = PyFloat_CheckExact(e.ptr()) ? std::fabs(PyFloat_AS_DOUBLE(e.ptr())) > kZeroTol : true;
            if (!kept) continue;
            if (k >= s.rows.size() || s.rows[k] != row_no || s.cols[k] != pos ||
                !same_number(PyList_GET_ITEM(s.data.ptr(), static_cast<Py_ssize_t>(k)), e.ptr()))
                differs("entry of column " + std::to_string(pos) + ": " + qcore::repr(e), node);
            ++k;
        }
        if (k < s.rows.size() && s.rows[k] == row_no) differs("an entry more in the handler's row", node);
        if (!same_number(PyList_GET_ITEM(s.b.ptr(), row_no), r.rhs.ptr()))
            differs("right-hand side " + qcore::repr(py::handle(PyList_GET_ITEM(s.b.ptr(), row_no))) + " vs " +
                        qcore::repr(r.rhs),
                    node);
        ++row_no;
    }
}

}  // namespace

bool run_forall(HandlerCtx &ctx, const py::handle &iterators, const py::handle &index_constraint,
                const py::list &inner) {
    const fast::Mode mode = fast::mode();
    if (mode == fast::Mode::Off || g().logger.enabled(qcore::DEBUG) || !fast::generator_is_own(ctx.self)) return false;
    std::vector<Planned> plans;
    bool any = false;
    for (auto c : inner) {
        Planned p;
        if (type_is(c, ntype::implication_constraint)) p.implication = plan_implication(ctx, c);
        else p.bound = plan_bound(c);
        any = any || bool(p);
        plans.push_back(std::move(p));
    }
    if (!any) return false;
    NameReads names(ctx.self);
    build::BuildScope &scope = ctx.scope;
    for_each_binding(ctx, iterators, index_constraint, [&](const py::dict &env2) {
        Py_ssize_t k = 0;
        for (auto c : inner) {
            Planned &p = plans[static_cast<size_t>(k++)];
            if (!p) {
                ctx.reenter(c, env2);
                names.reset();
                continue;
            }
            if (mode == fast::Mode::Check) {
                Py_ssize_t ub_rows = scope.ub.row_idx, eq_rows = scope.eq.row_idx;
                size_t ub_at = scope.ub.rows.size(), eq_at = scope.eq.rows.size();
                RowTrace trace;
                trace_next_call(&trace);
                ctx.reenter(c, env2);
                trace_next_call(nullptr);
                names.reset();
                BindingWork w;
                if (work(ctx, p, names, env2, w)) {
                    compare(scope, ub_rows, eq_rows, ub_at, eq_at, w, c);
                    check_claim(p.bound ? bound_rows_claim() : implication_rows_claim(), trace, c);
                    ++answered;
                }
                continue;
            }
            BindingWork w;
            if (!work(ctx, p, names, env2, w)) {
                p.miss();
                ctx.reenter(c, env2);
                names.reset();
                continue;
            }
            ++p.served;
            for (auto &b : w.bounds) {
                if (b.lower) collect(ctx, "_collected_lbs", b.column, b.value, true);
                if (b.upper) collect(ctx, "_collected_ubs", b.column, b.value, false);
            }
            if (!w.warnings.empty()) {
                for (auto &text : w.warnings) boolenc::warn_runtime(text);
                names.reset();  // a warning may run Python code
            }
            for (auto &r : w.rows) scope.append_row(r.kind, r.row, r.rhs);
            ++answered;
        }
    });
    return true;
}

void register_planned_rows(py::module_ &m) {
    m.attr(tw::detail::iname("_planned_rows_answered")) = qcore::make_function(
        "_planned_rows_answered()", [](qcore::Args &) -> py::object { return py::int_(answered); }, "quillon.tamsworth",
        "", "The number of bindings of plain forall rows the direct path has made in this process.");
}

}  // namespace tw::handler::direct
