// The linear forms' interface (evaluator/linear.cpp): their messages, the
// column position of a name, the truth of a sum's index constraint and the
// zero-if-missing parameter lookup. Every phase that reads a linear form
// includes this header; it includes nothing of a phase.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "tamsworth.hpp"

namespace tw {

namespace lin {

// Messages of the linear forms.
inline constexpr const char *kNotAColumn = "Linear expression refers to '%s', which is not a variable column";
inline constexpr const char *kNonNumeric = "Linear expression has a part that is not a number: %s";
inline constexpr const char *kIndexConstraint =
    "Sum index constraint does not evaluate to a constant truth value: %s";
inline constexpr const char *kParamNoData = "Constraint references parameter with no data provided";

// The message `fmt` with its one "%s" replaced by `arg`.
std::string message(const char *fmt, const std::string &arg);

// The column position of `name`: var_indices[name]; else, when `retry_tuple`,
// the position `_resolve_tuple_index_varname` finds for a tuple index written
// in another spelling. A name that is no column raises SemanticError naming it.
// `canonical` (when given) receives the column's own name.
py::object column_position(const py::handle &self, const py::handle &var_indices, const py::handle &name,
                           bool retry_tuple, py::object *canonical = nullptr);

// The truth of a sum's index constraint in `env2`. Errors of the evaluation
// propagate; a condition that depends on decision variables or is not a number
// raises SemanticError.
bool index_constraint_holds(const py::handle &self, const py::handle &index_constraint, const py::handle &env2);

// (a, b) = value, with Python's unpacking rules for exactly two items.
std::pair<py::object, py::object> unpack2(const py::handle &value);

// Runs `body` with the instance attribute `_resolve_param_value` replaced by
// the zero-if-missing substitute of the linear forms (a parameter that has data
// reads a missing element as 0.0; a declared parameter without data raises
// kParamNoData; any other unknown name raises), and restores the attribute on
// every way out. Nested uses install the substitute once.
py::object with_zero_substitute(const py::handle &self, const std::function<py::object()> &body);

// The state of `self`'s lookup `_resolve_param_value` in its instance dict
// `inst_dict` (may be null): 0 when no instance attribute replaces it; 1 when
// the zero-if-missing substitute stands in for `self`'s own lookup, which
// `prev` then receives; -1 for anything else.
int lookup_substitute(const py::handle &self, PyObject *inst_dict, py::object &prev);
// The default_zero_if_missing flag the substitute passes on for `name`: true
// when the parameter has data.
bool substitute_reads_zero(const py::handle &self, const py::handle &name);

}  // namespace lin

}  // namespace tw
