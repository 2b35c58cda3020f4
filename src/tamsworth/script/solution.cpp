// The solution dict of a solve in process: the columns' names with their
// values, as `dict(zip(names, values.tolist()))` makes it.
//
// For a million columns that dict costs more than anything else after the
// solver: a Python float per value, a hash per name (the names arrive as new
// texts from the child that compiled the model) and an insertion into a
// table that grows several times. `_solution_of` makes it in one pass into a
// table of its final size, reading the values from their array. A solve in
// process can do better still: the keys do not depend on the values, so its
// dict is made while the solver runs (`_solution_frame`, filled a slice at a
// time by `_solution_frame_extend`, each name with a float of its own) and
// only the floats' values are written once the point is known
// (`_solution_frame_fill`). A float is written only where the frame holds
// the one reference to it, so no value anyone could have seen changes.
#include <pybind11/numpy.h>

#include <algorithm>

#include "script/handover.hpp"

namespace tw::solution {
namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

Doubles doubles(const py::handle &values) {
    Doubles x(py::reinterpret_borrow<py::object>(values));  // NumPy's own error where it is no such array
    if (x.ndim() != 1) qcore::raise(PyExc_ValueError, "the values must be a one-dimensional array");
    return x;
}

py::object empty_dict(Py_ssize_t n) {
#ifdef QUILLON_PUBLIC_API_ONLY
    (void)n;
    return py::reinterpret_steal<py::object>(qcore::check(PyDict_New()));
#else
    return py::reinterpret_steal<py::object>(qcore::check(_PyDict_NewPresized(n)));
#endif
}

Py_ssize_t index_arg(const py::handle &v, const char *what) {
    Py_ssize_t i = PyLong_AsSsize_t(v.ptr());
    if (i == -1 && PyErr_Occurred()) qcore::throw_current();
    if (i < 0) qcore::raise(PyExc_ValueError, std::string(what) + " must not be negative");
    return i;
}

// Sets names[i] -> value in `d`. The list is read again at each step: a key's
// own __hash__ or __eq__ may change it.
bool set_item(PyObject *d, PyObject *names, Py_ssize_t i, PyObject *value) {
    if (i >= PyList_GET_SIZE(names)) return false;
    py::object key = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names, i));
    qcore::check_int(PyDict_SetItem(d, key.ptr(), value));
    return true;
}

// _solution_of(names: list, values) -> dict
py::object solution_of(qcore::Args &a) {
    Doubles x = doubles(a[1]);
    PyObject *names = a[0].ptr();
    const Py_ssize_t n = std::min<Py_ssize_t>(PyList_GET_SIZE(names), static_cast<Py_ssize_t>(x.shape(0)));
    py::object d = empty_dict(n);
    const double *p = x.data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object value = py::reinterpret_steal<py::object>(qcore::check(PyFloat_FromDouble(p[i])));
        if (!set_item(d.ptr(), names, i, value.ptr())) break;
    }
    return d;
}

// _solution_frame(n: int) -> dict: an empty dict sized for n keys
py::object solution_frame(qcore::Args &a) { return empty_dict(index_arg(a[0], "n")); }

// _solution_frame_extend(frame: dict, names: list, start: int, stop: int) -> bool:
// names[start:stop] added to `frame`, each with a float of its own (0.0);
// False when a name was already a key (the frame then cannot be filled).
py::object solution_frame_extend(qcore::Args &a) {
    PyObject *frame = a[0].ptr(), *names = a[1].ptr();
    const Py_ssize_t start = index_arg(a[2], "start"), stop = index_arg(a[3], "stop");
    for (Py_ssize_t i = start; i < stop; ++i) {
        const Py_ssize_t before = PyDict_GET_SIZE(frame);
        py::object value = py::reinterpret_steal<py::object>(qcore::check(PyFloat_FromDouble(0.0)));
        if (!set_item(frame, names, i, value.ptr())) break;  // the names ended
        if (PyDict_GET_SIZE(frame) != before + 1) return py::bool_(false);
    }
    return py::bool_(true);
}

// _solution_frame_fill(frame: dict, names: list, values) -> dict or None:
// `frame` with its i-th value set to values[i], where its keys are the names
// themselves in their order (one entry per name, the same objects) and each
// value a float the frame alone holds; None, and the frame unchanged, where
// it is not so.
py::object solution_frame_fill(qcore::Args &a) {
    PyObject *frame = a[0].ptr(), *names = a[1].ptr();
    Doubles x = doubles(a[2]);
    const Py_ssize_t n = PyList_GET_SIZE(names);
#ifdef QUILLON_PUBLIC_API_ONLY
    (void)frame;
    (void)n;
    return py::none();
#else
    if (PyDict_GET_SIZE(frame) != n || static_cast<Py_ssize_t>(x.shape(0)) != n) return py::none();
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(frame, &pos, &key, &value)) {
        if (i >= n || key != PyList_GET_ITEM(names, i) || !PyFloat_CheckExact(value) || Py_REFCNT(value) != 1)
            return py::none();
        ++i;
    }
    if (i != n) return py::none();
    // nothing ran since the check (no Python code, no other thread)
    const double *p = x.data();
    pos = 0;
    i = 0;
    while (PyDict_Next(frame, &pos, &key, &value)) reinterpret_cast<PyFloatObject *>(value)->ob_fval = p[i++];
    return py::reinterpret_borrow<py::object>(frame);
#endif
}

// The rows' products of the point check: A @ x for a compressed-row matrix
// whose indices and row starts are int32 or int64 arrays, each row summed in
// the order of its entries from 0.0 (as NumPy's bincount of the entries'
// products sums them), every index and row start checked first.
template <class Index, class Start>
void rows_times(const double *data, const Index *indices, const Start *starts, Py_ssize_t rows, Py_ssize_t entries,
                const double *x, Py_ssize_t columns, double *out) {
    Start before = 0;
    for (Py_ssize_t r = 0; r <= rows; ++r) {
        const Start at = starts[r];
        if (at < before || static_cast<long long>(at) > static_cast<long long>(entries) || (r == 0 && at != 0))
            qcore::raise(PyExc_ValueError, "the matrix's row starts must rise from 0 to its number of entries");
        before = at;
    }
    for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(starts[rows]); ++k)
        if (indices[k] < 0 || static_cast<long long>(indices[k]) >= static_cast<long long>(columns))
            qcore::raise(PyExc_IndexError, "a column index of the matrix is outside the vector");
    for (Py_ssize_t r = 0; r < rows; ++r) {
        double sum = 0.0;
        for (Start k = starts[r]; k < starts[r + 1]; ++k) sum += data[k] * x[indices[k]];
        out[r] = sum;
    }
}

template <class T>
bool is_int_array(const py::handle &h) {
    return py::isinstance<py::array_t<T, py::array::c_style>>(h) &&
           py::reinterpret_borrow<py::array>(h).ndim() == 1;
}

template <class Index>
void with_starts(const Doubles &data, const py::handle &indices, const py::handle &starts, const Doubles &x,
                 Py_ssize_t rows, double *out) {
    py::array ix = py::reinterpret_borrow<py::array>(indices);
    const auto *idx = static_cast<const Index *>(ix.data());
    const Py_ssize_t entries = static_cast<Py_ssize_t>(data.shape(0));
    if (ix.shape(0) != entries)
        qcore::raise(PyExc_ValueError, "the matrix's data and indices differ in length");
    py::array st = py::reinterpret_borrow<py::array>(starts);
    if (is_int_array<std::int32_t>(starts))
        rows_times(data.data(), idx, static_cast<const std::int32_t *>(st.data()), rows, entries, x.data(),
                   static_cast<Py_ssize_t>(x.shape(0)), out);
    else
        rows_times(data.data(), idx, static_cast<const std::int64_t *>(st.data()), rows, entries, x.data(),
                   static_cast<Py_ssize_t>(x.shape(0)), out);
}

// _rows_times(data, indices, indptr, x) -> array
py::object rows_times_of(qcore::Args &a) {
    Doubles data = doubles(a[0]), x = doubles(a[3]);
    for (int i : {1, 2})
        if (!is_int_array<std::int32_t>(a[i]) && !is_int_array<std::int64_t>(a[i]))
            qcore::raise(PyExc_TypeError, std::string(i == 1 ? "indices" : "indptr") +
                                              " must be a one-dimensional int32 or int64 array");
    const Py_ssize_t rows = static_cast<Py_ssize_t>(py::reinterpret_borrow<py::array>(a[2]).shape(0)) - 1;
    if (rows < 0) qcore::raise(PyExc_ValueError, "indptr must hold at least one row start");
    py::array_t<double> out(rows);
    if (is_int_array<std::int32_t>(a[1]))
        with_starts<std::int32_t>(data, a[1], a[2], x, rows, out.mutable_data());
    else
        with_starts<std::int64_t>(data, a[1], a[2], x, rows, out.mutable_data());
    return std::move(out);
}

}  // namespace

void register_module_functions(py::module_ &m) {
    m.attr("_rows_times") = qcore::make_function(
        "_rows_times(data, indices, indptr, x) -> array", rows_times_of, "quillon.tamsworth", "",
        "The product of the compressed-row matrix (data, indices, indptr) with x: float64 data and x, int32 or "
        "int64 indices and indptr; each row summed in the order of its entries.");
    m.attr("_solution_of") = qcore::make_function(
        "_solution_of(names: list, values) -> dict", solution_of, "quillon.tamsworth", "",
        "dict(zip(names, values.tolist())) made in one pass: the values read from their float64 array.");
    m.attr("_solution_frame") = qcore::make_function("_solution_frame(n: int) -> dict", solution_frame,
                                                     "quillon.tamsworth", "", "An empty dict sized for n keys.");
    m.attr("_solution_frame_extend") = qcore::make_function(
        "_solution_frame_extend(frame: dict, names: list, start: int, stop: int) -> bool", solution_frame_extend,
        "quillon.tamsworth", "",
        "names[start:stop] added to frame, each with a float of its own; False when a name was already there.");
    m.attr("_solution_frame_fill") = qcore::make_function(
        "_solution_frame_fill(frame: dict, names: list, values)", solution_frame_fill, "quillon.tamsworth", "",
        "frame with its floats set to values, in the order of names, or None where frame is not names' own frame "
        "(its keys not the names in order, a value shared); the result is dict(zip(names, values.tolist())).");
}

}  // namespace tw::solution
