// Inside the boolean encoder: the per-build state, the node tests and the row
// helpers that bool_encode.cpp (flags, entry points) and bool_walk.cpp (the
// walk of one boolean expression) share. Not for use outside encode/.
#pragma once

#include "encode/bool_encode.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw::boolenc {

// What the encoder keeps for one build (held by the build scope).
struct State {
    py::dict intern;                            // flat key -> id
    std::vector<py::object> key_of;             // id -> flat key
    std::unordered_map<long, py::object> subtree;  // key id -> column, this build
    py::dict cmp;                               // comparison key -> flag, this build
    py::list keep;                              // nodes used as identity keys or made on the fly
    py::set ties;                               // (variable, result) links appended in this build
    py::set linked_xor;                         // evaluator xor flags linked in this build
    // the operand keys (sorted) of each and/or key: "and" chains under true
    std::unordered_map<long, std::pair<bool, std::vector<long>>> chains;
};

inline State &state(build::BuildScope &scope) {
    if (!scope.bool_state) scope.bool_state = std::make_shared<State>();
    return *scope.bool_state;
}

// ---------------------------------------------------------------------------
// Node tests

inline bool str_eq(const py::handle &o, const char *lit) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), lit) == 0;
}

inline py::object type_of(const py::handle &n) { return qcore::get(n, "type"); }
inline bool sem_boolean(const py::handle &n) { return str_eq(qcore::get(n, "sem_type"), "boolean"); }

// a name or indexed name
inline bool is_var(const py::handle &x) {
    if (!qcore::is_dict(x)) return false;
    py::object t = type_of(x);
    return str_eq(t, ntype::name) || str_eq(t, ntype::indexed_name);
}

// the number 0 or 1
inline bool is_num01(const py::handle &x) {
    if (!qcore::is_dict(x) || !str_eq(type_of(x), ntype::number)) return false;
    py::object v = qcore::get(x, "value");
    return qcore::py_eq(v, py::int_(0)) || qcore::py_eq(v, py::int_(1));
}

inline bool is_bool_var(const py::handle &x) { return is_var(x) && sem_boolean(x); }

inline bool is_cmp_op(const py::handle &op) {
    return str_eq(op, "<=") || str_eq(op, ">=") || str_eq(op, "!=") || str_eq(op, "==");
}

// a boolean composite that a variable can be linked to (v == E)
bool is_bool_composite(const py::handle &x);

// a side of "!=" that makes the node an exclusive or (any node typed boolean,
// a boolean literal, a link `v == E`, and/or/not)
bool is_truth_side_of_xor(const py::handle &x);

// A node whose value is a truth with a flag of its own in this encoder: logic
// operators, comparisons (binop or constraint node), boolean aux_var flags,
// parentheses around any of these. A bare variable or number is not one.
bool is_truth_composite(const py::handle &x);

// 1 or 0 for a side that is a truth literal (true/false, the numbers 0 and 1).
std::optional<int> truth_literal_of(const py::handle &x);

// The sides (variable, 0/1 number) of a literal `v == 0` / `v == 1` (either
// order) of a `constraint` node with operator "=="; none for other sides.
struct LiteralSides {
    py::object var, number;
    int polarity;  // 1 for `v == 1`, -1 for `v == 0`
};
std::optional<LiteralSides> literal_sides(const py::handle &node);

// ---------------------------------------------------------------------------
// Columns and rows

// The column name of a variable node under env.
py::str var_column(const py::handle &self, const py::handle &var_node, const py::handle &env);

bool is_column(const py::handle &self, const py::handle &name);

// A new 0/1 column that is not an auxiliary of aux_created (truth flags,
// direction binaries, registered aux_var names).
void append_binary_column(const py::object &self, const py::handle &name);

// One row by the row rule from (column, coefficient) steps.
struct Step {
    py::handle name;
    double coef;
    bool assign;
};
void add_row(build::BuildScope &scope, build::RowKind kind, std::initializer_list<Step> steps, double rhs);

// z equal to x == y (z fixed at 1 when both are one column).
void iff_rows(build::BuildScope &scope, const py::handle &z, const py::handle &x, const py::handle &y);

// z equal to x != y (z fixed at 0 when both are one column).
void xor_rows(build::BuildScope &scope, const py::handle &z, const py::handle &x, const py::handle &y);

// ---------------------------------------------------------------------------
// Comparison keys and truth flags

// ('cmp', op, ((column, coef), ...), constant): zero coefficients left out,
// columns sorted; "==" and "!=" forms have a canonical sign (f and -f state
// the same comparison).
py::tuple comparison_key(const std::string &op, const LinearForm &form);

// The flag of a comparison with its evaluated form.
py::str truth_from_form(build::BuildScope &scope, const std::string &op, const LinearForm &form);

}  // namespace tw::boolenc
