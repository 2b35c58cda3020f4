// The toolkit every form of the constraint handler shares: tolerances,
// operator texts, literal and 0/1 tests, and node builders. A fact about
// operators or literals lives here once; a form file keeps only what is its
// own.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "tamsworth.hpp"
#include "tolerances.hpp"

namespace tw::handler {

// ---- operators
// A node's operator (or other text field) is the text `s`, or one of `ops`;
// a field that is not text is none of them.
inline bool op_is(const py::handle &op, const char *s) { return qcore::is_str(op) && qcore::str(op) == s; }

inline bool op_in(const py::handle &op, std::initializer_list<const char *> ops) {
    if (!qcore::is_str(op)) return false;
    std::string o = qcore::str(op);
    for (const char *s : ops)
        if (o == s) return true;
    return false;
}

// The operator with its sides exchanged: `a op b` is `b mirrored_op(op) a`.
inline std::string mirrored_op(const std::string &op) {
    if (op == ">=") return "<=";
    if (op == "<=") return ">=";
    if (op == ">") return "<";
    if (op == "<") return ">";
    return op;
}

// ---- node builders (keys in the order the front end writes them)
inline py::dict make_node(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (auto &kv : items) d[kv.first] = kv.second;
    return d;
}
inline py::dict truth_literal_node(bool v) {
    return make_node({{"type", py::str("boolean_literal")}, {"value", py::bool_(v)}, {"sem_type", py::str("boolean")}});
}
inline py::dict constraint_node(const py::object &op, const py::object &l, const py::object &r) {
    return make_node({{"type", py::str("constraint")}, {"op", op}, {"left", l}, {"right", r}});
}
inline py::dict not_node(const py::object &v) {
    return make_node({{"type", py::str("not")}, {"value", v}, {"sem_type", py::str("boolean")}});
}

}  // namespace tw::handler
