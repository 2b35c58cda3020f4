// quillon.pellbrook: the model error type.
#include "qcore.hpp"

namespace {

// Builds the error text: the line number is shown only when it is truthy.
py::object semantic_error_init(qcore::Args &a) {
    py::object self = a[0], message = a[1], lineno = a[2];
    self.attr("message") = message;
    self.attr("lineno") = lineno;
    // The text is built from Python strings, so any text (lone surrogates
    // included) is kept exactly as f"{message}" gives it.
    py::object text;
    if (qcore::truthy(lineno)) {
        py::object l = qcore::steal(PyObject_Format(lineno.ptr(), nullptr));
        py::object msg = qcore::steal(PyObject_Format(message.ptr(), nullptr));
        text = qcore::steal(PyUnicode_FromFormat("Semantic Error (Line %U): %U", l.ptr(), msg.ptr()));
    } else {
        py::object msg = qcore::steal(PyObject_Format(message.ptr(), nullptr));
        text = qcore::steal(PyUnicode_FromFormat("Semantic Error: %U", msg.ptr()));
    }
    py::object exc_init = py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__");
    exc_init(self, text);
    return py::none();
}

}  // namespace

QUILLON_MODULE(pellbrook) {
    py::object cls = qcore::ClassBuilder("SemanticError", "quillon.pellbrook")
                         .base(py::reinterpret_borrow<py::object>(PyExc_Exception))
                         .doc("Custom exception for semantic errors.")
                         .method("__init__(self, message, lineno=None)", semantic_error_init)
                         .build();
    m.attr("SemanticError") = cls;
}
