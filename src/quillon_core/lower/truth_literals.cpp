// Tests of a comparison's sides: a boolean decision compared with 0 or 1, and
// OPL's `infinity` as a side.
#include <cmath>

#include "lower/logic_nodes.hpp"
#include "lower/lowering.hpp"

namespace qc {

using namespace logic;

// `b == 0` or `b == 1` (either side) for a boolean decision variable b.
bool Lowering::boolean_literal_test(const py::object &cmp) {
    auto is_bool_var = [&](const py::object &x) {
        if (!is_type(x, "name") && !is_type(x, "indexed_name")) return false;
        auto *s = find_sym(qcore::str(is_type(x, "name") ? x["value"] : x["name"]));
        return s && s->kind == SK::Dvar && s->boolean;
    };
    auto is_bit = [](const py::object &x) {
        if (!is_type(x, "number")) return false;
        py::object v = x["value"];
        return qcore::truthy(v.attr("__eq__")(py::int_(0))) || qcore::truthy(v.attr("__eq__")(py::int_(1)));
    };
    py::object l = cmp["left"], r = cmp["right"];
    return (is_bool_var(l) && is_bit(r)) || (is_bool_var(r) && is_bit(l));
}

// +1 or -1 when a side of a comparison is OPL's `infinity` (the literal, its
// negation, or a scalar parameter holding it), else 0.
int Lowering::infinite_side(const py::handle &side) const {
    py::object n = py::reinterpret_borrow<py::object>(side);
    while (node_type(n) == "parenthesized_expression") n = n["expression"];
    py::object v;
    std::string ty = node_type(n);
    if (ty == "number") {
        v = n["value"];
    } else if (ty == "name") {
        auto *it = find_sym(qcore::str(n["value"]));
        if (!it || it->kind != SK::Param || !it->dims.empty() || !it->value)
            return 0;
        v = it->value;
    } else {
        return 0;
    }
    if (!PyFloat_Check(v.ptr())) return 0;
    double d = PyFloat_AS_DOUBLE(v.ptr());
    return std::isinf(d) ? (d > 0 ? 1 : -1) : 0;
}

}  // namespace qc
