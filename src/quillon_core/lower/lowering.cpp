// The lowering's own pieces: the finished result, names made here, the
// declarations of the columns and tables it makes.
#include <algorithm>

#include "lower/lowering.hpp"

namespace qc {

void Lowering::settle() {
    tree.run_deferred();
    settle_defined_extrema();
}

py::tuple Lowering::result() { return py::make_tuple(tree.finish(), data); }

std::string Lowering::fresh(const std::string &base) {
    for (;;) {
        std::string n = base + "_" + std::to_string(++fresh_counter);
        if (!taken.count(n)) {
            taken.insert(n);
            return n;
        }
    }
}

void Lowering::emit_dvar(const std::string &name, const std::string &vt, const std::vector<Dom> &dims) {
    py::dict d = node(dims.empty() ? NodeType::dvar : NodeType::dvar_indexed);
    d["name"] = py::str(name);
    d["var_type"] = py::str(vt);
    if (!dims.empty()) {
        py::list dl;
        for (auto &dm : dims) dl.append(dm.dim_node());
        d["dimensions"] = dl;
    }
    tree.declare(d);
}

// An indexed parameter with values the front end computed.
void Lowering::emit_indexed(const std::string &name, const std::vector<Dom> &dims, const py::object &value) {
    py::dict decl = node(NodeType::parameter_external_indexed);
    decl["name"] = py::str(name);
    py::list dl;
    for (auto &d : dims) dl.append(d.dim_node());
    decl["dimensions"] = dl;
    tree.declare(decl);
    data[py::str(name)] = data_form(value, dims);
}

py::dict Lowering::table_ref(const std::string &name, const std::vector<int> &ids) const {
    py::dict t = node(NodeType::indexed_name);
    t["name"] = py::str(name);
    py::list idx;
    for (int id : ids) {
        py::dict i = node(NodeType::name_reference_index);
        i["name"] = py::str(iter(id).name);
        idx.append(i);
    }
    t["dimensions"] = idx;
    return t;
}

bool Lowering::excluded_by_guards(const std::vector<int> &bound, Env &env) {
    for (const Ex &g : guards()) {
        bool readable = true;
        for (int f : g.free) readable = readable && std::find(bound.begin(), bound.end(), f) != bound.end();
        if (!readable || g.var) continue;
        py::object v;
        try {
            v = evaluator.eval(g.node, env);
        } catch (py::error_already_set &err) {
            if (!err.matches(front_semantic_error())) throw;
            continue;
        }
        if (!qcore::truthy(v)) return true;
    }
    return false;
}

// The data dictionary's form of an array: keyed by tuples over a set of tuples.
py::object data_form(const py::object &value, const std::vector<Dom> &dims) {
    if (dims.empty() || dims[0].is_range || dims[0].elem.base != Base::Tuple || !PyList_Check(value.ptr())) return value;
    py::dict out;
    size_t n = dims[0].size();
    for (size_t k = 0; k < n && k < py::len(value); ++k) out[dims[0].element(k)] = value[py::int_(k)];
    return out;
}

}  // namespace qc
