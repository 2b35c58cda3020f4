// Test harness for the constraint build scope. The CMake target
// tamsworth_build_scope_harness links it, in place of the handler's entry, with
// the tamsworth objects into a separate copy of the module (never the shipped
// one); its handler body reads small scripted
// nodes and drives the build scope with them: rows by the row rule, auxiliary
// columns, re-entry through the handler's function object. Node kinds:
//   {"type": "row", "kind": "ub"|"eq", "rhs": v,
//    "map": {name: coef, ...},                 accumulating fill of a map
//    "fill": [["acc"|"set", name, coef], ...], fill of named columns
//    "aux_before_fill": k}                     k new columns after the row starts
//   {"type": "aux", "count": k}                 k new "_baux" columns; names go to env["aux"]
//   {"type": "ensure", "base": b}               self._ensure_aux_binary(b)
//   {"type": "reenter", "nodes": [...]}         handle_constraint(node, env=env) for each
//   {"type": "grab"}                            node["fn"] = the handle_constraint object
//   {"type": "inline", "name": n}               the handler context's inline binary column n
//   {"type": "ctx_row", "kind": "le"|"eq"|"ge", "map": {...}, "mult": m, "rhs": v}
//                                               the handler context's row helpers
// Anything else is refused as the shipped body refuses it.
#include "constraints/constraints.hpp"
#include "constraints/handler.hpp"
#include "encode/bool_encode.hpp"

namespace {

using tw::build::BuildScope;
using tw::build::Row;
using tw::build::RowKind;

std::string type_of(const py::object &node) {
    py::object t = qcore::is_dict(node) ? qcore::get(node, "type") : py::object(py::none());
    return qcore::str(t);
}

void record_aux(BuildScope &scope, const py::object &env, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::str name = tw::boolenc::new_aux(scope);
        if (qcore::is_dict(env)) {
            if (!qcore::contains(env, "aux")) env["aux"] = py::list();
            qcore::getitem(env, "aux").attr("append")(name);
        }
    }
}

py::object harness_body(const py::object &fn, BuildScope &scope, const py::object &constr, const py::object &env) {
    std::string kind = type_of(constr);
    if (kind == "row") {
        std::string rk = qcore::str(qcore::getitem(constr, "kind"));
        RowKind row_kind = rk == "eq" ? RowKind::Eq : RowKind::Ub;
        Row row = scope.new_row();
        record_aux(scope, env, py::cast<Py_ssize_t>(qcore::get(constr, "aux_before_fill", py::int_(0))));
        py::object map = qcore::get(constr, "map");
        if (!map.is_none()) scope.fill_from_map(row, map);
        py::object fill = qcore::get(constr, "fill");
        if (!fill.is_none()) {
            for (auto step : fill) {
                std::string how = qcore::str(qcore::getitem(step, py::int_(0)));
                Py_ssize_t pos = scope.column(qcore::getitem(step, py::int_(1)));
                py::object coef = qcore::getitem(step, py::int_(2));
                if (how == "set") row.assign(pos, coef);
                else row.accumulate(pos, coef);
            }
        }
        scope.append_row(row_kind, row, qcore::getitem(constr, "rhs"));
        return py::none();
    }
    if (kind == "aux") {
        record_aux(scope, env, py::cast<Py_ssize_t>(qcore::get(constr, "count", py::int_(1))));
        return py::none();
    }
    if (kind == "ensure") {
        tw::call(scope.self, tw::method::_ensure_aux_binary, qcore::getitem(constr, "base"));
        return py::none();
    }
    if (kind == "reenter") {
        for (auto node : qcore::getitem(constr, "nodes")) fn(node, py::arg("env") = env);
        return py::none();
    }
    if (kind == "inline") {  // the handler context's inline binary column
        tw::handler::HandlerCtx ctx(fn, scope, py::reinterpret_borrow<py::dict>(constr), env);
        ctx.inline_binary(qcore::getitem(constr, "name"));
        return py::none();
    }
    if (kind == "ctx_row") {  // the handler context's row helpers: fill times mult, then le/eq/ge
        tw::handler::HandlerCtx ctx(fn, scope, py::reinterpret_borrow<py::dict>(constr), env);
        Row row = ctx.new_row();
        ctx.fill(row, qcore::getitem(constr, "map"), tw::to_double(qcore::get(constr, "mult", py::float_(1.0))));
        std::string rk = qcore::str(qcore::getitem(constr, "kind"));
        py::object rhs = qcore::getitem(constr, "rhs");
        if (rk == "le") ctx.add_le(row, rhs);
        else if (rk == "eq") ctx.add_eq(row, rhs);
        else ctx.add_ge(row, rhs);
        return py::none();
    }
    if (kind == "grab") {
        constr["fn"] = fn;
        return py::none();
    }
    return tw::build::refuse_every_constraint(fn, scope, constr, env);
}

}  // namespace

tw::build::HandlerBody tw::build::handler_body() { return &harness_body; }
