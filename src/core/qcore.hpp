// The binding layer shared by every quillon extension module.
//
// It turns C++ functions into Python-visible functions with a real signature
// (names, defaults, string annotations, exact-type argument checks), creates
// plain Python classes (heap types made by `type()`) from tables of such
// functions, raises and catches Python exceptions, guards recursion and runs
// the module start-up rules. No domain logic lives here.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <cstdint>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace qcore {

// ---------------------------------------------------------------------------
// Arguments and functions

// The bound arguments of one call, in parameter order (self first for methods).
// After binding every slot holds an object: a passed argument or its default.
// Reading past the bound parameters throws (the call then raises SystemError)
// instead of handing out a null object.
struct Args {
    static constexpr size_t kMax = 12;
    py::object v[kMax];
    size_t n = 0;
    py::object &operator[](size_t i) { return v[checked(i)]; }
    const py::object &operator[](size_t i) const { return v[checked(i)]; }

private:
    size_t checked(size_t i) const {
        if (i >= n) throw std::out_of_range("argument index " + std::to_string(i) + " out of range");
        return i;
    }
};

using Impl = std::function<py::object(Args &)>;

// The cache epoch: it moves whenever Python code may have changed what the
// generator reads (the model, the data, an attribute). It moves on every
// outermost call of a function object (a call from Python that is not nested
// in another one of this module) and whenever a method is called through
// Python because the instance or its class replaces it. Caches that are
// valid "for one phase" remember the epoch they were checked in.
std::uint64_t epoch();
void advance_epoch();

// True when `f` is a function object of this module (not one of another
// module, nor a Python function).
bool is_own_function(PyObject *f);

// self.<name>(args...) with late binding: when the attribute comes from the
// class (no instance attribute shadows it, the class keeps the standard
// attribute lookup) and is a function object of this module, that function is
// called with self as its first argument without making a bound method; any
// other attribute (an instance attribute, a Python function of a subclass or
// a replacement on the class) is fetched and called as Python would, and the
// epoch moves after it returns. `kwnames` names the last arguments (or null).
py::object call_method(PyObject *self, PyObject *name, PyObject *const *args, size_t nargs, PyObject *kwnames);

// Builds a function object from a signature text such as
//   "_find_decls(self, name: str, decl_type: Optional[str] = None) -> list[dict]"
// Annotations are kept as strings; a parameter annotated with a dict, list,
// tuple, set or str type (also Dict[...], Optional[...], `X | None`) accepts
// exactly that type (None only when optional); `bool` reduces the argument to
// its truth value; `float` converts it. Defaults are Python literals.
// `qualprefix` is prepended to the qualified name ("Cls." for methods).
// The garbage collector cannot see into `impl`: objects it captures are kept
// alive for the function's lifetime, so it must not capture anything that
// (directly or through attributes) holds the function itself, or the cycle
// is never freed.
py::object make_function(std::string_view signature, Impl impl, const std::string &module,
                         const std::string &qualprefix = "", const char *doc = nullptr);

// The number of parameters a signature text declares (self included).
size_t signature_arity(std::string_view signature);

// A function taking its arguments as parameters (each a py::object or a
// const reference to one) as an Impl: parameter k receives argument k.
template <class... P>
Impl typed_impl(py::object (*fn)(P...)) {
    return [fn](Args &a) -> py::object {
        return [&]<size_t... I>(std::index_sequence<I...>) { return fn(a[I]...); }(std::index_sequence_for<P...>{});
    };
}

// ---------------------------------------------------------------------------
// Classes

class ClassBuilder {
public:
    ClassBuilder(std::string name, std::string module);
    ClassBuilder &base(py::object b);
    ClassBuilder &doc(std::string text);
    ClassBuilder &method(std::string_view signature, Impl impl);
    ClassBuilder &staticmethod(std::string_view signature, Impl impl);
    ClassBuilder &annotation(const std::string &name, const std::string &text);
    ClassBuilder &attr(const std::string &name, py::object value);
    py::object build();

private:
    std::string name_, module_;
    std::vector<py::object> bases_;
    std::optional<std::string> doc_;
    py::dict ns_;
    py::dict annotations_;
};

// ---------------------------------------------------------------------------
// Exceptions

// Sets a Python exception of `type` with `msg` and throws it to the caller.
[[noreturn]] void raise(PyObject *type, const std::string &msg);
// Raises an exception instance (or class) as `raise exc`.
[[noreturn]] void raise_obj(const py::handle &exc);
// Throws the Python error currently set (after a failed C API call).
[[noreturn]] void throw_current();
inline PyObject *check(PyObject *p) {
    if (!p) throw_current();
    return p;
}
// A new reference from a C API call as an object (raises when it is null).
inline py::object steal(PyObject *p) { return py::reinterpret_steal<py::object>(check(p)); }
inline int check_int(int r) {
    if (r < 0) throw_current();
    return r;
}

// True when the caught error is an instance of `type` (or a subclass).
inline bool matches(py::error_already_set &e, const py::handle &type) { return e.matches(type); }

// The last error raised on this thread that refuses a model too large to
// build (see mark_unbuildable); a strong reference, replaced by the next.
inline PyObject *&unbuildable_error() {
    thread_local PyObject *last = nullptr;
    return last;
}

// Marks `exc` (an exception instance about to be raised) as the refusal of a
// model too large to build: like an exhaustion, no catch helper swallows it,
// so no step skips the refused part and goes on through the rest of it.
inline void mark_unbuildable(PyObject *exc) {
    Py_XINCREF(exc);
    PyObject *old = unbuildable_error();
    unbuildable_error() = exc;
    Py_XDECREF(old);
}

// True for the errors that report an exhausted interpreter rather than a
// fault of the input a step looks at: RecursionError and MemoryError, and the
// refusal of a model too large to build. No step may turn them into a
// fallback answer; the catch helpers below never swallow them, whatever the
// caller asks.
inline bool is_exhaustion(py::error_already_set &e) {
    if (unbuildable_error() && e.value().ptr() == unbuildable_error()) return true;
    return e.matches(PyExc_RecursionError) || e.matches(PyExc_MemoryError);
}

// Runs `body`; when it raises an exception matching `type`, the error is
// swallowed and `std::nullopt` returned. Other errors (and always
// RecursionError and MemoryError) propagate.
template <class F>
auto catching(const py::handle &type, F &&body) -> std::optional<decltype(body())> {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (is_exhaustion(e) || !e.matches(type)) throw;
        return std::nullopt;
    }
}

// Runs `body`; when it raises an error for which `swallow(error)` is true,
// the error is dropped and `std::nullopt` returned. Other errors (and always
// RecursionError and MemoryError) propagate. `body` may return void (the
// answer is then a bool: true when it ran through).
template <class P, class F>
auto catching_if(P &&swallow, F &&body) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        try {
            body();
            return true;
        } catch (py::error_already_set &e) {
            if (is_exhaustion(e) || !swallow(e)) throw;
            return false;
        }
    } else {
        try {
            return std::optional<R>(body());
        } catch (py::error_already_set &e) {
            if (is_exhaustion(e) || !swallow(e)) throw;
            return std::optional<R>();
        }
    }
}

namespace catching_if_parse_detail {
template <class F>
auto run(F &&body) {
    using R = decltype(body());
    auto taken = [](py::error_already_set &e) { return e.matches(PyExc_Exception); };
    if constexpr (std::is_void_v<R>) {
        try {
            body();
            return true;
        } catch (py::error_already_set &e) {
            if (!taken(e)) throw;
            return false;
        }
    } else {
        try {
            return std::optional<R>(body());
        } catch (py::error_already_set &e) {
            if (!taken(e)) throw;
            return std::optional<R>();
        }
    }
}
}  // namespace catching_if_parse_detail

// True when the caught error belongs to Python's ordinary exception family
// (Exception and its subclasses) and is not an exhaustion (RecursionError,
// MemoryError); interrupts and exits are not ordinary either.
inline bool is_ordinary(py::error_already_set &e) { return e.matches(PyExc_Exception) && !is_exhaustion(e); }

// True when the caught error is one of `types` (and no exhaustion): the
// errors a step really handles, named at the step.
inline bool is_one_of(py::error_already_set &e, std::initializer_list<PyObject *> types) {
    if (is_exhaustion(e)) return false;
    for (PyObject *t : types)
        if (e.matches(t)) return true;
    return false;
}

// Runs `body`, swallowing the errors of `types` only (never an exhaustion; see
// catching_if): the step handles exactly those.
template <class F>
auto catching_one_of(std::initializer_list<PyObject *> types, F &&body) {
    return catching_if([types](py::error_already_set &e) { return is_one_of(e, types); }, std::forward<F>(body));
}

// Runs `body`, swallowing ordinary exceptions (see catching_if). Only where
// the step must take any error: code of the caller's (a replaced method, a
// data value's or model node's own methods) runs inside it.
template <class F>
auto catching_ordinary(F &&body) {
    return catching_if([](py::error_already_set &e) { return is_ordinary(e); }, std::forward<F>(body));
}

// Runs `body`, which parses a given text with Python's own parser
// (ast.literal_eval, ast.parse) and reads the result, swallowing ordinary
// errors and also the MemoryError and RecursionError with which the parser
// refuses a text nested deeper than it can build: there they report the
// text, not an exhausted interpreter. Only for such a parse.
template <class F>
auto catching_parse_of_text(F &&body) {
    return catching_if_parse_detail::run(std::forward<F>(body));
}

// Converts whatever C++ exception is in flight into a Python error. For use
// inside catch(...) at a boundary that returns to Python.
void translate_current_exception();

// RAII guard around Py_EnterRecursiveCall: throws RecursionError when the
// interpreter's limit is hit, when our own nesting ceiling is hit, or when the
// running thread's C stack is nearly used up (so a raised recursion limit or a
// thread with a small stack cannot crash the interpreter).
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where = " while walking the model");
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ---------------------------------------------------------------------------
// Type tests (exact, as the declared-type checks require; and family tests for data)

inline bool is_exact_str(const py::handle &o) { return PyUnicode_CheckExact(o.ptr()); }
inline bool is_dict(const py::handle &o) { return PyDict_Check(o.ptr()); }
inline bool is_list(const py::handle &o) { return PyList_Check(o.ptr()); }
inline bool is_tuple(const py::handle &o) { return PyTuple_Check(o.ptr()); }
inline bool is_str(const py::handle &o) { return PyUnicode_Check(o.ptr()); }
inline bool is_none(const py::handle &o) { return o.ptr() == Py_None; }
inline bool is_bool(const py::handle &o) { return PyBool_Check(o.ptr()); }
inline bool is_int(const py::handle &o) { return PyLong_Check(o.ptr()); }
inline bool is_float(const py::handle &o) { return PyFloat_Check(o.ptr()); }
// int, bool or float (Python's numbers the generator computes with)
inline bool is_number(const py::handle &o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

// `a, b, ... = obj` with Python's own unpacking errors: fills out[0..n).
void unpack_into(const py::handle &obj, py::object *out, size_t n);
template <size_t N>
std::array<py::object, N> unpack(const py::handle &obj) {
    std::array<py::object, N> out;
    unpack_into(obj, out.data(), N);
    return out;
}

// Truth value by Python's rules (raises on failure).
bool truthy(const py::handle &o);
// Python equality `a == b` (raises on failure).
bool py_eq(const py::handle &a, const py::handle &b);
// The value of an exact float, or of an exact int of at most 53 bits (one a
// double holds exactly); none for anything else (bool included).
std::optional<double> exact_double(const py::handle &o);
// len(o) (raises on failure).
Py_ssize_t length(const py::handle &o);
// seq.append(value): a plain list directly, anything else through its own `append`.
void append(const py::handle &seq, const py::handle &value);

// ---------------------------------------------------------------------------
// Dictionary access that keeps Python's semantics

// d[key] with KeyError when absent (works on any mapping).
py::object getitem(const py::handle &d, const py::handle &key);
py::object getitem(const py::handle &d, const char *key);
// d.get(key, default) as Python evaluates it: a plain dict is read directly,
// anything else (dict subclasses included) through its own `get`.
py::object get(const py::handle &d, const py::handle &key, const py::handle &dflt = py::none());
py::object get(const py::handle &d, const char *key, const py::handle &dflt = py::none());
// `key in d`
bool contains(const py::handle &d, const py::handle &key);
bool contains(const py::handle &d, const char *key);
// getattr with a default; `nullptr` handle when absent and no default wanted.
py::object getattr_or(const py::handle &o, const char *name, const py::handle &dflt);
bool hasattr(const py::handle &o, const char *name);

// A temporary attribute of an object, in place for the guard's lifetime.
//
//   shadow(obj, name, value): `obj.name = value`; afterwards the object's own
//     attribute of that name (from its __dict__) is put back, or, when it had
//     none, the attribute is deleted so that the class's shows again.
//   set_value(obj, name, value, dflt): `obj.name = value`; afterwards the
//     attribute is set to what getattr(obj, name, dflt) read before.
//
// Call restore() on the normal way out: a failure to restore raises there.
// When the guard is left by an exception instead, the destructor restores and
// a failure to restore is dropped, so the exception on its way out is the one
// the caller sees.
class TempAttr {
public:
    static TempAttr shadow(const py::handle &obj, const char *name, const py::handle &value);
    static TempAttr set_value(const py::handle &obj, const char *name, const py::handle &value,
                              const py::handle &dflt);
    TempAttr(TempAttr &&other) noexcept;
    TempAttr(const TempAttr &) = delete;
    TempAttr &operator=(const TempAttr &) = delete;
    TempAttr &operator=(TempAttr &&) = delete;
    ~TempAttr();
    void restore();
    // The value in place before the guard (the own attribute for shadow; may be
    // null when there was none).
    const py::object &previous() const { return prev_; }

private:
    TempAttr() = default;
    bool put_back();  // false with a Python error set
    py::object obj_, prev_;
    const char *name_ = nullptr;
    bool delete_after_ = false, done_ = true;
};

// ---------------------------------------------------------------------------
// Text forms (always Python's own)

std::string str(const py::handle &o);     // str(o)
std::string repr(const py::handle &o);    // repr(o)
void repr_into(std::string &out, const py::handle &o);  // out += repr(o)
std::string format(const py::handle &o);  // f"{o}" (format(o, ''))
// A float as Python's repr writes it (shortest round-trip form, "2.0", "1e-05").
std::string float_repr(double x);
// A float as a script literal: repr for finite values, float('inf'),
// -float('inf'), float('nan') otherwise, so the text always reads back.
std::string float_literal(double x);
// The float object of `d`, shared: one object per value among the values made
// last (a direct-mapped table keyed by the bits, kept for the process's life),
// so that data and rows repeating a few values (costs, 1.0) hold a few float
// objects rather than one each. Floats are immutable: which object holds a
// value is not seen. NaN is never kept.
py::object shared_float(double d);
// Any value as script text: like repr(), but every float inside (also inside
// lists, tuples, dicts and sets) is written by float_literal. Used for every
// value that reaches the emitted script. Subclasses of int, float, str, list,
// tuple, dict and set are written as their base type's literal (their own
// __repr__ is never trusted); any other value is written by its repr() only
// when that text is a Python literal (ast.literal_eval reads it), otherwise
// TypeError. A self-referencing container raises ValueError, and so does a
// value whose containers nest deeper than kScriptLiteralDepth (the Python
// parser refuses deep nesting: the script would not compile); the message of
// the latter begins with kTooDeepLiteral.
inline constexpr int kScriptLiteralDepth = 100;
inline constexpr const char *kTooDeepLiteral = "a value nested deeper than";
std::string script_literal(const py::handle &o);
// True for the error script_literal raises for a value nested too deeply.
bool is_too_deep_literal(py::error_already_set &e);
// Escapes CR, LF and NUL so a text can sit on a comment line of the script.
std::string comment_safe(std::string_view text);
// Python string literal of a text (repr of a str).
std::string str_literal(std::string_view text);
// The text as it stands when it has at most `max` bytes; else its first
// max - 3 bytes, never cutting a UTF-8 character in two, and "...".
std::string shortened(std::string_view text, size_t max);

// json_module.dumps(value, indent=2, sort_keys=True, default=str), the same
// text, written by json's C encoder: with `indent` json falls back to its
// pure-Python encoder, one call per item, the most of a large solution's time.
// A dict of exact str keys to exact floats, ints, bools or None (a solution)
// is written here, as json writes it, without json.
py::object json_indented(const py::handle &json_module, const py::handle &value);

// Appends the UTF-8 bytes of the code point `cp`.
void append_utf8(std::string &out, uint32_t cp);

// A UTF-8 text as a Python str. Bytes that are not valid UTF-8 are kept as
// backslash escapes (\xff) instead of failing.
py::str to_pystr(std::string_view s);

// ---------------------------------------------------------------------------
// Logging through Python's logging module

class Logger {
public:
    Logger() = default;
    explicit Logger(py::object logger) : logger_(std::move(logger)) {}
    bool enabled(int level) const;
    void log(int level, const std::string &msg) const;
    // Formats the message only when the level is enabled.
    template <class F>
    void log_lazy(int level, F &&make) const {
        if (enabled(level)) log(level, make());
    }
    const py::object &object() const { return logger_; }

private:
    py::object logger_;
    // the last answer per level, trusted within one cache epoch (a change of
    // the logging configuration is made by Python code, which moves the epoch)
    mutable std::uint64_t cached_epoch_[6] = {0, 0, 0, 0, 0, 0};
    mutable bool cached_[6] = {false, false, false, false, false, false};
};
constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

// ---------------------------------------------------------------------------
// Module start-up

// Imports `name` relative to the package of module `m` (as `from . import name`)
// and returns the sibling module.
py::object import_sibling(const py::handle &m, const char *name);
// Imports a top-level module.
py::object import(const char *name);

// Runs one module's start-up under the rules every module shares: a second
// initialisation in the same process is refused, a second interpreter is
// refused, and a warning is issued when the running Python's major.minor
// differs from the one the module was built for.
int exec_module(PyObject *m, const char *short_name, void (*body)(py::module_ &));
// The version rule of exec_module: a RuntimeWarning when `major.minor` (the
// running Python's) differs from the version the module was built for.
void warn_if_version_differs(const char *short_name, int major, int minor);

}  // namespace qcore

// Defines PyInit_<name> with multi-phase initialisation; the braces that follow
// are the module body, run once by the exec slot.
#define QUILLON_MODULE(name)                                                                   \
    static void quillon_body_##name(py::module_ &m);                                           \
    static int quillon_exec_##name(PyObject *m) {                                              \
        return qcore::exec_module(m, #name, &quillon_body_##name);                             \
    }                                                                                          \
    static PyModuleDef_Slot quillon_slots_##name[] = {                                         \
        {Py_mod_exec, reinterpret_cast<void *>(&quillon_exec_##name)}, {0, nullptr}};          \
    static PyModuleDef quillon_def_##name = {PyModuleDef_HEAD_INIT, "quillon." #name, nullptr, \
                                             0, nullptr, quillon_slots_##name, nullptr,        \
                                             nullptr, nullptr};                                \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&quillon_def_##name); }           \
    static void quillon_body_##name(py::module_ &m)
