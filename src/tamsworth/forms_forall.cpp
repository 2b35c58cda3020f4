// The forall form: a forall_constraint unrolled over its iterator
// combinations, each inner constraint handed back to handle_constraint with
// the combination's environment.
//
// Ranges are computed like every other iteration of the generator: once, when
// they depend on nothing bound; per binding (dynamic iteration) when a range
// names an earlier iterator of the same block or a name of the enclosing
// environment. The index constraint filters combinations; its errors
// propagate.
#include "handler.hpp"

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
    py::dict outer = py::reinterpret_borrow<py::dict>(ctx.env);

    auto run = [&](const py::dict &env2) {
        if (!index_constraint.is_none() && !lin::index_constraint_holds(self, index_constraint, env2)) return;
        for (auto c : inner) ctx.reenter(c, env2);
    };

    if (iterators_depend_on(iterators, outer)) {
        // ranges computed per binding; each combination comes with its environment
        py::object combos = call(self, "_iterate_iterators_dynamic", iterators, outer);
        for (auto combo : combos) {
            py::object env2 = lin::unpack2(combo).first;
            run(py::reinterpret_borrow<py::dict>(env2));
        }
        return Outcome::Done;
    }

    auto [loop_vars_obj, loop_ranges_obj] = lin::unpack2(call(self, "_unroll_iterators", iterators));
    py::list loop_vars = py::reinterpret_steal<py::list>(qcore::check(PySequence_List(loop_vars_obj.ptr())));
    std::vector<py::list> ranges;
    for (auto r : loop_ranges_obj) ranges.push_back(py::reinterpret_steal<py::list>(qcore::check(PySequence_List(r.ptr()))));
    size_t n = ranges.size();
    if ((size_t)py::len(loop_vars) < n) n = py::len(loop_vars);  // zip stops at the shorter
    for (size_t k = 0; k < n; ++k)
        if (py::len(ranges[k]) == 0) return Outcome::Done;
    // the combinations in product order: the first iterator varies slowest
    std::vector<Py_ssize_t> at(n, 0);
    while (true) {
        py::dict env2 = py::reinterpret_steal<py::dict>(qcore::check(PyDict_Copy(outer.ptr())));
        for (size_t k = 0; k < n; ++k)
            qcore::check_int(PyDict_SetItem(env2.ptr(), PyList_GET_ITEM(loop_vars.ptr(), k),
                                            PyList_GET_ITEM(ranges[k].ptr(), at[k])));
        run(env2);
        size_t k = n;
        while (k > 0) {
            --k;
            if (++at[k] < PyList_GET_SIZE(ranges[k].ptr())) break;
            at[k] = 0;
            if (k == 0) return Outcome::Done;
        }
        if (n == 0) return Outcome::Done;
    }
}

}  // namespace tw::handler
