// Module start-up: imports, the version warning and the rules every
// module's initialisation shares.
#include "qcore.hpp"

namespace qcore {

// ---------------------------------------------------------------------------
// Modules

py::object import(const char *name) { return py::reinterpret_steal<py::object>(check(PyImport_ImportModule(name))); }

py::object import_sibling(const py::handle &m, const char *name) {
    py::object globals = py::reinterpret_borrow<py::object>(check(PyModule_GetDict(m.ptr())));
    py::tuple fromlist = py::make_tuple(py::str("*"));
    py::object pkg = py::reinterpret_steal<py::object>(
        check(PyImport_ImportModuleLevelObject(to_pystr(name).ptr(), globals.ptr(), nullptr, fromlist.ptr(), 1)));
    return pkg;
}

namespace {
struct ModuleRecord {
    std::string name;
    PyInterpreterState *interp = nullptr;
    bool initialised = false;
};
std::vector<ModuleRecord> &records() {
    static std::vector<ModuleRecord> r;
    return r;
}
}  // namespace

void warn_if_version_differs(const char *short_name, int major, int minor) {
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string msg = std::string("Module '") + short_name + "' was built for Python " +
                      std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) +
                      " but is running on Python " + std::to_string(major) + "." + std::to_string(minor) + ".";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw_current();
}

int exec_module(PyObject *m, const char *short_name, void (*body)(py::module_ &)) {
    ModuleRecord *rec = nullptr;
    for (auto &r : records())
        if (r.name == short_name) rec = &r;
    if (!rec) {
        records().push_back(ModuleRecord{short_name});
        rec = &records().back();
    }
    PyInterpreterState *interp = PyInterpreterState_Get();
    // The one interpreter is the main one: pybind11 takes the GIL through the
    // PyGILState API, which waits forever inside a sub-interpreter, so a module
    // loaded first into a sub-interpreter would hang the process.
    if ((rec->interp && rec->interp != interp) || interp != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return -1;
    }
    if (rec->initialised) {
        std::string msg = std::string("Module '") + short_name +
                          "' has already been imported. Re-initialisation is not supported.";
        PyErr_SetString(PyExc_ImportError, msg.c_str());
        return -1;
    }
    rec->interp = interp;
    try {
        // pybind11's internals must exist before any error object is built:
        // otherwise they are created lazily inside an exception's destructor,
        // possibly at the recursion limit, where creating them fails.
        py::detail::get_internals();
        py::object version_info = py::module_::import("sys").attr("version_info");
        warn_if_version_differs(short_name, version_info.attr("major").cast<int>(),
                                version_info.attr("minor").cast<int>());
        py::module_ mod = py::reinterpret_borrow<py::module_>(m);
        body(mod);
    } catch (...) {
        translate_current_exception();
        return -1;
    }
    rec->initialised = true;
    return 0;
}

}  // namespace qcore
