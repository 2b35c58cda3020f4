// Small pieces of the logic lowering shared by its files (logic_nodes.cpp).
#pragma once

#include <functional>
#include <optional>
#include <unordered_set>

#include "comparison.hpp"
#include "parse/model.hpp"

namespace qc::logic {

// True when an infinite number stands somewhere inside `n`: a literal, or a
// scalar parameter whose value is infinity; with `minima`, also a minimum over
// decisions (infinity where it has no term).
bool holds_infinity(const py::handle &n, const std::unordered_map<std::string, Sym> &syms, bool minima = false);
// `n` with the parentheses around it taken off.
py::object strip_parens(py::object n);
// A truth value: a literal, a connective or a comparison.
bool truth_node(const py::object &n);
// The value of a number or truth literal.
std::optional<double> literal_value(const py::object &n);
py::dict truth_literal(bool v);
py::dict cmp_node(const std::string &op, const py::object &l, const py::object &r);
py::dict not_node(const py::object &v);
// `l ty r` for the connective `ty` (and, or, implies)
py::dict connective(const std::string &ty, const py::object &l, const py::object &r);
// The comparison algebra (is_comparison, holds, mirrored, negated) is qcore::cmp's (comparison.hpp).
// The children of a logic node that stand as truth values.
std::vector<py::object> logic_children(const py::object &n);
// Every string a node holds (names of columns, parameters and loop indices).
void names_in(const py::handle &n, std::unordered_set<std::string> &into);
// Whether a tree holds a truth value at all.
bool holds_truth(const py::handle &n);
// A left-leaning chain of one family (a || b || c, a + b - c): walked along
// its spine without recursion, each right operand by `each`, rebuilt only
// where something changed.
py::object along_chain(const py::object &n, const std::string &family,
                       const std::function<py::object(const py::object &)> &each);
// Each operand of the chain of + and - that `n` heads replaced in place by
// `each` of it, the first (deepest) first; a long written-out sum is a deep
// left spine, walked without recursion.
void along_sum_spine(const py::object &n, const std::function<py::object(const py::object &)> &each);
// The family of a chain `n` heads: "and", "or", "arith" (+ - * /), or "".
std::string chain_family(const py::object &n);

}  // namespace qc::logic
