// Direct evaluation of the terms of a sum: the fast path's term-level
// interface, declared here below the phases that call it (the evaluator, the
// encoder, the script) and implemented in direct/.
//
// A sum's body is evaluated once per binding of its iterators. Through the
// evaluator, one term such as `cost[i] * x[i]` takes about twenty method
// calls, each looked up on the instance because any of them may be replaced.
// When none of them is (neither on the generator, its evaluator or their
// classes) and debug logging is off, a body built from numbers, indexed
// parameters and at most one indexed variable joined by `*` is evaluated
// here: the same steps of the lookup chain, called directly, giving the same
// coefficient and constant. A term the direct path does not answer (an index
// value that is neither an int nor a text, a missing element, a value that is
// not a number, any error) is evaluated through the evaluator as before, so
// every error and every message stays the evaluator's own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tamsworth.hpp"

namespace tw::fast {

// The result of one term: at most one column with its coefficient, and the
// constant part.
struct Term {
    bool has_column = false;
    py::object column;    // the column's name, a key of var_indices
    py::object position;  // var_indices[column]
    // the column's position when the reading asked for no name (column and
    // position are then null); -1 otherwise
    Py_ssize_t at = -1;
    double coef = 0.0;
    double value = 0.0;
};

class SumBody {
public:
    // The direct path for the sum body `body` of generator `gen`, or null
    // when it does not apply (a replaced method, debug logging, a body of
    // another shape). Valid for the loop over one sum's bindings, while no
    // Python code runs.
    static std::unique_ptr<SumBody> plan(const py::object &gen, const py::handle &body);

    // The term for the binding `env`; false when it must be evaluated through
    // the evaluator.
    // With `want_name` false the term may give its column's position alone
    // (Term::at), with no name made or read.
    bool eval(const py::handle &env, Term &out, bool want_name = true);

    // The direct path for a sum's filter (its index constraint) `cond`:
    // comparisons (==, !=, <, <=, >, >=) between numbers, texts, parameters,
    // iterator bindings and tuple fields, joined by and / or / not. Null when
    // it does not apply, as for plan.
    static std::unique_ptr<SumBody> plan_filter(const py::object &gen, const py::handle &cond);

    // plan and plan_filter, kept per node for one cache epoch while the
    // variable families and the data are the objects the plan was made from:
    // the rows of a forall plan the same sum under every binding. The state of
    // the generator is taken again at every use.
    static std::shared_ptr<SumBody> plan_kept(const py::object &gen, const py::handle &body);
    static std::shared_ptr<SumBody> plan_filter_kept(const py::object &gen, const py::handle &cond);

    // Whether the filter holds for the binding `env`: 1 or 0, or -1 when it
    // must be decided by the evaluator (a value of another kind, a missing
    // element, any error).
    int decide(const py::handle &env);

    // Whether the filter is one comparison `p[o][i] op c` (or `c op p[o][i]`)
    // of a two-dimensional parameter's entry, indexed by an outer binding `o`
    // and the iterator `iter`, with a number: the nodes of the entry and the
    // number.
    bool row_form(PyObject *iter, int &param_at, int &const_at) const;

    // decide for every value of `dom` bound to `iter` in `env`, reading the
    // row p[o] once: out[k] is 1 or 0, or -1 when that cell must be decided
    // by decide or the evaluator.
    void decide_row(PyObject *env, PyObject *iter, const py::list &dom, std::vector<signed char> &out);

    // The generator's state taken again for a kept plan (prepare, and what a
    // filter reads when planned); false when the direct path does not apply.
    bool refresh(const py::object &gen, const py::handle &node);
    PyObject *families_ptr() const { return families_.ptr(); }
    PyObject *data_ptr() const { return data_.ptr(); }
    struct Node;
    ~SumBody();
    friend bool read_name(const py::object &gen, const py::handle &node, const py::handle &env, struct Term &out);

private:
    SumBody() = default;
    // The state both plans read; false when the direct path does not apply.
    bool prepare(const py::object &gen, const py::handle &node);

    py::object gen_, var_indices_, var_names_, families_, data_, substitute_prev_;
    bool columns_trusted_ = false;
    bool substitute_ = false;
    bool symbolic_ok_ = false;  // the evaluator's _allow_symbolic_bool when the filter was planned
    std::vector<Node> nodes_;
    int root_ = -1;
};

// The direct reading of one indexed name (a column or a parameter's number)
// under the binding `env`, for the constraint forms that read names one at a
// time: true with `out` set as the evaluator would give it, false when the
// evaluator must read it (as for SumBody). In the checking mode the
// evaluator's reading is compared as well.
bool read_name(const py::object &gen, const py::handle &node, const py::handle &env, Term &out);

// In the checking mode the caller also evaluates each term through the
// evaluator and calls `check` with that result; a difference raises
// AssertionError. Off, on (the default) and checking are set by
// quillon.tamsworth._direct_terms("off" | "on" | "check").
enum class Mode { Off, On, Check };
Mode mode();
void check(const Term &t, const py::handle &coef_map, const py::handle &value, const py::handle &body);
// The same for a column read directly where the caller's own reading found
// `key` (None when it found no column).
void check_column(const Term &t, const py::handle &key, const py::handle &node);
// The same for a filter: `direct` is decide's answer, `evaluated` the evaluator's.
void check_filter(bool direct, bool evaluated, const py::handle &cond);

// Whether nothing of the generator `self` (exactly SciPyCSCCodeGenerator) and
// of its evaluator is replaced, on the instances or their classes.
bool generator_is_own(const py::handle &self);

// Whether `self.<name>` is the generator class's own method: neither the
// instance nor a subclass nor the class itself replaces it.
bool own_method(const py::handle &self, const char *name);

// Calls `visit` with the environment of every combination of a sum's
// iterators, in the order of `_iterate_iterators_dynamic`. When that method is
// the generator's own and no domain depends on an earlier binding, the
// combinations are made one at a time instead of listed first. The
// environment may be a working one, valid during the call only: `visit`
// reads it, and hands `kept(env)` to anything that may keep it.
void each_combination(const py::object &self, const py::handle &iterators, const py::handle &outer_env,
                      const std::function<void(const py::handle &)> &visit);
// The same for a sum with the filter `filter` (None: none), which the caller
// still decides for every binding visited: a sum over a named set of tuples
// filtered by one field's equality with an outer binding or a literal visits
// only the tuples whose field holds that value (see filter_index.cpp).
void each_combination(const py::object &self, const py::handle &iterators, const py::handle &outer_env,
                      const py::handle &filter, const std::function<void(const py::handle &)> &visit);
// That indexed visit alone: false (nothing visited) when it does not apply.
bool each_indexed_binding(const py::object &self, const py::handle &iterators, const py::handle &filter,
                          const py::handle &outer_env, const std::function<void(const py::handle &)> &visit);
// A sum with a filter of the row form (SumBody::row_form) for its last
// iterator (its outer index a binding around the sum or an earlier iterator):
// calls `visit` with the environment of every binding, in the order of
// `each_combination`, with the filter's answer read from the row (1, or -1
// when the caller decides it), leaving out the bindings it surely rejects
// (in the checking mode every binding is visited, those with 0). The earlier
// iterators' combinations are made as each_combination makes them, and under
// each the last one's bindings are read a row at a time. False (nothing
// visited) when it does not apply: no iterator, a domain that reads a binding
// (of the earlier iterators'; a single iterator's only when its range is not
// two literals), a filter of another form.
bool each_row_binding(const py::object &self, const py::handle &iterators, const py::handle &outer_env,
                      SumBody *filter, const std::function<void(const py::handle &, int)> &visit);
// The terms of a sum node read wholly on the direct path under the binding
// `env`, as the linear form of a constraint side adds them (sign 1): per term
// with a column, its position and coefficient, in the order met; and the
// constant total. False when any part is not read directly (a replaced
// method, a filter or a term left to the evaluator, any error): nothing has
// been changed then, and the caller takes the evaluator's path.
struct SumTerms {
    std::vector<std::pair<Py_ssize_t, double>> columns;
    double constant = 0.0;
};
bool sum_terms(const py::object &self, const py::handle &sum, const py::handle &env, SumTerms &out);
// Counts a row made from sum_terms (for the tests: _direct_rows_answered()).
void count_direct_row();
unsigned long long direct_rows_answered();

// A copy of an environment that `each_combination` handed out.
py::object kept(const py::handle &env);

// Records that `var_names` and `var_indices` were made together by the
// variable phase with no other code running (each name at its own position,
// every name once). The record holds for the current cache epoch: within it
// only the generator's own code runs, which keeps the two together.
void note_consistent_columns(const py::handle &self, const py::handle &var_names, const py::handle &var_indices);

// Records that the variable phase just made the columns [lo, hi) of the
// indexed variable `decl` over one named set, one per item of `elements` in
// its order. The direct path then finds the column of an item it meets by
// identity in that list, for as long as no Python code runs (the epoch).
void note_set_columns(const py::handle &self, const py::handle &decl, const py::handle &elements, Py_ssize_t lo,
                      Py_ssize_t hi);

// The positions of the column names that the direct path handed out (the
// name objects of var_names themselves), for a caller that looks names up:
// a position is given only while var_names and var_indices are known to go
// together and the name object sits at that position; -1 otherwise.
class ColumnHints {
public:
    explicit ColumnHints(const py::handle &self);
    Py_ssize_t position(const py::handle &key) const;

private:
    py::object names_;
    std::uint64_t epoch_ = 0;
};

// Registers _direct_terms on the module.
void register_module_functions(py::module_ &m);

}  // namespace tw::fast
