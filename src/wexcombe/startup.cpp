// Start-up of quillon.wexcombe: binds the standard modules and the package
// members the command line drives, creates the module's six functions and,
// when the module runs as the main program, ends with the status of main().
#include "wexcombe.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wx {
namespace {

const char *const kDoc =
    "Command-line interface for Quillon.\n\nBehavior:\n"
    "- Running with no CLI flags launches the IDE (preserves current behavior).\n"
    "- Use `solve model.mod [data.dat]` to run a model from the command-line.\n"
    "- Solver selection: `--solver highs` (default) or `--solver gurobi`.\n"
    "- Limits: `--time-limit SECONDS`, `--gap REL`, `--abs-gap ABS`, `--threads N` (over the model's own).\n"
    "- Output: `--out json` (default) prints JSON result to stdout (or file with `--out-file`).\n"
    "  Use `--out py` to export the compiled model code as a Python module.\n\n"
    "This module intentionally avoids extra dependencies and uses `argparse`.\n";

// Held for the life of the process (the module is never re-initialised).
py::object *g_globals = nullptr;
py::object *g_builtins = nullptr;
py::object *g_open = nullptr;
py::object *g_print = nullptr;

py::object dict_item(const py::handle &d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) qcore::throw_current();
    return py::object();
}

// `from <level-1 relative module> import names...`, binding each name as a
// module global in order. An absent name is ImportError, as the statement.
void import_names(py::module_ &m, const char *relative, std::initializer_list<const char *> names) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char *n : names) fromlist[i++] = py::str(n);
    py::object globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr()));
    py::object source = qcore::steal(
        PyImport_ImportModuleLevelObject(py::str(relative).ptr(), globals.ptr(), nullptr, fromlist.ptr(), 1));
    for (const char *n : names) {
        py::object value = qcore::getattr_or(source, n, py::handle());
        if (!value) {
            std::string from = qcore::str(qcore::getattr_or(source, "__name__", py::str(relative)));
            qcore::raise(PyExc_ImportError, std::string("cannot import name '") + n + "' from '" + from + "'");
        }
        m.attr(n) = value;
    }
}

// The names of the generative layer and of the IDE, bound on first use (by
// lookup() or as the module's attribute): importing them is a cost the
// `solve` command, which reads neither, does not pay at every start.
struct OnUse {
    const char *name;
    const char *from;  // the module, relative to the package
};
constexpr OnUse kOnUse[] = {
    {"generative_feedback", "genai._generative"}, {"generative_solve", "genai._generative"},
    {"list_gemini_models", "genai._strategy_base"}, {"list_ollama_models", "genai._strategy_base"},
    {"list_openai_models", "genai._strategy_base"}, {"OPLIDE", "quillon_ide_bootstrap"},
};

py::module_ *g_module = nullptr;

// The name bound from its module when it is one of kOnUse; else null.
py::object bind_on_use(std::string_view name) {
    for (const OnUse &o : kOnUse) {
        if (name != o.name) continue;
        import_names(*g_module, o.from, {o.name});
        return dict_item(*g_globals, py::str(o.name).ptr());
    }
    return py::object();
}

// The module's __getattr__: a name of kOnUse bound as it is first read.
py::object module_getattr(qcore::Args &a) {
    if (qcore::is_str(a[0]))
        if (py::object v = bind_on_use(qcore::str(a[0]))) return v;
    qcore::raise(PyExc_AttributeError,
                 std::string("module '") + kModule + "' has no attribute '" + qcore::str(a[0]) + "'");
}

// The OPL front end is built separately; where it is missing, OPLCompiler is
// bound to a stand-in whose construction raises a clear ImportError, so the
// commands that do not compile a model keep working.
void import_front_end(py::module_ &m) {
    try {
        import_names(m, "quillon_core", {"OPLCompiler"});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object name = qcore::getattr_or(e.value(), "name", py::none());
        if (!qcore::is_str(name) || qcore::str(name) != "quillon.quillon_core") throw;
        import_names(m, "_frontend", {"OPLCompiler"});
    }
}

// _command_allocator(): the C library's allocator set for the `quillon`
// command's own process (the command calls it before `main`; nothing else
// does, so a program that imports the package keeps its own settings). The
// settings are the library's, read at every allocation, so they hold for
// every thread's arena. HiGHS runs on the command's solve thread, which the
// library gives an arena of its own; such an arena gives the free top of its
// heaps back to the system, and every allocation above 128 KiB is a map of
// its own until the first of them is freed. HiGHS makes and frees arrays of
// some megabytes many times over the solve of a large model, and each time
// their pages were new to the process: an LP of 500,000 columns made 169,000
// page faults on the solve thread, 101,000 with these settings, and a page
// first touched costs microseconds on a virtual machine (`quillon solve` of
// that LP went from 2.13-2.16 s to 1.99-2.02, median of 9). Allocations below 32 MiB (the most the library's own adaptive threshold
// reaches) come from the heaps, and each heap keeps 16 MiB of free top.
// One arena for every thread saved as many faults but put a MIP's run and
// the check beside it behind one lock (a MIP of 10,000 bindings 12% slower).
// True where the settings were taken.
py::object command_allocator(qcore::Args &) {
#if defined(__GLIBC__)
    const bool taken = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TOP_PAD, 16 << 20) == 1;
    return py::bool_(taken);
#else
    return py::bool_(false);
#endif
}

void body(py::module_ &m) {
    g_globals = new py::object(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())));
    g_builtins = new py::object(qcore::import("builtins").attr("__dict__"));
    g_open = new py::object(qcore::getitem(*g_builtins, "open"));
    g_print = new py::object(qcore::getitem(*g_builtins, "print"));

    m.attr("argparse") = qcore::import("argparse");
    m.attr("json") = qcore::import("json");
    m.attr("sys") = qcore::import("sys");
    m.attr("Path") = qcore::import("pathlib").attr("Path");
    m.attr("Optional") = qcore::import("typing").attr("Optional");

    g_module = new py::module_(m);
    import_names(m, "", {"solve"});
    import_front_end(m);
    m.attr("__getattr__") = qcore::make_function("__getattr__(name)", module_getattr, kModule);

    m.attr("_read_text") = qcore::make_function("_read_text(path: Path) -> str", read_text, kModule);
    m.attr("_write_text") = qcore::make_function("_write_text(path: Path, text: str) -> None", write_text, kModule);
    m.attr("_run_solve") = qcore::make_function(
        "_run_solve(model_path: Path, data_path: Optional[Path], solver_key: str, options: Optional[dict] = None)",
        run_solve, kModule);
    m.attr("_export_py") = qcore::make_function(
        "_export_py(model_path: Path, data_path: Optional[Path], solver_key: str, options: Optional[dict] = None) -> str",
        export_py, kModule);
    m.attr("main") = qcore::make_function("main(argv: Optional[list[str]] = None) -> int", main_entry, kModule);
    m.attr("_command_allocator") = qcore::make_function("_command_allocator() -> bool", command_allocator, kModule);

    if (qcore::str(m.attr("__name__")) == "__main__") {
        py::object status = lookup("main")();
        qcore::raise_obj(qcore::steal(PyObject_CallOneArg(PyExc_SystemExit, status.ptr())));
    }
    m.attr("__test__") = py::dict();
}

int exec_wexcombe(PyObject *m) { return qcore::exec_module(m, "wexcombe", &body); }

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void *>(&exec_wexcombe)}, {0, nullptr}};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quillon.wexcombe", kDoc, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

py::object lookup(const char *name) {
    py::str key(name);
    if (g_globals) {
        if (py::object v = dict_item(*g_globals, key.ptr())) return v;
        if (py::object v = bind_on_use(name)) return v;
    }
    if (g_builtins)
        if (py::object v = dict_item(*g_builtins, key.ptr())) return v;
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

const py::object &builtin_open() { return *g_open; }
const py::object &builtin_print() { return *g_print; }

}  // namespace wx

PyMODINIT_FUNC PyInit_wexcombe() { return PyModuleDef_Init(&wx::module_def); }
