// quillon.quillon_core: the OPL front end. OPLCompiler().compile_model turns a
// model text and its data text into the model AST, the generated script and
// the data dictionary.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ast_nodes.hpp"
#include "front.hpp"
#include "parse/lexer.hpp"
#include "run_progress.hpp"
#include "sources/project.hpp"
#include "sources/sheet_write.hpp"
#include "sources/text.hpp"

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
        qcore::append_utf8(text, c);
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
    qc::Inputs more;  // the data files after the first, in order; the folders include may read
};

// `data_text` is one text or a list of texts read in order as one data set
// (several data files); `data_name` is then a list of as many names.
Texts texts_arg(const py::handle &model, const py::handle &data, const py::handle &mname, const py::handle &dname) {
    Texts t;
    bool several = PyList_Check(data.ptr()) || PyTuple_Check(data.ptr());
    py::list names;
    if (several) {
        py::list texts = py::list(py::reinterpret_borrow<py::object>(data));
        if (!(PyList_Check(dname.ptr()) || PyTuple_Check(dname.ptr())) ||
            py::len(py::list(py::reinterpret_borrow<py::object>(dname))) != py::len(texts))
            qcore::raise(PyExc_TypeError, "data_name must be a list of as many names as data_text has texts");
        names = py::list(py::reinterpret_borrow<py::object>(dname));
        t.model_name = text_arg(mname, "model_name");
        t.model = text_arg(model, "model_text", &t.model_name);
        for (size_t k = 0; k < py::len(texts); ++k) {
            std::string name = text_arg(names[k], "data_name");
            std::string text = text_arg(texts[k], "data_text", &name);
            if (k == 0) {
                t.data_name = name;
                t.data = std::move(text);
            } else {
                t.more.more.emplace_back(std::move(name), std::move(text));
            }
        }
        if (!t.data) t.data_name = "<data>";
        return t;
    }
    t.model_name = text_arg(mname, "model_name");
    t.data_name = text_arg(dname, "data_name");
    t.model = text_arg(model, "model_text", &t.model_name);
    if (!qcore::is_none(data)) t.data = text_arg(data, "data_text", &t.data_name);
    return t;
}

// include_dirs: None or a list of folders (str) an `include` may read from
// besides the model's and the data files' ("*": any folder; "-": no include at all).
void include_dirs_arg(const py::handle &dirs, Texts &t) {
    if (qcore::is_none(dirs)) return;
    for (py::handle d : py::list(py::reinterpret_borrow<py::object>(dirs)))
        t.more.include_dirs.push_back(text_arg(qcore::steal(PyOS_FSPath(d.ptr())), "include_dirs"));
}

// decode_source(raw: bytes, name: str) -> str: a model or data file's bytes
// as text (byte order marks honoured; not UTF-8 read as Windows-1252, warned).
py::object decode_source(qcore::Args &a) {
    char *p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(a[0].ptr(), &p, &n) < 0) qcore::throw_current();
    std::string name = text_arg(a[1], "name");
    return qcore::to_pystr(qc::sources::decode_source(std::string_view(p, static_cast<size_t>(n)), name));
}

// write_sheets(writes: list, solution: dict) -> None: the SheetWrite
// statements carried out with the solution's values (after a solve that succeeded).
py::object write_sheets(qcore::Args &a) {
    qc::sources::write_sheets(py::reinterpret_borrow<py::list>(a[0]), py::reinterpret_borrow<py::dict>(a[1]));
    return py::none();
}

// project_configs(path) -> list; project_run(path, config=None, include_dirs=None) -> dict;
// read_settings(path) -> dict: OPL projects and settings files (sources/project.hpp).
py::object project_configs(qcore::Args &a) { return qc::sources::project_configs(a[0]); }
py::object project_run(qcore::Args &a) {
    Texts t;
    include_dirs_arg(a[2], t);
    return qc::sources::project_run(a[0], a[1], t.more.include_dirs);
}
py::object read_settings(qcore::Args &a) {
    // the settings the generator's table knows (time limit, gaps, threads, ...), by their model names
    return qc::sources::read_settings(a[0], qcore::import_sibling(*g_module, "tamsworth").attr("SETTINGS"));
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
// constraint]), and the objective, `_objective_place`; its closing block's
// messages name them.
void hand_places(const py::handle &gen, const qc::Origins &origins) {
    py::list at;
    for (const qc::Origins::At &a : origins.constraints)
        at.append(a.line == 0 ? py::object(py::none())
                              : py::object(qcore::to_pystr(origins.file + ":" + std::to_string(a.line) + ":" +
                                                           std::to_string(a.col))));
    gen.attr("_model_places") = py::make_tuple(qcore::to_pystr(origins.file), at);
    // the objective's place, for the messages of its coefficients
    const qc::Origins::At &o = origins.objective;
    gen.attr("_objective_place") =
        o.line == 0 ? py::object(py::none())
                    : py::object(qcore::to_pystr(origins.file + ":" + std::to_string(o.line) + ":" + std::to_string(o.col)));
    gen.attr("_sheet_writes") = origins.sheet_writes;
}

py::tuple handed(py::tuple res) { return qc::handed_tree(std::move(res)); }

// compile_model(self, model_text, data_text=None, solver="scipy", model_name="<model>", data_name="<data>")
py::object compile_model(qcore::Args &a) {
    py::object solver = a[3];
    Texts t = texts_arg(a[1], a[2], a[4], a[5]);
    include_dirs_arg(a[6], t);
    // the solvers are the generator's (its solver table): one check, one
    // message; a script is written for those of the LP/MIP back end
    py::object tamsworth = qcore::import_sibling(*g_module, "tamsworth");
    tamsworth.attr("_check_solver")(solver, true);
    qc::Origins origins;
    py::tuple res = handed(qc::compile_texts(t.model, t.data, t.model_name, t.data_name, &origins, true, nullptr, t.more));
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

// generate(self, model_text, data_text=None, model_name="<model>", data_name="<data>", script=True,
// include_dirs=None, write=None) -> (generator, code):
// the generator made from the front end's tree and data themselves (nobody
// else keeps them, so no copy is made) and the script it generated; with
// `script` false, the values a solve in process reads alone, and None for the code. `write(text)`, when
// given, takes what the execute blocks before the model print (else a warning says it).
py::object generate(qcore::Args &a) {
    Texts t = texts_arg(a[1], a[2], a[3], a[4]);
    include_dirs_arg(a[6], t);
    const bool script = qcore::truthy(a[5]);
    qc::Origins origins;
    // where the execute blocks before the model print (a warning without it)
    qc::CompileExtras extras;
    if (a.n > 7) extras.write = a[7];
    py::tuple res = handed(qc::compile_texts(t.model, t.data, t.model_name, t.data_name, &origins, true, &extras, t.more));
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
                  uint32_t col, py::object solve, py::object write, py::object read,
                  const std::vector<std::string> &allowed_dirs, bool cp = false);
py::list run_blocks(const std::string &model_text, const std::string &model_name,
                    const std::vector<std::pair<std::string, std::string>> &data, py::object write,
                    const std::string &model_dir, const std::vector<std::string> &allowed_dirs, py::object read);
}

py::object generate_model(const std::string &model, const std::optional<std::string> &data, const std::string &model_name,
                          const std::string &data_name, CompileExtras &extras, const Inputs &inputs) {
    Origins origins;
    py::tuple res = handed(compile_texts(model, data, model_name, data_name, &origins, true, &extras, inputs));
    if (extras.empty_model) return py::none();  // nothing to generate: no column, no row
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

// _run_main(model_text, model_name, model_dir, data, solve, write, read, implicit=False, allowed_dirs=None, cp=False)
// -> list of results (allowed_dirs: where the script's files may be besides the model's and the working folder;
// cp: every model generated is solved by the CP back end):
// the model's `main` block run; where the model has none, with `implicit` OPL's own flow (generate, solve,
// the post-processing blocks after a solution), else None.
py::object run_main_block(qcore::Args &a) {
    std::string model = py::cast<std::string>(a[0]), name = py::cast<std::string>(a[1]), dir = py::cast<std::string>(a[2]);
    std::vector<std::pair<std::string, std::string>> data;
    for (auto item : a[3]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        data.emplace_back(py::cast<std::string>(t[0]), py::cast<std::string>(t[1]));
    }
    // the folders besides the model's and the working one where the script's files may be (include's)
    std::vector<std::string> allowed;
    if (a.n > 8 && !a[8].is_none())
        for (auto item : a[8]) allowed.push_back(py::cast<std::string>(py::str(item)));
    // every model the run generates solved by the CP back end (asked for by name), not only those saying `using CP;`
    const bool cp = a.n > 9 && qcore::truthy(a[9]);
    qc::Source src(name, model);
    qc::TokenStream ts(src, false);
    for (size_t k = 0; k + 1 < ts.toks.size(); ++k) {
        const qc::Token &t = ts.toks[k];
        if (t.kind == qc::Tk::Ident && ts.text(t) == "main" && ts.toks[k + 1].kind == qc::Tk::Script) {
            const qc::Token &body = ts.toks[k + 1];
            return qc::script::run_main(model, name, dir, data, ts.sval(body), body.line, body.col, a[4], a[5], a[6],
                                        allowed, cp);
        }
    }
    // a model without one whose post-processing blocks are to run: OPL's own flow
    if (qcore::truthy(a[7]))
        return qc::script::run_main(model, name, dir, data,
                                    "thisOplModel.generate(); if (cplex.solve()) thisOplModel.postProcess();", 1, 1,
                                    a[4], a[5], a[6], allowed, cp);
    return py::none();
}

// _run_blocks(model_text, model_name, data, write, model_dir=None, allowed_dirs=None, read=None) -> []: the
// execute blocks of a model with nothing to solve; the files they write and read are under model_dir (the
// model's folder), the working folder or allowed_dirs, read by read(path) -> text (the front end's reader
// where None)
py::object run_blocks(qcore::Args &a) {
    std::vector<std::pair<std::string, std::string>> data;
    for (auto item : a[2]) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
            throw py::type_error("_run_blocks: each data entry is a (name, text) tuple");
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        data.emplace_back(py::cast<std::string>(t[0]), py::cast<std::string>(t[1]));
    }
    std::string dir;
    if (a.n > 4 && !a[4].is_none()) dir = py::cast<std::string>(py::str(a[4]));
    std::vector<std::string> allowed;
    if (a.n > 5 && !a[5].is_none())
        for (auto item : a[5]) allowed.push_back(py::cast<std::string>(py::str(item)));
    py::object read = a.n > 6 && !a[6].is_none() ? py::object(a[6])
                                                   : qcore::import("quillon._frontend").attr("read_source");
    return qc::script::run_blocks(py::cast<std::string>(a[0]), py::cast<std::string>(a[1]), data, a[3], dir, allowed,
                                  read);
}

// parse_model(self, model_text, data_text=None, model_name="<model>", data_name="<data>") -> (ast, data)
py::object parse_model(qcore::Args &a) {
    Texts t = texts_arg(a[1], a[2], a[3], a[4]);
    include_dirs_arg(a[5], t);
    return handed(qc::compile_texts(t.model, t.data, t.model_name, t.data_name, nullptr, false, nullptr, t.more));
}

// compile_cp(self, model_text, data_text=None, model_name="<model>", data_name="<data>", write=None) -> (ast, data):
// the tree in CP mode, for the CP back end; the data's SheetWrite statements are the compiler's
// `_sheet_writes` after it (written after a solve as the generator's are)
py::object compile_cp(qcore::Args &a) {
    Texts t = texts_arg(a[1], a[2], a[3], a[4]);
    qc::CompileExtras extras;
    extras.cp = true;
    if (a.n > 5) extras.write = a[5];  // where the blocks before the model print (a warning without it)
    py::tuple out = handed(qc::compile_texts(t.model, t.data, t.model_name, t.data_name, nullptr, true, &extras, t.more));
    a[0].attr("_sheet_writes") = extras.sheet_writes;
    return std::move(out);
}

// uses_cp(self, model_text, model_name="<model>") -> bool: the text says `using CP;`
py::object uses_cp(qcore::Args &a) {
    std::string name = text_arg(a[2], "model_name");
    std::string model = text_arg(a[1], "model_text", &name);
    return py::bool_(qc::says_using_cp(name, model));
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

// Off, the check costs one getenv.
py::tuple handed_tree(py::tuple compiled) {
    const char *on = std::getenv("QUILLON_CHECK_TREE");
    if (on && *on && std::string_view(on) != "0") qcore::ast::check_tree(compiled[0]);
    return compiled;
}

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
    m.attr("decode_source") = qcore::make_function("decode_source(raw: bytes, name: str) -> str", decode_source,
                                                   "quillon.quillon_core");
    m.attr("write_sheets") = qcore::make_function("write_sheets(writes: list, solution: dict) -> None", write_sheets,
                                                  "quillon.quillon_core");
    m.attr("project_configs") = qcore::make_function("project_configs(path) -> list", project_configs,
                                                     "quillon.quillon_core");
    m.attr("project_run") = qcore::make_function("project_run(path, config: Optional[str] = None, include_dirs: Optional[list] = None) -> dict", project_run,
                                                 "quillon.quillon_core");
    m.attr("read_settings") = qcore::make_function("read_settings(path) -> dict", read_settings, "quillon.quillon_core");
    m.attr("OPLCompiler") =
        qcore::ClassBuilder("OPLCompiler", "quillon.quillon_core")
            .doc("Compiles OPL model and data texts into the model AST, the generated script and the data dictionary.")
            .method("compile_model(self, model_text: str, data_text: Union[str, list, None] = None, solver: str = 'scipy', "
                    "model_name: str = '<model>', data_name: Union[str, list] = '<data>', include_dirs: Optional[list] = None)",
                    compile_model)
            .method("parse_model(self, model_text: str, data_text: Union[str, list, None] = None, model_name: str = '<model>', "
                    "data_name: Union[str, list] = '<data>', include_dirs: Optional[list] = None)",
                    parse_model)
            .method("compile_cp(self, model_text: str, data_text: Union[str, list, None] = None, model_name: str = '<model>', "
                    "data_name: Union[str, list] = '<data>', write=None)",
                    compile_cp)
            .method("uses_cp(self, model_text: str, model_name: str = '<model>')", uses_cp)
            .method("generate(self, model_text: str, data_text: Union[str, list, None] = None, model_name: str = '<model>', "
                    "data_name: Union[str, list] = '<data>', script: bool = True, include_dirs: Optional[list] = None, "
                    "write=None)",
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
        "_run_main(model_text: str, model_name: str, model_dir: str, data: list, solve, write, read, implicit: bool = False, "
        "allowed_dirs: Optional[list] = None, cp: bool = False)",
        run_main_block,
        "quillon.quillon_core");
    m.attr("_run_blocks") = qcore::make_function("_run_blocks(model_text: str, model_name: str, data: list, write, "
                                                 "model_dir: Optional[str] = None, allowed_dirs: Optional[list] = None, "
                                                 "read=None)",
                                                 run_blocks, "quillon.quillon_core");
    qcore::progress::register_function(m, "quillon.quillon_core");
    m.attr("_run_script") = qcore::make_function("_run_script(text: str, max_steps: Optional[int] = None)",
                                                 qc::run_script_text, "quillon.quillon_core");
    py::list all;
    for (const char *n : {"OPLCompiler", "OPLSyntaxError", "SemanticError", "check_tree", "node_table"})
        all.append(py::str(n));
    m.attr("__all__") = all;
}
