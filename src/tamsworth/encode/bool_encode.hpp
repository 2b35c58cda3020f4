// The boolean encoder of the constraint build: atomic literals, big-M
// estimates, comparison truth flags and the column of a boolean expression.
//
// The constraint handler calls these directly from C++ with its build scope;
// nothing here goes through a Python round trip. Every encoding makes its
// result column equal to the truth of the expression, on every assignment of
// the model's columns, under the iterator bindings of `env`:
//
// - comparison flags and boolean subexpressions are cached by meaning (the
//   evaluated linear form: sorted (column, coefficient) pairs, constant and
//   operator), never by the text of unresolved sides, so one node met under
//   several `forall` bindings gets one column per binding;
// - the caches answer only the build that made their entries (a second build
//   of one generator re-encodes what it needs);
// - generated column names never take a name that is already a column;
// - big-M values cover the whole range of the comparison over the columns'
//   own bounds (declared, intersected with that column's collected bounds); a
//   side without a finite bound is taken at BIG_M_DEFAULT with a
//   RuntimeWarning naming the variable;
// - strictness margins are 1 when the difference is integral (integer
//   columns, integral coefficients and constant), else a real margin (see
//   strict_margin) with a RuntimeWarning. Over continuous sides a `<=` flag
//   excludes the open gap (0, margin) of the difference (and `>=` the gap
//   (-margin, 0)); `==`/`!=` flags the gaps of that width either side of 0.
//
// Errors: a construct that cannot be encoded soundly raises SemanticError
// naming it. Columns and rows made before an error stay (nothing is undone).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "rows/build_scope.hpp"
#include "rows/linear.hpp"
#include "rows/toolkit.hpp"

namespace tw::boolenc {

// ---------------------------------------------------------------------------
// Linear form of a comparison: left - right = sum(coef * column) + constant.
struct LinearForm {
    std::vector<std::pair<py::object, double>> terms;  // (column name, coefficient), in map order
    double constant = 0.0;
};

// The form of a comparison node's `left` - `right`, both sides evaluated with
// `self._eval_expr` in (a copy of) `env`; a right side that is not a dict is a
// plain constant (int/float, else 0.0). Constants that are text parsing as a
// number are accepted; other text raises SemanticError "Non-numeric term
// '<v>' in linear comparison; cannot linearize", other types "Unsupported
// constant type <type> in linear comparison".
LinearForm comparison_form(const py::handle &self, const py::handle &node, const py::handle &env);

// The big-M of a form: max(|f_min|, |f_max|, f_max - f_min) + 1 (at least 1)
// over the columns' bounds (declared bounds intersected with the column's own
// collected bounds `_collected_lbs` / `_collected_ubs`; a family entry never
// stands in for a member). A side without a finite bound is taken at the limit
// `assumed_side` gives (BIG_M_DEFAULT out, further where the column's other
// bound or the form's constant asks) and a RuntimeWarning names the variable
// and the M used.
// Always finite.
double big_m_of_form(const py::handle &self, const LinearForm &form);
// The big-M of one side of a form: the largest value of `form` (upper) or of
// `-form` (lower) over the same bounds as big_m_of_form, at least 0. A row
// `form <= M * (1 - z)` (or `-form <= ...`) with this M is redundant at z = 0
// on every point within the bounds, and no looser than it must be. Only the
// column sides the end reads count as open (taken as assumed_side gives, with
// their RuntimeWarning).
double big_m_of_side(const py::handle &self, const LinearForm &form, bool upper);

// The strictness margin of a form inside logic (a truth flag, an
// antecedent, the negated side of a big-M row): 1.0 when every column with a
// non-zero coefficient is integral and all coefficients and the constant are
// integers. Otherwise the margin is real: 100 times the solver's feasibility
// tolerance (1e-6) scaled by the largest coefficient, and at least 1e-8 * M
// (the slack the integrality tolerance leaves a big-M row, see
// `solver_int_tolerance`), never below BOOL_EPS; a RuntimeWarning names the
// comparison and the margin, since the open gap between the sides is left out.
// With `deferred`, the warning's text is stored there (empty when there is
// none) instead of being issued, for a caller that issues it later itself.
double strict_margin(const py::handle &self, const LinearForm &form, std::string *deferred = nullptr);

// True when the difference is integral (integer columns, integral
// coefficients and constant): a strict comparison standing on its own is
// exact with a margin of 1 only then.
bool integral_form(const py::handle &self, const LinearForm &form);

// "x - 2*y + 0.5": a form as text for messages.
std::string form_text(const LinearForm &form);

// ---------------------------------------------------------------------------
// Column ranges of the big-M estimates (bound_scan.cpp).

struct ColumnRange {
    std::optional<double> lo, up;
};

// The bounds the propagation implied, kept by the columns it read: a column
// by its position in var_names where it had one (`at_position`), else by name
// (`index`). `_implied_lbs` / `_implied_ubs` are views of it that make their
// name-keyed dicts on first use (ImpliedBoundsView); column_range reads it in place.
struct ImpliedBounds {
    std::vector<py::object> names;  // the propagation's columns
    std::vector<double> lo, up;     // NaN where the rows imply nothing beyond the column's own range
    std::vector<int> at_position;   // position in var_names -> column (-1: none)
    py::object index;               // name -> column, for the columns read by name (a dict)
    py::object lo_dict, up_dict;    // the views' dicts, once asked for
    // The rows the propagation read (lo <= a.x <= up in compressed form), the
    // columns' ranges after it and their integrality: the LP relaxation that
    // bounds a side the propagation leaves open (lp_side).
    std::vector<size_t> start;
    std::vector<int> col;
    std::vector<double> a, row_lo, row_up, range_lo, range_up;
    std::vector<char> integer;
    std::vector<double> lp_lo, lp_up;  // the LP's bound of each side: NaN not asked yet, infinite when none
    int lp_solves = 0;                 // LP solves made for this build
    double lp_seconds = 0;             // and the time they took
    py::object lp_rows;                // (A_ub, b_ub) once made
    // The implied side of the column `name` at position `pos` (-1: none); NaN when none.
    double side(const py::handle &name, Py_ssize_t pos, bool upper);
    // The bound of that side from the LP relaxation of the rows (optimisation-
    // based bound tightening): minimises or maximises the column over them.
    // Infinite where the LP is unbounded, infeasible or not solved (too large,
    // the budget spent, the solver failing); NaN for a column the rows never read.
    double lp_side(const py::handle &name, Py_ssize_t pos, bool upper);
    int column_of(const py::handle &name, Py_ssize_t pos);
    // The dict a view shows: name -> implied bound.
    py::object dict(bool upper);
};
// The view `_implied_lbs` (upper false) or `_implied_ubs` of `bounds`; the
// bounds a view shows, or null when `view` is none.
py::object implied_view(const std::shared_ptr<ImpliedBounds> &bounds, bool upper);
ImpliedBounds *implied_of_view(const py::handle &view);

// Resets the per-build state: the scan is owed, no default side, no big-M yet.
void start_build(const py::handle &self);
// Scans the whole model once per build for single-column constraints (either
// orientation, any non-zero coefficient, inside forall per binding) and
// records their bounds; runs before the first big-M or margin of a build.
void ensure_bounds_scanned(const py::handle &self);
// A column's declared bounds intersected with its collected ones and with the
// ones its unconditional rows imply, after the scan.
ColumnRange column_range(const py::handle &self, const py::handle &name);
// `b` with a side kLargestBigM or more from 0 across as wide a range made open
// (bound_scan.cpp): such a side never sizes a big-M.
ColumnRange far_sides_open(ColumnRange b);
// column_range for many columns, the generator's tables read once (no scan is
// started here): `pos` is the column's var_indices entry (null: none).
class ColumnRanges {
public:
    // `for_big_m` false: the declared and collected ranges as they are (the
    // propagation's start); true: a far side open (far_sides_open) and an open
    // side bounded through the LP relaxation where it can be
    explicit ColumnRanges(const py::handle &self, bool for_big_m = true);
    ColumnRange at(const py::handle &name, const py::object &pos) const;
    // the same for a position given as a number (-1: none)
    ColumnRange at(const py::handle &name, Py_ssize_t pos) const;

private:
    // `b` (the declared bounds) intersected with the collected and implied ones
    ColumnRange narrowed(const py::handle &name, ColumnRange b, Py_ssize_t pos) const;
    py::object bounds_, lbs_, ubs_, implied_lbs_, implied_ubs_;
    ImpliedBounds *implied_lo_ = nullptr, *implied_up_ = nullptr;  // where the views are the propagation's
    bool for_big_m_ = true;
};

// Bounds implied by the unconditional linear rows (propagate.cpp): run by the
// scan, it records them in `_implied_lbs` / `_implied_ubs`, read only by
// column_range (never given to the solver).
void propagate_bounds(const py::handle &self);
struct PropagationResult {
    std::vector<double> lo, up;  // the columns' ranges after the passes
    int passes = 0;
    int empty = -1;              // a column left with an empty range (the model is infeasible), or -1
};
// The passes over rows lo <= sum a x <= up in compressed form (`start` has one
// entry per row and a last one), starting from the columns' ranges lo, up.
PropagationResult propagate_rows(std::vector<size_t> start, std::vector<int> col, std::vector<double> a,
                                 std::vector<double> row_lo, std::vector<double> row_up, std::vector<double> lo,
                                 std::vector<double> up, const std::vector<char> &integer);
// Records that a big-M took column `name`'s lower/upper side at BIG_M_DEFAULT.
void note_default_side(const py::handle &self, const py::handle &name, bool upper);
// The limit a big-M assumes for the open side of a column with range `r`:
// BIG_M_DEFAULT away from 0, from the column's other (finite) bound, or from
// `reach` (the magnitude the row's constant asks of the column), whichever
// lies furthest out (a column at least 3e6 is assumed at most 4e6, never at
// most 1e6; in `x >= 4e6` at most 5e6). With `record`, the side and its limit
// are noted for the script's check of the limits (`_big_m_open`,
// `_big_m_assumed`, which keeps the nearest limit any row assumed).
double assumed_side(const py::handle &self, const py::handle &name, const ColumnRange &r, bool upper, bool record,
                    double reach = 0.0);
// Records a big-M used by a row (the largest decides the solver's tolerance).
void note_big_m(const py::handle &self, double M);

// Big-M's shared texts and checks: every big-M of the generator is built on
// these, so one open side reads the same and one non-finite M is one kind of
// error wherever it comes from.
// "variable 'x' has no finite upper bound"; a column made for a max, min, abs
// or piecewise function is named by what the user wrote (shown_column)
std::string open_side_text(const py::handle &self, const py::handle &name, bool upper);
// "variable 'x'", or for a column made for a function of decisions its text,
// place and index values: "'abs(x[i] - y)' (m.mod:4:12) for i = 2"
std::string shown_column(const py::handle &self, const py::handle &name);
// One RuntimeWarning per open side: the side, BIG_M_DEFAULT, and the M used.
void warn_open_sides(const std::vector<std::string> &sides, double M);
// The texts of those warnings, not issued.
std::vector<std::string> open_side_warnings(const std::vector<std::string> &sides, double M);
// Issues one RuntimeWarning with `text` (a text made by the two above).
void warn_runtime(const std::string &text);
// While one is alive (a generation runs), the warnings of warn_runtime and of
// the big-M texts are held; at its end each kind is issued once (the same
// text for another binding, column or constant is of the same kind: its
// numbers read alike), the first text with the count of the others (the
// count of all, "(3 times)", where every text was the same). A model
// of thousands of bindings warns once per kind, not once per binding. The
// outermost one issues; `release` issues where a warning may become an error
// (a warnings filter), the destructor on the way out of an error keeps that
// error.
class HeldWarnings {
public:
    HeldWarnings();
    ~HeldWarnings();
    HeldWarnings(const HeldWarnings &) = delete;
    HeldWarnings &operator=(const HeldWarnings &) = delete;
    void release();

private:
    void issue(bool may_raise);
    bool released_ = false;
};
// M itself when finite; otherwise SemanticError (a fault of the model: its
// bounds are too large) with `message`.
double finite_big_m(double M, const std::string &message);
// M itself when below 1e20 in magnitude, which solvers read as infinite;
// otherwise SemanticError naming the comparison `form` (compared with 0) the
// big-M is for and the value of the model that makes it that large (the
// form's constant or a column's bound), placed at the constraint by the caller.
double solver_sized_big_m(const py::handle &self, double M, const LinearForm &form);

// `self._big_m_for_comparison(comp, env)` without the argument checks: the
// form's big-M; BIG_M_DEFAULT (with a RuntimeWarning) when the sides cannot
// be evaluated to a numeric form. Never raises for a dict `comp`.
double big_m_for_comparison(const py::handle &self, const py::handle &comp, const py::handle &env);

// Whether a column is a 0/1 column: handler::is_zero_one_column (toolkit.hpp).

// ---------------------------------------------------------------------------
// Encoders of the build scope (what the Python-level closures of the build
// would be). `env` is the iterator environment of the caller (a dict).

// A new auxiliary binary column "_baux<k>" of the build (k counts the build's
// auxiliary columns; a number whose name is already a column is skipped).
py::str new_aux(build::BuildScope &scope);

// (column name, polarity) of a literal `var == 0/1` / `0/1 == var`
// (constraint node, either order): polarity 1 for == 1, -1 for == 0. The
// column is not looked up; callers that use the column as the literal's truth
// must check handler::is_zero_one_column (a non-0/1 column needs a comparison flag).
// SemanticError "Non-dict atomic boolean node" / "Unsupported atomic boolean
// literal" otherwise.
std::pair<py::str, int> atomic_bool(build::BuildScope &scope, const py::object &node, const py::object &env);

// The 0/1 truth flag of a comparison binop (sem_type "boolean", op one of
// "<=", ">=", "!=", "=="): flag 1 exactly when the comparison holds, 0
// exactly when it fails by at least the margin. One flag per comparison
// meaning per build; a new flag "cmp_flag_<k>" emits "# comparison truth var
// for <op>". SemanticError "Not a supported comparison binop for truth var"
// for any other node (strict "<" and ">" included).
py::str comparison_truth_var(build::BuildScope &scope, const py::object &node, const py::object &env);

// The 0/1 column equal to the truth of a boolean expression node: aux_var
// flags, parentheses, "!=" between boolean expressions (binop or constraint),
// comparisons and `v == E` links, literals `var == 0/1` (constraint nodes),
// not, and, or, implies. Any other node raises SemanticError "Unsupported or
// non-resolvable boolean expression node type: <t> (<repr>)"; a non-dict
// "Invalid boolean expr node (not a dict): <repr>". Chains of and/or of any
// length are encoded without native recursion.
py::str bool_expr_var(build::BuildScope &scope, const py::object &node, const py::object &env);

// Links an evaluator-made "xor_flag" column (a name recorded in the
// generator's `_xor_links`) to its two operands with the exclusive-or rows,
// once per build. Returns false when `name` is not such a column.
bool link_xor_flag(build::BuildScope &scope, const py::handle &name);

// Links every `_xor_links` column that a row of this build refers to and that
// is not linked yet (run by the build driver after the constraint loop).
void link_pending_xor_flags(build::BuildScope &scope);

// ---------------------------------------------------------------------------
// The operands of a chain of one operator, left to right: `open(n)` gives the
// two children of an interior node (nothing for an operand). A node that is
// its own ancestor (a tree that contains itself) raises SemanticError naming
// `what`; so does a walk beyond ten million nodes (a shared subtree met again
// and again), so no input walks without end.
inline std::vector<py::object> chain_operands(
    const py::object &root, const std::function<std::optional<std::pair<py::object, py::object>>(const py::object &)> &open,
    const char *what) {
    struct Frame {
        py::object n;
        bool leaving;
    };
    std::vector<py::object> out;
    std::vector<Frame> stack{{root, false}};
    std::unordered_set<PyObject *> path;
    size_t steps = 0;
    while (!stack.empty()) {
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (f.leaving) {
            path.erase(f.n.ptr());
            continue;
        }
        if (++steps > 10000000) raise_semantic(std::string("The ") + what + " is too large to read", ErrorKind::Model);
        auto kids = open(f.n);
        if (!kids) {
            out.push_back(std::move(f.n));
            continue;
        }
        if (!path.insert(f.n.ptr()).second)
            raise_semantic(std::string("The ") + what + " contains itself", ErrorKind::Model);
        py::object n = f.n;
        stack.push_back({n, true});
        stack.push_back({kids->second, false});
        stack.push_back({kids->first, false});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Method-level helpers (also Python-visible methods of the generator).

// node is a binop with sem_type "boolean" and op one of <=, >=, ==, !=.
bool is_linear_comparison(const py::handle &node);
// The maximal subtrees of `node` whose type differs from `target_type`, left
// to right (a new list).
py::list flatten_bool(const py::handle &node, const py::handle &target_type);

}  // namespace tw::boolenc
