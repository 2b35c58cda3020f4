// Small pieces of the logic lowering: reading and making comparison, negation
// and truth nodes, and walks over a tree that look for what it holds.
#include <cmath>
#include <functional>

#include "lower/logic_nodes.hpp"
#include "lower/lowering.hpp"

namespace qc::logic {

// True when an infinite number stands somewhere inside `n`: a literal, or a
// scalar parameter whose value is infinity; with `minima`, also a minimum over
// decisions (infinity where it has no term).
bool holds_infinity(const py::handle &n, const std::unordered_map<std::string, Sym> &syms,
                    bool minima) {
    std::vector<py::handle> stack{n};
    size_t seen = 0;
    while (!stack.empty() && ++seen < 1000000) {
        py::handle x = stack.back();
        stack.pop_back();
        if (PyList_Check(x.ptr())) {
            for (auto v : py::reinterpret_borrow<py::list>(x)) stack.push_back(v);
            continue;
        }
        if (!PyDict_Check(x.ptr())) continue;
        std::string ty = node_type(x);
        py::object v;
        if (ty == "number") {
            v = py::reinterpret_borrow<py::dict>(x)["value"];
        } else if (minima && ty == "_minmax") {
            py::object op = py::reinterpret_borrow<py::dict>(x)["op"];
            if (PyUnicode_Check(op.ptr()) && qcore::str(op) == "min") return true;
        } else if (ty == "name") {
            py::object nm = py::reinterpret_borrow<py::dict>(x)["value"];
            if (!PyUnicode_Check(nm.ptr())) continue;
            auto it = syms.find(qcore::str(nm));
            if (it != syms.end() && it->second.kind == SK::Param && it->second.dims.empty() && it->second.value)
                v = it->second.value;
        }
        if (v && PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return true;
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(x.ptr(), &pos, &k, &val))
            if (PyDict_Check(val) || PyList_Check(val)) stack.push_back(val);
    }
    return false;
}

py::object strip_parens(py::object n) {
    while (is_type(n, "parenthesized_expression")) n = n["expression"];
    return n;
}

bool truth_node(const py::object &n0) {
    py::object n = strip_parens(n0);
    std::string ty = node_type(n);
    if (ty == "boolean_literal" || ty == "and" || ty == "or" || ty == "implies" || ty == "not") return true;
    return ty == "binop" && qcore::cmp::is_comparison(qcore::str(n["op"]));
}

// The value of a number or truth literal.
std::optional<double> literal_value(const py::object &n0) {
    py::object n = strip_parens(n0);
    if (is_type(n, "boolean_literal")) return qcore::truthy(n["value"]) ? 1.0 : 0.0;
    if (is_type(n, "number")) {
        py::object v = n["value"];
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return d;
    }
    return std::nullopt;
}

py::dict truth_literal(bool v) {
    py::dict t = node(NodeType::boolean_literal);
    t["value"] = py::bool_(v);
    t["sem_type"] = "boolean";
    return t;
}

py::dict cmp_node(const std::string &op, const py::object &l, const py::object &r) {
    py::dict c = node(NodeType::binop);
    c["op"] = py::str(op);
    c["left"] = l;
    c["right"] = r;
    c["sem_type"] = "boolean";
    return c;
}

py::dict connective(const std::string &ty, const py::object &l, const py::object &r) {
    py::dict c = node(qcore::ast::type_named(ty));
    c["left"] = l;
    c["right"] = r;
    c["sem_type"] = "boolean";
    return c;
}

py::dict not_node(const py::object &v) {
    py::dict c = node(NodeType::not_);
    c["value"] = v;
    c["sem_type"] = "boolean";
    return c;
}

// The children of a logic node that stand as truth values.
std::vector<py::object> logic_children(const py::object &n0) {
    py::object n = strip_parens(n0);
    std::string ty = node_type(n);
    if (ty == "and" || ty == "or" || ty == "implies") return {n["left"], n["right"]};
    if (ty == "not") return {n["value"]};
    std::vector<py::object> out;
    if (ty == "binop" && qcore::cmp::is_comparison(qcore::str(n["op"])) && (truth_node(n["left"]) || truth_node(n["right"])))
        for (const char *k : {"left", "right"})
            if (truth_node(n[k])) out.push_back(n[k]);
    return out;
}

// Every string a node holds (names of columns, parameters and loop indices).
void names_in(const py::handle &n0, std::unordered_set<std::string> &into) {
    std::vector<py::handle> stack{n0};
    while (!stack.empty()) {
        py::handle n = stack.back();
        stack.pop_back();
        if (PyUnicode_Check(n.ptr())) {
            into.insert(qcore::str(py::reinterpret_borrow<py::object>(n)));
        } else if (PyDict_Check(n.ptr())) {
            for (auto kv : py::reinterpret_borrow<py::dict>(n)) stack.push_back(kv.second);
        } else if (PyList_Check(n.ptr()) || PyTuple_Check(n.ptr())) {
            for (auto x : n) stack.push_back(x);
        }
    }
}

// Whether a tree holds a truth value at all (a walk with an explicit stack).
bool holds_truth(const py::handle &n0) {
    return bool(find_node(n0, [](py::handle n) { return truth_node(py::reinterpret_borrow<py::object>(n)); }));
}
// A left-leaning chain of one family (a || b || c, a + b - c): walked along
// its spine without recursion, each right operand by `each`, rebuilt only
// where something changed.
static bool chain_link(const py::object &n, const std::string &family) {
    std::string ty = node_type(n);
    if (family == "and" || family == "or") return ty == family;
    if (ty != "binop") return false;
    std::string op = qcore::str(n["op"]);
    return op == "+" || op == "-" || op == "*" || op == "/";
}

py::object along_chain(const py::object &n0, const std::string &family,
                       const std::function<py::object(const py::object &)> &each) {
    std::vector<py::object> spine;
    py::object cur = n0;
    while (chain_link(cur, family)) {
        spine.push_back(cur);
        cur = cur["left"];
    }
    py::object acc = each(cur);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        py::object r = each((*it)["right"]);
        if (acc.is((*it)["left"]) && r.is((*it)["right"])) {
            acc = *it;
            continue;
        }
        py::dict c = py::reinterpret_borrow<py::dict>(it->attr("copy")());
        c["left"] = acc;
        c["right"] = r;
        acc = c;
    }
    return acc;
}

void along_sum_spine(const py::object &n, const std::function<py::object(const py::object &)> &each) {
    std::vector<py::object> spine;
    py::object cur = n;
    while (is_type(cur, "binop") && (qcore::str(cur["op"]) == "+" || qcore::str(cur["op"]) == "-")) {
        spine.push_back(cur);
        cur = cur["left"];
    }
    spine.back()["left"] = each(cur);
    for (auto &s : spine) s["right"] = each(s["right"]);
}

std::string chain_family(const py::object &n) {
    std::string ty = node_type(n);
    if (ty == "and" || ty == "or") return ty;
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (op == "+" || op == "-" || op == "*" || op == "/") return "arith";
    }
    return "";
}

}  // namespace qc::logic
