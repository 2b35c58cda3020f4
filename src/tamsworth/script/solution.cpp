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

}  // namespace

void register_module_functions(py::module_ &m) {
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
