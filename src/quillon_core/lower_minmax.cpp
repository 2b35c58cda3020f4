// Lowering of max, min, maxl, minl and abs over decision variables: the
// positions where one linear row per term is exact (an objective minimising a
// maximum or maximising a minimum, through an epigraph column; a maximum
// bounded above, a minimum bounded below), and a refusal with the place of any
// other use.
#include <vector>
#include <algorithm>
#include <functional>

#include "typing.hpp"

namespace qc {

static py::object bare(py::object n) {
    while (is_type(n, "parenthesized_expression")) n = n["expression"];
    return n;
}

Ex Compiler::minmax_node(const std::string &op, py::list parts, const Ex &shape, const Token &at) {
    Ex r = shape;
    r.node = node("_minmax");
    r.node["op"] = py::str(op);
    r.node["parts"] = parts;
    r.node["_what"] = py::str(std::string(mts->text(at)));
    r.node["_line"] = py::int_(at.line);
    r.node["_col"] = py::int_(at.col);
    r.var = true;
    r.internal = false;
    r.boolean = false;
    r.arr = 0;
    r.line = at.line;
    r.col = at.col;
    return r;
}

// One row `term op other` (or `other op term`) per term of the maximum or minimum.
static void rows_per_term(const py::object &mm, const std::string &op, const py::object &other, bool term_left,
                          py::list &out) {
    for (auto part : py::reinterpret_borrow<py::list>(mm["parts"])) {
        py::dict row = node("constraint");
        row["op"] = py::str(op);
        row["left"] = term_left ? part["expression"] : other;
        row["right"] = term_left ? other : part["expression"];
        py::dict pd = py::reinterpret_borrow<py::dict>(part);
        if (!pd.contains("iterators")) {
            out.append(row);
            continue;
        }
        py::dict f = node("forall_constraint");
        f["iterators"] = part["iterators"];
        if (pd.contains("index_constraint")) f["index_constraint"] = part["index_constraint"];
        py::list body;
        body.append(row);
        f["constraints"] = body;
        out.append(f);
    }
}

// The first maximum or minimum over decisions inside a node (a walk with an explicit stack).
static py::object find_minmax(const py::handle &n0) {
    std::vector<py::handle> stack{n0};
    while (!stack.empty()) {
        py::handle n = stack.back();
        stack.pop_back();
        if (PyDict_Check(n.ptr())) {
            if (is_type(n, "_minmax")) return py::reinterpret_borrow<py::object>(n);
            for (auto kv : py::reinterpret_borrow<py::dict>(n)) stack.push_back(kv.second);
        } else if (PyList_Check(n.ptr())) {
            for (auto x : n) stack.push_back(x);
        }
    }
    return py::none();
}

static bool holds_minmax(const py::handle &n) { return !find_minmax(n).is_none(); }

bool Compiler::lower_minmax_constraint(const py::object &cmp, py::list &out) {
    if (!is_type(cmp, "binop")) return false;
    std::string op = qcore::str(cmp["op"]);
    py::object l = bare(cmp["left"]), r = bare(cmp["right"]);
    auto bounded = [&](const py::object &mm, const std::string &o) {
        if (!is_type(mm, "_minmax")) return false;
        std::string kind = qcore::str(mm["op"]);
        return (kind == "max" && (o == "<=" || o == "<")) || (kind == "min" && (o == ">=" || o == ">"));
    };
    static const std::unordered_map<std::string, std::string> mirror = {
        {"<=", ">="}, {">=", "<="}, {"<", ">"}, {">", "<"}, {"==", "=="}, {"!=", "!="}};
    if (bounded(l, op) && !holds_minmax(r)) {
        rows_per_term(l, op, cmp["right"], true, out);
        return true;
    }
    auto mirrored = mirror.find(op);  // an expression that is no comparison has none
    if (mirrored != mirror.end() && bounded(r, mirrored->second) && !holds_minmax(l)) {
        rows_per_term(r, op, cmp["left"], false, out);
        return true;
    }
    return false;
}

py::object Compiler::lower_minmax_objective(const std::string &sense, const py::object &e) {
    py::object mm = bare(e);
    if (!is_type(mm, "_minmax")) return e;
    std::string kind = qcore::str(mm["op"]);
    if (!((sense == "minimize" && kind == "max") || (sense == "maximize" && kind == "min"))) return e;
    // the epigraph: a free column above every term (below, for a minimum)
    std::string name = fresh(kind == "max" ? "_max_bound" : "_min_bound");
    Sym s;
    s.kind = SK::Dvar;
    s.ty = Ty{Base::Float};
    s.var_type = "float";
    syms[name] = s;
    py::dict d = node("dvar");
    d["name"] = py::str(name);
    d["var_type"] = "float";
    emit_decl(d);
    py::dict ref = node("name");
    ref["value"] = py::str(name);
    rows_per_term(mm, kind == "max" ? "<=" : ">=", ref, true, constraints);
    return ref;
}

void Compiler::refuse_minmax_left(const py::object &n, const Token &at) {
    py::object x = find_minmax(n);
    if (x.is_none()) return;
    Token t = at;
    t.line = static_cast<uint32_t>(PyLong_AsLong(x["_line"].ptr()));
    t.col = static_cast<uint32_t>(PyLong_AsLong(x["_col"].ptr()));
    std::string what = qcore::str(x["_what"]);
    fail(t, "'" + what +
                "' over decision variables is supported as an objective minimising a maximum or maximising a "
                "minimum, and as a maximum bounded above or a minimum bounded below; this use needs selector "
                "binaries, which are not built");
}

}  // namespace qc
