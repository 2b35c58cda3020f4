// The row rule of the build scope: rows filled sparse, appended as triplets of
// their entries above the zero tolerance.
#include <algorithm>
#include <cmath>

#include "rows/build_scope.hpp"
#include "rows/linear.hpp"
#include "tolerances.hpp"

namespace tw::build {

py::object &Row::slot(Py_ssize_t pos) {
    if (pos < 0 || pos >= width_) qcore::raise(PyExc_IndexError, "list index out of range");
    auto it = where_.find(pos);
    if (it != where_.end()) return entries_[it->second].second;
    where_.emplace(pos, entries_.size());
    entries_.emplace_back(pos, py::float_(0.0));
    return entries_.back().second;
}

void Row::accumulate(Py_ssize_t pos, const py::handle &coef) {
    py::object &e = slot(pos);
    if (PyFloat_CheckExact(e.ptr()) && PyFloat_CheckExact(coef.ptr()))
        e = py::float_(PyFloat_AS_DOUBLE(e.ptr()) + PyFloat_AS_DOUBLE(coef.ptr()));
    else
        e = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Add(e.ptr(), coef.ptr())));
}

void Row::assign(Py_ssize_t pos, const py::handle &coef) { slot(pos) = py::reinterpret_borrow<py::object>(coef); }

std::vector<std::pair<Py_ssize_t, py::object>> Row::sorted() const {
    auto out = entries_;
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

namespace {

Py_ssize_t as_position(const py::handle &idx) {
    Py_ssize_t p = PyNumber_AsSsize_t(idx.ptr(), PyExc_IndexError);
    if (p == -1 && PyErr_Occurred()) qcore::throw_current();
    return p;
}

// |e| > kZeroTol, by Python's comparison for values that are not floats
bool above_tolerance(const py::handle &e) {
    if (PyFloat_CheckExact(e.ptr())) return std::fabs(PyFloat_AS_DOUBLE(e.ptr())) > kZeroTol;
    py::object a = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Absolute(e.ptr())));
    py::float_ tol(kZeroTol);
    return qcore::check_int(PyObject_RichCompareBool(a.ptr(), tol.ptr(), Py_GT)) == 1;
}

}  // namespace

Row BuildScope::new_row() const { return Row(py::len(self.attr(tw::detail::iname("var_names")))); }

void BuildScope::fill_from_map(Row &row, const py::handle &coef_dict) const {
    py::object var_indices = self.attr(tw::detail::iname("var_indices"));
    std::vector<std::pair<Py_ssize_t, py::object>> terms;
    for (auto item : coef_dict.attr(tw::detail::iname("items"))()) {
        auto [name, coef] = lin::unpack2(item);
        terms.emplace_back(as_position(lin::column_position(self, var_indices, name, true)), coef);
    }
    for (auto &t : terms) row.accumulate(t.first, t.second);
}

Py_ssize_t BuildScope::column(const py::handle &name) const {
    return as_position(qcore::getitem(self.attr(tw::detail::iname("var_indices")), name));
}

void BuildScope::append_row(RowKind kind, const Row &row, const py::handle &rhs) {
    SparseRows &s = rows(kind);
    auto sorted = row.sorted();
    // a NaN entry would fail the tolerance test and vanish: the row would then
    // say something else than the model; an infinity has no meaning to the solver
    for (auto &[pos, e] : sorted)
        if (PyFloat_Check(e.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(e.ptr())))
            raise_semantic("Constraint row has a coefficient that is not a finite number (" +
                           qcore::str(e) + ") on column '" +
                           qcore::str(qcore::getitem(self.attr(tw::detail::iname("var_names")), py::int_(pos))) + "'");
    if (PyFloat_Check(rhs.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(rhs.ptr())))
        raise_semantic("Constraint row has a right-hand side that is not a finite number (" + qcore::str(rhs) + ")");
    for (auto &[pos, e] : sorted) {
        if (!above_tolerance(e)) continue;
        s.rows.push_back(s.row_idx);
        s.cols.push_back(pos);
        s.data.append(e);
    }
    s.b.append(rhs);
    ++s.row_idx;
}

void BuildScope::append_entries(RowKind kind, const std::vector<std::pair<Py_ssize_t, double>> &sorted, double rhs) {
    SparseRows &s = rows(kind);
    for (auto &[pos, e] : sorted) {
        if (!(std::fabs(e) > kZeroTol)) continue;
        s.rows.push_back(s.row_idx);
        s.cols.push_back(pos);
        s.data.append(qcore::shared_float(e));
    }
    s.b.append(py::float_(rhs));
    ++s.row_idx;
}

}  // namespace tw::build
