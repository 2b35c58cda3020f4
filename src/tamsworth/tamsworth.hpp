// Shared declarations of the generator module quillon.tamsworth.
//
// Each concern of the generator lives in its own source file and contributes
// the methods it implements through a static Registrar. The module start-up
// builds the two classes from those registrations, in the order of the method
// tables in tamsworth.cpp (which also hold every method's signature).
// Methods call one another through the instance (`self.attr("...")(...)`),
// so late binding and instance-attribute shadowing behave as in Python.
#pragma once

#include <initializer_list>
#include <string>

#include "qcore.hpp"

namespace tw {

// Module-wide objects, bound once by the start-up.
struct Globals {
    py::object module;
    py::object SemanticError;
    py::object TupleSetHelper;
    py::object SciPyCodeGeneratorBase;
    py::object ExpressionEvaluator;
    py::object SciPyCSCCodeGenerator;
    py::object itertools_product;
    qcore::Logger logger;  // the module logger "quillon.tamsworth"
};
Globals &g();

constexpr double BIG_M_DEFAULT = 1000000.0;
constexpr double BOOL_EPS = 1e-06;

// A new SemanticError(message) (not raised).
py::object semantic_error(const std::string &message);
py::object semantic_error(const py::handle &message);
// Raises SemanticError(message).
[[noreturn]] void raise_semantic(const std::string &message);
// True when the caught error is a SemanticError.
bool is_semantic(py::error_already_set &e);

// True for list data that holds key/value pairs ([key, value, ...] or
// [[key, value], ...], keys texts, lists or tuples, values numbers): sparse
// data by key, never data by position.
bool is_kv_list(const py::handle &value);

// ---------------------------------------------------------------------------
// Method registration

enum class Cls { Generator, Evaluator };

struct MethodImpl {
    Cls cls;
    const char *name;  // must appear in the method table of its class
    qcore::Impl impl;
};

// Usage, at namespace scope in a concern's source file:
//   static const tw::Registrar reg{{
//       {tw::Cls::Generator, "_find_decl", find_decl},
//   }};
struct Registrar {
    Registrar(std::initializer_list<MethodImpl> impls);
};

// Builds both classes (called by the module start-up).
void build_classes(py::module_ &m);

}  // namespace tw

namespace tw {

// ---------------------------------------------------------------------------
// Small helpers shared by the concern files. Keep file-local helpers in an
// anonymous namespace: every tamsworth source links into one module.

// self.<name>(args...), looked up on the instance at call time.
template <class... A>
py::object call(const py::handle &self, const char *name, A &&...args) {
    return self.attr(name)(std::forward<A>(args)...);
}

// The pair (a, b) as a Python tuple.
inline py::tuple pair(py::object a, py::object b) { return py::make_tuple(std::move(a), std::move(b)); }

// A number as a C double (int, bool, float or anything with __float__); a text is
// refused with TypeError, unlike float(). Use PyNumber_Float where float() is meant.
inline double to_double(const py::handle &o) {
    double x = PyFloat_AsDouble(o.ptr());
    if (x == -1.0 && PyErr_Occurred()) qcore::throw_current();
    return x;
}

// Module-logger messages; the text is built only when the level is enabled.
template <class F>
void log_debug(F &&make) {
    g().logger.log_lazy(qcore::DEBUG, std::forward<F>(make));
}
template <class F>
void log_error(F &&make) {
    g().logger.log_lazy(qcore::ERROR, std::forward<F>(make));
}

}  // namespace tw

namespace tw {

// The elements of a set's data value: `{'elements': [...]}` is unwrapped to its
// list; any other value is returned as it is. Every reader of a set's elements
// goes through this one helper.
inline py::object set_elements(const py::handle &value) {
    if (qcore::is_dict(value) && qcore::contains(value, "elements")) return qcore::getitem(value, "elements");
    return py::reinterpret_borrow<py::object>(value);
}

namespace detail {
inline bool mentions_name(const py::handle &node, const py::handle &names, int depth = 0) {
    // Past this depth we cannot tell; dynamic iteration is right in either case.
    if (depth > 200) return true;
    if (qcore::is_dict(node)) {
        py::object type = qcore::get(node, "type");
        if (qcore::is_str(type) && qcore::str(type) == "name") {
            py::object v = qcore::get(node, "value");
            if (PyObject_Hash(v.ptr()) == -1) {
                PyErr_Clear();
                return false;
            }
            return qcore::contains(names, v);
        }
        for (auto item : py::reinterpret_borrow<py::dict>(node))
            if (mentions_name(item.second, names, depth + 1)) return true;
        return false;
    }
    if (qcore::is_list(node)) {
        for (auto item : py::reinterpret_borrow<py::list>(node))
            if (mentions_name(item, names, depth + 1)) return true;
    }
    return false;
}
}  // namespace detail

// True when a range of `iterators` (a list of {'iterator', 'range'} entries)
// refers to a name bound in `env` or to an earlier iterator of the same list,
// as in `sum(i in 1..n, j in i..n)`. Such ranges must be computed per binding
// (dynamic iteration) instead of once.
inline bool iterators_depend_on(const py::handle &iterators, const py::handle &env) {
    if (!qcore::is_list(iterators)) return false;
    py::set names;
    if (qcore::is_dict(env))
        for (auto item : py::reinterpret_borrow<py::dict>(env)) names.add(item.first);
    for (auto entry : py::reinterpret_borrow<py::list>(iterators)) {
        if (!qcore::is_dict(entry)) continue;
        py::object range = qcore::get(entry, "range");
        if (detail::mentions_name(range, names)) return true;
        py::object it = qcore::get(entry, "iterator");
        if (PyObject_Hash(it.ptr()) == -1) PyErr_Clear();
        else names.add(it);
    }
    return false;
}

}  // namespace tw
