// The truth columns of conditions shared within one build. A condition
// `form op 0` (op ">=", ">" or "==", the form as the comparison's normal form
// gives it) read by several forms (an implication's antecedent, a disjunct of
// a disjunction required true) gets one 0/1 column in the build, whatever
// form reads it first. Each form needs one direction of it only: an
// implication that its antecedent holding makes the column 1 ("holds => 1",
// rows that fail the condition where the column is 0), a disjunct that the
// column at 1 makes it hold ("1 => holds"). The column keeps the rows of
// every direction asked for; a form asking for a direction not made yet adds
// its rows. Every form is exact on the directions it asks for alone, so the
// sharing keeps each one exact: the column set to the condition's truth
// meets every row of both directions.
//
// A column may also carry what holds wherever it is 0 (`zero_facts`): a
// disjunction of two comparisons required true takes one column, under which
// one holds at 1 while the other holds at 0. An implication whose antecedent
// is the first comparison needs its column to fail the condition at 0; where
// the other comparison already rules the condition out (`x <= lo || x >= hi`
// with lo < hi, then `x >= hi => ...`), that needs no row, and no margin.
#pragma once

#include <optional>
#include <string>

#include "constraints/handler.hpp"
#include "encode/bool_encode.hpp"

namespace tw::handler {

struct SharedFlag {
    py::object column;
    bool holds_if_one = false;  // rows make the condition hold where the column is 1
    bool one_if_holds = false;  // rows make the column 1 where the condition holds
    py::object zero_facts;      // None, or a list of (terms, constant, op): `form op 0` holds where the column is 0
};

// The key of `form op 0`: the operator, the nonzero terms sorted by column,
// the constant (exact doubles: two keys are equal only for one condition).
py::object condition_key(const boolenc::LinearForm &form, const std::string &op);
// The shared column of the condition, if one was made in this build.
std::optional<SharedFlag> shared_flag(const HandlerCtx &ctx, const py::object &key);
// Records (or updates) the condition's shared column.
void record_shared_flag(const HandlerCtx &ctx, const py::object &key, const SharedFlag &flag);
// Records that `form op 0` holds wherever the condition's shared column (recorded) is 0.
void record_zero_fact(const HandlerCtx &ctx, const py::object &key, const boolenc::LinearForm &form, const std::string &op);
// Whether what holds where `flag`'s column is 0 leaves `d op 0` (op ">=" or
// ">") false at every point, by a clear distance for ">=": then the column
// at 0 fails the condition without a row of its own.
bool zero_side_fails(const SharedFlag &flag, const boolenc::LinearForm &d, const std::string &op);

}  // namespace tw::handler
