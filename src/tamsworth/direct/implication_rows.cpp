// The direct path of a forall's implications (see direct_rows.hpp):
// `b == 1 => lhs op rhs` and `b == 0 => ...` (also `b`, `!b`, `b != 0/1`)
// with b an indexed 0/1 column, op one of <=, <, >=, > and each side an
// indexed name (a column or a parameter's number) or a number. The rows are
// those of the implication form's literal case (forms_implication.cpp): the
// consequent read as e <= 0 (e + margin < 0 for a strict op), its big-M from
// the columns' bounds, one row e + M * when <= M - margin. Shapes another
// sub-case of implication_encode takes first (the shortcuts of a
// `<=`-number consequent after `b == 0`, of `x >= 1` / `x <= 0` after
// `b == 1`) are not planned.
#include <algorithm>
#include <cmath>

#include "direct/direct_rows.hpp"
#include "constraints/implication_big_m.hpp"
#include "encode/bool_encode.hpp"
#include "encode/normalise.hpp"

namespace tw::handler::direct {

using boolenc::LinearForm;
struct ImplicationPlan {
    py::object node;      // the implication (holds the nodes below)
    py::object ant_var;   // b
    int polarity = 1;     // 1: b == 1, -1: b == 0
    bool strict = false;  // < or >
    struct Part {
        py::object name;  // an indexed name, or null for a number
        double number = 0.0;
        double sign = 1.0;
    };
    std::vector<Part> parts;  // e = sum of sign * part, in the order the handler reads them
};

namespace {

std::string op_text(const py::handle &node) {
    py::object op = qcore::get(node, "op");
    return qcore::is_str(op) ? qcore::str(op) : std::string();
}


bool plain_number_node(const py::handle &n, double &out) { return is_num_node(n) && plain_number(n, out); }

bool plain_name(const py::handle &n) { return type_is(n, ntype::indexed_name) && PyDict_CheckExact(n.ptr()); }

// The comparison a side states, as implication_encode reads it: a constraint
// node or a comparison binop, parentheses looked through; null otherwise.
py::object comparison_of(const py::handle &side) {
    py::object n = unwrap_paren(side);
    if (type_is(n, ntype::constraint) || (type_is(n, ntype::binop) && qcore::cmp::is_comparison(op_text(n)))) return n;
    return py::object();
}

std::shared_ptr<const ImplicationPlan> plan(const py::handle &node) {
    if (!PyDict_CheckExact(node.ptr())) return nullptr;
    py::object ant = qcore::get(node, "antecedent"), cons = qcore::get(node, "consequent");
    auto p = std::make_shared<ImplicationPlan>();
    p->node = py::reinterpret_borrow<py::object>(node);
    // the antecedent: b == 0/1 (either order), b, !b
    py::object a = unwrap_paren(ant);
    if (type_is(a, ntype::constraint) || type_is(a, ntype::binop)) {
        const std::string op = op_text(a);
        if (op != "==" && op != "!=") return nullptr;  // `b != v` is the literal of the other value
        py::object l = qcore::get(a, "left"), r = qcore::get(a, "right");
        double v = -1.0;
        if (plain_name(l) && plain_number_node(r, v)) p->ant_var = l;
        else if (plain_name(r) && plain_number_node(l, v)) p->ant_var = r;
        else return nullptr;
        if (v == 1.0) p->polarity = op == "==" ? 1 : -1;
        else if (v == 0.0) p->polarity = op == "==" ? -1 : 1;
        else return nullptr;
    } else if (plain_name(a)) {
        p->ant_var = a;
        p->polarity = 1;
    } else if (type_is(a, ntype::not_)) {
        py::object v = unwrap_paren(qcore::get(a, "value"));
        if (!plain_name(v)) return nullptr;
        p->ant_var = v;
        p->polarity = -1;
    } else {
        return nullptr;
    }
    // the consequent: one comparison between names and numbers
    py::object c = comparison_of(cons);
    if (!c) return nullptr;
    std::string op = op_text(c);
    if (op != "<=" && op != "<" && op != ">=" && op != ">") return nullptr;
    py::object l = qcore::get(c, "left"), r = qcore::get(c, "right");
    double rv = 0.0;
    const bool r_number = plain_number_node(r, rv);
    // the shortcuts implication_encode tries before the literal case
    if (plain_name(l) && r_number) {
        if (p->polarity == -1 && op == "<=") return nullptr;
        if (p->polarity == 1 && ((op == ">=" && rv == 1.0) || (op == "<=" && rv == 0.0))) return nullptr;
    }
    auto part = [&](const py::object &side, double sign) {
        ImplicationPlan::Part q;
        q.sign = sign;
        if (plain_name(side)) q.name = side;
        else if (!plain_number_node(side, q.number)) return false;
        p->parts.push_back(std::move(q));
        return true;
    };
    const bool le = op == "<=" || op == "<";
    if (!part(le ? l : r, 1.0) || !part(le ? r : l, -1.0)) return nullptr;
    p->strict = op == "<" || op == ">";
    return p;
}

}  // namespace

std::shared_ptr<const ImplicationPlan> plan_implication(const HandlerCtx &, const py::handle &node) {
    try {
        return plan(node);
    } catch (py::error_already_set &e) {
        if (!qcore::is_ordinary(e)) throw;
        return nullptr;  // a shape the handler reads in its own way
    }
}

bool implication_work(HandlerCtx &ctx, const ImplicationPlan &p, NameReads &names, const py::dict &env,
                      BindingWork &out) {
    auto position = [](const fast::Term &t) {
        Py_ssize_t pos = PyLong_Check(t.position.ptr()) ? PyLong_AsSsize_t(t.position.ptr()) : -1;
        if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
        return pos;
    };
    fast::Term when;
    if (!names.read(p.ant_var, env, when) || !when.has_column) return false;
    if (!zero_one_column(ctx.self, when.column, when.position)) return false;  // a flag of its own: the handler's
    // the consequent as e <= 0
    LinearForm e;
    std::vector<Py_ssize_t> at;  // the position of each term's column
    for (const auto &part : p.parts) {
        if (!part.name) {
            e.constant += part.sign * part.number;
            continue;
        }
        fast::Term t;
        if (!names.read(part.name, env, t)) return false;
        if (!t.has_column) {
            if (!std::isfinite(t.value)) return false;
            e.constant += part.sign * t.value;
            continue;
        }
        bool merged = false;
        for (auto &term : e.terms)
            if (qcore::py_eq(term.first, t.column)) {
                term.second += part.sign;
                merged = true;
                break;
            }
        if (merged) continue;
        Py_ssize_t pos = position(t);
        if (pos < 0) return false;
        e.terms.emplace_back(t.column, part.sign);
        at.push_back(pos);
    }
    Py_ssize_t when_at = position(when);
    if (when_at < 0) return false;
    // the consequent's normal form, as the handler reads it (terms keep their order)
    e = boolenc::normalised_form(ctx.self, e, p.strict ? "<" : "<=");
    std::string margin_warning;
    double margin = p.strict ? boolenc::strict_margin(ctx.self, e, &margin_warning) : 0.0;
    // the big-M of plan_consequent and settle, its warnings kept for later
    End hi = form_end(ctx, e, true);
    double M = hi.value + margin;
    if (!hi.open.empty()) M = std::max(M, to_double(g().module.attr("BIG_M_DEFAULT")));
    boolenc::finite_big_m(M, "Big-M of an implication is not finite; the variables' bounds are too large");
    boolenc::solver_sized_big_m(ctx.self, M, e);
    boolenc::note_big_m(ctx.self, M);
    // the row of consequent_rows
    double rhs = M - e.constant - margin;
    double when_coef = M;
    if (p.polarity != 1) {
        rhs -= M;
        when_coef = -M;
    }
    build::Row row = ctx.new_row();
    for (size_t k = 0; k < e.terms.size(); ++k) {
        if (at[k] >= row.width()) return false;
        row.accumulate(at[k], py::float_(1.0 * e.terms[k].second));
    }
    if (when_at >= row.width()) return false;
    row.accumulate(when_at, py::float_(when_coef));
    if (!margin_warning.empty()) out.warnings.push_back(std::move(margin_warning));
    for (auto &text : boolenc::open_side_warnings(hi.open, M)) out.warnings.push_back(std::move(text));
    out.rows.push_back({build::RowKind::Ub, std::move(row), py::float_(rhs)});
    return true;
}

}  // namespace tw::handler::direct
