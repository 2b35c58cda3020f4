// Tables of data over the bindings of loop indices.
#include "data/tables.hpp"

#include "bindings_limit.hpp"
#include "data/data_ops.hpp"

namespace qc {

void refuse_huge_table(const std::vector<Dom> &dims) {
    double points = 1;
    for (const Dom &d : dims) points *= static_cast<double>(d.size());
    if (!(points <= qcore::kMaxBindings))
        semantic_error(qcore::too_many_bindings_text("the value computed over the loops around it", points), 0);
}

py::object table_over(const std::vector<Dom> &dims, const std::vector<std::string> &names,
                      const std::function<py::object(Env &)> &entry) {
    // weighed before it is filled: a filter or a '?:' over a huge range would
    // otherwise be evaluated at every one of its points
    refuse_huge_table(dims);
    data::MemberIndexScope indexed;  // the entries only read the data
    std::function<py::object(size_t, Env &)> fill = [&](size_t d, Env &env) -> py::object {
        if (d == dims.size()) return entry(env);
        size_t n = dims[d].size();
        py::list out(static_cast<Py_ssize_t>(n));
        // the index's place in the binding is made once; each element takes it in turn
        env.emplace_back(names[d], py::object());
        const size_t at = env.size() - 1;
        for (size_t k = 0; k < n; ++k) {
            env[at].second = dims[d].element(k);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), fill(d + 1, env).release().ptr());
        }
        env.pop_back();
        return out;
    };
    Env env;
    return fill(0, env);
}

}  // namespace qc
