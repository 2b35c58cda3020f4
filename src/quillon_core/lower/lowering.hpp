// The lowering: owns the generator's AST under construction (declarations,
// rows, the objective, the data dictionary), the auxiliary columns it makes
// and their counters, and the work left until the whole model is read. The
// grammar (Compiler) calls it at statement ends and at the expression nodes
// that need columns: a constraint's rows, the objective, a max/min/abs or
// piecewise function over decisions, a truth value read as a number.
//
// What it reads of the parser (symbols, loop indices, the filters of the
// enclosing loops, the text for placing errors) it reads through the
// parser's public interface; the few things only the grammar knows (how a
// name is read, data tabulated for the generator) it asks through
// LoweringHost.
#pragma once

#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/data_eval.hpp"
#include "generator_ast.hpp"
#include "parse/parser.hpp"

namespace qc {

// The logic rewrites of the lowering walk a tree by recursion: a tree deeper
// than this (a long written-out sum or chain) is handed on as written, where
// the generator's own forms encode it exactly or refuse it by name.
constexpr int kLogicRewriteDepth = 200;
// True when some path from `n` down through its nodes is longer than `limit`.
bool deeper_than(const py::handle &n, int limit);

// The data dictionary's form of an array: keyed by tuples over a set of tuples.
py::object data_form(const py::object &value, const std::vector<Dom> &dims, bool tuple_items = false);

// What the lowering asks of the grammar.
class LoweringHost {
public:
    // the expression the name `name` stands for at `t`, as the grammar reads it
    virtual Ex name_ref(const Token &t, const std::string &name) = 0;
    // `base` indexed by the loop indices `ids`, in that order
    virtual Ex indexed_by(Ex base, const std::vector<int> &ids, const Token &at) = 0;
    // an expression made readable by the generator (data it reads tabulated)
    virtual Ex gen(Ex e, const Token &at) = 0;
    virtual Ex materialize(Ex e, const Token &at) = 0;

protected:
    ~LoweringHost() = default;
};

class Lowering {
public:
    Lowering(Parser &ps, DataEvaluator &ev, LoweringHost &host) : ps_(ps), evaluator(ev), host_(host) {}
    Lowering(const Lowering &) = delete;
    Lowering &operator=(const Lowering &) = delete;

    // ---- the AST under construction
    // a declaration of the generator's AST
    void add_declaration(py::dict d) { tree.declare(std::move(d)); }
    // the model's rows, which each constraint statement appends to
    py::list &rows() { return tree.rows(); }
    bool has_objective() const { return tree.has_objective(); }
    void set_objective(py::object o) { tree.set_objective(std::move(o)); }
    // the data the generator reads by name
    void set_data(const std::string &name, py::object value) { data[py::str(name)] = std::move(value); }
    void record_origins_in(Origins *origins) { tree.record_origins_in(origins); }
    void note_origins(uint32_t line, uint32_t col) { tree.note_origins(line, col); }
    void note_node(const py::object &n, uint32_t line, uint32_t col) { tree.note_node(n, line, col); }
    // a big-M written here on a 0/1 column made here (GeneratorAst::note_big_m)
    void note_big_m(double m) { tree.note_big_m(m); }
    // a solver setting an execute block gave ({"name", "value", "place"}), handed over as the tree's `settings`
    void note_setting(py::dict s) { tree.note_setting(std::move(s)); }
    void note_branching(const std::string &name, py::object v) { tree.note_branching(name, std::move(v)); }
    // Once the whole model is read: the deferred work run, the encodings of
    // defined extrema settled.
    void settle();
    // The finished tree (declarations, objective, rows) and the data dictionary.
    py::tuple result();
    // cp.param.<name> = value of an execute block in CP mode: the tree's `cp_settings` for the CP back end
    void note_cp_setting(const std::string &name, double value) { cp_settings_[py::str(name)] = py::float_(value); }

    // ---- names made here: distinct from every identifier of the texts
    std::string fresh(const std::string &base);
    void reserve(const std::string &name) { taken.insert(name); }

    // ---- declarations
    // the declaration of the decision variable `name` of type `vt` over `dims`
    void emit_dvar(const std::string &name, const std::string &vt, const std::vector<Dom> &dims);
    // an indexed parameter with values the front end computed
    void emit_indexed(const std::string &name, const std::vector<Dom> &dims, const py::object &value,
                      const std::string &tuple_type = "");
    // the entry of the table `name` at the loop indices `ids` (an `indexed_name` node)
    py::dict table_ref(const std::string &name, const std::vector<int> &ids) const;
    // whether some filter of the enclosing loops readable at `env` (binding `bound`) is false there
    bool excluded_by_guards(const std::vector<int> &bound, Env &env);
    // Whether some filter of the enclosing loops is false at `env` for every value of the indices it reads
    // beyond `bound` (each over a domain the data gives, a few thousand combinations at most): no binding
    // through `env` passes it. Asked where a value cannot be computed at `env`.
    bool excluded_for_all_others(const std::vector<int> &bound, Env &env);
    // Whether, at `env` (the values of the indices `bound`), an index of `bound` whose domain reads other
    // indices of `bound` lies outside that domain: a point of a table over its union that no binding reaches.
    bool off_own_domain(const std::vector<int> &bound, Env &env);

    // ---- constraints into rows (lower_constraints.cpp)
    void add_constraint_from(Ex e, py::list &out, const Token &at);
    int infinite_side(const py::handle &side) const;
    void append_row(py::list &out, const py::object &op, const py::object &l, const py::object &r, const Token &at);
    void append_infeasible(py::list &out);
    // `forall(_if in 1..1: cond) body`: the body where the condition holds
    py::dict guarded_once(const py::object &cond, const py::list &body);
    // the objective's products of a number and a sum in the form the generator reads
    py::object scaled_sums(const py::object &objective);

    // ---- truth values (lower_logic.cpp, lower_normalize.cpp, lower_reify.cpp)
    // `and`/`or`/`forall` over decision variables written so far (their
    // `_bool_agg` nodes are lowered to counts where a constraint is added)
    void count_bool_agg() { ++bool_aggs_made; }
    bool bool_aggs_written() const { return bool_aggs_made != 0; }
    py::object lower_bool_aggs(const py::object &n, py::list &out, std::vector<py::object> &sums, const Token &at);
    bool top_level_conjunction(const py::object &agg, py::list &out, const Token &at);
    bool boolean_literal_test(const py::object &cmp);
    bool integral_node(const py::handle &n) const;
    // exact rewrites of logic the generator has no form for
    py::object normalize_logic(const py::object &n, bool top);
    // truth values read as 0/1 terms of arithmetic: each a fresh boolean decision tied to it
    py::object reify_terms(const py::object &n, py::list &out, std::vector<py::object> &sums, const Token &at);
    py::object reified(const py::object &truth, py::list &out, const std::vector<py::object> &sums, const Token &at);

    // ---- max/min/abs and piecewise functions over decisions (lower_minmax.cpp)
    py::object lower_minmax_objective(const std::string &sense, const py::object &e);
    // Every max/min/abs left in `n` replaced by a column equal to it (bounded on
    // one side only where the position allows), its rows added to `out`.
    // `polarity`: +1 where `n` is minimised or bounded above, -1 the mirror, 0 otherwise.
    py::object lower_minmax_columns(const py::object &n, py::list &out, const Token &at, int polarity);
    // Lower and upper bounds of a column's entries known from its declaration.
    std::pair<double, double> column_range(const Sym &s) const;

    // ---- the parser's state, as the lowering and its parts read it
    [[noreturn]] void fail(const Token &t, const std::string &msg) const { ps_.fail(t, msg); }
    const Source &source() const { return ps_.source(); }
    const TokenStream &tokens() const { return ps_.tokens(); }
    size_t mark() const { return ps_.mark(); }
    const SymbolTable &symbols() const { return ps_.symbols(); }
    const Sym *find_sym(const std::string &name) const { return ps_.find_sym(name); }
    const Sym *find_dvar(const std::string &name) const { return ps_.find_dvar(name); }
    const Sym &sym(const std::string &name) const { return ps_.sym(name); }
    const Iter &iter(int id) const { return ps_.iter(id); }
    const std::vector<Iter> &all_iters() const { return ps_.all_iters(); }
    const std::vector<int> &scope() const { return ps_.scope(); }
    int iter_named(const std::string &ast_name) const { return ps_.iter_named(ast_name); }
    const std::vector<Ex> &guards() const { return ps_.guards(); }
    DataEvaluator &data_evaluator() { return evaluator; }

private:
    friend class Bounder;
    friend class ColumnLowering;
    friend class AbsRow;

    Parser &ps_;
    DataEvaluator &evaluator;
    LoweringHost &host_;

    GeneratorAst tree;
    py::dict data;
    std::unordered_set<std::string> taken;  // identifiers of the texts and names made here
    int fresh_counter = 0;
    int bool_aggs_made = 0;

    // ---- the parser's state the lowering changes: the columns it declares, the
    // guards while it reads data, the scope while it posts rows over bindings
    void define(const std::string &name, Sym s) { ps_.define(name, std::move(s)); }
    std::vector<Ex> swap_guards(std::vector<Ex> g) { return ps_.swap_guards(std::move(g)); }
    // the loop indices of an aggregate's bindings, in scope while its terms are posted
    void push_scope(int id) { ps_.push_scope(id); }
    size_t scope_mark() const { return ps_.scope_mark(); }
    void scope_to(size_t mark) { ps_.scope_to(mark); }

    // ---- constraints into rows
    // one constraint of a statement; a conjunction answers its two sides instead
    std::optional<std::pair<Ex, Ex>> add_one_constraint(Ex e, py::list &out, const Token &at);
    std::optional<std::pair<Ex, Ex>> add_implication(const py::object &n, bool var, py::list &out, const Token &at);
    py::object reify_row_sides(const py::object &n, py::list &out, const Token &at);

    // ---- truth values
    // truth literals inside logic folded away (`A || false` is A, `false => B` holds, ...)
    py::object fold_truth(const py::object &n);
    // a constraint whose logic holds a comparison of data that reads loop indices:
    // posted once under a one-pass loop filtered by it and once filtered by its negation,
    // each with the comparison replaced by its value; false when it holds none
    bool split_on_data(const py::object &n, py::list &out, const Token &at);
    bool data_truth(const py::object &n) const;
    std::vector<std::pair<py::object, py::object>> split_conditions;  // a condition split on, and its table
    py::object reify_side(const py::object &n, py::list &out, const Token &at, bool count_alone = true);
    bool count_partner(const py::object &n);
    py::object reify_logic_leaves(const py::object &n, py::list &out, const Token &at, int depth = 0);

    // ---- max/min/abs
    // a constraint reading a minimum that has no term for some binding: posted
    // with the minimum's value infinity where it is empty and as written elsewhere
    bool split_on_empty_min(const py::object &n, py::list &out, const Token &at);
    bool split_on_empty(const py::object &n, const py::object &mm, py::list &out, const Token &at);
    bool lower_minmax_constraint(const py::object &cmp, py::list &out);
    // every max, min, abs and piecewise function inside `n` as a column equal to
    // its value (exact both ways), inside the sums `around` (outermost first)
    py::object lower_minmax_exact(const py::object &n, py::list &out, const Token &at,
                                  const std::vector<py::object> &around);
    // A column defined by an equality to a maximum (minimum) whose every other
    // appearance prefers it smaller (larger): one row per term, no selection
    // (lower_direction.cpp). Both encodings are posted at the equality; once the
    // whole model is read, settle_defined_extrema drops the one that does not serve.
    struct DefinedExtremum {
        std::string column;
        bool is_max = true;
        double reach = 0;  // what the maximum is never below (a minimum never above)
        std::vector<py::object> selection, epigraph, declarations;
    };
    std::vector<DefinedExtremum> defined_extrema;
    bool lower_defined_extremum(const py::object &n, py::list &out, const Token &at);
    void settle_defined_extrema();
    // bounds of single entries from rows `x[...] op data` (name -> {index tuple: [lo, hi]}), read on first use
    py::object entry_bounds = py::none();
    py::dict cp_settings_;  // note_cp_setting
};

}  // namespace qc
