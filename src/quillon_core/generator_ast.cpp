// The generator's AST under construction.
#include "generator_ast.hpp"

namespace qc {

void GeneratorAst::note_origins(uint32_t line, uint32_t col) {
    if (!origins_) return;
    Origins::At here{line, col};
    for (size_t n = py::len(rows_); origins_->constraints.size() < n;) origins_->constraints.push_back(here);
    for (size_t n = py::len(decls_); origins_->declarations.size() < n;) origins_->declarations.push_back(here);
    if (objective_ && origins_->objective.line == 0) origins_->objective = here;
}

void GeneratorAst::run_deferred() {
    for (size_t k = 0; k < deferred_.size(); ++k) deferred_[k]();
}

namespace {

// `list` without the dropped nodes; the positions kept, in order, into `kept`
py::list without(const py::list &list, const std::unordered_set<PyObject *> &nodes, std::vector<size_t> *kept) {
    py::list out;
    for (size_t k = 0; k < py::len(list); ++k) {
        py::object x = list[k];
        if (nodes.count(x.ptr())) continue;
        if (is_type(x, "forall_constraint")) {
            py::dict f = py::reinterpret_borrow<py::dict>(x);
            py::list inner = f["constraints"];
            py::list kept_inner = without(inner, nodes, nullptr);
            if (py::len(kept_inner) != py::len(inner)) {
                qcore::check_int(PyList_SetSlice(inner.ptr(), 0, PY_SSIZE_T_MAX, kept_inner.ptr()));
            }
        }
        out.append(x);
        if (kept) kept->push_back(k);
    }
    return out;
}

}  // namespace

void GeneratorAst::drop(const std::unordered_set<PyObject *> &nodes) {
    std::vector<size_t> kept;
    py::list rows = without(rows_, nodes, &kept);
    if (origins_ && origins_->constraints.size() >= py::len(rows_)) {
        std::vector<Origins::At> at;
        for (size_t k : kept) at.push_back(origins_->constraints[k]);
        at.insert(at.end(), origins_->constraints.begin() + static_cast<std::ptrdiff_t>(py::len(rows_)),
                  origins_->constraints.end());
        origins_->constraints = std::move(at);
    }
    rows_ = rows;
    kept.clear();
    py::list decls = without(decls_, nodes, &kept);
    if (origins_ && origins_->declarations.size() >= py::len(decls_)) {
        std::vector<Origins::At> at;
        for (size_t k : kept) at.push_back(origins_->declarations[k]);
        origins_->declarations = std::move(at);
    }
    decls_ = decls;
}

py::dict GeneratorAst::finish() {
    if (!objective_) {
        py::dict o = node(NodeType::minimize);
        o["expression"] = num_lit(py::int_(0));
        objective_ = o;
    }
    py::dict ast;
    ast["declarations"] = decls_;
    ast["objective"] = objective_;
    ast["constraints"] = rows_;
    if (big_m_ > 0) ast["big_m"] = py::float_(big_m_);
    if (py::len(settings_)) ast["settings"] = settings_;
    if (py::len(branching_)) ast["branching"] = branching_;
    return ast;
}

}  // namespace qc
