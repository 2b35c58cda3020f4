// Dimensions and their node forms.
#include "parse/model.hpp"

namespace qc {

size_t Dom::size() const {
    if (is_range) return hi >= lo ? static_cast<size_t>(hi - lo + 1) : 0;
    return static_cast<size_t>(PyList_GET_SIZE(elems.ptr()));
}

std::optional<size_t> Dom::index_of(const py::handle &v) {
    if (is_range) {
        long long k;
        if (PyLong_Check(v.ptr())) {
            int overflow = 0;
            k = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (overflow) return std::nullopt;
        } else if (PyFloat_Check(v.ptr())) {
            double d = PyFloat_AS_DOUBLE(v.ptr());
            if (d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
            k = static_cast<long long>(d);
        } else {
            return std::nullopt;
        }
        if (k < lo || k > hi) return std::nullopt;
        return static_cast<size_t>(k - lo);
    }
    if (!pos) {
        py::dict d;
        Py_ssize_t n = PyList_GET_SIZE(elems.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *e = PyList_GET_ITEM(elems.ptr(), i);
            if (PyObject_Hash(e) == -1) qcore::throw_current();
            if (!PyDict_Contains(d.ptr(), e)) qcore::check_int(PyDict_SetItem(d.ptr(), e, py::int_(i).ptr()));
        }
        pos = d;
    }
    if (PyObject_Hash(v.ptr()) == -1) {
        PyErr_Clear();
        return std::nullopt;
    }
    PyObject *r = PyDict_GetItemWithError(pos.ptr(), v.ptr());
    if (!r) {
        if (PyErr_Occurred()) qcore::throw_current();
        return std::nullopt;
    }
    return static_cast<size_t>(PyLong_AsSsize_t(r));
}

py::object Dom::element(size_t k) const {
    if (is_range) return py::int_(lo + static_cast<long long>(k));
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(elems.ptr(), static_cast<Py_ssize_t>(k)));
}

using NodeType = qcore::ast::Type;

static py::dict num_node(long long v) {
    py::dict d = qcore::ast::make_node(NodeType::number);
    d["value"] = py::int_(v);
    return d;
}

// The domain as a node of one of three types: a range written out, a named
// range, a named set.
static py::dict domain_node(const Dom &dom, NodeType written, NodeType range, NodeType set) {
    py::dict d;
    if (dom.is_range && dom.name.empty()) {
        d = qcore::ast::make_node(written);
        d["start"] = num_node(dom.lo);
        d["end"] = num_node(dom.hi);
    } else {
        d = qcore::ast::make_node(dom.is_range ? range : set);
        d["name"] = py::str(dom.name);
    }
    return d;
}

py::object Dom::dim_node() const {
    return domain_node(*this, NodeType::range_index, NodeType::named_range_dimension, NodeType::named_set_dimension);
}

py::object Dom::range_node() const { return domain_node(*this, NodeType::range_specifier, NodeType::named_range, NodeType::named_set); }

}  // namespace qc
