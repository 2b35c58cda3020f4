// Errors of the front end: syntax errors with file, line, column and the
// offending line; semantic errors and warnings.
#include <algorithm>
#include <cmath>
#include <functional>

#include "front.hpp"
#include "parse/lexer.hpp"

namespace qc {

void syntax_error(const Source &src, uint32_t line, uint32_t col, const std::string &msg) {
    py::object cls = front_syntax_error();
    py::object details = py::make_tuple(qcore::to_pystr(src.name), line, col, qcore::to_pystr(src.line_text(line)));
    qcore::raise_obj(cls(qcore::to_pystr(msg), details));
}

std::string shown(const TokenStream &ts, const Token &t) {
    switch (t.kind) {
        case Tk::End: return "end of input";
        case Tk::String: return "string " + qcore::str_literal(ts.sval(t));
        case Tk::Script: return "script block";
        default: return "'" + std::string(ts.text(t)) + "'";
    }
}

void semantic_error(const std::string &msg, uint32_t line) {
    qcore::raise_obj(front_semantic_error()(qcore::to_pystr(msg), line));
}

// A SemanticError of the model's text that names its line but no file: placed
// there, at the column it carries (`_col`), else at `at` when `at` is on that
// line, else at the line's first character that is not blank.
void place_unplaced(py::error_already_set &e, const Source &src, const Token &at) {
    if (!e.matches(front_semantic_error())) return;
    py::object exc = e.value();
    if (!exc || !qcore::is_none(qcore::getattr_or(exc, "filename", py::none()))) return;
    py::object ln = qcore::getattr_or(exc, "lineno", py::none());
    uint32_t line = at.line;
    if (PyLong_Check(ln.ptr())) {
        long l = PyLong_AsLong(ln.ptr());
        if (l == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (l > 0) line = static_cast<uint32_t>(l);
    }
    if (line == 0) return;
    uint32_t col = 0;
    py::object c = qcore::getattr_or(exc, "_col", py::none());
    if (PyLong_Check(c.ptr())) {
        long v = PyLong_AsLong(c.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v > 0) col = static_cast<uint32_t>(v);
    }
    if (col == 0 && line == at.line) col = at.col;
    if (col == 0) {
        std::string text = src.line_text(line);
        size_t k = text.find_first_not_of(" \t\r");
        col = k == std::string::npos ? 1 : static_cast<uint32_t>(k + 1);
    }
    place_error(exc, src.name, src.text, line, col);
}

void place_error(const py::handle &exc, const std::string &file, const std::string &src_text, uint32_t line,
                 uint32_t col) {
    size_t b = 0;
    for (uint32_t l = 1; l < line && b != std::string::npos; ++l) {
        b = src_text.find('\n', b);
        if (b != std::string::npos) ++b;
    }
    std::string shown_line;
    if (b != std::string::npos) {
        size_t e = src_text.find('\n', b);
        if (e == std::string::npos) e = src_text.size();
        if (e > b && src_text[e - 1] == '\r') --e;
        shown_line = src_text.substr(b, e - b);
    }
    py::object x = py::reinterpret_borrow<py::object>(exc);
    x.attr("filename") = qcore::to_pystr(file);
    x.attr("lineno") = py::int_(line);
    x.attr("offset") = py::int_(col);
    x.attr("text") = qcore::to_pystr(shown_line);
}

void Origins::locate(py::error_already_set &e) const {
    const bool memory = e.matches(PyExc_MemoryError);
    if (!memory && !e.matches(front_semantic_error())) return;
    py::object exc = e.value();
    if (!exc) return;
    if (!memory && !qcore::is_none(qcore::getattr_or(exc, "filename", py::none()))) return;
    if (!memory && !nodes.empty()) {
        py::object seen = qcore::getattr_or(exc, "_nodes", py::none());
        if (PyList_CheckExact(seen.ptr())) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(seen.ptr()); ++k) {
                auto it = nodes.find(PyList_GET_ITEM(seen.ptr(), k));
                if (it == nodes.end() || it->second.line == 0) continue;
                place_error(exc, file, text, it->second.line, it->second.col);
                return;
            }
        }
    }
    py::object where = qcore::getattr_or(exc, "_origin", py::none());
    if (!PyTuple_Check(where.ptr()) || PyTuple_GET_SIZE(where.ptr()) != 2) return;
    py::object part = where[py::int_(0)], index = where[py::int_(1)];
    if (!qcore::is_str(part) || !PyLong_Check(index.ptr())) return;
    long k = PyLong_AsLong(index.ptr());
    if (k == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    std::string which = qcore::str(part);
    At at;
    auto pick = [&](const std::vector<At> &v) {
        if (k >= 0 && static_cast<size_t>(k) < v.size()) at = v[static_cast<size_t>(k)];
    };
    if (which == "constraints") pick(constraints);
    else if (which == "declarations") pick(declarations);
    else if (which == "objective") at = objective;
    if (at.line == 0) return;
    if (memory) {
        // the text says where: "... (<model>:3:5)"
        std::string where = " (" + file + ":" + std::to_string(at.line) + ":" + std::to_string(at.col) + ")";
        py::object args = qcore::getattr_or(exc, "args", py::tuple());
        if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 && qcore::is_str(args[py::int_(0)]))
            exc.attr("args") = py::make_tuple(qcore::steal(
                PyUnicode_Concat(PyTuple_GET_ITEM(args.ptr(), 0), qcore::to_pystr(where).ptr())));
        return;
    }
    place_error(exc, file, text, at.line, at.col);
}

void refuse(const Source &src, uint32_t line, uint32_t col, const std::string &msg) {
    py::object exc = front_semantic_error()(qcore::to_pystr(msg), line);
    place_error(exc, src.name, src.text, line, col);
    qcore::raise_obj(exc);
}

void warn(const std::string &msg) {
    py::str text = qcore::to_pystr(msg);
    if (PyErr_WarnEx(PyExc_UserWarning, PyUnicode_AsUTF8(text.ptr()), 1) < 0) qcore::throw_current();
}

}  // namespace qc
