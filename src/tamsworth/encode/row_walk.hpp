// The walk that the bound scan and the propagation share: the constraints that
// hold whatever the solution, a top-level constraint or one inside forall
// blocks (per binding of their iterators, under their filter). Conditions,
// disjunctions, counts and implications are never entered: their rows need
// not hold. Include after encode/bool_encode.hpp.
#pragma once

#include <vector>

namespace tw::boolenc {

// Whether `n` is a dict whose "type" is the text `t`.
inline bool node_type_is(const py::handle &n, const char *t) {
    if (!qcore::is_dict(n)) return false;
    PyObject *v = PyDict_GetItemWithError(n.ptr(), tw::detail::method_name("type"));
    if (!v && PyErr_Occurred()) qcore::throw_current();
    return v && PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, t) == 0;
}

// Whether `o` is the text `t`.
inline bool text_is(const py::handle &o, const char *t) {
    return o && PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), t) == 0;
}

// Walks a row's side through plain arithmetic: numbers, parentheses, unary
// minus, + - * / that are not boolean and, with `sums`, `sum` nodes; every
// other node that is a name, an indexed name or a field access goes to
// leaf(node), which returns false for a side the caller does not read. False
// when the side holds anything else (a comparison, logic, a count, a call) or
// more than `limit` nodes.
template <class Leaf>
bool walk_plain_arithmetic(const py::handle &side, size_t limit, bool sums, const Leaf &leaf) {
    std::vector<py::handle> stack{side};
    size_t visited = 0;
    while (!stack.empty()) {
        py::handle n = stack.back();
        stack.pop_back();
        if (++visited > limit || !qcore::is_dict(n)) return false;
        if (node_type_is(n, ntype::number)) continue;
        if (node_type_is(n, ntype::name) || node_type_is(n, ntype::indexed_name) || node_type_is(n, ntype::field_access)) {
            if (!leaf(n)) return false;
            continue;
        }
        if (node_type_is(n, ntype::parenthesized_expression) || (sums && node_type_is(n, ntype::sum))) {
            stack.push_back(qcore::get(n, "expression"));
            continue;
        }
        if (node_type_is(n, ntype::uminus)) {
            py::object v = qcore::get(n, "value");
            stack.push_back(v.is_none() ? qcore::get(n, "expression") : v);
            continue;
        }
        if (node_type_is(n, ntype::binop)) {
            py::object op = qcore::get(n, "op");
            if (!(text_is(op, "+") || text_is(op, "-") || text_is(op, "*") || text_is(op, "/"))) return false;
            if (text_is(qcore::get(n, "sem_type"), "boolean")) return false;
            stack.push_back(qcore::get(n, "left"));
            stack.push_back(qcore::get(n, "right"));
            continue;
        }
        return false;
    }
    return true;
}

// Calls visit(constraint, env) for every unconditional constraint under
// `node`; a forall none of whose constraints is wanted(c) (nor a forall) is
// not iterated. Blocks deeper than 64 are left unread. An error of the
// iteration (which runs methods Python code may replace) ends the block's walk.
template <class Wanted, class Visit>
void each_unconditional_row(const py::handle &self, const py::handle &node, const py::dict &env, int depth,
                            const Wanted &wanted, const Visit &visit) {
    if (depth > 64 || !qcore::is_dict(node)) return;
    if (node_type_is(node, ntype::constraint)) {
        visit(node, env);
        return;
    }
    if (!node_type_is(node, ntype::forall_constraint)) return;
    py::list inner;
    py::object one = qcore::get(node, "constraint"), many = qcore::get(node, "constraints");
    if (!one.is_none()) inner.append(one);
    if (qcore::is_list(many))
        for (auto c : many) inner.append(c);
    bool any = false;
    for (auto c : inner)
        any = any || node_type_is(c, ntype::forall_constraint) || (node_type_is(c, ntype::constraint) && wanted(c));
    if (!any) return;
    py::object iterators = qcore::get(node, "iterators");
    if (!qcore::is_list(iterators)) return;
    py::object index_constraint = qcore::get(node, "index_constraint");
    qcore::catching_ordinary([&] {
        iter::each_combination(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::list>(iterators), env,
                               [&](const py::dict &env2, const std::vector<py::object> &) {
                                   py::dict own = py::reinterpret_steal<py::dict>(qcore::check(PyDict_Copy(env2.ptr())));
                                   if (!index_constraint.is_none() && !lin::index_constraint_holds(self, index_constraint, own))
                                       return;
                                   for (auto c : inner) each_unconditional_row(self, c, own, depth + 1, wanted, visit);
                               });
    });
}

}  // namespace tw::boolenc
