// The dense view of a build's rows: the generator's A_eq / A_ub after a
// constraint build.
//
// A dense row has one entry per column, so storing every row densely costs
// rows x columns (a transportation model with 10^6 nonzeros would need
// gigabytes). DenseRows keeps the build's triplets and makes a dense row (a
// new list of floats, one per column) only when it is read. It behaves as a
// read-only list of rows that can be appended to: len, indexing and slices,
// iteration, == with lists, repr, append (rows appended are kept as given).
#include <memory>
#include <vector>

#include "rows/build_scope.hpp"

namespace tw::build {
namespace {

struct Triplets {
    Py_ssize_t n_cols = 0;
    std::vector<Py_ssize_t> offsets;  // row r holds entries offsets[r] .. offsets[r+1]
    std::vector<Py_ssize_t> cols;
};

const char *const kCapsule = "quillon.tamsworth.DenseRows";

Triplets &triplets_of(const py::handle &self) {
    py::object cap = qcore::getattr_or(self, "_triplets", py::none());
    void *p = PyCapsule_GetPointer(cap.ptr(), kCapsule);
    if (!p) qcore::throw_current();
    return *static_cast<Triplets *>(p);
}

Py_ssize_t built_rows(const py::handle &self) {
    return static_cast<Py_ssize_t>(triplets_of(self).offsets.size()) - 1;
}

py::list extra_of(const py::handle &self) { return py::reinterpret_borrow<py::list>(self.attr(tw::detail::iname("_extra"))); }

Py_ssize_t length(const py::handle &self) { return built_rows(self) + py::len(extra_of(self)); }

// Row r (0 <= r < length) as a new dense list.
py::object row_at(const py::handle &self, Py_ssize_t r) {
    Triplets &t = triplets_of(self);
    Py_ssize_t m = built_rows(self);
    if (r >= m) return qcore::getitem(extra_of(self), py::int_(r - m));
    py::list data = py::reinterpret_borrow<py::list>(self.attr(tw::detail::iname("_data")));
    static PyObject *zero = nullptr;  // shared by every dense row, as before; kept for the process
    if (!zero) zero = qcore::check(PyFloat_FromDouble(0.0));
    PyObject *row = qcore::check(PyList_New(t.n_cols));
    for (Py_ssize_t j = 0; j < t.n_cols; ++j) {
        Py_INCREF(zero);
        PyList_SET_ITEM(row, j, zero);
    }
    for (Py_ssize_t k = t.offsets[r]; k < t.offsets[r + 1]; ++k) {
        PyObject *v = PyList_GET_ITEM(data.ptr(), k);
        Py_INCREF(v);
        PyList_SetItem(row, t.cols[k], v);
    }
    return py::reinterpret_steal<py::object>(row);
}

py::object get_item(qcore::Args &a) {
    py::object self = a[0], key = a[1];
    Py_ssize_t n = length(self);
    if (PySlice_Check(key.ptr())) {
        Py_ssize_t start, stop, step, count;
        if (PySlice_GetIndicesEx(key.ptr(), n, &start, &stop, &step, &count) < 0) qcore::throw_current();
        py::list out;
        for (Py_ssize_t i = 0, r = start; i < count; ++i, r += step) out.append(row_at(self, r));
        return out;
    }
    Py_ssize_t r = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
    if (r == -1 && PyErr_Occurred()) qcore::throw_current();
    if (r < 0) r += n;
    if (r < 0 || r >= n) qcore::raise(PyExc_IndexError, "list index out of range");
    return row_at(self, r);
}

py::object len_impl(qcore::Args &a) { return py::int_(length(a[0])); }

py::object iter_impl(qcore::Args &a) {
    py::object self = a[0];
    py::object builtins = qcore::import("builtins");
    return builtins.attr(tw::detail::iname("iter"))(builtins.attr(tw::detail::iname("map"))(self.attr(tw::detail::iname("__getitem__")), builtins.attr(tw::detail::iname("range"))(length(self))));
}

py::object eq_impl(qcore::Args &a) {
    py::object self = a[0], other = a[1];
    bool other_rows = PyObject_IsInstance(other.ptr(), (PyObject *)Py_TYPE(self.ptr())) == 1;
    if (!other_rows && !PyList_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    Py_ssize_t n = length(self);
    if (py::len(other) != static_cast<size_t>(n)) return py::bool_(false);
    for (Py_ssize_t r = 0; r < n; ++r)
        if (!qcore::py_eq(row_at(self, r), qcore::getitem(other, py::int_(r)))) return py::bool_(false);
    return py::bool_(true);
}

py::object repr_impl(qcore::Args &a) {
    py::object self = a[0];
    py::list all;
    for (Py_ssize_t r = 0, n = length(self); r < n; ++r) all.append(row_at(self, r));
    return py::str(qcore::repr(all));
}

py::object append_impl(qcore::Args &a) {
    extra_of(a[0]).append(a[1]);
    return py::none();
}

py::object dense_rows_class() {
    static PyObject *cls = nullptr;
    if (!cls) {
        const std::string m = "quillon.tamsworth";
        py::object c = qcore::ClassBuilder("DenseRows", m)
                           .doc("Dense rows of a constraint build, each made when it is read.")
                           .method("__len__(self)", len_impl)
                           .method("__getitem__(self, index)", get_item)
                           .method("__iter__(self)", iter_impl)
                           .method("__eq__(self, other)", eq_impl)
                           .method("__repr__(self)", repr_impl)
                           .method("append(self, row)", append_impl)
                           .build();
        cls = c.release().ptr();  // lives as long as the process
    }
    return py::reinterpret_borrow<py::object>(cls);
}

}  // namespace

py::object dense_view(const SparseRows &s, Py_ssize_t n_vars) {
    if (py::len(s.b) == 0) return py::list();
    auto t = std::make_unique<Triplets>();
    t->n_cols = n_vars;
    Py_ssize_t m = py::len(s.b);
    t->offsets.assign(static_cast<size_t>(m) + 1, 0);
    // triplets come in row order; rows without a triplet have an empty span
    for (Py_ssize_t r : s.rows) {
        if (r < 0 || r >= m) qcore::raise(PyExc_IndexError, "list index out of range");
        ++t->offsets[static_cast<size_t>(r) + 1];
    }
    for (size_t r = 1; r < t->offsets.size(); ++r) t->offsets[r] += t->offsets[r - 1];
    t->cols.resize(s.cols.size());
    std::vector<Py_ssize_t> fill(t->offsets.begin(), t->offsets.end() - 1);
    py::list data(s.cols.size());
    for (size_t k = 0; k < s.cols.size(); ++k) {
        Py_ssize_t col = s.cols[k];
        if (col < 0 || col >= n_vars) qcore::raise(PyExc_IndexError, "list index out of range");
        Py_ssize_t at = fill[static_cast<size_t>(s.rows[k])]++;
        t->cols[static_cast<size_t>(at)] = col;
        PyObject *v = PyList_GET_ITEM(s.data.ptr(), static_cast<Py_ssize_t>(k));
        Py_INCREF(v);
        PyList_SET_ITEM(data.ptr(), at, v);
    }
    py::object obj = dense_rows_class()();
    py::capsule cap(t.get(), kCapsule, [](PyObject *c) {
        delete static_cast<Triplets *>(PyCapsule_GetPointer(c, kCapsule));
    });
    t.release();
    obj.attr(tw::detail::iname("_triplets")) = cap;
    obj.attr(tw::detail::iname("_data")) = data;
    obj.attr(tw::detail::iname("_extra")) = py::list();
    return obj;
}

}  // namespace tw::build
