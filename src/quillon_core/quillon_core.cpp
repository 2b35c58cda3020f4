// quillon.quillon_core: the OPL front end. OPLCompiler().compile_model turns a
// model text and its data text into the model AST, the generated script and
// the data dictionary.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ast_nodes.hpp"
#include "front.hpp"
#include "parse/lexer.hpp"

namespace {

py::object *g_module = nullptr;

// A text with unpaired surrogates (undecodable bytes read with
// 'surrogateescape', or text cut inside a pair) is a syntax error at the
// first of them; the line is shown with U+FFFD in their places.
[[noreturn]] void surrogate_error(const py::handle &o, const std::string &name) {
    PyObject *s = o.ptr();
    Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::string text;
    uint32_t line = 1, col = 1, bad_line = 0, bad_col = 0;
    Py_UCS4 bad = 0;
    for (Py_ssize_t k = 0; k < len; ++k) {
        Py_UCS4 c = PyUnicode_READ(kind, data, k);
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (!bad_line) {
                bad_line = line;
                bad_col = col;
                bad = c;
            }
            c = 0xFFFD;
        }
        char buf[4];
        size_t n = 0;
        if (c < 0x80) buf[n++] = static_cast<char>(c);
        else if (c < 0x800) {
            buf[n++] = static_cast<char>(0xC0 | (c >> 6));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            buf[n++] = static_cast<char>(0xE0 | (c >> 12));
            buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            buf[n++] = static_cast<char>(0xF0 | (c >> 18));
            buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        text.append(buf, n);
        if (c == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(bad));
    qc::Source src(name, std::move(text));
    qc::syntax_error(src, bad_line ? bad_line : 1, bad_col ? bad_col : 1,
                     std::string("not valid text: unpaired surrogate ") + code +
                         " (undecodable bytes in the file?)");
}

std::string text_arg(const py::handle &o, const char *what, const std::string *name = nullptr) {
    if (!qcore::is_str(o)) {
        std::string tn = Py_TYPE(o.ptr())->tp_name;
        qcore::raise(PyExc_TypeError, std::string(what) + " must be a str, not " + tn);
    }
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) qcore::throw_current();
        PyErr_Clear();
        if (name) surrogate_error(o, *name);
        qcore::raise(PyExc_ValueError, std::string(what) + " is not valid text (it holds unpaired surrogates)");
    }
    return std::string(p, static_cast<size_t>(n));
}

// The model's and the data's texts and names as the entry points take them;
// the names are read first, so that a text that is not valid is named.
struct Texts {
    std::string model_name, data_name, model;
    std::optional<std::string> data;
};

Texts texts_arg(const py::handle &model, const py::handle &data, const py::handle &mname, const py::handle &dname) {
    Texts t;
    t.model_name = text_arg(mname, "model_name");
    t.data_name = text_arg(dname, "data_name");
    t.model = text_arg(model, "model_text", &t.model_name);
    if (!qcore::is_none(data)) t.data = text_arg(data, "data_text", &t.data_name);
    return t;
}

// Values that a copy may share: immutable and holding no container.
bool atomic_value(PyObject *o) {
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        PyBytes_CheckExact(o) || PyComplex_CheckExact(o))
        return true;
    if (!PyTuple_CheckExact(o)) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(o); ++k) {
        PyObject *e = PyTuple_GET_ITEM(o, k);
        if (!(e == Py_None || PyUnicode_CheckExact(e) || PyLong_CheckExact(e) || PyFloat_CheckExact(e) ||
              PyBool_Check(e)))
            return false;
    }
    return true;
}

// A deep copy of the front end's trees and data (dicts, lists and tuples of
// plain values), with an explicit stack: a long chain of terms is a deep tree
// and must not exhaust the C stack or the recursion limit. Objects reached
// twice are copied once, as copy.deepcopy does; anything else goes to
// copy.deepcopy itself. With `origins`, the copy of a node whose place is
// recorded there is recorded at the same place.
py::object tree_copy(const py::handle &root, qc::Origins *origins = nullptr) {
    if (atomic_value(root.ptr())) return py::reinterpret_borrow<py::object>(root);
    py::dict memo;  // id(original) -> copy
    py::list keep;  // the originals, alive while their ids are memo keys
    py::object deepcopy = qcore::import("copy").attr("deepcopy");
    struct Frame {
        PyObject *src;
        py::object dst;    // the copy being filled (a list for a tuple, made a tuple at the end)
        Py_ssize_t pos = 0;
        py::object key;    // the dict key whose value is being copied
        py::list items;    // a dict's items, fixed before the walk
    };
    std::vector<Frame> stack;
    py::object result;
    auto deliver = [&](py::object v) {
        if (stack.empty()) {
            result = std::move(v);
            return;
        }
        Frame &f = stack.back();
        if (PyDict_CheckExact(f.src)) {
            if (PyDict_SetItem(f.dst.ptr(), f.key.ptr(), v.ptr()) < 0) qcore::throw_current();
        } else if (PyList_Append(f.dst.ptr(), v.ptr()) < 0) {
            qcore::throw_current();
        }
    };
    // starts the copy of o: a finished value, or a new frame on the stack
    auto begin = [&](PyObject *o) {
        if (atomic_value(o)) return deliver(py::reinterpret_borrow<py::object>(o));
        py::object id = qcore::steal(PyLong_FromVoidPtr(o));
        if (PyObject *done = PyDict_GetItemWithError(memo.ptr(), id.ptr())) {
            return deliver(py::reinterpret_borrow<py::object>(done));
        }
        if (PyErr_Occurred()) qcore::throw_current();
        Frame f;
        f.src = o;
        if (PyDict_CheckExact(o)) {
            f.dst = py::dict();
            f.items = qcore::steal(PyDict_Items(o));
            // a node whose place the front end knows: its copy stands for the same text
            if (origins) {
                auto at = origins->nodes.find(o);
                if (at != origins->nodes.end()) {
                    qc::Origins::At where = at->second;
                    origins->nodes[f.dst.ptr()] = where;
                    origins->held.push_back(f.dst);
                }
            }
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            f.dst = py::list();
        } else {
            return deliver(deepcopy(py::handle(o), memo));
        }
        if (!PyTuple_CheckExact(o)) {
            // registered before its items, so that an object reached again inside itself is this copy
            if (PyDict_SetItem(memo.ptr(), id.ptr(), f.dst.ptr()) < 0) qcore::throw_current();
        }
        keep.append(py::handle(o));
        stack.push_back(std::move(f));
    };
    begin(root.ptr());
    while (!stack.empty()) {
        Frame &f = stack.back();
        PyObject *child = nullptr;
        if (PyDict_CheckExact(f.src)) {
            if (f.pos < PyList_GET_SIZE(f.items.ptr())) {
                PyObject *kv = PyList_GET_ITEM(f.items.ptr(), f.pos++);
                PyObject *k = PyTuple_GET_ITEM(kv, 0);
                f.key = atomic_value(k) ? py::reinterpret_borrow<py::object>(k) : deepcopy(py::handle(k), memo);
                child = PyTuple_GET_ITEM(kv, 1);
            }
        } else {
            if (f.pos < PySequence_Fast_GET_SIZE(f.src)) child = PySequence_Fast_GET_ITEM(f.src, f.pos++);
        }
        if (child) {
            py::object hold = py::reinterpret_borrow<py::object>(child);
            begin(child);
            continue;
        }
        Frame done = std::move(stack.back());
        stack.pop_back();
        py::object v = done.dst;
        if (PyTuple_CheckExact(done.src)) {
            v = qcore::steal(PyList_AsTuple(done.dst.ptr()));
            py::object id = qcore::steal(PyLong_FromVoidPtr(done.src));
            if (PyDict_SetItem(memo.ptr(), id.ptr(), v.ptr()) < 0) qcore::throw_current();
        }
        deliver(std::move(v));
    }
    return result;
}

// A generator error: a recursion or number limit becomes the front end's
// error (the front end refuses deeper texts at their place; this is the last
// line of defence); any other error is placed at the OPL text of the part of
// the model it came from, where that is known.
[[noreturn]] void generator_failed(py::error_already_set &e, qc::Origins &origins) {
    if (e.matches(PyExc_RecursionError))
        qcore::raise_obj(qc::front_semantic_error()(
            py::str("the model's expressions are nested too deeply to generate its script")));
    if (e.matches(PyExc_OverflowError))
        qcore::raise_obj(qc::front_semantic_error()(
            py::str("a number of the model or its data is out of range (beyond the largest float): ") +
            py::str(e.value())));
    origins.locate(e);
    throw;
}

// Where each top-level constraint of the model was written, as the
// generator's `_model_places`: (file, ["FILE:LINE:COL" or None per
// constraint]); its closing block's messages name them.
void hand_places(const py::handle &gen, const qc::Origins &origins) {
    py::list at;
    for (const qc::Origins::At &a : origins.constraints)
        at.append(a.line == 0 ? py::object(py::none())
                              : py::object(qcore::to_pystr(origins.file + ":" + std::to_string(a.line) + ":" +
                                                           std::to_string(a.col))));
    gen.attr("_model_places") = py::make_tuple(qcore::to_pystr(origins.file), at);
}

// The hand-over: with QUILLON_CHECK_TREE set (the test suite sets it), the
// tree is checked against the node table before anything reads it (a
// ValueError naming the fault and its place). Off, it costs one getenv.
py::tuple handed(py::tuple res) {
    const char *on = std::getenv("QUILLON_CHECK_TREE");
    if (on && *on && std::string_view(on) != "0") qcore::ast::check_tree(res[0]);
    return res;
}

// compile_model(self, model_text, data_text=None, solver="scipy", model_name="<model>", data_name="<data>")
py::object compile_model(qcore::Args &a) {
    py::object solver = a[3];
    Texts t = texts_arg(a[1], a[2], a[4], a[5]);
    // the solvers are the generator's (its solver table): one check, one message
    py::object tamsworth = qcore::import_sibling(*g_module, "tamsworth");
    tamsworth.attr("_check_solver")(solver);
    qc::Origins origins;
    py::tuple res = handed(qc::compile_texts(t.model, t.data, t.model_name, t.data_name, &origins, true));
    py::object ast = res[0], dd = res[1];
    // The generator rewrites nodes in place: it works on copies, and the
    // caller keeps the tree and data as the front end made them.
    py::object factory = qcore::import_sibling(*g_module, "dunmarsh").attr("SciPyCodeGenerator");
    py::object code;
    try {
        py::object gen = factory(tree_copy(ast, &origins), tree_copy(dd));
        hand_places(gen, origins);
        code = gen.attr("generate_code")();
        // the script with the closing block of `solver` (the one generate_code wrote for the first)
        code = tamsworth.attr("_solver_script")(gen, solver, code);
    } catch (py::error_already_set &e) {
        generator_failed(e, origins);
    }
    return py::make_tuple(ast, code, dd);
}

// generate(self, model_text, data_text=None, model_name="<model>", data_name="<data>", script=True) -> (generator, code):
// the generator made from the front end's tree and data themselves (nobody
// else keeps them, so no copy is made) and the script it generated; with
// `script` false, the values a solve in process reads alone, and None for the code.
py::object generate(qcore::Args &a) {
    Texts t = texts_arg(a[1], a[2], a[3], a[4]);
    const bool script = qcore::truthy(a[5]);
    qc::Origins origins;
    py::tuple res = handed(qc::compile_texts(t.model, t.data, t.model_name, t.data_name, &origins, true));
    try {
        py::object factory = qcore::import_sibling(*g_module, "dunmarsh").attr("SciPyCodeGenerator");
        py::object gen = factory(res[0], res[1]);
        res = py::tuple();
        hand_places(gen, origins);
        if (!script) {
            qcore::import_sibling(*g_module, "tamsworth").attr("_generate_values")(gen);
            return py::make_tuple(gen, py::none());
        }
        py::object code = gen.attr("generate_code")();
        return py::make_tuple(gen, code);
    } catch (py::error_already_set &e) {
        generator_failed(e, origins);
    }
}

}  // namespace

namespace qc {
namespace script {
py::list run_main(const std::string &model_text, const std::string &model_name, const std::string &model_dir,
                  const std::vector<std::pair<std::string, std::string>> &data, const std::string &body, uint32_t line,
                  uint32_t col, py::object solve, py::object write, py::object read);
}

py::object generate_model(const std::string &model, const std::optional<std::string> &data, const std::string &model_name,
                          const std::string &data_name, CompileExtras &extras) {
    Origins origins;
    py::tuple res = handed(compile_texts(model, data, model_name, data_name, &origins, true, &extras));
    try {
        py::object factory = qcore::import_sibling(*g_module, "dunmarsh").attr("SciPyCodeGenerator");
        py::object gen = factory(res[0], res[1]);
        res = py::tuple();
        hand_places(gen, origins);
        qcore::import_sibling(*g_module, "tamsworth").attr("_generate_values")(gen);
        return gen;
    } catch (py::error_already_set &e) {
        generator_failed(e, origins);
    }
}

}  // namespace qc

namespace {

// _run_main(model_text, model_name, model_dir, data, solve, write, read) -> list of results: the model's
// `main` block run; None where the model has none.
py::object run_main_block(qcore::Args &a) {
    std::string model = py::cast<std::string>(a[0]), name = py::cast<std::string>(a[1]), dir = py::cast<std::string>(a[2]);
    std::vector<std::pair<std::string, std::string>> data;
    for (auto item : a[3]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        data.emplace_back(py::cast<std::string>(t[0]), py::cast<std::string>(t[1]));
    }
    qc::Source src(name, model);
    qc::TokenStream ts(src, false);
    for (size_t k = 0; k + 1 < ts.toks.size(); ++k) {
        const qc::Token &t = ts.toks[k];
        if (t.kind == qc::Tk::Ident && ts.text(t) == "main" && ts.toks[k + 1].kind == qc::Tk::Script) {
            const qc::Token &body = ts.toks[k + 1];
            return qc::script::run_main(model, name, dir, data, body.sval, body.line, body.col, a[4], a[5], a[6]);
        }
    }
    return py::none();
}

// parse_model(self, model_text, data_text=None, model_name="<model>", data_name="<data>") -> (ast, data)
py::object parse_model(qcore::Args &a) {
    Texts t = texts_arg(a[1], a[2], a[3], a[4]);
    return handed(qc::compile_texts(t.model, t.data, t.model_name, t.data_name));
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

py::object run_script_text(qcore::Args &a);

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
                    "data_name: str = '<data>', script: bool = True)",
                    generate)
            .build();
    m.attr("check_tree") = qcore::make_function(
        "check_tree(tree)", [](qcore::Args &a) -> py::object { return py::int_(qcore::ast::check_tree(a[0])); },
        "quillon.quillon_core", "",
        "Checks a model tree against the node table (unknown type, missing field, field of the wrong kind): "
        "a ValueError names the fault and its place; returns the number of nodes read.");
    m.attr("node_table") = qcore::make_function(
        "node_table()", [](qcore::Args &) -> py::object { return qcore::ast::table_as_dict(); },
        "quillon.quillon_core", "",
        "The node table of the model tree: {type: {'stage': ..., 'fields': {name: kind}}}.");
    m.attr("_run_main") = qcore::make_function(
        "_run_main(model_text: str, model_name: str, model_dir: str, data: list, solve, write, read)", run_main_block,
        "quillon.quillon_core");
    m.attr("_run_script") = qcore::make_function("_run_script(text: str, max_steps: Optional[int] = None)",
                                                 qc::run_script_text, "quillon.quillon_core");
    py::list all;
    for (const char *n : {"OPLCompiler", "OPLSyntaxError", "SemanticError", "check_tree", "node_table"})
        all.append(py::str(n));
    m.attr("__all__") = all;
}
