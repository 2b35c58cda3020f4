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

// "file:line:col: message", then the offending line and a caret under the
// column (tabs kept, so that it lines up) when the line's text is a str.
// Built from Python strings, so any text is kept as str() gives it.
py::object located_text(const py::handle &fn, const py::handle &ln, const py::handle &col, const py::handle &msg,
                        const py::handle &text) {
    py::object out = qcore::steal(PyUnicode_FromFormat("%S:%S:%S: %S", fn.ptr(), ln.ptr(), col.ptr(), msg.ptr()));
    if (!qcore::is_str(text)) return out;
    long c = 1;
    if (PyLong_Check(col.ptr())) {
        c = PyLong_AsLong(col.ptr());
        if (c == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            c = 1;
        }
    }
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) qcore::throw_current();
    std::string pad;
    for (long k = 1; k < c && k < 1 + (1L << 20); ++k) {
        bool tab = k - 1 < n && PyUnicode_ReadChar(text.ptr(), k - 1) == '\t';
        pad += tab ? '\t' : ' ';
    }
    py::object tail = qcore::steal(PyUnicode_FromFormat("\n    %U\n    %s^", text.ptr(), pad.c_str()));
    return qcore::steal(PyUnicode_Concat(out.ptr(), tail.ptr()));
}

// _located_text(filename, lineno, offset, message, text)
py::object located_text_fn(qcore::Args &a) { return located_text(a[0], a[1], a[2], a[3], a[4]); }

// An error that the front end has placed in the OPL text (it set `filename`,
// `lineno`, `offset` and `text`) reads as the front end's located errors do;
// any other reads as made.
py::object semantic_error_str(qcore::Args &a) {
    py::object self = a[0];
    py::object fn = qcore::getattr_or(self, "filename", py::none());
    py::object ln = qcore::getattr_or(self, "lineno", py::none());
    if (qcore::is_none(fn) || qcore::is_none(ln)) {
        py::object base_str = py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__str__");
        return base_str(self);
    }
    return located_text(fn, ln, qcore::getattr_or(self, "offset", py::none()),
                        qcore::getattr_or(self, "message", py::none()), qcore::getattr_or(self, "text", py::none()));
}

}  // namespace

QUILLON_MODULE(pellbrook) {
    py::object cls = qcore::ClassBuilder("SemanticError", "quillon.pellbrook")
                         .base(py::reinterpret_borrow<py::object>(PyExc_Exception))
                         .doc("Custom exception for semantic errors.")
                         .method("__init__(self, message, lineno=None)", semantic_error_init)
                         .method("__str__(self)", semantic_error_str)
                         .build();
    m.attr("SemanticError") = cls;
    m.attr("_located_text") =
        qcore::make_function("_located_text(filename, lineno, offset, message, text)", located_text_fn, "quillon.pellbrook", "");
}
