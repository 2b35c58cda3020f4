// The forall form: a forall_constraint unrolled over its iterator
// combinations, each inner constraint handed back to handle_constraint with
// the combination's environment.
//
// Ranges are computed like every other iteration of the generator: once, when
// they depend on nothing bound; per binding (dynamic iteration) when a range
// names an earlier iterator of the same block or a name of the enclosing
// environment. The index constraint filters combinations; its errors
// propagate.
#include "constraints/handler.hpp"

namespace tw::handler {

bool forall_recognises(const HandlerCtx &, const py::dict &node) {
    return qcore::py_eq(qcore::getitem(node, "type"), py::str(ntype::forall_constraint));
}

Outcome forall_encode(HandlerCtx &ctx, const py::dict &node) {
    py::object self = ctx.self;
    py::object iterators = qcore::get(node, "iterators");
    py::object index_constraint = qcore::get(node, "index_constraint");
    if (iterators.is_none())
        qcore::raise_obj(call(self, tw::method::_unsupported_type_error, py::str("forall_constraint"), py::str("missing iterators")));
    py::list inner;
    if (qcore::contains(node, "constraint")) {
        inner.append(qcore::getitem(node, "constraint"));
    } else if (qcore::contains(node, "constraints")) {
        py::object given = qcore::getitem(node, "constraints");
        inner = py::reinterpret_steal<py::list>(qcore::check(PySequence_List(given.ptr())));
    } else {
        qcore::raise_obj(
            call(self, tw::method::_unsupported_type_error, py::str("forall_constraint"), py::str("missing constraint(s)")));
    }
    // the inner constraints the direct path claims are read on it (direct/direct.hpp)
    if (direct::answer_forall(ctx, iterators, index_constraint, inner)) return Outcome::Done;
    for_each_binding(ctx, iterators, index_constraint, [&](const py::dict &env2) {
        for (auto c : inner) ctx.reenter(c, env2);
    });
    return Outcome::Done;
}

}  // namespace tw::handler
