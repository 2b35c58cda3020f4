// Constraint-side linear forms: one side of a linear constraint becomes a map
// from column name to coefficient (a defaultdict(float)) and a constant.
//
// `sum` nodes are unrolled over their iterators, alone, in parentheses or as an
// operand of "+"/"-"; names and numbers are read directly; every other node is
// handed to the evaluator. While a form is built the instance attribute
// `_resolve_param_value` is the zero-if-missing substitute, so an indexed
// parameter with sparse data reads a missing element as 0.0, while a name that
// nothing defines raises. A left-deep chain of "+"/"-" is walked in one loop
// (no recursion per term), with the same summation and insertion order as the
// term-by-term recursion.
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "rows/build_scope.hpp"
#include "rows/linear.hpp"
#include "rows/fast_terms.hpp"

namespace tw::lin {

std::string message(const char *fmt, const std::string &arg) {
    std::string out(fmt);
    size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, arg);
    return out;
}

std::pair<py::object, py::object> unpack2(const py::handle &value) {
    auto v = qcore::unpack<2>(value);
    return {v[0], v[1]};
}

py::object column_position(const py::handle &self, const py::handle &var_indices, const py::handle &name,
                           bool retry_tuple, py::object *canonical) {
    if (qcore::is_dict(var_indices)) {
        PyObject *v = PyDict_GetItemWithError(var_indices.ptr(), name.ptr());
        if (v) {
            if (canonical) *canonical = py::reinterpret_borrow<py::object>(name);
            return py::reinterpret_borrow<py::object>(v);
        }
        if (PyErr_Occurred()) {
            // an unhashable name is no column
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) qcore::throw_current();
            PyErr_Clear();
        }
    } else {
        py::object v = var_indices.attr(tw::detail::iname("get"))(name);
        if (!v.is_none()) {
            if (canonical) *canonical = py::reinterpret_borrow<py::object>(name);
            return v;
        }
    }
    if (retry_tuple && qcore::is_str(name)) {
        // any error: the method may be replaced by Python code; a failed retry is no column
        py::object idx = qcore::catching_ordinary([&] { return call(self, tw::method::_resolve_tuple_index_varname, name); })
                             .value_or(py::none());
        if (!idx.is_none()) {
            if (canonical) *canonical = qcore::getitem(self.attr(tw::detail::iname("var_names")), idx);
            return idx;
        }
    }
    raise_semantic(message(kNotAColumn, qcore::str(name)));
}

bool index_constraint_holds(const py::handle &self, const py::handle &index_constraint, const py::handle &env2) {
    auto [coefs, value] = unpack2(call(self, tw::method::_eval_expr, index_constraint, env2));
    bool has_terms = qcore::is_dict(coefs) ? PyDict_GET_SIZE(coefs.ptr()) > 0 : qcore::truthy(coefs);
    if (has_terms || !qcore::is_number(value)) raise_semantic(message(kIndexConstraint, qcore::str(value)));
    return qcore::truthy(value);
}

namespace {


// data_dict.get(name), or None when the data has no such entry (or the name
// cannot be a key).
py::object data_entry(const py::handle &self, const py::handle &name) {
    py::object data = qcore::getattr_or(self, "data_dict", py::none());
    if (!qcore::is_dict(data)) return py::none();
    PyObject *v = PyDict_GetItemWithError(data.ptr(), name.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) qcore::throw_current();
        PyErr_Clear();
    }
    return py::none();
}

// A parameter declared in the model that has neither data nor an inline value.
bool declared_parameter_without_data(const py::handle &self, const py::handle &name) {
    // any error: _find_decl may be replaced by Python code, and names compare by their own __eq__
    auto found = qcore::catching_ordinary([&] { return call(self, tw::method::_find_decl, name); });
    if (!found) return false;
    py::object decl = *found;
    if (!qcore::is_dict(decl)) return false;
    py::object type = qcore::get(decl, "type");
    if (!kinds::is_parameter(type)) return false;
    if (kinds::is_inline_parameter(type) && !qcore::get(decl, "value").is_none()) return false;
    return data_entry(self, name).is_none();
}

constexpr const char *kSubstituteMark = "_zero_if_missing_substitute";

// The generator and the lookup that the active substitute stands in for; the
// innermost install is at the back.
struct SubstituteContext {
    py::object self, prev;
};
std::vector<SubstituteContext> &substitute_stack() {
    static auto *stack = new std::vector<SubstituteContext>();  // lives as long as the process
    return *stack;
}

py::object zero_substitute(qcore::Args &a) {
    if (substitute_stack().empty())
        qcore::raise(PyExc_RuntimeError, "resolve_param_value_zero() called outside a linear form");
    SubstituteContext ctx = substitute_stack().back();
    py::object name = a[0], indices = a[1], env = a[2];
    // sparse data: a parameter that has data reads a missing element as 0.0
    auto prev = [&](bool zero) {
        static PyObject *kw = nullptr;
        if (!kw) kw = qcore::check(Py_BuildValue("(s)", "default_zero_if_missing"));
        PyObject *argv[4] = {name.ptr(), indices.ptr(), env.ptr(), zero ? Py_True : Py_False};
        PyObject *r = PyObject_Vectorcall(ctx.prev.ptr(), argv, 3, kw);
        if (!qcore::is_own_function(ctx.prev.ptr()) &&
            !(PyMethod_Check(ctx.prev.ptr()) && qcore::is_own_function(PyMethod_GET_FUNCTION(ctx.prev.ptr()))))
            qcore::advance_epoch();  // Python code ran
        if (!r) qcore::throw_current();
        return py::reinterpret_steal<py::object>(r);
    };
    if (!data_entry(ctx.self, name).is_none()) return prev(true);
    try {
        return prev(false);
    } catch (py::error_already_set &e) {
        if (!is_semantic(e)) throw;
        if (declared_parameter_without_data(ctx.self, name)) raise_semantic(kParamNoData);
        throw;
    }
}

// One function object serves every install (made once; building a function
// object per form would cost more than most forms).
py::object substitute_function() {
    static PyObject *fn = nullptr;
    if (!fn) {
        py::object f = qcore::make_function(
            "resolve_param_value_zero(name, indices=None, env=None, default_zero_if_missing=False)", zero_substitute,
            "quillon.tamsworth", "SciPyCSCCodeGenerator._accumulate_sum_to_dict.<locals>.");
        f.attr(kSubstituteMark) = py::bool_(true);
        fn = f.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(fn);
}

}  // namespace

int lookup_substitute(const py::handle &self, PyObject *inst_dict, py::object &prev) {
    PyObject *cur = inst_dict ? PyDict_GetItemWithError(inst_dict, tw::detail::method_name("_resolve_param_value")) : nullptr;
    if (!cur) {
        if (PyErr_Occurred()) qcore::throw_current();
        return 0;
    }
    if (cur != substitute_function().ptr() || substitute_stack().empty()) return -1;
    const SubstituteContext &ctx = substitute_stack().back();
    if (ctx.self.ptr() != self.ptr()) return -1;
    prev = ctx.prev;
    return 1;
}

bool substitute_reads_zero(const py::handle &self, const py::handle &name) { return !data_entry(self, name).is_none(); }

py::object with_zero_substitute(const py::handle &self, const std::function<py::object()> &body) {
    py::object current = qcore::getattr_or(self, "_resolve_param_value", py::handle());
    if (!current) return body();  // nothing to substitute
    if (qcore::truthy(qcore::getattr_or(current, kSubstituteMark, py::bool_(false)))) return body();
    struct Pop {
        ~Pop() { substitute_stack().pop_back(); }
    };
    substitute_stack().push_back({py::reinterpret_borrow<py::object>(self), current});
    Pop pop;
    auto installed = qcore::TempAttr::shadow(self, "_resolve_param_value", substitute_function());
    py::object result = body();
    installed.restore();
    return result;
}

namespace {

// ---------------------------------------------------------------------------
// Maps with float values

py::object defaultdict_float() {
    static PyObject *dd = nullptr;
    if (!dd) dd = py::object(g().module.attr(tw::detail::iname("defaultdict"))).release().ptr();
    return py::reinterpret_borrow<py::object>(dd)(py::reinterpret_borrow<py::object>((PyObject *)&PyFloat_Type));
}

// True when a missing key of `m` reads as 0.0 without Python code: a plain dict
// (our own temporaries) or a defaultdict whose factory is float.
bool reads_missing_as_zero(const py::handle &m) {
    if (PyDict_CheckExact(m.ptr())) return true;
    static PyObject *dd_type = nullptr;
    if (!dd_type) dd_type = py::object(g().module.attr(tw::detail::iname("defaultdict"))).release().ptr();
    if (Py_TYPE(m.ptr()) != (PyTypeObject *)dd_type) return false;
    py::object factory = m.attr(tw::detail::iname("default_factory"));
    return factory.ptr() == (PyObject *)&PyFloat_Type;
}

// m[key] += delta
void add_into(const py::handle &m, const py::handle &key, double delta) {
    if (reads_missing_as_zero(m)) {
        PyObject *cur = PyDict_GetItemWithError(m.ptr(), key.ptr());
        if (!cur && PyErr_Occurred()) qcore::throw_current();
        py::object next;
        if (!cur) next = py::float_(0.0 + delta);
        else if (PyFloat_CheckExact(cur)) next = py::float_(PyFloat_AS_DOUBLE(cur) + delta);
        else next = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Add(cur, py::float_(delta).ptr())));
        qcore::check_int(PyDict_SetItem(m.ptr(), key.ptr(), next.ptr()));
        return;
    }
    py::object cur = py::reinterpret_steal<py::object>(qcore::check(PyObject_GetItem(m.ptr(), key.ptr())));
    py::object next = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Add(cur.ptr(), py::float_(delta).ptr())));
    qcore::check_int(PyObject_SetItem(m.ptr(), key.ptr(), next.ptr()));
}

// Calls f(key, value) for every item of a mapping, in its order.
template <class F>
void for_items(const py::handle &m, F &&f) {
    if (PyDict_Check(m.ptr())) {
        py::object keep = py::reinterpret_borrow<py::object>(m);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(m.ptr(), &pos, &k, &v)) {
            py::object kk = py::reinterpret_borrow<py::object>(k), vv = py::reinterpret_borrow<py::object>(v);
            f(kk, vv);
        }
        return;
    }
    for (auto item : m.attr(tw::detail::iname("items"))()) {
        auto [k, v] = unpack2(item);
        f(k, v);
    }
}

// out[k] += mult * v for every (k, v) of `from`
void merge(const py::handle &out, const py::handle &from, double mult) {
    for_items(from, [&](const py::object &k, const py::object &v) { add_into(out, k, mult * to_double(v)); });
}

// The constant part of an evaluator result: a number, or SemanticError.
double numeric_value(const py::handle &value) {
    if (!qcore::is_number(value)) raise_semantic(message(kNonNumeric, qcore::str(value)));
    return to_double(value);
}

py::object float_box(double x) {
    py::list box;
    box.append(py::float_(x));
    return box;
}

double read_box(const py::handle &box) { return to_double(qcore::getitem(box, py::int_(0))); }

// node["type"] == t
bool node_is(const py::handle &node, const char *t) { return kinds::type_is(qcore::get(node, "type"), t); }

// expr["type"] == t, reading the key by subscript (KeyError when absent)
bool subscript_type_is(const py::handle &expr, const char *t) {
    py::object type = qcore::getitem(expr, "type");
    // compared without encoding: a text with lone surrogates is simply another text
    return qcore::is_str(type) && PyUnicode_CompareWithASCIIString(type.ptr(), t) == 0;
}

bool operand_is_sum(const py::handle &operand) { return qcore::is_dict(operand) && node_is(operand, ntype::sum); }

// Row 2's test: a binop one of whose operands is a sum node.
bool binop_has_sum_operand(const py::handle &expr) {
    py::object left = qcore::getitem(expr, "left");
    if (qcore::py_eq(left.attr(tw::detail::iname("get"))("type"), py::str(ntype::sum))) return true;
    py::object right = qcore::getitem(expr, "right");
    return qcore::py_eq(right.attr(tw::detail::iname("get"))("type"), py::str(ntype::sum));
}

// "+" -> 1.0, "-" -> -1.0, anything else -> 0.0
double additive_factor(const py::handle &op) {
    if (!qcore::is_str(op)) return 0.0;
    if (PyUnicode_CompareWithASCIIString(op.ptr(), "+") == 0) return 1.0;
    if (PyUnicode_CompareWithASCIIString(op.ptr(), "-") == 0) return -1.0;
    return 0.0;
}

// A node of the left spine of a "+"/"-" chain (the sixth case of the form).
bool is_additive_binop(const py::handle &expr) {
    if (!subscript_type_is(expr, ntype::binop)) return false;
    if (binop_has_sum_operand(expr)) return false;
    return additive_factor(qcore::get(expr, "op")) != 0.0;
}

// ---------------------------------------------------------------------------
// The form of one node

struct Form {
    py::object self;
};

void accumulate(Form &f, const py::handle &expr, const py::handle &env, const py::handle &out, double sign,
                const py::object &sign_obj, double &cst);

// An evaluator result added into a form: every name must be a column (a tuple
// index in another spelling is keyed by its column's own name) and the
// constant part must be a number; nothing is added before all are checked.
void add_evaluated(const py::object &self, const std::pair<py::object, py::object> &result, const py::handle &out,
                   double sign, double &cst) {
    py::object var_indices = self.attr(tw::detail::iname("var_indices"));
    std::vector<std::pair<py::object, double>> terms;
    for_items(result.first, [&](const py::object &k, const py::object &v) {
        py::object column;
        column_position(self, var_indices, k, true, &column);
        terms.emplace_back(column, sign * to_double(v));
    });
    double value = numeric_value(result.second);
    for (auto &t : terms) add_into(out, t.first, t.second);
    cst += sign * value;
}

// A fresh map and constant for `expr` at sign 1.
std::pair<py::object, double> fresh_form(Form &f, const py::handle &expr, const py::handle &env);

// The form of a "+"/"-" chain at sign 1 into a fresh map: the left spine is
// walked in one loop; each right operand is formed on its own and merged with
// its factor, exactly as the term-by-term recursion merges it.
std::pair<py::object, double> chain_form(Form &f, const py::handle &expr, const py::handle &env) {
    qcore::RecursionGuard guard(" while building a linear form");
    std::vector<std::pair<py::object, double>> rights;
    std::unordered_set<PyObject *> spine;  // a node met twice means the chain contains itself
    py::object node = py::reinterpret_borrow<py::object>(expr);
    while (is_additive_binop(node)) {
        if (!spine.insert(node.ptr()).second)
            qcore::raise(PyExc_RecursionError, "maximum recursion depth exceeded while building a linear form");
        rights.emplace_back(qcore::getitem(node, "right"), additive_factor(qcore::getitem(node, "op")));
        node = qcore::getitem(node, "left");
    }
    auto [out, cst] = fresh_form(f, node, env);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
        auto [rmap, rconst] = fresh_form(f, it->first, env);
        merge(out, rmap, it->second);
        cst = cst + it->second * rconst;
    }
    return {out, cst};
}

std::pair<py::object, double> fresh_form(Form &f, const py::handle &expr, const py::handle &env) {
    if (qcore::is_dict(expr) && is_additive_binop(expr)) return chain_form(f, expr, env);
    py::object out = defaultdict_float();
    double cst = 0.0;
    accumulate(f, expr, env, out, 1.0, py::int_(1), cst);
    return {out, cst};
}

void accumulate(Form &f, const py::handle &expr, const py::handle &env, const py::handle &out, double sign,
                const py::object &sign_obj, double &cst) {
    qcore::RecursionGuard guard(" while building a linear form");
    const py::object &self = f.self;
    // 1. a sum
    if (subscript_type_is(expr, ntype::sum)) {
        py::object box = float_box(cst);
        call(self, tw::method::_accumulate_sum_expr, expr, env, out, sign_obj, box);
        cst = read_box(box);
        return;
    }
    // 2. a binop with a sum operand
    if (subscript_type_is(expr, ntype::binop) && binop_has_sum_operand(expr)) {
        py::object box = float_box(cst);
        call(self, tw::method::_accumulate_binop_with_sum, expr, env, out, sign_obj, box);
        cst = read_box(box);
        return;
    }
    // 3. an indexed name: a column or a number read directly, else through the evaluator
    if (subscript_type_is(expr, ntype::indexed_name)) {
        tw::fast::Term term;
        if (tw::fast::read_name(self, expr, env, term)) {
            if (term.has_column) add_into(out, term.column, sign * term.coef);
            cst += sign * term.value;
            return;
        }
        add_evaluated(self, unpack2(call(self, tw::method::_eval_expr, expr, env)), out, sign, cst);
        return;
    }
    // 4. a plain name: a column, or a number
    if (subscript_type_is(expr, ntype::name)) {
        py::object name = qcore::get(expr, "value");
        py::object triple = call(self, tw::method::_lookup_var_or_param, name, py::arg("indices") = py::none(),
                                 py::arg("env") = env);
        py::object items = py::reinterpret_steal<py::object>(qcore::check(PySequence_Tuple(triple.ptr())));
        if (PyTuple_GET_SIZE(items.ptr()) != 3)
            qcore::raise(PyExc_ValueError, "a lookup must answer with three items");
        py::object is_var = items[py::int_(0)], val = items[py::int_(1)], is_symbolic = items[py::int_(2)];
        if (qcore::truthy(is_var)) {
            py::object key = qcore::is_str(val) ? val : name, column;
            column_position(self, self.attr(tw::detail::iname("var_indices")), key, true, &column);
            add_into(out, column, sign * 1.0);
        } else if (!qcore::truthy(is_symbolic) && qcore::is_number(val)) {
            cst += sign * to_double(val);
        } else {
            raise_semantic(message(kNonNumeric, qcore::str(val)));
        }
        return;
    }
    // 5. a number
    if (subscript_type_is(expr, ntype::number)) {
        py::object v = qcore::get(expr, "value", py::float_(0.0));
        py::object fv = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Float(v.ptr())));
        cst += sign * PyFloat_AS_DOUBLE(fv.ptr());
        return;
    }
    // 6. "+" / "-"
    if (subscript_type_is(expr, ntype::binop)) {
        double factor = additive_factor(qcore::get(expr, "op"));
        if (factor != 0.0) {
            auto [lmap, lconst] = chain_form(f, qcore::getitem(expr, "left"), env);
            auto [rmap, rconst] = fresh_form(f, qcore::getitem(expr, "right"), env);
            merge(out, lmap, sign);
            merge(out, rmap, sign * factor);
            cst += sign * (lconst + factor * rconst);
            return;
        }
    }
    // 7. parentheses
    if (subscript_type_is(expr, ntype::parenthesized_expression)) {
        auto [inner, inner_const] = fresh_form(f, qcore::getitem(expr, "expression"), env);
        merge(out, inner, sign);
        cst += sign * inner_const;
        return;
    }
    // 8. anything else, through the evaluator
    add_evaluated(self, unpack2(call(self, tw::method::_eval_expr, expr, env)), out, sign, cst);
}

// ---------------------------------------------------------------------------
// Methods

// Returns (coef_dict, const) for one side of a linear constraint.
py::object accumulate_sum_to_dict(qcore::Args &a) {
    py::object self = a[0], expr = a[1], env = a[2], sign_obj = a[3];
    double sign = to_double(sign_obj);
    return with_zero_substitute(self, [&]() -> py::object {
        Form f{self};
        py::object out = defaultdict_float();
        double cst = 0.0;
        accumulate(f, expr, env, out, sign, sign_obj, cst);
        return pair(out, py::float_(cst));
    });
}

// Unrolls a sum node into the caller's map and constant box.
py::object accumulate_sum_expr(qcore::Args &a) {
    py::object self = a[0], expr = a[1], env = a[2], coef_dict = a[3], sign_obj = a[4], const_ref = a[5];
    double sign = to_double(sign_obj);
    py::object iterators = qcore::getitem(expr, "iterators");
    py::object index_constraint = qcore::get(expr, "index_constraint");
    py::object outer = qcore::truthy(env) ? env : py::object(py::dict());
    py::object var_indices = self.attr(tw::detail::iname("var_indices"));
    py::object body;
    double cst = read_box(const_ref);
    auto write_back = [&]() { qcore::check_int(PyObject_SetItem(const_ref.ptr(), py::int_(0).ptr(), py::float_(cst).ptr())); };
    std::shared_ptr<tw::fast::SumBody> direct, filter;
    bool filter_planned = false;
    const bool checking = tw::fast::mode() == tw::fast::Mode::Check;
    try {
        // `known`: the filter's answer read from its row (1, or 0 in the checking mode), or -1 (not read)
        auto one = [&](const py::handle &env, int known) {
            py::object env2;
            if (!index_constraint.is_none()) {
                if (!filter_planned) {
                    filter = tw::fast::SumBody::plan_filter_kept(self, index_constraint);
                    filter_planned = true;
                }
                const int decided = known >= 0 ? known : filter ? filter->decide(env) : -1;
                if (decided < 0 || checking) {
                    env2 = tw::fast::kept(env);
                    const bool holds = index_constraint_holds(self, index_constraint, env2);
                    if (decided >= 0) tw::fast::check_filter(decided == 1, holds, index_constraint);
                    if (!holds) return;
                } else if (decided == 0) {
                    return;
                }
            }
            if (!body) {
                body = qcore::getitem(expr, "expression");
                direct = tw::fast::SumBody::plan_kept(self, body);
            }
            tw::fast::Term term;
            const bool answered = direct && direct->eval(env, term);
            if (answered && !checking) {
                if (term.has_column) add_into(coef_dict, term.column, sign * term.coef);
                cst += sign * term.value;
                return;
            }
            if (!env2) env2 = tw::fast::kept(env);
            auto [cdict, cval] = unpack2(call(self, tw::method::_eval_expr, body, py::arg("env") = env2));
            if (answered) tw::fast::check(term, cdict, cval, body);
            double value = numeric_value(cval);
            // every name is resolved before anything of the term is added
            std::vector<std::pair<py::object, double>> terms;
            for_items(cdict, [&](const py::object &vname, const py::object &coef) {
                py::object name;
                column_position(self, var_indices, vname, true, &name);
                terms.emplace_back(name, sign * to_double(coef));
            });
            for (auto &t : terms) add_into(coef_dict, t.first, t.second);
            cst += sign * value;
        };
        bool by_rows = false;
        if (!index_constraint.is_none() && PyList_CheckExact(iterators.ptr()) && PyList_GET_SIZE(iterators.ptr()) >= 1) {
            filter = tw::fast::SumBody::plan_filter_kept(self, index_constraint);
            filter_planned = true;
            by_rows = tw::fast::each_row_binding(self, iterators, outer, filter.get(), one);
        }
        if (!by_rows)
            tw::fast::each_combination(self, iterators, outer, index_constraint,
                                       [&](const py::handle &env) { one(env, -1); });
    } catch (...) {
        write_back();
        throw;
    }
    write_back();
    return py::none();
}

// A binop with at least one sum operand, joined by "+" or "-".
py::object accumulate_binop_with_sum(qcore::Args &a) {
    py::object self = a[0], expr = a[1], env = a[2], coef_dict = a[3], sign_obj = a[4], const_ref = a[5];
    double sign = to_double(sign_obj);
    py::object op = qcore::get(expr, "op"), left = qcore::get(expr, "left"), right = qcore::get(expr, "right");
    bool left_is_sum = operand_is_sum(left), right_is_sum = operand_is_sum(right);
    if (!left_is_sum && !right_is_sum) {
        // no sum operand: the plain linear form of the node
        return with_zero_substitute(self, [&]() -> py::object {
            Form f{self};
            double cst = read_box(const_ref);
            accumulate(f, expr, env, coef_dict, sign, sign_obj, cst);
            qcore::check_int(PyObject_SetItem(const_ref.ptr(), py::int_(0).ptr(), py::float_(cst).ptr()));
            return py::none();
        });
    }
    py::object var_indices = self.attr(tw::detail::iname("var_indices"));
    auto unroll = [&](const py::object &side) {
        py::object temp = defaultdict_float();
        py::object box = float_box(0.0);
        call(self, tw::method::_accumulate_sum_expr, side, env, temp, py::int_(1), box);
        return std::make_pair(temp, read_box(box));
    };
    // known terms of a non-sum operand: every name must be a column
    auto evaluate = [&](const py::object &side) {
        auto [coefs, cval] = unpack2(call(self, tw::method::_eval_expr, side, env));
        std::vector<std::pair<py::object, double>> terms;
        for_items(coefs, [&](const py::object &vn, const py::object &cf) {
            py::object name;
            column_position(self, var_indices, vn, true, &name);
            terms.emplace_back(name, to_double(cf));
        });
        return std::make_pair(terms, numeric_value(cval));
    };
    std::pair<py::object, double> lsum, rsum;
    std::pair<std::vector<std::pair<py::object, double>>, double> lterms, rterms;
    if (left_is_sum) lsum = unroll(left);
    if (right_is_sum) rsum = unroll(right);
    if (left_is_sum && !right_is_sum) rterms = evaluate(right);
    if (right_is_sum && !left_is_sum) lterms = evaluate(left);
    double factor = additive_factor(op);
    if (factor == 0.0) qcore::raise_obj(call(self, tw::method::_unsupported_operator_error, "binop-with-sum", op));

    double cst = read_box(const_ref);
    auto add_const = [&](double val, double fac) { cst += sign * fac * val; };
    if (left_is_sum) {
        merge(coef_dict, lsum.first, sign * 1.0);
        add_const(lsum.second, 1.0);
    } else {
        for (auto &t : lterms.first) add_into(coef_dict, t.first, sign * t.second);
        add_const(lterms.second, 1.0);
    }
    if (right_is_sum) {
        merge(coef_dict, rsum.first, sign * factor);
        add_const(rsum.second, factor);
    } else {
        for (auto &t : rterms.first) add_into(coef_dict, t.first, sign * (factor * t.second));
        add_const(rterms.second, factor);
    }
    qcore::check_int(PyObject_SetItem(const_ref.ptr(), py::int_(0).ptr(), py::float_(cst).ptr()));
    return py::none();
}

// Binds one combination of sum iterators and tests the index constraint.
py::object should_include_sum_term(qcore::Args &a) {
    py::object self = a[0], loop_vars = a[1], idx_tuple = a[2], tuple_set_names = a[3], env = a[4],
               index_constraint = a[5];
    py::dict env2;
    if (qcore::truthy(env)) qcore::check_int(PyDict_Update(env2.ptr(), env.ptr()));
    Py_ssize_t n = std::min(PyList_GET_SIZE(loop_vars.ptr()), PyTuple_GET_SIZE(idx_tuple.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(loop_vars.ptr(), i));
        py::object val = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(idx_tuple.ptr(), i));
        if (qcore::check_int(PySet_Contains(tuple_set_names.ptr(), v.ptr())) && !qcore::is_tuple(val))
            val = py::reinterpret_steal<py::object>(qcore::check(PySequence_Tuple(val.ptr())));
        env2[v] = val;
    }
    bool include = true;
    if (!index_constraint.is_none()) include = index_constraint_holds(self, index_constraint, env2);
    return pair(env2, py::bool_(include));
}

}  // namespace
}  // namespace tw::lin

void tw::register_linear(tw::Methods &m) {
    m.add(tw::Cls::Generator, 8, tw::lin::should_include_sum_term,
          "_should_include_sum_term(self, loop_vars: list, idx_tuple: tuple, tuple_set_names: set, env: dict, index_constraint: dict | None, expr: dict, eval_env: dict | None = None) -> tuple[dict, bool]");
    m.add(tw::Cls::Generator, 4, tw::lin::accumulate_sum_to_dict,
          "_accumulate_sum_to_dict(self, expr, env, sign=1)");
    m.add(tw::Cls::Generator, 6, tw::lin::accumulate_sum_expr,
          "_accumulate_sum_expr(self, expr, env, coef_dict, sign, const_ref)");
    m.add(tw::Cls::Generator, 6, tw::lin::accumulate_binop_with_sum,
          "_accumulate_binop_with_sum(self, expr, env, coef_dict, sign, const_ref)");
}
