// The sides of implications: their linear forms, the antecedent's flag with
// its big-M values, the consequents and their rows (declared in
// implication_sides.hpp; the shapes that use them are in forms_implication.cpp).
#include <cmath>
#include <optional>

#include "encode/normalise.hpp"
#include "constraints/implication_sides.hpp"

namespace tw::handler::implication {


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
        // each side's own reach: the largest d for the row "d <= -margin", the
        // largest -d for the row "d >= margin"
        p.M = settle(ctx, std::max(hi.value, 0.0), {&hi});
        p.M_down = settle(ctx, std::max(-lo.value, 0.0), {&lo});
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
        double margin = p.margin;
        Py_ssize_t number = 0;
        py::str f = p.shared ? py::reinterpret_borrow<py::str>(p.shared->column) : new_flag(ctx, &number);
        // f = 0: the sides differ by the margin, below (g = 0) or above (g = 1);
        // f or g frees the first row, f = g the second
        py::str g = fresh_binary(ctx, "implication_dir_c", number);
        double W_up = p.M + margin, W_down = p.M_down + margin;
        row_le(ctx, d, 1.0, {{f, -W_up}, {g, -W_up}}, -k - margin);
        row_le(ctx, d, -1.0, {{f, -W_down}, {g, W_down}}, k - margin + W_down);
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

// The consequent row's big-M: the largest value of e + margin over the
// bounds, so that the row is redundant wherever its literal is 0.
void plan_consequent(const HandlerCtx &ctx, Consequent &c) {
    if (c.literal) return;
    End hi = form_end(ctx, c.e, true);
    c.m_c = settle(ctx, hi.value + c.margin, {&hi});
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

}  // namespace tw::handler::implication
