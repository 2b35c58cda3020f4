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

void Compiler::fail(const Token &t, const std::string &msg) const { syntax_error(msrc, t.line, t.col, msg); }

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

namespace qc {

void Compiler::check_depth(const py::handle &root, const Token &at) const {
    // Levels of nested nodes, walked with an explicit stack. The left operand
    // of an arithmetic node that is itself an arithmetic node continues a
    // chain (a + b + c ...), which the generator walks without nesting: it adds
    // no level.
    struct Item {
        PyObject *o;
        size_t depth;  // levels above this object
        bool chain;
    };
    std::vector<Item> todo{{root.ptr(), 0, false}};
    while (!todo.empty()) {
        Item it = todo.back();
        todo.pop_back();
        PyObject *o = it.o;
        size_t d = it.depth;
        if (PyDict_Check(o)) {
            if (!it.chain) ++d;
            if (d > kMaxTreeDepth)
                fail(at, "expression nested deeper than " + std::to_string(kMaxTreeDepth) +
                             " levels (after decision expressions are expanded)");
            PyObject *type = PyDict_GetItemString(o, "type");
            bool arith = type && PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, "binop") == 0;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &k, &v)) {
                if (!(PyDict_Check(v) || PyList_Check(v))) continue;
                bool chain = false;
                if (arith && PyDict_Check(v) && PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, "left") == 0) {
                    PyObject *vt = PyDict_GetItemString(v, "type");
                    chain = vt && PyUnicode_Check(vt) && PyUnicode_CompareWithASCIIString(vt, "binop") == 0;
                }
                todo.push_back({v, d, chain});
            }
        } else if (PyList_Check(o)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                PyObject *v = PyList_GET_ITEM(o, i);
                if (PyDict_Check(v) || PyList_Check(v)) todo.push_back({v, d, false});
            }
        }
    }
}

}  // namespace qc
