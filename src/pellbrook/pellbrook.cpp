// quillon.pellbrook: the model error type.
#include "qcore.hpp"

namespace {

// Builds the error text: the line number is shown only when it is truthy.
py::object semantic_error_init(qcore::Args &a) {
    py::object self = a[0], message = a[1], lineno = a[2];
    self.attr("message") = message;
    self.attr("lineno") = lineno;
    std::string text;
    if (qcore::truthy(lineno))
        text = "Semantic Error (Line " + qcore::format(lineno) + "): " + qcore::format(message);
    else
        text = "Semantic Error: " + qcore::format(message);
    py::object exc_init = py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__");
    exc_init(self, qcore::to_pystr(text));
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
