// The generator's AST under construction: the declarations and rows the
// lowering adds as the parser reaches each statement's end, the objective,
// and the work left until the whole model is read.
#pragma once

#include <functional>
#include <unordered_set>

#include "front.hpp"

namespace qc {

// ---- nodes of the generator's AST (nodes.cpp)
// The node types of the model tree's table (src/core/ast_nodes.hpp): a node is
// made only of a type the table holds, `node(NodeType::binop)`.
using NodeType = qcore::ast::Type;
py::dict node(NodeType type);
py::dict num_lit(const py::object &v);
// `flag == 1`: a boolean decision variable read as a truth value.
py::dict is_one(const py::object &flag);
bool is_type(const py::handle &n, const char *type);
std::string node_type(const py::handle &n);
// A plain deep copy of the lists and dicts of a tree (its leaves shared).
py::object plain_copy(const py::handle &n);

// The first dict inside `n` (itself included) for which `hit` holds, or a null
// handle: depth first through dicts' values and lists' items, on an explicit
// stack.
template <class Hit>
py::handle find_node(const py::handle &n, Hit &&hit) {
    std::vector<py::handle> stack{n};
    while (!stack.empty()) {
        py::handle x = stack.back();
        stack.pop_back();
        if (PyDict_Check(x.ptr())) {
            if (hit(x)) return x;
            for (auto kv : py::reinterpret_borrow<py::dict>(x)) stack.push_back(kv.second);
        } else if (PyList_Check(x.ptr())) {
            for (auto y : x) stack.push_back(y);
        }
    }
    return py::handle();
}

class GeneratorAst {
public:
    void declare(py::dict d) { decls_.append(std::move(d)); }
    size_t declared() const { return py::len(decls_); }
    py::object declaration(size_t k) const { return decls_[k]; }
    py::object objective() const { return objective_ ? objective_ : py::object(py::none()); }
    // The model's rows, which the lowering of each constraint appends to.
    py::list &rows() { return rows_; }
    bool has_objective() const { return static_cast<bool>(objective_); }
    void set_objective(py::object o) { objective_ = std::move(o); }
    // Work left until the whole model is read (big-M values from bounds), run
    // by finish() in the order it was given; a piece may defer more.
    void defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }
    // With `origins`, note_origins records where the top-level nodes were written.
    void record_origins_in(Origins *origins) { origins_ = origins; }
    // The nodes added since the last call were written at line:col.
    void note_origins(uint32_t line, uint32_t col);
    // The node `n` (one the generator reads as it is) stands for the text at line:col.
    void note_node(const py::object &n, uint32_t line, uint32_t col) {
        if (!origins_ || !n || origins_->nodes.count(n.ptr())) return;
        origins_->nodes[n.ptr()] = Origins::At{line, col};
        origins_->held.push_back(n);
    }
    // Runs the deferred work.
    void run_deferred();
    // Removes these nodes wherever they stand: declarations, rows, rows inside loops.
    void drop(const std::unordered_set<PyObject *> &nodes);
    // A big-M the lowering wrote itself, on a 0/1 column it made (a selector of a
    // maximum or minimum, a piece of a piecewise function): the largest is handed
    // to the generator as `big_m`, which sizes the solver's integrality tolerance
    // by it as by its own big-M rows.
    void note_big_m(double m) {
        if (m > big_m_) big_m_ = m;
    }
    // A solver setting an execute block gave: {"name", "value", "place"}.
    void note_setting(py::dict s) { settings_.append(std::move(s)); }
    // A variable's branching priority or direction an execute block gave (`x.priority`): ignored by the
    // solves, kept as `branching` for the scripts that read it back.
    void note_branching(const std::string &name, py::object v) { branching_[py::str(name)] = std::move(v); }
    // The finished tree: declarations, objective (minimize 0 where the model has
    // none), constraints, `big_m` where the lowering wrote one and `settings`
    // where an execute block gave any.
    py::dict finish();

private:
    py::list decls_, rows_;
    py::object objective_;
    std::vector<std::function<void()>> deferred_;
    Origins *origins_ = nullptr;
    double big_m_ = 0;
    py::list settings_;  // the solver settings execute blocks gave
    py::dict branching_;  // {"x.priority": value}
};

}  // namespace qc
