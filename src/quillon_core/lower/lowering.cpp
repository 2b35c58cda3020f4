// The lowering's own pieces: the finished result, names made here, the
// declarations of the columns and tables it makes.
#include <algorithm>
#include <functional>

#include "lower/lowering.hpp"

namespace qc {

void Lowering::settle() {
    tree.run_deferred();
    settle_defined_extrema();
}

py::tuple Lowering::result() {
    py::object ast = tree.finish();
    if (py::len(cp_settings_) > 0 && qcore::is_dict(ast)) ast["cp_settings"] = cp_settings_;
    return py::make_tuple(ast, data);
}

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
void Lowering::emit_indexed(const std::string &name, const std::vector<Dom> &dims, const py::object &value,
                            const std::string &tuple_type) {
    py::dict decl = node(NodeType::parameter_external_indexed);
    decl["name"] = py::str(name);
    py::list dl;
    for (auto &d : dims) dl.append(d.dim_node());
    decl["dimensions"] = dl;
    // an array of tuples names its type: each entry is one value, a tuple
    if (!tuple_type.empty()) decl["tuple_type"] = py::str(tuple_type);
    tree.declare(decl);
    data[py::str(name)] = data_form(value, dims, !tuple_type.empty());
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

bool Lowering::excluded_for_all_others(const std::vector<int> &bound, Env &env) {
    constexpr double kMaxOthers = 4096;
    for (const Ex &g : guards()) {
        if (g.var) continue;
        std::vector<int> others;
        double count = 1;
        bool walkable = true;
        for (int f : g.free) {
            if (std::find(bound.begin(), bound.end(), f) != bound.end()) continue;
            const Iter &it = iter(f);
            walkable = walkable && it.const_domain && !it.pattern;
            if (!walkable) break;
            others.push_back(f);
            count *= static_cast<double>(it.dom.size());
        }
        if (!walkable || count > kMaxOthers) continue;
        // true where some value of the others lets the filter pass (or cannot tell)
        std::function<bool(size_t)> passes = [&](size_t k) -> bool {
            if (k == others.size()) {
                try {
                    return qcore::truthy(evaluator.eval(g.node, env));
                } catch (py::error_already_set &err) {
                    if (!err.matches(front_semantic_error())) throw;
                    return true;
                }
            }
            const Iter &it = iter(others[k]);
            for (size_t j = 0; j < it.dom.size(); ++j) {
                env.emplace_back(it.name, it.dom.element(j));
                bool ok = passes(k + 1);
                env.pop_back();
                if (ok) return true;
            }
            return false;
        };
        if (!passes(0)) return true;
    }
    return false;
}

bool Lowering::off_own_domain(const std::vector<int> &bound, Env &env) {
    for (int id : bound) {
        const Iter &it = iter(id);
        if (it.const_domain || !it.dom_expr) continue;
        bool readable = true;
        for (int f : it.dom_free) readable = readable && std::find(bound.begin(), bound.end(), f) != bound.end();
        if (!readable) continue;
        auto own = std::find_if(env.begin(), env.end(), [&](const auto &b) { return b.first == it.name; });
        if (own == env.end()) continue;
        py::object value = own->second, dom = evaluator.eval(it.dom_expr, env);
        int in = PySequence_Contains(dom.ptr(), value.ptr());
        if (in < 0) qcore::throw_current();
        if (!in) return true;
    }
    return false;
}

// The data dictionary's form of an array: keyed by tuples over a set of tuples.
// An array of tuples over a range is keyed by the range's integers: as a list,
// tuples of two fields (a text and a number) would read as key/value pairs.
py::object data_form(const py::object &value, const std::vector<Dom> &dims, bool tuple_items) {
    if (dims.empty() || !PyList_Check(value.ptr())) return value;
    if (dims[0].is_range) {
        if (!tuple_items) return value;
        py::dict out;
        size_t n = dims[0].size();
        for (size_t k = 0; k < n && k < py::len(value); ++k) out[dims[0].element(k)] = value[py::int_(k)];
        return out;
    }
    if (dims[0].elem.base != Base::Tuple) return value;
    py::dict out;
    size_t n = dims[0].size();
    for (size_t k = 0; k < n && k < py::len(value); ++k) out[dims[0].element(k)] = value[py::int_(k)];
    return out;
}

}  // namespace qc
