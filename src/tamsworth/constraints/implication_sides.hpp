// The parts of an implication every shape of forms_implication.cpp reads and
// builds with: the linear forms of its sides, its antecedent read for a flag
// (the flag's big-M values planned before any column is made), its
// consequents with their rows, and the row and column helpers they share.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "encode/bool_encode.hpp"
#include "constraints/handler.hpp"
#include "constraints/implication_big_m.hpp"
#include "constraints/truth_flags.hpp"

namespace tw::handler::implication {

using boolenc::LinearForm;


inline constexpr const char *kAntecedentShape = "Implication antecedent must be boolean var == 1 or linear constraint";
inline constexpr const char *kOperator = "Unsupported implication comparison operator";
inline constexpr const char *kEqualityConsequent = "Equality consequent not yet supported";
inline constexpr const char *kTermNotNode = "Unsupported expression in implication linearization";
inline constexpr const char *kTermForm = "Unsupported linear expression form in implication";
inline constexpr const char *kNotIndexed = "Variable '%s' not indexed";
inline constexpr const char *kConsequentNotColumn =
    "Implication consequent refers to '%s', which is not a variable column";
inline constexpr const char *kNotIndexedProperly = "Implication variables not indexed properly";
inline constexpr const char *kConsequentNotConstraint = "Implication consequent must be a constraint";
inline constexpr const char *kConjunct = "Unsupported conjunct in implication antecedent: %s";
inline constexpr const char *kNonFinite = "Implication has a constant that is not a finite number: %s";

struct Entry {
    py::object column;
    double coef;
};

// An antecedent comparison read for its flag: d = the form that the comparison
// states as `d op' 0` (op' is "==", ">=" or ">").
struct Antecedent {
    std::string op;  // "==", ">=" or ">"
    LinearForm d;
};

// The big-M values and margin of an antecedent's flag, computed (and warned
// about) before any column is made; nothing to plan where the build already
// has the condition's column with the rows an antecedent needs.
struct FlagPlan {
    Antecedent a;
    py::object key;
    std::optional<SharedFlag> shared;
    double M = 0, U = 0, margin = 0;  // M: an equality's largest d; U: an inequality's row
    double M_down = 0;                  // an equality's largest -d
    bool zero_fails = false;  // the shared column at 0 already fails the condition (no row)
};

struct Consequent {
    bool literal = false;  // a 0/1 column equal to 0 or 1
    py::object column;
    int polarity = 1;
    LinearForm e;       // the consequent as e <= 0 (constant included)
    double margin = 0;  // strict consequents: e + margin <= 0
    double m_c = 0;  // the big-M of its row (plan_consequent)
};

// A 0/1 literal: the column itself (polarity 1) or one minus it (-1).
struct Literal {
    py::object column;
    int polarity = 1;
};

std::string op_text(const py::handle &node);
bool is_supported_op(const std::string &op);
bool is_true_literal(const py::handle &x);
py::dict constraint_node(const py::object &op, const py::object &left, const py::object &right);
// `(cmp) == true` / `true == (cmp)` unwrapped to the comparison; anything else unchanged.
py::object unwrap_bool_eq_true(const py::object &node);
// A side written as a comparison expression as the constraint node it states.
py::object as_constraint(const py::object &node);
// The variable node of `x == val` / `val == x` (a constraint node), or None.
py::object extract_var_eq_val(const py::object &node, const py::handle &val);
// The x of `x > 0` (strict only), or None.
py::object single_var_gt_zero(const py::object &node);
// The column key of a variable node under the call's bindings.
py::object column_key(const HandlerCtx &ctx, const py::handle &var_node);
bool is_column(const HandlerCtx &ctx, const py::handle &key);
double finite_float(const py::handle &v);

// The linear form of left - right (names, numbers, "+", "-", parentheses and
// what the evaluator reads linearly).
LinearForm difference(const HandlerCtx &ctx, const py::handle &left, const py::handle &right);
bool has_variables(const LinearForm &f);
// The truth of `value op 0` for a form without variables.
bool constant_holds(const std::string &op, double v);

void row_le(HandlerCtx &ctx, const LinearForm &f, double sign, std::initializer_list<Entry> extra, double rhs);
// The implication flag "implication_flag_c<k>" (numbered by _impl_counter).
py::str new_flag(HandlerCtx &ctx, Py_ssize_t *number);

Antecedent read_antecedent(const HandlerCtx &ctx, const py::handle &cmp, const std::string &op);
// true / false where the columns' bounds decide the antecedent; nothing otherwise.
std::optional<bool> decided_by_bounds(const HandlerCtx &ctx, const Antecedent &a);
FlagPlan plan_flag(const HandlerCtx &ctx, Antecedent a);
// The flag of a planned antecedent: 1 whenever it holds.
py::str antecedent_flag(HandlerCtx &ctx, const FlagPlan &p);

// `y == 0/1` (either order) with y a 0/1 column: (column, polarity).
std::optional<std::pair<py::object, int>> binary_literal(const HandlerCtx &ctx, const py::object &cmp);
Consequent read_consequent(const HandlerCtx &ctx, const py::object &C, const std::string &op);
void plan_consequent(const HandlerCtx &ctx, Consequent &c);
// The consequent enforced when the literal `when` is 1.
void consequent_rows(HandlerCtx &ctx, const Literal &when, const Consequent &c);
// A side as the shapes read it (comparisons as constraint nodes, bare 0/1
// variables as literals).
py::object normalise_side(const HandlerCtx &ctx, const py::object &node);

}  // namespace tw::handler::implication
