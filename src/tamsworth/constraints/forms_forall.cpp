// The forall form: a forall_constraint unrolled over its iterator
// combinations, each inner constraint handed back to handle_constraint with
// the combination's environment.
//
// Ranges are computed like every other iteration of the generator: once, when
// they depend on nothing bound; per binding (dynamic iteration) when a range
// names an earlier iterator of the same block or a name of the enclosing
// environment. The index constraint filters combinations; its errors
// propagate.
#include "constraints/direct_rows.hpp"
#include "constraints/handler.hpp"

namespace tw::handler {

bool forall_recognises(const HandlerCtx &, const py::dict &node) {
    return qcore::py_eq(qcore::getitem(node, "type"), py::str("forall_constraint"));
}

Outcome forall_encode(HandlerCtx &ctx, const py::dict &node) {
    py::object self = ctx.self;
    py::object iterators = qcore::get(node, "iterators");
    py::object index_constraint = qcore::get(node, "index_constraint");
    if (iterators.is_none())
        qcore::raise_obj(call(self, "_unsupported_type_error", py::str("forall_constraint"), py::str("missing iterators")));
    py::list inner;
    if (qcore::contains(node, "constraint")) {
        inner.append(qcore::getitem(node, "constraint"));
    } else if (qcore::contains(node, "constraints")) {
        py::object given = qcore::getitem(node, "constraints");
        inner = py::reinterpret_steal<py::list>(qcore::check(PySequence_List(given.ptr())));
    } else {
        qcore::raise_obj(
            call(self, "_unsupported_type_error", py::str("forall_constraint"), py::str("missing constraint(s)")));
    }
    // plain bound rows and implications: planned once, read in place per binding
    if (direct::run_forall(ctx, iterators, index_constraint, inner)) return Outcome::Done;
    // rows `sum(...) op number` are read on the direct path where it answers
    std::vector<char> sum_rows;
    for (auto c : inner) sum_rows.push_back(direct_row_shape(c) ? 1 : 0);
    for_each_binding(ctx, iterators, index_constraint, [&](const py::dict &env2) {
        size_t k = 0;
        for (auto c : inner)
            if (!(sum_rows[k++] && direct_linear_row(ctx, c, env2))) ctx.reenter(c, env2);
    });
    return Outcome::Done;
}

}  // namespace tw::handler
