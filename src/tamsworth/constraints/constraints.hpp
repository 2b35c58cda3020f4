// The constraint build scope, the row rule and the helpers of the linear forms
// that the constraint builder, the boolean encodings and the constraint handler
// share.
//
// One `_build_constraints` call owns one BuildScope. Every row of the build is
// appended through BuildScope::append_row (the row rule); the script's sparse
// section is written from the scope's lists alone. The handler body is a
// function the module start-up installs (install_handler_body); until the
// handler's forms are built, the body rejects every constraint with a
// SemanticError that names its kind.
#pragma once

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsworth.hpp"

namespace tw {

namespace boolenc {
struct State;  // the boolean encoder's per-build tables (bool_encode.cpp)
}

// ---------------------------------------------------------------------------
// Linear-form helpers (linear.cpp)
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

// ---------------------------------------------------------------------------
// The build scope of `_build_constraints` (constraints.cpp)
namespace build {

enum class RowKind { Ub, Eq };

// One row being filled: the dense row of the row rule, kept sparse. Entries
// start at 0.0; positions must lie inside the width taken when the row starts.
class Row {
public:
    explicit Row(Py_ssize_t width) : width_(width) {}
    // accumulating fill: entry += coef
    void accumulate(Py_ssize_t pos, const py::handle &coef);
    // assigning fill: entry = coef
    void assign(Py_ssize_t pos, const py::handle &coef);
    Py_ssize_t width() const { return width_; }
    // (position, entry) in increasing position order
    std::vector<std::pair<Py_ssize_t, py::object>> sorted() const;

private:
    py::object &slot(Py_ssize_t pos);
    Py_ssize_t width_;
    std::vector<std::pair<Py_ssize_t, py::object>> entries_;
    std::unordered_map<Py_ssize_t, size_t> where_;
};

struct SparseRows {
    std::vector<Py_ssize_t> rows, cols;
    py::list data;  // coefficients as the fill left them
    py::list b;     // right-hand sides, types kept
    Py_ssize_t row_idx = 0;
};

struct BuildScope {
    py::object self;
    SparseRows ub, eq;
    py::dict neg_cache, expr_memo;
    py::object subtree_var_cache;       // the generator's _bool_subtree_cache
    py::object comparison_truth_cache;  // the generator's _comparison_truth_cache
    std::shared_ptr<boolenc::State> bool_state;  // made by the boolean encoder on first use

    // A new row over the columns that exist now.
    Row new_row() const;
    // Accumulating fill of a coefficient map (column name -> coefficient); a name
    // that is no column raises SemanticError naming it.
    void fill_from_map(Row &row, const py::handle &coef_dict) const;
    // The position of a column named directly (KeyError when absent).
    Py_ssize_t column(const py::handle &name) const;
    // The row rule: triplets of the entries above 1e-12 in absolute value, the
    // right-hand side as given, one counter step.
    void append_row(RowKind kind, const Row &row, const py::handle &rhs);
    // The same for a row of finite float entries in increasing position order
    // and a finite float right-hand side.
    void append_entries(RowKind kind, const std::vector<std::pair<Py_ssize_t, double>> &sorted, double rhs);
    SparseRows &rows(RowKind kind) { return kind == RowKind::Ub ? ub : eq; }
};

// The generator's A_eq / A_ub after a build: the rows of one kind as dense
// rows over n_vars columns (an empty list when there are none), each row made
// when it is read (dense_rows.cpp).
py::object dense_view(const SparseRows &s, Py_ssize_t n_vars);

// A new auxiliary binary column "_baux<k>" of the build (k counts the build's
// auxiliary columns; a number whose name is already a column is skipped).
py::str new_aux(BuildScope &scope);

// The handler body: does the work of one handle_constraint call. `fn` is the
// handle_constraint function object through which the call came (re-entries
// call it again as fn(node, env=...)).
using HandlerBody = py::object (*)(const py::object &fn, BuildScope &scope, const py::object &constr,
                                   const py::object &env);

// The handler body of this module. Exactly one source of a module defines it
// (the target's sources choose which; two definitions fail to link): in
// quillon.tamsworth the constraint handler's entry, in the build-scope test
// module the test's scripted body. The module start-up installs it.
HandlerBody handler_body();

// Installs the body every handle_constraint call runs (called once by the
// module start-up).
void install_handler_body(HandlerBody body);

// While one lives (and is active), generate_code of `self` writes the
// var_names, bounds and integrality lines at its end from the lists as they
// are then, so the constraint phase leaves those lines as they are (it still
// rewrites the c line). Only generate_code makes one, when nothing of the
// generator is replaced: no code but the generator's own sees the lines in between.
class FinalLinesLater {
public:
    FinalLinesLater(const py::handle &self, bool active);
    ~FinalLinesLater();
    FinalLinesLater(const FinalLinesLater &) = delete;
    FinalLinesLater &operator=(const FinalLinesLater &) = delete;

private:
    PyObject *previous_;
};
bool final_lines_later(const py::handle &self);
// Records the c line just written (the last line) with the coefficients of
// `c`, so the end of the constraint phase can tell it is still current.
void remember_c_line(const py::object &self, const py::handle &c);
// Rewrites the var_names, bounds, integrality and c lines written so far from
// the lists as they are now (the end of the constraint phase).
void rewrite_column_lines(const py::object &self);

// The body that refuses every constraint with a SemanticError naming its kind.
py::object refuse_every_constraint(const py::object &fn, BuildScope &scope, const py::object &constr,
                                   const py::object &env);

}  // namespace build
}  // namespace tw
