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
#include "constraints/handler.hpp"
#include "constraints/implication_big_m.hpp"
#include "constraints/truth_flags.hpp"

namespace tw::handler {
namespace {

using boolenc::LinearForm;

constexpr const char *kAntecedentShape = "Implication antecedent must be boolean var == 1 or linear constraint";
constexpr const char *kOperator = "Unsupported implication comparison operator";
constexpr const char *kEqualityConsequent = "Equality consequent not yet supported";
constexpr const char *kTermNotNode = "Unsupported expression in implication linearization";
constexpr const char *kTermForm = "Unsupported linear expression form in implication";
constexpr const char *kNotIndexed = "Variable '%s' not indexed";
constexpr const char *kConsequentNotColumn =
    "Implication consequent refers to '%s', which is not a variable column";
constexpr const char *kNotIndexedProperly = "Implication variables not indexed properly";
constexpr const char *kConsequentNotConstraint = "Implication consequent must be a constraint";
constexpr const char *kConjunct = "Unsupported conjunct in implication antecedent: %s";
constexpr const char *kNonFinite = "Implication has a constant that is not a finite number: %s";

// Tolerance of a decision between constants (an antecedent without variables).

std::string op_text(const py::handle &node) {
    py::object op = qcore::get(node, "op");
    return qcore::is_str(op) ? qcore::str(op) : std::string();
}

bool is_supported_op(const std::string &op) {
    return op == ">=" || op == ">" || op == "<=" || op == "<" || op == "==";
}

bool is_true_literal(const py::handle &x) {
    return type_is(x, ntype::boolean_literal) && qcore::get(x, "value").ptr() == Py_True;
}

py::dict constraint_node(const py::object &op, const py::object &left, const py::object &right) {
    py::dict out;
    out["type"] = py::str(ntype::constraint);
    out["op"] = op;
    out["left"] = left;
    out["right"] = right;
    return out;
}

// `(cmp) == true` / `true == (cmp)` with one layer of parentheses at most:
// the comparison as a new constraint node; anything else unchanged.
py::object unwrap_bool_eq_true(const py::object &node) {
    if (!type_is(node, ntype::constraint) || op_text(node) != "==") return node;
    py::object left = qcore::get(node, "left"), right = qcore::get(node, "right");
    py::object side;
    if (is_true_literal(left)) side = right;
    else if (is_true_literal(right)) side = left;
    else return node;
    if (!qcore::truthy(side) || !qcore::is_dict(side)) return node;
    if (!type_is(side, ntype::parenthesized_expression) && !type_is(side, ntype::binop)) return node;
    py::object inner = type_is(side, ntype::parenthesized_expression) ? qcore::get(side, "expression") : side;
    if (!type_is(inner, ntype::binop)) return node;
    return constraint_node(qcore::get(inner, "op"), qcore::get(inner, "left"), qcore::get(inner, "right"));
}


// A side written as a comparison expression, `(x >= 3)` or `x >= 3` as a
// binop (how the OPL front end gives the sides of `=>`), as the constraint
// node it states; anything else unchanged.
py::object as_constraint(const py::object &node) {
    py::object n = unwrap_paren(node);
    if (type_is(n, ntype::binop) && qcore::cmp::is_comparison(op_text(n)))
        return constraint_node(qcore::get(n, "op"), qcore::get(n, "left"), qcore::get(n, "right"));
    return type_is(n, ntype::constraint) ? n : node;
}

// The variable node of `x == val` / `val == x` (a constraint node), or None.
py::object extract_var_eq_val(const py::object &node, const py::handle &val) {
    if (!type_is(node, ntype::constraint) || op_text(node) != "==") return py::none();
    py::object left = qcore::getitem(node, "left"), right = qcore::getitem(node, "right");
    if (is_var_node(left) && is_num_node(right) && qcore::py_eq(qcore::get(right, "value"), val)) return left;
    if (is_var_node(right) && is_num_node(left) && qcore::py_eq(qcore::get(left, "value"), val)) return right;
    return py::none();
}

bool is_zero_number(const py::handle &n) {
    if (!is_num_node(n)) return false;
    py::object v = qcore::get(n, "value");
    py::object a = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Absolute(v.ptr())));
    return qcore::truthy(py::reinterpret_steal<py::object>(
        qcore::check(PyObject_RichCompare(a.ptr(), py::float_(kZeroTol).ptr(), Py_LT))));
}

// The x of `x > 0` (strict only: `x >= 0` holds for every non-negative x and
// is a linear antecedent), or None.
py::object single_var_gt_zero(const py::object &node) {
    if (!type_is(node, ntype::constraint) || op_text(node) != ">") return py::none();
    py::object left = qcore::get(node, "left"), right = qcore::get(node, "right");
    if (is_var_node(left) && is_zero_number(right)) return left;
    return py::none();
}

// The column key of a variable node: the column name an indexed name takes
// under the call's bindings, a plain name's own text.
bool is_column(const HandlerCtx &ctx, const py::handle &key);

py::object column_key(const HandlerCtx &ctx, const py::handle &var_node) {
    if (!type_is(var_node, ntype::indexed_name)) return qcore::getitem(var_node, "value");
    fast::Term direct;  // a column read directly is the one the spelling names
    const bool answered = fast::read_name(ctx.self, var_node, ctx.env, direct) && direct.has_column;
    if (answered && fast::mode() != fast::Mode::Check) return direct.column;
    py::object key = call(ctx.self, tw::method::_multi_indexed_var_name, var_node, ctx.env);
    if (answered) fast::check_column(direct, is_column(ctx, key) ? key : py::none(), var_node);
    if (is_column(ctx, key)) return key;
    // indices the spelling helper does not read (texts, expressions): the
    // column the evaluator resolves the element to, when it is one column
    try {
        auto [coefs, value] = ctx.eval(var_node, ctx.env);
        if (qcore::is_dict(coefs) && py::len(coefs) == 1 && qcore::is_number(value) && to_double(value) == 0.0) {
            for (auto item : py::reinterpret_borrow<py::dict>(coefs))
                if (is_column(ctx, item.first) && qcore::is_number(item.second) && to_double(item.second) == 1.0)
                    return py::reinterpret_borrow<py::object>(item.first);
        }
    } catch (py::error_already_set &e) {
        if (!is_semantic(e)) throw;  // the reading of the term reports it
    }
    return key;
}

bool is_column(const HandlerCtx &ctx, const py::handle &key) {
    py::object var_indices = ctx.self.attr("var_indices");
    if (!qcore::is_dict(var_indices)) return false;
    PyObject *v = PyDict_GetItemWithError(var_indices.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) qcore::throw_current();
        PyErr_Clear();
    }
    return v != nullptr;
}

double module_float(const char *name) { return to_double(g().module.attr(name)); }

double finite_float(const py::handle &v) {
    py::object f = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Float(v.ptr())));
    double x = PyFloat_AS_DOUBLE(f.ptr());
    if (!std::isfinite(x)) raise_semantic(message(kNonFinite, qcore::repr(v)));
    return x;
}

// ---------------------------------------------------------------------------
// Linear terms of implications: names, numbers, "+", "-" and parentheses.
// A name that is no column is read as a parameter (its value); one without a
// value is refused.

struct TermReader {
    const HandlerCtx &ctx;
    LinearForm out;
    py::dict where;  // column -> position in out.terms

    void add(const py::handle &column, double c) {
        PyObject *at = PyDict_GetItemWithError(where.ptr(), column.ptr());
        if (!at && PyErr_Occurred()) qcore::throw_current();
        if (at) {
            out.terms[PyLong_AsSsize_t(at)].second += c;
            return;
        }
        qcore::check_int(PyDict_SetItem(where.ptr(), column.ptr(), py::int_(out.terms.size()).ptr()));
        out.terms.emplace_back(py::reinterpret_borrow<py::object>(column), c);
    }

    // Adds sign * the evaluated form (coefs, value); an entry that is no
    // column or no number is refused as not indexed, naming `named(column)`.
    template <class Named>
    void add_form(const py::object &coefs, const py::object &value, double sign, Named named) {
        for (auto item : coefs.attr("items")()) {
            auto [col, c] = lin::unpack2(item);
            if (!is_column(ctx, col) || !qcore::is_number(c)) raise_semantic(message(kNotIndexed, named(col)));
            add(col, sign * finite_float(c));
        }
        out.constant += sign * finite_float(value);
    }

    void variable(const py::handle &node, double sign) {
        fast::Term direct;  // a column or a finite number read directly
        if (fast::read_name(ctx.self, node, ctx.env, direct) && (direct.has_column || std::isfinite(direct.value))) {
            if (direct.has_column) add(direct.column, sign);
            else out.constant += sign * direct.value;
            return;
        }
        py::object key = column_key(ctx, node);
        if (is_column(ctx, key)) {
            add(key, sign);
            return;
        }
        // a parameter (or another spelling of a column): its evaluated linear form
        py::object coefs, value;
        if (is_unbound_param_node(ctx, node)) raise_semantic(kParamNoData);
        try {
            std::tie(coefs, value) = ctx.eval(node, ctx.env);
        } catch (py::error_already_set &e) {
            // a name no source knows is no column; an error of the model itself
            // (an index outside its range, ...) keeps its own message
            if (!is_semantic(e) || error_kind(e) == ErrorKind::Model) throw;
            raise_semantic(message(kNotIndexed, qcore::str(key)));
        }
        if (!qcore::is_number(value)) raise_semantic(message(kNotIndexed, qcore::str(key)));
        add_form(coefs, value, sign, [&](const py::handle &) { return qcore::str(key); });
    }

    // A linear term the evaluator reads (coefficients times columns, sums):
    // its linear form; a nonlinear or non-numeric one is refused.
    void evaluated(const py::handle &node, double sign) {
        auto [coefs, value] = ctx.eval(node, ctx.env);
        if (!qcore::is_number(value)) raise_semantic(kTermForm);
        add_form(coefs, value, sign, [](const py::handle &col) { return qcore::str(col); });
    }

    // Adds sign * expr; left-deep chains walked with an explicit stack, left
    // operands first (the key order of the form).
    void read(const py::handle &expr, double sign) {
        std::vector<std::pair<py::object, double>> stack;
        stack.emplace_back(py::reinterpret_borrow<py::object>(expr), sign);
        while (!stack.empty()) {
            auto [node, s] = stack.back();
            stack.pop_back();
            if (!qcore::is_dict(node)) raise_semantic(kTermNotNode);
            if (type_is(node, ntype::parenthesized_expression)) {
                stack.emplace_back(qcore::get(node, "expression"), s);
            } else if (is_var_node(node)) {
                variable(node, s);
            } else if (is_num_node(node)) {
                out.constant += s * finite_float(qcore::get(node, "value", py::int_(0)));
            } else if (type_is(node, ntype::binop) && (op_text(node) == "+" || op_text(node) == "-")) {
                double rs = op_text(node) == "+" ? s : -s;
                stack.emplace_back(qcore::get(node, "right"), rs);
                stack.emplace_back(qcore::get(node, "left"), s);
            } else if (type_is(node, ntype::binop) || type_is(node, ntype::uminus) || type_is(node, ntype::sum) ||
                       type_is(node, ntype::conditional)) {
                // products with constants, negation, sums, `?:` on a ground
                // condition: the evaluator's linear form
                evaluated(node, s);
            } else {
                raise_semantic(kTermForm);
            }
        }
    }
};

// The linear form of left - right.
LinearForm difference(const HandlerCtx &ctx, const py::handle &left, const py::handle &right) {
    TermReader r{ctx, {}, py::dict()};
    r.read(left, 1.0);
    r.read(right, -1.0);
    return r.out;
}

bool has_variables(const LinearForm &f) {
    for (auto &t : f.terms)
        if (t.second != 0.0) return true;
    return false;
}

// The truth of `value op 0` for a form without variables.
bool constant_holds(const std::string &op, double v) {
    if (op == "==") return std::fabs(v) <= kIntegralTol;
    if (op == ">=") return v >= -kIntegralTol;
    if (op == ">") return v > kIntegralTol;
    if (op == "<=") return v <= kIntegralTol;
    return v < -kIntegralTol;  // "<"
}

// ---------------------------------------------------------------------------
// Rows

struct Entry {
    py::object column;
    double coef;
};

void row_le(HandlerCtx &ctx, const LinearForm &f, double sign, std::initializer_list<Entry> extra, double rhs) {
    build::Row row = ctx.new_row();
    for (auto &[name, c] : f.terms) row.accumulate(ctx.column_of(name), py::float_(sign * c));
    for (auto &e : extra) row.accumulate(ctx.column_of(e.column), py::float_(e.coef));
    ctx.add_le(row, py::float_(rhs));
}

// A new 0/1 column "<prefix><k>" for the first k from `start` whose name is free.
py::str fresh_binary(HandlerCtx &ctx, const char *prefix, Py_ssize_t start) {
    for (Py_ssize_t k = start;; ++k) {
        py::str name(prefix + std::to_string(k));
        if (!is_column(ctx, name)) return ctx.inline_binary(name);
    }
}

// The implication flag "implication_flag_c<k>", numbered by the generator's
// _impl_counter (made 0 on first use, never reset).
py::str new_flag(HandlerCtx &ctx, Py_ssize_t *number) {
    py::object self = ctx.self;
    if (!qcore::hasattr(self, "_impl_counter")) self.attr("_impl_counter") = py::int_(0);
    while (true) {
        py::object counter = self.attr("_impl_counter");
        Py_ssize_t k = PyNumber_AsSsize_t(counter.ptr(), PyExc_OverflowError);
        if (k == -1 && PyErr_Occurred()) qcore::throw_current();
        self.attr("_impl_counter") = py::int_(k + 1);
        py::str name("implication_flag_c" + std::to_string(k));
        if (is_column(ctx, name)) continue;
        ctx.inline_binary(name);
        if (number) *number = k;
        return name;
    }
}

// An antecedent comparison read for its flag: d = the form that the comparison
// states as `d op' 0` (op' is "==", ">=" or ">").
struct Antecedent {
    std::string op;  // "==", ">=" or ">"
    LinearForm d;
};

Antecedent read_antecedent(const HandlerCtx &ctx, const py::handle &cmp, const std::string &op) {
    py::object l = qcore::get(cmp, "left"), r = qcore::get(cmp, "right");
    Antecedent a;
    if (op == "==") a = {"==", difference(ctx, l, r)};
    else if (op == ">=" || op == ">") a = {op, difference(ctx, l, r)};
    else a = {qcore::cmp::mirrored(op), difference(ctx, r, l)};
    a.d = boolenc::normalised_form(ctx.self, a.d, a.op);
    return a;
}

// The end of a form's range over its columns' bounds (declared, collected
// and implied by the unconditional rows), or nothing where a bound is missing.
std::optional<double> known_end(const HandlerCtx &ctx, const LinearForm &f, bool upper) {
    double v = f.constant;
    for (auto &[name, c] : f.terms) {
        if (c == 0.0) continue;
        ColumnBounds b = column_bounds(ctx, name);
        std::optional<double> side = (c > 0) == upper ? b.up : b.lo;
        if (!side) return std::nullopt;
        v += c * *side;
    }
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// An antecedent the bounds decide: true where it holds on every point of the
// columns' ranges, false where it holds on none (every feasible point lies in
// those ranges, so deciding it there changes no answer); nothing otherwise.
std::optional<bool> decided_by_bounds(const HandlerCtx &ctx, const Antecedent &a) {
    std::optional<double> lo = known_end(ctx, a.d, false), hi = known_end(ctx, a.d, true);
    if (a.op == "==") {
        if ((lo && *lo > 0.0) || (hi && *hi < 0.0)) return false;
        if (lo && hi && *lo == 0.0 && *hi == 0.0) return true;
        return std::nullopt;
    }
    bool strict = a.op == ">";
    if (lo && (strict ? *lo > 0.0 : *lo >= 0.0)) return true;
    if (hi && (strict ? *hi <= 0.0 : *hi < 0.0)) return false;
    return std::nullopt;
}

// The big-M values and margin of an antecedent's flag, computed (and warned
// about) before any column is made; nothing to plan where the build already
// has the condition's column with the rows an antecedent needs.
struct FlagPlan {
    Antecedent a;
    py::object key;
    std::optional<SharedFlag> shared;
    double M = 0, U = 0, margin = 0;
    bool zero_fails = false;  // the shared column at 0 already fails the condition (no row)
};

FlagPlan plan_flag(const HandlerCtx &ctx, Antecedent a) {
    FlagPlan p;
    p.key = condition_key(a.d, a.op);
    p.shared = shared_flag(ctx, p.key);
    if (p.shared && p.shared->one_if_holds) {
        p.a = std::move(a);
        return p;
    }
    const LinearForm &d = a.d;
    if (p.shared && zero_side_fails(*p.shared, d, a.op)) {
        p.zero_fails = true;
        p.a = std::move(a);
        return p;
    }
    if (a.op == "==") {
        End lo = form_end(ctx, d, false), hi = form_end(ctx, d, true);
        p.margin = boolenc::strict_margin(ctx.self, d);
        p.M = settle(ctx, std::max({std::fabs(lo.value), std::fabs(hi.value), 1.0}), {&lo, &hi});
    } else {
        End hi = form_end(ctx, d, true);
        p.margin = a.op == ">" ? 0.0 : boolenc::strict_margin(ctx.self, d);
        p.U = settle(ctx, hi.value + p.margin, {&hi});
    }
    p.a = std::move(a);
    return p;
}

// The flag of an antecedent: 1 whenever it holds. It may be 1 where the
// antecedent fails (the flag only ever enforces consequents, so 1 is never
// an advantage there); the build's column of the condition where it has one.
py::str antecedent_flag(HandlerCtx &ctx, const FlagPlan &p) {
    if (p.shared && p.shared->one_if_holds) return py::reinterpret_borrow<py::str>(p.shared->column);
    const LinearForm &d = p.a.d;
    double k = d.constant;
    SharedFlag made = p.shared ? *p.shared : SharedFlag{};
    made.one_if_holds = true;
    if (p.zero_fails) {
        record_shared_flag(ctx, p.key, made);
        return py::reinterpret_borrow<py::str>(p.shared->column);
    }
    if (p.a.op == "==") {
        double margin = p.margin, M = p.M;
        Py_ssize_t number = 0;
        py::str f = p.shared ? py::reinterpret_borrow<py::str>(p.shared->column) : new_flag(ctx, &number);
        // f = 0: the sides differ by the margin, below (g = 0) or above (g = 1)
        py::str g = fresh_binary(ctx, "implication_dir_c", number);
        double W = M + margin;
        row_le(ctx, d, 1.0, {{f, -W}, {g, -W}}, -k - margin);
        row_le(ctx, d, -1.0, {{f, -W}, {g, W}}, k - margin + W);
        made.column = f;
        record_shared_flag(ctx, p.key, made);
        return f;
    }
    // d + k >= 0 (or > 0); f = 0: d + k <= -margin (margin 0 for ">": exactly its failure)
    py::str f = p.shared ? py::reinterpret_borrow<py::str>(p.shared->column) : new_flag(ctx, nullptr);
    row_le(ctx, d, 1.0, {{f, -p.U}}, -k - p.margin);
    made.column = f;
    record_shared_flag(ctx, p.key, made);
    return f;
}

// ---------------------------------------------------------------------------
// Consequents

struct Consequent {
    bool literal = false;  // a 0/1 column equal to 0 or 1
    py::object column;
    int polarity = 1;
    LinearForm e;       // the consequent as e <= 0 (constant included)
    double margin = 0;  // strict consequents: e + margin <= 0
    double m_c = 0;  // the big-M of its row (plan_consequent)
};

// `y == 0/1` (either order) with y a 0/1 column: (column, polarity).
std::optional<std::pair<py::object, int>> binary_literal(const HandlerCtx &ctx, const py::object &cmp) {
    for (int v : {1, 0}) {
        py::object var = extract_var_eq_val(cmp, py::int_(v));
        if (var.is_none()) continue;
        py::object key = column_key(ctx, var);
        if (is_zero_one_column(ctx.self, key)) return std::make_pair(key, v == 1 ? 1 : -1);
    }
    return std::nullopt;
}

Consequent read_consequent(const HandlerCtx &ctx, const py::object &C, const std::string &op) {
    Consequent c;
    if (op == "==") {
        auto lit = binary_literal(ctx, C);
        if (!lit) raise_semantic(kEqualityConsequent);
        c.literal = true;
        c.column = lit->first;
        c.polarity = lit->second;
        return c;
    }
    py::object l = qcore::get(C, "left"), r = qcore::get(C, "right");
    c.e = (op == "<=" || op == "<") ? difference(ctx, l, r) : difference(ctx, r, l);
    c.e = boolenc::normalised_form(ctx.self, c.e, op == "<=" || op == ">=" ? "<=" : "<");
    if (op == "<" || op == ">") c.margin = boolenc::strict_margin(ctx.self, c.e);
    return c;
}

// The single-term value an equality antecedent's consequent M starts from:
// the largest |coef * bound| of one term (BIG_M_DEFAULT when a bound is
// missing or when it is 0).
double single_term_m(const HandlerCtx &ctx, const LinearForm &e) {
    double m = 0.0;
    for (auto &[name, c] : e.terms) {
        ColumnBounds b = column_bounds(ctx, name);
        if (!b.lo || !b.up) return module_float("BIG_M_DEFAULT");
        m = std::max({m, std::fabs(c * *b.lo), std::fabs(c * *b.up)});
    }
    return m == 0.0 ? module_float("BIG_M_DEFAULT") : m;
}

// A 0/1 literal: the column itself (polarity 1) or one minus it (-1).
struct Literal {
    py::object column;
    int polarity = 1;
};

// The consequent row's big-M: at least the largest value of e + margin; after
// an equality antecedent, the largest single term where that covers.
void plan_consequent(const HandlerCtx &ctx, Consequent &c, bool equality_antecedent) {
    if (c.literal) return;
    End hi = form_end(ctx, c.e, true);
    double needed = hi.value + c.margin;
    c.m_c = settle(ctx, equality_antecedent ? std::max(single_term_m(ctx, c.e), needed) : needed, {&hi});
}

// The consequent enforced when the literal `when` is 1.
void consequent_rows(HandlerCtx &ctx, const Literal &when, const Consequent &c) {
    // a * when as a column entry and a right-hand side shift
    auto term = [&](double a, double &rhs) -> Entry {
        if (when.polarity == 1) return {when.column, a};
        rhs -= a;
        return {when.column, -a};
    };
    if (c.literal) {
        // when <= y, or when + y <= 1
        double rhs = c.polarity == 1 ? 0.0 : 1.0;
        Entry t = term(1.0, rhs);
        row_le(ctx, LinearForm{}, 1.0, {t, {c.column, c.polarity == 1 ? -1.0 : 1.0}}, rhs);
        return;
    }
    // e + margin <= M_c * (1 - when)
    double M_c = c.m_c;
    double rhs = M_c - c.e.constant - c.margin;
    Entry t = term(M_c, rhs);
    row_le(ctx, c.e, 1.0, {t}, rhs);
}

// A side as the shapes read it: `(cmp) == true` and comparison expressions
// as constraint nodes; a bare 0/1 variable `b` as `b == 1` and `!b` as `b == 0`.
py::object normalise_side(const HandlerCtx &ctx, const py::object &node) {
    py::object n = as_constraint(unwrap_bool_eq_true(as_constraint(node)));
    if (type_is(n, ntype::constraint) && op_text(n) == "!=") {
        // `b != 1` / `b != 0` over a 0/1 column: the literal of the other value
        py::object l = qcore::get(n, "left"), r = qcore::get(n, "right"), var, num;
        if (is_var_node(l) && is_num01(r)) var = l, num = r;
        else if (is_var_node(r) && is_num01(l)) var = r, num = l;
        if (var && is_zero_one_column(ctx.self, column_key(ctx, var))) {
            py::dict other;
            other["type"] = py::str(ntype::number);
            other["value"] = py::int_(qcore::py_eq(qcore::get(num, "value"), py::int_(1)) ? 0 : 1);
            return constraint_node(py::str("=="), var, other);
        }
    }
    py::object bare = unwrap_paren(n);
    int value = 1;
    if (type_is(bare, ntype::not_)) {
        bare = unwrap_paren(qcore::get(bare, "value"));
        value = 0;
    }
    if (is_var_node(bare) && is_zero_one_column(ctx.self, column_key(ctx, bare))) {
        py::dict number;
        number["type"] = py::str(ntype::number);
        number["value"] = py::int_(value);
        return constraint_node(py::str("=="), bare, number);
    }
    return n;
}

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
std::vector<Consequent> read_consequents(const HandlerCtx &ctx, const std::vector<py::object> &nodes,
                                         bool equality_antecedent) {
    std::vector<Consequent> out;
    for (auto &k : nodes) out.push_back(read_consequent(ctx, k, op_text(k)));
    for (auto &c : out) plan_consequent(ctx, c, equality_antecedent);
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
    std::vector<Consequent> cons = read_consequents(ctx, cnodes, false);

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
        std::vector<Consequent> cons = read_consequents(ctx, cnodes, false);
        for (auto &k : cons) consequent_rows(ctx, {lit->first, lit->second}, k);
        return Outcome::Done;
    }
    if (auto known = decided_by_bounds(ctx, a)) {
        // the columns' ranges decide it: the consequent as a plain constraint, or nothing
        if (*known) post_always(ctx, cnodes);
        return Outcome::Done;
    }
    std::vector<Consequent> cons = read_consequents(ctx, cnodes, ant_op == "==");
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
    std::vector<Consequent> cons = read_consequents(ctx, cnodes, false);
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
