// The evaluator methods kept in files of their own (sums, tuple field
// access) that register_evaluator_names adds, in their place, to the one
// table of the evaluator's name methods.
#pragma once

#include "evaluator/evaluator.hpp"

namespace tw::ev::sums {
py::object eval_sum(qcore::Args &a);
py::object sum_index_constraint_satisfied(qcore::Args &a);
}  // namespace tw::ev::sums

namespace tw::ev::fields {
py::object eval_field_access(qcore::Args &a);
py::object resolve_tuple_field_access_by_index(qcore::Args &a);
py::object find_tuple_type_for_iterator(qcore::Args &a);
}  // namespace tw::ev::fields
