// quillon.dunmarsh: the factory that builds the generator for a mode.
#include "qcore.hpp"

namespace {

py::object *g_module = nullptr;

// SciPyCodeGenerator(ast, data_dict=None, mode="csc") returns the generator
// itself, never an instance of the factory.
py::object factory_new(qcore::Args &a) {
    py::object ast = a[1], data_dict = a[2], mode = a[3];
    if (qcore::py_eq(mode, py::str("csc"))) {
        py::object gen_cls = g_module->attr("SciPyCSCCodeGenerator");
        return gen_cls(ast, data_dict);
    }
    // built from Python strings so the mode's text is kept exactly
    py::object text = qcore::steal(PyObject_Format(mode.ptr(), nullptr));
    qcore::raise_obj(qcore::steal(PyObject_CallOneArg(
        PyExc_ValueError, qcore::steal(PyUnicode_FromFormat("Unknown mode: %U", text.ptr())).ptr())));
}

}  // namespace

QUILLON_MODULE(dunmarsh) {
    g_module = new py::object(m);
    m.attr("logging") = qcore::import("logging");
    m.attr("SciPyCodeGeneratorBase") = qcore::import_sibling(m, "corrisdale").attr("SciPyCodeGeneratorBase");
    m.attr("SciPyCSCCodeGenerator") = qcore::import_sibling(m, "tamsworth").attr("SciPyCSCCodeGenerator");
    m.attr("SemanticError") = qcore::import_sibling(m, "pellbrook").attr("SemanticError");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("SciPyCodeGenerator") = qcore::ClassBuilder("SciPyCodeGenerator", "quillon.dunmarsh")
                                       .staticmethod("__new__(cls, ast, data_dict=None, mode='csc')", factory_new)
                                       .build();
    py::list all;
    for (const char *n : {"SciPyCodeGenerator", "SciPyCSCCodeGenerator", "SciPyCodeGeneratorBase", "SemanticError"})
        all.append(py::str(n));
    m.attr("__all__") = all;
}
