// A test-only module that reaches the binding layer directly, so the tests can
// check what Python code cannot reach through the quillon modules: C++
// exceptions escaping a function's implementation, reads past the bound
// arguments, text conversions of raw bytes, and the version warning.
#include <new>
#include <stdexcept>

#include "qcore.hpp"

namespace {

const char *const kModule = "_qcore_probe";

// raise_cpp(kind): throws the C++ exception named by `kind` from the impl.
py::object raise_cpp(qcore::Args &a) {
    std::string kind = qcore::str(a[0]);
    if (kind == "runtime_error") throw std::runtime_error("runtime trouble");
    if (kind == "out_of_range") throw std::out_of_range("past the end");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "int") throw 42;
    if (kind == "value_error") throw py::value_error("bad value from C++");
    if (kind == "cast_error") return py::int_(py::str("x").cast<int>());
    if (kind == "no_error_set") throw py::error_already_set();
    if (kind == "bad_function") {
        std::function<int()> empty;
        return py::int_(empty());
    }
    if (kind == "python") qcore::raise(PyExc_KeyError, "k");
    return py::none();
}

py::object arg_past_end(qcore::Args &a) { return a[1]; }

py::object to_pystr(qcore::Args &a) {
    char *p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(a[0].ptr(), &p, &n) < 0) qcore::throw_current();
    return qcore::to_pystr(std::string_view(p, static_cast<size_t>(n)));
}

py::object comment_safe(qcore::Args &a) { return qcore::to_pystr(qcore::comment_safe(qcore::str(a[0]))); }

py::object script_literal(qcore::Args &a) { return qcore::to_pystr(qcore::script_literal(a[0])); }
py::object repr_text(qcore::Args &a) { return qcore::to_pystr(qcore::repr(a[0])); }
py::object json_indented(qcore::Args &a) { return qcore::json_indented(qcore::import("json"), a[0]); }

// nest(n): n nested RecursionGuards in C++; returns the depth reached.
int nest_into(int n) {
    qcore::RecursionGuard guard(" while nesting in the probe");
    return n <= 0 ? 0 : 1 + nest_into(n - 1);
}
py::object nest(qcore::Args &a) { return py::int_(nest_into(a[0].cast<int>())); }

py::object warn_version(qcore::Args &a) {
    qcore::warn_if_version_differs("probe", a[0].cast<int>(), a[1].cast<int>());
    return py::none();
}

// echo(a, b: Optional[dict] = None, c: list | None = None, d: bool = False, e: float = 0.0)
py::object echo(qcore::Args &a) { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); }

// with_attr(obj, name, value, body, mode, restore_on_return): sets obj.name for
// the span of body() (mode "shadow" or "value"; "value" reads the default
// "dflt"), restoring by restore() on the normal way out when asked to, else by
// the guard's destructor alone; returns (body's answer, obj.name inside).
py::object with_attr(qcore::Args &a) {
    py::object obj = a[0], body = a[3];
    std::string name = qcore::str(a[1]), mode = qcore::str(a[4]);
    auto guard = mode == "shadow" ? qcore::TempAttr::shadow(obj, name.c_str(), a[2])
                                  : qcore::TempAttr::set_value(obj, name.c_str(), a[2], py::str("dflt"));
    py::object inside = qcore::getattr_or(obj, name.c_str(), py::none());
    py::object result = body();
    if (qcore::truthy(a[5])) guard.restore();
    return py::make_tuple(result, inside);
}

// swallow_if(body, kind): runs body(), swallowing errors of type `kind`;
// returns (ran_through, answer or None).
py::object swallow_if(qcore::Args &a) {
    py::object body = a[0], kind = a[1];
    auto r = qcore::catching_if([&](py::error_already_set &e) { return e.matches(kind); }, [&] { return body(); });
    return py::make_tuple(py::bool_(r.has_value()), r ? *r : py::none());
}

// swallow_ordinary(body): runs body() under catching_ordinary; returns
// (ran_through, answer or None).
py::object swallow_ordinary(qcore::Args &a) {
    py::object body = a[0];
    auto r = qcore::catching_ordinary([&] { return body(); });
    return py::make_tuple(py::bool_(r.has_value()), r ? *r : py::none());
}

// swallow_type(body, kind): runs body() under catching(kind); returns
// (ran_through, answer or None).
py::object swallow_type(qcore::Args &a) {
    py::object body = a[0], kind = a[1];
    auto r = qcore::catching(kind, [&] { return body(); });
    return py::make_tuple(py::bool_(r.has_value()), r ? *r : py::none());
}

py::object new_function(qcore::Args &) {
    return qcore::make_function("fresh(x=None)", [](qcore::Args &b) { return b[0]; }, kModule);
}

}  // namespace

QUILLON_MODULE(_qcore_probe) {
    struct Entry {
        const char *sig;
        qcore::Impl impl;
    };
    const Entry entries[] = {
        {"raise_cpp(kind: str)", raise_cpp},
        {"arg_past_end(x)", arg_past_end},
        {"to_pystr(raw)", to_pystr},
        {"comment_safe(text: str)", comment_safe},
        {"script_literal(value)", script_literal},
        {"repr_text(value)", repr_text},
        {"json_indented(value)", json_indented},
        {"nest(n)", nest},
        {"warn_version(major, minor)", warn_version},
        {"echo(a, b: Optional[dict] = None, c: list | None = None, d: bool = False, e: float = 0.0)", echo},
        {"new_function()", new_function},
        {"with_attr(obj, name, value, body, mode, restore_on_return)", with_attr},
        {"swallow_if(body, kind)", swallow_if},
        {"swallow_ordinary(body)", swallow_ordinary},
        {"swallow_type(body, kind)", swallow_type},
    };
    for (const Entry &e : entries) {
        py::object f = qcore::make_function(e.sig, e.impl, kModule);
        m.attr(f.attr("__name__")) = f;
    }
}
