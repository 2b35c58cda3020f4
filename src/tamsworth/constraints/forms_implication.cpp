// Forms of implications: `antecedent => consequent` (implication_constraint
// nodes), with boolean, threshold, linear and conjunctive antecedents.
//
// Order of the sub-cases, after `(cmp) == true` sides are unwrapped (and
// `x != 1` / `x != 0` over a 0/1 column read as `x == 0` / `x == 1`):
//   1. a conjunctive antecedent, `(A1 and A2) == true` or `A1 && A2`;
//   2. `x == 0 => y <= c` / `x == 0 => y == 0`  (x a 0/1 column);
//   3. `x > 0 => y == 1`                         (y a 0/1 column, strict >);
//   4. `x == 1 => y == 1 / y >= 1 / y == 0 / y <= 0` (x and y 0/1 columns);
//   5. a linear antecedent (==, >=, >, <=, <) with a linear consequent.
// A shortcut whose columns are not what it treats them as falls to 5. An
// antecedent without decision variables (a parameter, an iterator test) is
// decided here: true posts the consequent as a plain constraint, false posts
// nothing.
//
// The encoding of 5 and of the conjuncts of 1: an implication flag f with
// "antecedent holds => f = 1" (f = 0 means the antecedent fails, by the
// strictness margin for a non-strict comparison; an equality antecedent gets a
// direction binary for the two sides of "not equal") and "f = 1 => antecedent
// holds"; the consequent is enforced on f = 1. Every big-M covers the range it
// must cover over the columns' own bounds (declared, intersected with the
// bounds collected for that very column); a side without a finite bound is
// taken at BIG_M_DEFAULT with a RuntimeWarning naming the variable. Margins
// are 1 for integral differences, else BOOL_EPS.
//
// Everything an implication needs is read and checked before its first column
// or row is made, so a refused implication leaves the model untouched.
#include <cmath>
#include <optional>

#include "encode/bool_encode.hpp"
#include "encode/normalise.hpp"
#include "constraints/implication_sides.hpp"

namespace tw::handler {
namespace {

using namespace implication;


// ---------------------------------------------------------------------------
// Conjunctive antecedents

// The "and" node of `(A1 and A2) == true` / `true == (...)` / `A1 && A2`, or None.
py::object conjunction_of(const py::object &ant, const py::object &A) {
    py::object a = unwrap_paren(A);
    if (type_is(a, ntype::and_)) return a;
    for (const py::object &n : {ant, A}) {
        if (!type_is(n, ntype::constraint) || op_text(n) != "==") continue;
        py::object l = unwrap_paren(qcore::get(n, "left")), r = unwrap_paren(qcore::get(n, "right"));
        if (type_is(l, ntype::and_) && is_true_literal(r)) return l;
        if (type_is(r, ntype::and_) && is_true_literal(l)) return r;
    }
    return py::none();
}

// The conjuncts, left to right, nested "and" nodes (also parenthesised) flattened.
std::vector<py::object> conjuncts(const py::object &node) {
    auto open = [&](const py::object &n) -> std::optional<std::pair<py::object, py::object>> {
        if (!type_is(n, ntype::and_)) return std::nullopt;
        return std::make_pair(qcore::get(n, "left"), qcore::get(n, "right"));
    };
    std::vector<py::object> out;
    // each operand is read without its parentheses, and may itself be a conjunction
    py::dict nothing;  // the empty second child of a parenthesis
    auto strip_all = [&](const py::object &n) -> std::optional<std::pair<py::object, py::object>> {
        if (n.ptr() == nothing.ptr()) return std::nullopt;
        py::object u = unwrap_paren(n);
        if (u.ptr() != n.ptr()) return std::make_pair(u, py::object(nothing));
        return open(n);
    };
    for (auto &n : boolenc::chain_operands(node, strip_all, "conjunction"))
        if (n.ptr() != nothing.ptr()) out.push_back(n);
    return out;
}


// A truth value with a flag of the boolean encoder: logic operators and
// comparisons (binop or constraint node), parentheses looked through.
bool is_truth_side(const py::object &node) {
    py::object n = unwrap_paren(node);
    if (type_is(n, ntype::and_) || type_is(n, ntype::or_) || type_is(n, ntype::not_) || type_is(n, ntype::implies)) return true;
    if (!type_is(n, ntype::binop) && !type_is(n, ntype::constraint)) return false;
    if (type_is(n, ntype::binop) && !op_in(qcore::get(n, "sem_type"), {"boolean"})) return false;
    std::string op = op_text(n);
    return qcore::cmp::is_comparison(op);
}

// `A == B` between truth values (one side at least a logic operator or a
// comparison): the encoder's iff of their flags, not a linear equality.
bool is_truth_equality(const py::object &node) {
    py::object n = unwrap_paren(node);
    if (!(type_is(n, ntype::constraint) || type_is(n, ntype::binop)) || op_text(n) != "==") return false;
    return is_truth_side(qcore::get(n, "left")) || is_truth_side(qcore::get(n, "right"));
}

// The consequent's constraints, checked: C itself, or each conjunct of an
// "and" consequent (every one of them enforced where the antecedent holds).
std::vector<py::object> consequent_nodes(const HandlerCtx &ctx, const py::object &C) {
    std::vector<py::object> out;
    py::object u = unwrap_paren(C);
    if (type_is(u, ntype::and_)) {
        for (py::object n : conjuncts(u)) {
            py::object k = normalise_side(ctx, n);
            if (!type_is(k, ntype::constraint)) raise_semantic(kConsequentNotConstraint);
            out.push_back(k);
        }
    } else {
        if (!type_is(C, ntype::constraint)) raise_semantic(kAntecedentShape);
        out.push_back(C);
    }
    for (auto &k : out)
        if (!is_supported_op(op_text(k))) raise_semantic(kOperator);
    return out;
}

// Every consequent constraint read, and its big-M planned.
std::vector<Consequent> read_consequents(const HandlerCtx &ctx, const std::vector<py::object> &nodes) {
    std::vector<Consequent> out;
    for (auto &k : nodes) out.push_back(read_consequent(ctx, k, op_text(k)));
    for (auto &c : out) plan_consequent(ctx, c);
    return out;
}

void post_plain(const HandlerCtx &ctx, const std::vector<py::object> &nodes) {
    for (auto &k : nodes) ctx.reenter(k, ctx.env);
}

// The consequents of an antecedent the columns' ranges make always true: the
// rows the flag would enforce with the flag at 1 (strict ones by their margin,
// as inside logic), no column.
void post_always(HandlerCtx &ctx, const std::vector<py::object> &nodes) {
    std::vector<Consequent> cons;
    for (auto &k : nodes) cons.push_back(read_consequent(ctx, k, op_text(k)));
    for (auto &c : cons) {
        if (c.literal) {
            LinearForm y;
            y.terms.emplace_back(c.column, c.polarity == 1 ? -1.0 : 1.0);
            row_le(ctx, y, 1.0, {}, c.polarity == 1 ? -1.0 : 0.0);  // y >= 1, or y <= 0
            continue;
        }
        row_le(ctx, c.e, 1.0, {}, -c.e.constant - c.margin);  // e + margin <= 0
    }
}

Outcome encode_conjunction(HandlerCtx &ctx, const py::object &and_node, const py::object &C) {
    std::vector<py::object> cnodes = consequent_nodes(ctx, C);
    // Read every conjunct first: literals, comparisons, other boolean expressions.
    struct Conjunct {
        enum { Literal, Comparison, Expression } kind;
        py::object column;
        int polarity = 1;
        FlagPlan cmp;
        py::object node;
    };
    std::vector<Conjunct> parts;
    bool vacuous = false;  // a conjunct that never holds: the implication holds, nothing is posted
    bool by_bounds = false;  // a conjunct the columns' ranges make true
    for (py::object n : conjuncts(and_node)) {
        if (type_is(n, ntype::boolean_literal)) {
            vacuous = vacuous || !qcore::truthy(qcore::get(n, "value"));
            continue;
        }
        py::object cmp = as_constraint(unwrap_bool_eq_true(n));
        if (is_truth_equality(cmp)) {
            parts.push_back({Conjunct::Expression, {}, 1, {}, cmp});
            continue;
        }
        if (type_is(cmp, ntype::constraint)) {
            std::string op = op_text(cmp);
            if (!is_supported_op(op)) raise_semantic(kOperator);
            if (auto lit = binary_literal(ctx, cmp)) {
                parts.push_back({Conjunct::Literal, lit->first, lit->second, {}, {}});
                continue;
            }
            Antecedent a = read_antecedent(ctx, cmp, op);
            if (!has_variables(a.d)) {
                vacuous = vacuous || !constant_holds(a.op, a.d.constant);
                continue;
            }
            if (auto known = decided_by_bounds(ctx, a)) {
                vacuous = vacuous || !*known;
                by_bounds = true;
                continue;
            }
            parts.push_back({Conjunct::Comparison, {}, 1, {}, {}});
            parts.back().cmp.a = std::move(a);
            continue;
        }
        if (type_is(n, ntype::or_) || type_is(n, ntype::not_) || type_is(n, ntype::implies)) {
            parts.push_back({Conjunct::Expression, {}, 1, {}, n});
            continue;
        }
        raise_semantic(message(kConjunct, ctx.describe(n)));
    }
    if (vacuous) return Outcome::Done;
    if (parts.empty()) {
        // every conjunct holds: the consequent is a plain constraint
        if (by_bounds) post_always(ctx, cnodes);
        else post_plain(ctx, cnodes);
        return Outcome::Done;
    }
    for (Conjunct &p : parts)
        if (p.kind == Conjunct::Comparison) p.cmp = plan_flag(ctx, std::move(p.cmp.a));
    std::vector<Consequent> cons = read_consequents(ctx, cnodes);

    // one literal per conjunct, true whenever the conjunct holds; the encoder's
    // columns first (it may still refuse a leaf), then the flags
    std::vector<std::pair<py::object, int>> lits;
    for (Conjunct &p : parts)
        if (p.kind == Conjunct::Expression) lits.emplace_back(boolenc::bool_expr_var(ctx.scope, p.node, ctx.env), 1);
    for (Conjunct &p : parts) {
        if (p.kind == Conjunct::Literal) lits.emplace_back(p.column, p.polarity);
        else if (p.kind == Conjunct::Comparison) lits.emplace_back(antecedent_flag(ctx, p.cmp), 1);
    }
    if (lits.size() == 1) {
        // one conjunct left: its literal is the flag
        for (auto &k : cons) consequent_rows(ctx, {lits[0].first, lits[0].second}, k);
        return Outcome::Done;
    }
    // the conjunction's flag g: sum(lit) - g <= n - 1 makes g 1 when all hold
    // (g may be 1 otherwise: it only ever enforces the consequent)
    py::str g = new_flag(ctx, nullptr);
    build::Row row = ctx.new_row();
    double rhs = double(lits.size()) - 1.0;
    for (auto &[col, pol] : lits) {
        Py_ssize_t pos = ctx.column_of(col);
        if (pol == 1) {
            row.accumulate(pos, py::float_(1.0));
        } else {
            row.accumulate(pos, py::float_(-1.0));  // the literal is 1 - col
            rhs -= 1.0;
        }
    }
    row.accumulate(ctx.column_of(g), py::float_(-1.0));
    ctx.add_le(row, py::float_(rhs));
    for (auto &k : cons) consequent_rows(ctx, {g, 1}, k);
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// Shortcuts over 0/1 columns

// The y of a shortcut's consequent: a column, or an error naming it.
py::object consequent_column(const HandlerCtx &ctx, const py::handle &var_node) {
    py::object key = column_key(ctx, var_node);
    if (!is_column(ctx, key)) raise_semantic(message(kConsequentNotColumn, qcore::str(key)));
    return key;
}

// `x == 0 => y <= c` / `x == 0 => y == 0` with x a 0/1 column.
bool zero_antecedent(HandlerCtx &ctx, const py::object &x_node, const py::object &C) {
    if (!type_is(C, ntype::constraint)) return false;
    std::string op = op_text(C);
    py::object lc = qcore::get(C, "left"), rc = qcore::get(C, "right");
    bool form1 = op == "<=" && is_var_node(lc) && is_num_node(rc);
    bool form2 = !form1 && op == "==" && is_var_node(lc) && is_num_node(rc) &&
                 std::fabs(finite_float(qcore::get(rc, "value", py::float_(0.0)))) < kZeroTol;
    if (!form1 && !form2) return false;
    py::object x = column_key(ctx, x_node);
    if (!is_zero_one_column(ctx.self, x)) return false;
    py::object y = consequent_column(ctx, lc);
    double c = form1 ? finite_float(qcore::get(rc, "value", py::float_(0.0))) : 0.0;
    ColumnBounds b = column_bounds(ctx, y);
    // x = 1 must leave y <= c + M open over y's whole range
    End up;
    up.form.terms.emplace_back(y, 1.0);
    up.form.constant = -c;
    if (b.up) up.value = std::max({*b.up, 1.0, *b.up - c});
    else up.value = open_side(ctx, y, b, true, up.open, c) - c;
    double M = settle(ctx, up.value, {&up});
    LinearForm yf;
    yf.terms.emplace_back(y, 1.0);
    row_le(ctx, yf, 1.0, {{x, -M}}, c);  // y - M x <= c
    if (form2 && !(b.lo && *b.lo >= 0.0)) {
        // y may be negative: x = 0 must also keep y >= 0
        End lo;
        lo.form.terms.emplace_back(y, -1.0);
        if (b.lo) lo.value = std::max(-*b.lo, 1.0);
        else lo.value = std::max(-open_side(ctx, y, b, false, lo.open), 1.0);
        double M2 = settle(ctx, lo.value, {&lo});
        row_le(ctx, yf, -1.0, {{x, -M2}}, 0.0);  // -y - M2 x <= 0
    }
    return true;
}

// `x > 0 => y == 1` with y a 0/1 column.
bool positive_antecedent(HandlerCtx &ctx, const py::object &A, const py::object &C) {
    py::object x_node = single_var_gt_zero(A);
    py::object y_node = extract_var_eq_val(C, py::int_(1));
    if (x_node.is_none() || y_node.is_none()) return false;
    py::object x = column_key(ctx, x_node);
    if (!is_column(ctx, x)) return false;  // a parameter: decided as a linear antecedent
    py::object y = column_key(ctx, y_node);
    if (!is_column(ctx, y)) raise_semantic(kNotIndexedProperly);
    if (!is_zero_one_column(ctx.self, y)) return false;
    ColumnBounds b = column_bounds(ctx, x);
    End up;
    up.form.terms.emplace_back(x, 1.0);
    if (b.up) up.value = *b.up > 0.0 ? *b.up : 1.0;
    else up.value = std::max(open_side(ctx, x, b, true, up.open), 1.0);
    double M = settle(ctx, up.value, {&up});
    LinearForm xf;
    xf.terms.emplace_back(x, 1.0);
    row_le(ctx, xf, 1.0, {{y, -M}}, 0.0);  // x - M y <= 0
    return true;
}

// `x == 1 => y == 1 / y >= 1` and `x == 1 => y == 0 / y <= 0`, x and y 0/1 columns.
bool unit_antecedent(HandlerCtx &ctx, const py::object &x_node, const py::object &C) {
    if (!type_is(C, ntype::constraint)) return false;
    py::object x = column_key(ctx, x_node);
    if (!is_zero_one_column(ctx.self, x)) return false;
    std::string op = op_text(C);
    py::object lc = qcore::get(C, "left"), rc = qcore::get(C, "right");
    py::object one = extract_var_eq_val(C, py::int_(1)), zero = extract_var_eq_val(C, py::int_(0));
    auto value_is = [&](int v) { return is_num_node(rc) && qcore::py_eq(qcore::get(rc, "value"), py::int_(v)); };
    py::object vnode;
    bool to_one;
    if (!one.is_none() || ((op == ">=" || op == "==") && is_var_node(lc) && value_is(1))) {
        vnode = one.is_none() ? lc : one;
        to_one = true;
    } else if (!zero.is_none() || ((op == "<=" || op == "==") && is_var_node(lc) && value_is(0))) {
        vnode = zero.is_none() ? lc : zero;
        to_one = false;
    } else {
        return false;
    }
    py::object y = consequent_column(ctx, vnode);
    if (!is_zero_one_column(ctx.self, y)) return false;
    if (to_one) row_le(ctx, LinearForm{}, 1.0, {{x, 1.0}, {y, -1.0}}, 0.0);  // x - y <= 0
    else row_le(ctx, LinearForm{}, 1.0, {{x, 1.0}, {y, 1.0}}, 1.0);          // x + y <= 1
    return true;
}

// ---------------------------------------------------------------------------
// Linear antecedents

Outcome encode_linear(HandlerCtx &ctx, const py::object &A, const py::object &C) {
    if (!type_is(A, ntype::constraint)) raise_semantic(kAntecedentShape);
    std::vector<py::object> cnodes = consequent_nodes(ctx, C);
    std::string ant_op = op_text(A);
    if (!is_supported_op(ant_op)) raise_semantic(kOperator);
    Antecedent a = read_antecedent(ctx, A, ant_op);
    if (!has_variables(a.d)) {
        // no decision variable in the antecedent: decided now
        if (constant_holds(a.op, a.d.constant)) post_plain(ctx, cnodes);
        return Outcome::Done;
    }
    if (auto lit = binary_literal(ctx, A)) {
        // `b == 1` / `b == 0` over a 0/1 column is its own flag
        std::vector<Consequent> cons = read_consequents(ctx, cnodes);
        for (auto &k : cons) consequent_rows(ctx, {lit->first, lit->second}, k);
        return Outcome::Done;
    }
    if (auto known = decided_by_bounds(ctx, a)) {
        // the columns' ranges decide it: the consequent as a plain constraint, or nothing
        if (*known) post_always(ctx, cnodes);
        return Outcome::Done;
    }
    std::vector<Consequent> cons = read_consequents(ctx, cnodes);
    FlagPlan plan = plan_flag(ctx, std::move(a));
    py::str f = antecedent_flag(ctx, plan);
    for (auto &k : cons) consequent_rows(ctx, {f, 1}, k);
    return Outcome::Done;
}

// An antecedent that is a disjunction of comparisons (`>=`, `>`, `<=`, `<`)
// and 0/1 literals: one flag that each disjunct holding makes 1, so one
// column and a row per disjunct (no column of each disjunct's truth, no
// column of the disjunction's). Disjuncts the columns' ranges decide are
// decided: one always true makes the consequent plain, one never true is
// left out. Nothing (the general reading) for any other disjunct.
std::optional<Outcome> encode_disjunctive(HandlerCtx &ctx, const py::object &or_node, const py::object &C) {
    auto open = [](const py::object &n) -> std::optional<std::pair<py::object, py::object>> {
        py::object u = unwrap_paren(n);
        if (!type_is(u, ntype::or_)) return std::nullopt;
        return std::make_pair(qcore::get(u, "left"), qcore::get(u, "right"));
    };
    struct Disjunct {
        bool literal = false;
        py::object column;
        int polarity = 1;
        Antecedent a;
        double U = 0, margin = 0;
    };
    std::vector<Disjunct> parts;
    bool always = false;
    std::vector<py::object> operands = boolenc::chain_operands(or_node, open, "disjunction");
    try {
        for (const py::object &n : operands) {
            py::object cmp = as_constraint(unwrap_bool_eq_true(normalise_side(ctx, n)));
            if (!type_is(cmp, ntype::constraint)) return std::nullopt;
            std::string op = op_text(cmp);
            if (!is_supported_op(op)) return std::nullopt;
            if (auto lit = binary_literal(ctx, cmp)) {
                parts.push_back({true, lit->first, lit->second, {}, 0, 0});
                continue;
            }
            if (op == "==") return std::nullopt;
            Antecedent a = read_antecedent(ctx, cmp, op);
            if (!has_variables(a.d)) return std::nullopt;
            if (auto known = decided_by_bounds(ctx, a)) {
                always = always || *known;
                continue;
            }
            Disjunct d;
            d.a = std::move(a);
            parts.push_back(std::move(d));
        }
    } catch (py::error_already_set &e) {
        // a disjunct this reading does not take: the general reading names it
        if (!is_semantic(e) || error_kind(e) == ErrorKind::Model) throw;
        return std::nullopt;
    }
    std::vector<py::object> cnodes = consequent_nodes(ctx, C);
    if (always) {
        post_always(ctx, cnodes);
        return Outcome::Done;
    }
    if (parts.empty()) return Outcome::Done;
    for (Disjunct &d : parts) {
        if (d.literal) continue;
        End hi = form_end(ctx, d.a.d, true);
        d.margin = d.a.op == ">" ? 0.0 : boolenc::strict_margin(ctx.self, d.a.d);
        d.U = settle(ctx, hi.value + d.margin, {&hi});
    }
    std::vector<Consequent> cons = read_consequents(ctx, cnodes);
    py::str f = new_flag(ctx, nullptr);
    for (Disjunct &d : parts) {
        if (d.literal) {
            // the literal at 1 makes f 1: lit - f <= 0
            if (d.polarity == 1) row_le(ctx, LinearForm{}, 1.0, {{d.column, 1.0}, {f, -1.0}}, 0.0);
            else row_le(ctx, LinearForm{}, 1.0, {{d.column, -1.0}, {f, -1.0}}, -1.0);
            continue;
        }
        // f = 0: the disjunct fails by its margin
        row_le(ctx, d.a.d, 1.0, {{f, -d.U}}, -d.a.d.constant - d.margin);
    }
    for (auto &k : cons) consequent_rows(ctx, {f, 1}, k);
    return Outcome::Done;
}

}  // namespace

// Every implication_constraint node; the forms of this family end the call.
bool implication_recognises(const HandlerCtx &, const py::dict &node) {
    return type_is(node, ntype::implication_constraint);
}

Outcome implication_encode(HandlerCtx &ctx, const py::dict &node) {
    py::object ant = qcore::getitem(node, "antecedent");
    py::object cons = qcore::getitem(node, "consequent");
    py::object A = normalise_side(ctx, ant);
    py::object C = normalise_side(ctx, cons);

    py::object and_node = conjunction_of(ant, A);
    if (!and_node.is_none()) return encode_conjunction(ctx, and_node, C);
    // or / not / implies over comparisons: the encoder's column of its truth
    py::object logic = unwrap_paren(A);
    if (type_is(logic, ntype::or_))
        if (auto done = encode_disjunctive(ctx, logic, C)) return *done;
    if (type_is(logic, ntype::or_) || type_is(logic, ntype::not_) || type_is(logic, ntype::implies) || is_truth_equality(logic))
        return encode_conjunction(ctx, logic, C);

    py::object ant_one = extract_var_eq_val(A, py::int_(1));
    py::object ant_zero = extract_var_eq_val(A, py::int_(0));
    if (!ant_zero.is_none() && zero_antecedent(ctx, ant_zero, C)) return Outcome::Done;
    if (positive_antecedent(ctx, A, C)) return Outcome::Done;
    if (!ant_one.is_none()) {
        if (!type_is(C, ntype::constraint) && !type_is(unwrap_paren(C), ntype::and_)) raise_semantic(kConsequentNotConstraint);
        if (unit_antecedent(ctx, ant_one, C)) return Outcome::Done;
    }
    return encode_linear(ctx, A, C);
}

}  // namespace tw::handler
