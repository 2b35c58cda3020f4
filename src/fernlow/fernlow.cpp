// quillon.fernlow: resolves the elements of a named set or set of tuples.
#include "ast_nodes.hpp"
#include "qcore.hpp"

namespace {

// Module object, kept so the recursion finds TupleSetHelper as the module
// names it at call time.
py::object *g_module = nullptr;

py::object *g_class = nullptr;           // TupleSetHelper as built
py::object *g_own_recursive = nullptr;   // its _to_tuple_recursive as built (the staticmethod object)

py::object to_tuple_via_class(const py::handle &val) {
    py::object cls = g_module->attr("TupleSetHelper");
    return cls.attr("_to_tuple_recursive")(val);
}

// Whether the recursion would reach this module's own _to_tuple_recursive:
// the module still names the class as built, whose method is the one built.
bool recursion_is_own() {
    PyObject *cls = PyObject_GetAttrString(g_module->ptr(), "TupleSetHelper");
    if (!cls) qcore::throw_current();
    py::object held = py::reinterpret_steal<py::object>(cls);
    if (cls != g_class->ptr()) return false;
    PyObject *ns = PyObject_GetAttrString(cls, "__dict__");
    if (!ns) qcore::throw_current();
    py::object ns_held = py::reinterpret_steal<py::object>(ns);
    PyObject *m = PyMapping_GetItemString(ns, "_to_tuple_recursive");
    if (!m) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(m);  // compared by identity; the class keeps it
    return m == g_own_recursive->ptr();
}

// _to_tuple_recursive applied level by level without the call through the
// class at every item (used while that call would reach this very function).
py::object to_tuple_direct(const py::handle &val) {
    // A plain tuple of plain values (no dict, list or tuple among them) is its
    // own conversion: each item would come back unchanged, so the tuple made
    // of them would equal this one. Kept as it is, not built anew: a large
    // set of tuples is converted at every reading of it.
    if (PyTuple_CheckExact(val.ptr())) {
        bool leaves = true;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(val.ptr()); i < n && leaves; ++i) {
            PyObject *item = PyTuple_GET_ITEM(val.ptr(), i);
            leaves = !PyDict_Check(item) && !PyList_Check(item) && !PyTuple_Check(item);
        }
        if (leaves) return py::reinterpret_borrow<py::object>(val);
    }
    py::object items;
    if (qcore::is_dict(val) && qcore::contains(val, "elements")) items = qcore::getitem(val, "elements");
    else if (qcore::is_list(val) || qcore::is_tuple(val)) items = py::reinterpret_borrow<py::object>(val);
    else return py::reinterpret_borrow<py::object>(val);
    qcore::RecursionGuard guard(" while converting a set of tuples");
    py::list out;
    py::iterator it = py::reinterpret_steal<py::iterator>(qcore::check(PyObject_GetIter(items.ptr())));
    for (auto item : it) out.append(to_tuple_direct(item));
    return py::reinterpret_steal<py::object>(qcore::check(PyList_AsTuple(out.ptr())));
}

// A dict holding `elements`, a list or a tuple becomes a tuple of its
// converted items; anything else is returned unchanged.
py::object to_tuple_recursive(qcore::Args &a) {
    py::object val = a[0];
    py::object items;
    if (qcore::is_dict(val) && qcore::contains(val, "elements")) items = qcore::getitem(val, "elements");
    else if (qcore::is_list(val) || qcore::is_tuple(val)) items = val;
    else return val;
    // No guard of its own: every level re-enters through the class, and each
    // call of a function object is guarded already, so nesting is limited by
    // the recursion limit as for a Python function.
    py::list out;
    py::iterator it = py::reinterpret_steal<py::iterator>(qcore::check(PyObject_GetIter(items.ptr())));
    for (auto item : it) out.append(to_tuple_via_class(item));
    return py::reinterpret_steal<py::object>(qcore::check(PyList_AsTuple(out.ptr())));
}

py::list converted(const py::handle &items) {
    py::list out;
    const bool direct = recursion_is_own();
    py::iterator it = py::reinterpret_steal<py::iterator>(qcore::check(PyObject_GetIter(items.ptr())));
    for (auto item : it) out.append(direct ? to_tuple_direct(item) : to_tuple_via_class(item));
    return out;
}

// Data first (dict with elements, dict with value, list), then the first
// matching `set` / `set_of_tuples` declaration holding elements or value.
py::object get_tuple_set(qcore::Args &a) {
    py::object set_name = a[0], ast = a[1], data_dict = a[2];
    if (qcore::contains(data_dict, set_name)) {
        py::object entry = qcore::getitem(data_dict, set_name);
        if (qcore::is_dict(entry) && qcore::contains(entry, "elements")) return converted(qcore::getitem(entry, "elements"));
        if (qcore::is_dict(entry) && qcore::contains(entry, "value")) return converted(qcore::getitem(entry, "value"));
        if (qcore::is_list(entry)) return converted(entry);
    }
    py::object decls = ast.attr("get")("declarations", py::list());
    py::iterator it = py::reinterpret_steal<py::iterator>(qcore::check(PyObject_GetIter(decls.ptr())));
    for (auto decl : it) {
        py::object get = decl.attr("get");
        if (!qcore::py_eq(get("name", py::none()), set_name)) continue;
        py::object type = get("type", py::none());
        if (!(qcore::py_eq(type, py::str(qcore::ntype::set)) || qcore::py_eq(type, py::str(qcore::ntype::set_of_tuples)))) continue;
        if (qcore::contains(decl, "elements")) return converted(qcore::getitem(decl, "elements"));
        if (qcore::contains(decl, "value")) return converted(qcore::getitem(decl, "value"));
    }
    return py::list();
}

}  // namespace

QUILLON_MODULE(fernlow) {
    g_module = new py::object(m);
    py::object cls = qcore::ClassBuilder("TupleSetHelper", "quillon.fernlow")
                         .staticmethod("_to_tuple_recursive(val)", to_tuple_recursive)
                         .staticmethod("get_tuple_set(set_name, ast, data_dict)", get_tuple_set)
                         .build();
    m.attr("TupleSetHelper") = cls;
    g_class = new py::object(cls);
    PyObject *own = PyMapping_GetItemString(cls.attr("__dict__").ptr(), "_to_tuple_recursive");
    if (!own) qcore::throw_current();
    g_own_recursive = new py::object(py::reinterpret_steal<py::object>(own));
}
