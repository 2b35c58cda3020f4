// quillon.quillon_core: the OPL front end. OPLCompiler().compile_model turns a
// model text and its data text into the model AST, the generated script and
// the data dictionary.
#include "front.hpp"

namespace {

py::object *g_module = nullptr;

std::string text_arg(const py::handle &o, const char *what) {
    if (!qcore::is_str(o)) {
        std::string tn = Py_TYPE(o.ptr())->tp_name;
        qcore::raise(PyExc_TypeError, std::string(what) + " must be a str, not " + tn);
    }
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!p) {
        // lone surrogates cannot come from a file; refuse them plainly
        PyErr_Clear();
        qcore::raise(PyExc_ValueError, std::string(what) + " is not valid text (it holds unpaired surrogates)");
    }
    return std::string(p, static_cast<size_t>(n));
}

// compile_model(self, model_text, data_text=None, solver="scipy", model_name="<model>", data_name="<data>")
py::object compile_model(qcore::Args &a) {
    py::object model = a[1], data = a[2], solver = a[3], mname = a[4], dname = a[5];
    std::string model_text = text_arg(model, "model_text");
    std::optional<std::string> data_text;
    if (!qcore::is_none(data)) data_text = text_arg(data, "data_text");
    if (!qcore::is_str(solver)) qcore::raise(PyExc_TypeError, "solver must be a str");
    std::string solver_key = text_arg(solver, "solver");
    if (solver_key != "scipy" && solver_key != "gurobi")
        qcore::raise(PyExc_ValueError, "Unsupported solver " + qcore::repr(solver) +
                                           ": this front end generates code for the solvers 'scipy' and 'gurobi'");
    std::string model_name = text_arg(mname, "model_name"), data_name = text_arg(dname, "data_name");
    qc::Origins origins;
    py::tuple res = qc::compile_texts(model_text, data_text, model_name, data_name, &origins);
    py::object ast = res[0], dd = res[1];
    try {
        // The generator rewrites nodes in place: it works on copies, and the
        // caller keeps the tree and data as the front end made them.
        py::object copy = qcore::import("copy");
        py::object factory = qcore::import_sibling(*g_module, "dunmarsh").attr("SciPyCodeGenerator");
        py::object gen = factory(copy.attr("deepcopy")(ast), copy.attr("deepcopy")(dd));
        py::object code = gen.attr("generate_code")();
        // the same script with the closing block that solves with gurobipy
        if (solver_key != "scipy")
            code = qcore::import_sibling(*g_module, "tamsworth").attr("_solver_script")(gen, solver);
        return py::make_tuple(ast, code, dd);
    } catch (py::error_already_set &e) {
        origins.locate(e);
        throw;
    }
}

// generate(self, model_text, data_text=None, model_name="<model>", data_name="<data>") -> (generator, code):
// the generator made from the front end's tree and data themselves (nobody
// else keeps them, so no copy is made) and the script it generated.
py::object generate(qcore::Args &a) {
    py::object model = a[1], data = a[2], mname = a[3], dname = a[4];
    std::string model_text = text_arg(model, "model_text");
    std::optional<std::string> data_text;
    if (!qcore::is_none(data)) data_text = text_arg(data, "data_text");
    qc::Origins origins;
    py::tuple res =
        qc::compile_texts(model_text, data_text, text_arg(mname, "model_name"), text_arg(dname, "data_name"), &origins);
    try {
        py::object factory = qcore::import_sibling(*g_module, "dunmarsh").attr("SciPyCodeGenerator");
        py::object gen = factory(res[0], res[1]);
        res = py::tuple();
        py::object code = gen.attr("generate_code")();
        return py::make_tuple(gen, code);
    } catch (py::error_already_set &e) {
        origins.locate(e);
        throw;
    }
}

// parse_model(self, model_text, data_text=None, model_name="<model>", data_name="<data>") -> (ast, data)
py::object parse_model(qcore::Args &a) {
    py::object model = a[1], data = a[2], mname = a[3], dname = a[4];
    std::string model_text = text_arg(model, "model_text");
    std::optional<std::string> data_text;
    if (!qcore::is_none(data)) data_text = text_arg(data, "data_text");
    return qc::compile_texts(model_text, data_text, text_arg(mname, "model_name"), text_arg(dname, "data_name"));
}

py::object *g_syntax_error = nullptr;
py::object *g_semantic_error = nullptr;

// OPLSyntaxError.__str__: "file:line:col: message", the offending line and a caret.
py::object syntax_error_str(qcore::Args &a) {
    py::object self = a[0];
    py::object msg = qcore::getattr_or(self, "msg", py::none());
    py::object fn = qcore::getattr_or(self, "filename", py::none());
    py::object ln = qcore::getattr_or(self, "lineno", py::none());
    py::object col = qcore::getattr_or(self, "offset", py::none());
    py::object text = qcore::getattr_or(self, "text", py::none());
    if (qcore::is_none(fn) || qcore::is_none(ln)) {
        py::object base_str = py::reinterpret_borrow<py::object>(PyExc_SyntaxError).attr("__str__");
        return base_str(self);
    }
    // the same text as a located SemanticError's
    return qcore::import_sibling(*g_module, "pellbrook").attr("_located_text")(fn, ln, col, msg, text);
}

}  // namespace

namespace qc {

py::object front_syntax_error() { return *g_syntax_error; }
py::object front_semantic_error() { return *g_semantic_error; }

}  // namespace qc

QUILLON_MODULE(quillon_core) {
    g_module = new py::object(m);
    g_semantic_error = new py::object(qcore::import_sibling(m, "pellbrook").attr("SemanticError"));
    g_syntax_error = new py::object(
        qcore::ClassBuilder("OPLSyntaxError", "quillon.quillon_core")
            .base(py::reinterpret_borrow<py::object>(PyExc_SyntaxError))
            .doc("A malformed OPL model or data text: file name, line, column, the offending line and a caret.")
            .method("__str__(self)", syntax_error_str)
            .build());
    m.attr("OPLSyntaxError") = *g_syntax_error;
    m.attr("SemanticError") = *g_semantic_error;
    m.attr("OPLCompiler") =
        qcore::ClassBuilder("OPLCompiler", "quillon.quillon_core")
            .doc("Compiles OPL model and data texts into the model AST, the generated script and the data dictionary.")
            .method("compile_model(self, model_text: str, data_text: Optional[str] = None, solver: str = 'scipy', "
                    "model_name: str = '<model>', data_name: str = '<data>')",
                    compile_model)
            .method("parse_model(self, model_text: str, data_text: Optional[str] = None, model_name: str = '<model>', "
                    "data_name: str = '<data>')",
                    parse_model)
            .method("generate(self, model_text: str, data_text: Optional[str] = None, model_name: str = '<model>', "
                    "data_name: str = '<data>')",
                    generate)
            .build();
    py::list all;
    for (const char *n : {"OPLCompiler", "OPLSyntaxError", "SemanticError"}) all.append(py::str(n));
    m.attr("__all__") = all;
}
