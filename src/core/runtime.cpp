// Classes, exceptions, recursion guards, dictionary access, text forms,
// logging and module start-up for the binding layer.
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "qcore.hpp"

namespace qcore {

// ---------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(std::string name, std::string module) : name_(std::move(name)), module_(std::move(module)) {}

ClassBuilder &ClassBuilder::base(py::object b) {
    bases_.push_back(std::move(b));
    return *this;
}

ClassBuilder &ClassBuilder::doc(std::string text) {
    doc_ = std::move(text);
    return *this;
}

ClassBuilder &ClassBuilder::method(std::string_view signature, Impl impl) {
    py::object f = make_function(signature, std::move(impl), module_, name_ + ".");
    ns_[f.attr("__name__")] = f;
    return *this;
}

ClassBuilder &ClassBuilder::staticmethod(std::string_view signature, Impl impl) {
    py::object f = make_function(signature, std::move(impl), module_, name_ + ".");
    py::object sm = py::reinterpret_steal<py::object>(check(PyStaticMethod_New(f.ptr())));
    ns_[f.attr("__name__")] = sm;
    return *this;
}

ClassBuilder &ClassBuilder::annotation(const std::string &name, const std::string &text) {
    annotations_[py::str(name)] = py::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::build() {
    py::dict ns;
    ns["__module__"] = py::str(module_);
    ns["__qualname__"] = py::str(name_);
    if (doc_) ns["__doc__"] = py::str(*doc_);
    if (!annotations_.empty()) ns["__annotations__"] = annotations_;
    for (auto item : ns_) ns[item.first] = item.second;
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(py::str(name_), bases, ns);
}

// ---------------------------------------------------------------------------
// Exceptions

void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

void raise_obj(const py::handle &exc) {
    if (PyExceptionInstance_Check(exc.ptr())) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    else PyErr_SetNone(exc.ptr());
    throw py::error_already_set();
}

void throw_current() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

void translate_current_exception() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace {
// Our own ceiling on nesting through our functions, independent of
// sys.setrecursionlimit, so that a raised interpreter limit cannot let a deep
// model exhaust the C stack.
thread_local int our_depth = 0;
constexpr int kHardDepthLimit = 6000;

// The lowest address of the running thread's stack that may be used before we
// refuse to nest further: its low end plus a reserve for the work between two
// guards and for raising the error. 0 when the stack bounds are unknown.
// (Plain thread_local integers: read on every guarded call, so kept cheap.)
thread_local uintptr_t stack_floor = 0;
thread_local bool stack_floor_known = false;

uintptr_t find_stack_floor() {
    uintptr_t floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        // a quarter of the stack, at least 32 KiB and at most 256 KiB
        size_t reserve = std::clamp<size_t>(size / 4, 32 * 1024, 256 * 1024);
        floor = reinterpret_cast<uintptr_t>(addr) + reserve;
    }
    pthread_attr_destroy(&attr);
    return floor;
}

bool stack_nearly_full() {
    if (!stack_floor_known) {
        stack_floor = find_stack_floor();
        stack_floor_known = true;
    }
    char probe;
    return stack_floor && reinterpret_cast<uintptr_t>(&probe) < stack_floor;
}
}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    if (our_depth >= kHardDepthLimit || stack_nearly_full()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw py::error_already_set();
    }
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    ++our_depth;
}

RecursionGuard::~RecursionGuard() {
    --our_depth;
    Py_LeaveRecursiveCall();
}

void unpack_into(const py::handle &obj, py::object *out, size_t n) {
    PyObject *o = obj.ptr();
    if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && static_cast<size_t>(PySequence_Fast_GET_SIZE(o)) == n) {
        PyObject **items = PySequence_Fast_ITEMS(o);
        for (size_t i = 0; i < n; ++i) out[i] = py::reinterpret_borrow<py::object>(items[i]);
        return;
    }
    PyObject *raw = PyObject_GetIter(o);
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(o)->tp_name + " object");
    }
    py::object it = py::reinterpret_steal<py::object>(raw);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(i) + ")");
        }
        out[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw_current();
}

bool truthy(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

bool py_eq(const py::handle &a, const py::handle &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_current();
    return r != 0;
}

// ---------------------------------------------------------------------------
// Dictionary access

py::object getitem(const py::handle &d, const py::handle &key) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_current();
        PyObject *tup = PyTuple_Pack(1, key.ptr());
        if (!tup) throw_current();
        PyErr_SetObject(PyExc_KeyError, tup);
        Py_DECREF(tup);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(check(PyObject_GetItem(d.ptr(), key.ptr())));
}

py::object getitem(const py::handle &d, const char *key) { return getitem(d, to_pystr(key)); }

py::object get(const py::handle &d, const py::handle &key, const py::handle &dflt) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_current();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    py::object getter = steal(PyObject_GetAttrString(d.ptr(), "get"));
    return getter(key, dflt);
}

py::object get(const py::handle &d, const char *key, const py::handle &dflt) { return get(d, to_pystr(key), dflt); }

bool contains(const py::handle &d, const py::handle &key) {
    int r = PySequence_Contains(d.ptr(), key.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

bool contains(const py::handle &d, const char *key) { return contains(d, to_pystr(key)); }

py::object getattr_or(const py::handle &o, const char *name, const py::handle &dflt) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

TempAttr TempAttr::shadow(const py::handle &obj, const char *name, const py::handle &value) {
    TempAttr t;
    t.obj_ = py::reinterpret_borrow<py::object>(obj);
    t.name_ = name;
    PyObject *own = nullptr;
    py::object d = getattr_or(obj, "__dict__", py::none());
    if (PyDict_Check(d.ptr())) {
        own = PyDict_GetItemWithError(d.ptr(), py::str(name).ptr());
        if (!own && PyErr_Occurred()) throw_current();
    }
    if (own) t.prev_ = py::reinterpret_borrow<py::object>(own);
    t.delete_after_ = !own;
    check_int(PyObject_SetAttrString(obj.ptr(), name, value.ptr()));
    t.done_ = false;
    return t;
}

TempAttr TempAttr::set_value(const py::handle &obj, const char *name, const py::handle &value,
                             const py::handle &dflt) {
    TempAttr t;
    t.obj_ = py::reinterpret_borrow<py::object>(obj);
    t.name_ = name;
    t.prev_ = getattr_or(obj, name, dflt);
    check_int(PyObject_SetAttrString(obj.ptr(), name, value.ptr()));
    t.done_ = false;
    return t;
}

TempAttr::TempAttr(TempAttr &&other) noexcept
    : obj_(std::move(other.obj_)), prev_(std::move(other.prev_)), name_(other.name_),
      delete_after_(other.delete_after_), done_(other.done_) {
    other.done_ = true;
}

bool TempAttr::put_back() {
    done_ = true;
    if (!delete_after_) return PyObject_SetAttrString(obj_.ptr(), name_, prev_.ptr()) == 0;
    if (PyObject_DelAttrString(obj_.ptr(), name_) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();  // already gone
    return true;
}

void TempAttr::restore() {
    if (!done_ && !put_back()) throw_current();
}

TempAttr::~TempAttr() {
    if (done_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!put_back()) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

bool hasattr(const py::handle &o, const char *name) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return false;
}

// ---------------------------------------------------------------------------
// Text

py::str to_pystr(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    }
    if (!o) throw_current();
    return py::reinterpret_steal<py::str>(o);
}

namespace {
std::string utf8(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        // lone surrogates: fall back to an escaped form rather than failing
        PyErr_Clear();
        PyObject *b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
        if (!b) throw_current();
        std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        return out;
    }
    return std::string(p, static_cast<size_t>(n));
}
std::string steal_text(PyObject *s) {
    if (!s) throw_current();
    std::string out = utf8(s);
    Py_DECREF(s);
    return out;
}
}  // namespace

std::string str(const py::handle &o) {
    if (PyUnicode_CheckExact(o.ptr())) return utf8(o.ptr());
    return steal_text(PyObject_Str(o.ptr()));
}


std::string format(const py::handle &o) {
    if (PyUnicode_CheckExact(o.ptr())) return utf8(o.ptr());
    return steal_text(PyObject_Format(o.ptr(), nullptr));
}

namespace {
// repr() of a finite float from its shortest round-trip digits, laid out as
// Python lays them out: positional for a decimal exponent in [-4, 16), with
// ".0" after a whole number; else d.ddde+XX with at least two exponent digits.
bool shortest_repr(double x, std::string &out) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (r.ec != std::errc()) return false;
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t i = 0;
    bool negative = false;
    if (i < sci.size() && sci[i] == '-') {
        negative = true;
        ++i;
    }
    size_t e_at = sci.find('e', i);
    if (e_at == std::string_view::npos) return false;
    char digits[32];
    size_t n = 0;
    for (size_t k = i; k < e_at; ++k)
        if (sci[k] != '.') {
            if (n >= sizeof digits) return false;
            digits[n++] = sci[k];
        }
    int exp10 = 0;
    std::string_view es = sci.substr(e_at + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    auto er = std::from_chars(es.data(), es.data() + es.size(), exp10);
    if (er.ec != std::errc() || n == 0) return false;
    while (n > 1 && digits[n - 1] == '0') --n;  // the digits are shortest already; keep it so
    const int decpt = exp10 + 1;
    if (negative) out += '-';
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) out += '0';
        char eb[8];
        auto w = std::to_chars(eb, eb + sizeof eb, a);
        out.append(eb, w.ptr);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, n);
    } else if (static_cast<size_t>(decpt) >= n) {
        out.append(digits, n);
        out.append(static_cast<size_t>(decpt) - n, '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits + decpt, n - static_cast<size_t>(decpt));
    }
    return true;
}
}  // namespace

namespace {
// The texts of the floats written last, by their bits: models repeat a few
// values (costs, bounds, 0.0 and 1.0) many times.
struct FloatText {
    std::uint64_t bits = 0;
    unsigned char len = 0;  // 0: empty slot
    char text[31];
};
thread_local FloatText float_texts[256];

void float_repr_into(std::string &out, double x) {
    const size_t at = out.size();
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    FloatText &slot = float_texts[(bits ^ (bits >> 29) ^ (bits >> 47)) & 255];
    if (slot.len && slot.bits == bits) {
        out.append(slot.text, slot.len);
        return;
    }
    if (std::isfinite(x) && shortest_repr(x, out)) {
        const size_t len = out.size() - at;
        if (len < sizeof slot.text) {
            slot.bits = bits;
            slot.len = static_cast<unsigned char>(len);
            std::memcpy(slot.text, out.data() + at, len);
        }
        return;
    }
    out.resize(at);
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw_current();
    out += s;
    PyMem_Free(s);
}

void float_literal_into(std::string &out, double x) {
    if (std::isnan(x)) out += "float('nan')";
    else if (std::isinf(x)) out += x > 0 ? "float('inf')" : "-float('inf')";
    else float_repr_into(out, x);
}
}  // namespace

namespace {
// repr() of exact ints, floats and tuples of them written here (the same text
// as the types' own repr); any other item through repr() itself.
bool fast_repr_into(std::string &out, PyObject *o, int depth) {
    if (PyFloat_CheckExact(o)) {
        float_repr_into(out, PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
        return true;
    }
    if (PyTuple_CheckExact(o) && depth < 32) {
        const Py_ssize_t n = PyTuple_GET_SIZE(o);
        out += '(';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            PyObject *item = PyTuple_GET_ITEM(o, i);
            if (!fast_repr_into(out, item, depth + 1)) out += steal_text(PyObject_Repr(item));
        }
        if (n == 1) out += ',';
        out += ')';
        return true;
    }
    return false;
}
}  // namespace

std::string float_repr(double x) {
    std::string out;
    float_repr_into(out, x);
    return out;
}

std::string repr(const py::handle &o) {
    std::string out;
    if (fast_repr_into(out, o.ptr(), 0)) return out;
    return steal_text(PyObject_Repr(o.ptr()));
}

std::string float_literal(double x) {
    std::string out;
    float_literal_into(out, x);
    return out;
}

namespace {
// repr() of a value that is not one of the types written structurally (a NumPy
// scalar, a complex, bytes): used only when the text is a Python literal
// (ast.literal_eval reads it), so a foreign object's __repr__ can neither
// break the script nor put code into it.
void foreign_literal_into(std::string &out, PyObject *o) {
    py::object text = steal(PyObject_Repr(o));
    if (Py_IS_TYPE(o, &PyRange_Type)) {  // range(a, b[, c]) of ints reads back by name
        out += utf8(text.ptr());
        return;
    }
    static PyObject *literal_eval = nullptr;
    if (!literal_eval) {
        py::object fn = import("ast").attr("literal_eval");
        literal_eval = fn.release().ptr();
    }
    PyObject *back = PyObject_CallOneArg(literal_eval, text.ptr());
    Py_XDECREF(back);
    if (!back) {
        // a text that is no literal: ValueError, SyntaxError or TypeError
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_SyntaxError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            throw_current();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("a value of type '") + Py_TYPE(o)->tp_name +
                                   "' cannot be written as a script literal");
    }
    out += utf8(text.ptr());
}

// The plain values, out of line: literal_into recurses into containers, and
// its frame is what bounds how deep a literal can be on a small thread stack.
[[gnu::noinline]] void int_literal_into(std::string &out, PyObject *o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow && !(v == -1 && PyErr_Occurred())) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
        return;
    }
    PyErr_Clear();
    out += steal_text(PyLong_Type.tp_repr(o));
}

[[gnu::noinline]] void text_literal_into(std::string &out, PyObject *o) {
    // printable ASCII without a quote or a backslash: repr only adds the quotes
    if (PyUnicode_IS_COMPACT_ASCII(o)) {
        const char *p = static_cast<const char *>(PyUnicode_DATA(o));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i)
            plain = p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\'' && p[i] != '\\';
        if (plain) {
            out += '\'';
            out.append(p, static_cast<size_t>(n));
            out += '\'';
            return;
        }
    }
    out += steal_text(PyUnicode_Type.tp_repr(o));
}

thread_local int literal_depth = 0;  // containers open in the literal being written

bool numpy_scalar(PyObject *o) {
    // NumPy's scalar types are static types named "numpy.<kind>"
    const char *name = Py_TYPE(o)->tp_name;
    if (std::strncmp(name, "numpy.", 6) != 0 || !PyObject_HasAttrString(o, "item")) return false;
    PyObject *ndim = PyObject_GetAttrString(o, "ndim");  // a scalar has no dimension
    if (!ndim) {
        PyErr_Clear();
        return false;
    }
    long n = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : -1;
    Py_DECREF(ndim);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n == 0;
}

void literal_into(std::string &out, PyObject *o) {
    if (PyFloat_Check(o)) {
        float_literal_into(out, PyFloat_AS_DOUBLE(o));
        return;
    }
    if (o == Py_None || PyBool_Check(o)) {
        out += o == Py_None ? "None" : (o == Py_True ? "True" : "False");
        return;
    }
    // int and str subclasses are written as the plain value (their base's repr)
    if (PyLong_Check(o)) {
        int_literal_into(out, o);
        return;
    }
    if (PyUnicode_Check(o)) {
        text_literal_into(out, o);
        return;
    }
    bool is_list = PyList_Check(o), is_tuple = PyTuple_Check(o), is_dict = PyDict_Check(o);
    bool is_set = PyAnySet_Check(o);
    if (!(is_list || is_tuple || is_dict || is_set)) {
        // A NumPy scalar (repr 'np.int64(7)' since NumPy 2) is written as the
        // Python number it holds.
        if (numpy_scalar(o)) {
            py::object plain = steal(PyObject_CallMethod(o, "item", nullptr));
            if (!numpy_scalar(plain.ptr())) {
                literal_into(out, plain.ptr());
                return;
            }
        }
        foreign_literal_into(out, o);
        return;
    }
    // A container that holds itself has no literal form.
    int rec = Py_ReprEnter(o);
    if (rec != 0) {
        if (rec > 0) raise(PyExc_ValueError, "a self-referencing value cannot be written as a script literal");
        throw_current();
    }
    struct Leave {
        PyObject *o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{o};
    struct Nest {
        int levels;  // brackets this container opens: frozenset({...}) opens two
        explicit Nest(int n) : levels(n) {
            literal_depth += levels;
            if (literal_depth > kScriptLiteralDepth) {
                literal_depth -= levels;
                raise(PyExc_ValueError, std::string(kTooDeepLiteral) + " " + std::to_string(kScriptLiteralDepth) +
                                            " levels cannot be written as a script literal");
            }
        }
        ~Nest() { literal_depth -= levels; }
    } nest(PyFrozenSet_Check(o) ? 2 : 1);
    RecursionGuard guard(" while writing a script literal");
    if (is_dict) {
        out += '{';
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        bool first = true;
        py::object keep = py::reinterpret_borrow<py::object>(o);
        while (PyDict_Next(o, &pos, &k, &v)) {
            py::object kk = py::reinterpret_borrow<py::object>(k), vv = py::reinterpret_borrow<py::object>(v);
            if (!first) out += ", ";
            first = false;
            literal_into(out, kk.ptr());
            out += ": ";
            literal_into(out, vv.ptr());
        }
        out += '}';
        return;
    }
    py::list items = py::reinterpret_steal<py::list>(check(PySequence_List(o)));
    if (is_set) {
        if (items.empty()) {
            out += PyFrozenSet_Check(o) ? "frozenset()" : "set()";
            return;
        }
        if (PyFrozenSet_Check(o)) out += "frozenset(";
    }
    out += is_list ? '[' : (is_tuple ? '(' : '{');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        literal_into(out, items[i].ptr());
    }
    if (is_tuple && items.size() == 1) out += ',';
    out += is_list ? ']' : (is_tuple ? ')' : '}');
    if (is_set && PyFrozenSet_Check(o)) out += ')';
}
}  // namespace

std::string script_literal(const py::handle &o) {
    std::string out;
    literal_into(out, o.ptr());
    return out;
}

bool is_too_deep_literal(py::error_already_set &e) {
    if (!e.matches(PyExc_ValueError)) return false;
    return str(e.value()).rfind(kTooDeepLiteral, 0) == 0;
}

std::string comment_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\0') out += "\\x00";  // the compiler refuses NUL in source
        else out += ch;
    }
    return out;
}

std::string str_literal(std::string_view text) { return qcore::repr(py::handle(to_pystr(text))); }

// ---------------------------------------------------------------------------
// Logging

bool Logger::enabled(int level) const {
    if (!logger_) return false;
    int slot = (level % 10 == 0 && level >= 0 && level <= 50) ? level / 10 : -1;
    if (slot >= 0 && cached_epoch_[slot] == epoch()) return cached_[slot];
    py::object r = logger_.attr("isEnabledFor")(level);
    bool on = truthy(r);
    if (slot >= 0) {
        cached_epoch_[slot] = epoch();
        cached_[slot] = on;
    }
    return on;
}

void Logger::log(int level, const std::string &msg) const {
    if (!logger_) return;
    logger_.attr("log")(level, to_pystr(msg));
}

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
