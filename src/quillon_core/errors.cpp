// Errors of the front end: syntax errors with file, line, column and the
// offending line; semantic errors and warnings.
#include <algorithm>
#include <cmath>
#include <functional>

#include "compiler.hpp"

namespace qc {

void syntax_error(const Source &src, uint32_t line, uint32_t col, const std::string &msg) {
    py::object cls = front_syntax_error();
    py::object details = py::make_tuple(qcore::to_pystr(src.name), line, col, qcore::to_pystr(src.line_text(line)));
    qcore::raise_obj(cls(qcore::to_pystr(msg), details));
}

std::string shown(const TokenStream &ts, const Token &t) {
    switch (t.kind) {
        case Tk::End: return "end of input";
        case Tk::String: return "string " + qcore::str_literal(t.sval);
        case Tk::Script: return "script block";
        default: return "'" + std::string(ts.text(t)) + "'";
    }
}

void Compiler::fail(const Token &t, const std::string &msg) const { syntax_error(mts->src, t.line, t.col, msg); }

std::string Compiler::shown_token(const Token &t) const {
    switch (t.kind) {
        case Tk::End: return "end of input";
        case Tk::String: return "string " + qcore::str_literal(t.sval);
        default: return "'" + std::string(mts->text(t)) + "'";
    }
}

void Compiler::fail_in(TokenStream &ts, size_t k, const std::string &msg) const {
    const Token &t = ts.toks[std::min(k, ts.toks.size() - 1)];
    syntax_error(ts.src, t.line, t.col, msg);
}

void semantic_error(const std::string &msg, uint32_t line) {
    qcore::raise_obj(front_semantic_error()(qcore::to_pystr(msg), line));
}

void warn(const std::string &msg) {
    py::str text = qcore::to_pystr(msg);
    if (PyErr_WarnEx(PyExc_UserWarning, PyUnicode_AsUTF8(text.ptr()), 1) < 0) qcore::throw_current();
}

}  // namespace qc
