// Reading piecewise-linear functions: piecewise{...}(x0, y0) e, pwlFunction
// declarations and their application; the encoding is lower_piecewise.cpp.
#include <algorithm>
#include <cmath>
#include <functional>

#include "grammar/compiler.hpp"
#include "lower/columns.hpp"
#include "parse/typing.hpp"
#include "messages.hpp"
#include "lower/piecewise_values.hpp"

namespace qc {

using pwl::on_jump;
using pwl::pwl_value;
using pwl::whole;

Ex Compiler::piecewise(const Token &t) {
    PwlDef def = piecewise_def(t, false);
    const Token &at_arg = tok();
    Ex arg = expr_unary();
    return piecewise_apply(def, t, arg, at_arg);
}

// pwlFunction f = piecewise{...}(x0, y0);  the function by name, applied as f(e)
void Compiler::pwl_decl(const Token &start) {
    advance();
    const Token &nt = tok();
    std::string n = expect_ident("a piecewise function's name");
    declare(n, nt);
    if (pwl_functions.count(n)) fail(nt, "'" + n + "' is declared twice");
    if (at("[")) refuse(source(), nt.line, nt.col, msg::kIndexedPwlFunction);
    expect("=", "after the piecewise function's name");
    const Token &pt = tok();
    if (!at("piecewise")) fail(pt, "expected 'piecewise' after 'pwlFunction " + n + " ='");
    advance();
    PwlDef def = piecewise_def(pt, true);
    expect(";", "after the piecewise function");
    pwl_functions.emplace(n, std::move(def));
    low.reserve(n);
    (void)start;
}

Compiler::PwlDef Compiler::piecewise_def(const Token &t, bool declared) {
    auto refuse_here = [&](const Token &at_tok, const std::string &why) {
        refuse(source(), at_tok.line, at_tok.col, "piecewise-linear function: " + why);
    };
    auto to_number = [&](const py::object &v, const Token &nt, const char *what) -> double {
        double d = PyFloat_AsDouble(v.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            fail(nt, std::string("a piecewise ") + what + " must be a number");
        }
        if (!std::isfinite(d)) fail(nt, std::string("a piecewise ") + what + " must be finite");
        return d;
    };
    // `piecewise(i in S: filter) { s[i] -> b[i]; last }`: the pairs written
    // with arrows are repeated for every binding of the head, in order
    std::optional<Head> head;
    if (at("(")) {
        advance();
        head = iterator_heads(false);
        expect(")", "to close the piecewise function's index");
    }
    expect("{", "after 'piecewise'");
    auto number_ex = [&](const char *what) -> Ex {
        const Token &nt = tok();
        Ex e = expr_add();
        if (e.var) fail(nt, std::string("a piecewise ") + what + " must not depend on decision variables");
        if (!numeric(e.ty)) fail(nt, std::string("a piecewise ") + what + " must be a number");
        return e;
    };
    auto number = [&](const char *what) -> double {
        const Token &nt = tok();
        Ex e = number_ex(what);
        if (!e.constant()) fail(nt, std::string("a piecewise ") + what + " must be known from the data (it reads loop indices)");
        return to_number(eval_const(e, nt), nt, what);
    };
    std::vector<double> slopes, points;
    PwlDef per_binding_def;
    // a breakpoint after its slope (the height of a jump where it repeats the one before)
    auto add_point = [&](double b, const Token &bt) {
        if (!points.empty() && b < points.back())
            fail(bt, "piecewise breakpoints must not decrease (" + qcore::repr(py::float_(b)) + " after " +
                         qcore::repr(py::float_(points.back())) + ")");
        if (!points.empty() && b == points.back()) {
            if (points.size() >= 2 && points[points.size() - 2] == b)
                fail(bt, msg::kRepeatedBreakpoint);
            if (slopes.back() == 0) {  // a jump of height 0: no jump
                slopes.pop_back();
                return;
            }
        }
        points.push_back(b);
    };
    if (head) {
        bool was_data = data_context;
        data_context = true;
        struct Pair {
            Ex s, b;
            Token st, bt;
        };
        std::vector<Pair> pairs;
        Ex last;
        Token last_at = tok();
        for (;;) {
            last_at = tok();
            Ex s = number_ex("slope");
            if (accept("->")) {
                const Token &bt = tok();
                Ex b = number_ex("breakpoint");
                pairs.push_back(Pair{s, b, last_at, bt});
                expect(";", "after the breakpoint");
                continue;
            }
            last = s;
            accept(";");
            expect("}", "to close the piecewise function (its last slope has no breakpoint)");
            break;
        }
        data_context = was_data;
        pop_iters(head->ids.size());
        for (int id : last.free)
            if (std::find(head->ids.begin(), head->ids.end(), id) != head->ids.end())
                fail(last_at, "the last slope of an indexed piecewise function is written once, after the "
                              "repeated pairs, and must not read the function's index");
        if (pairs.empty()) refuse_here(t, "the indexed form needs at least one 'slope -> breakpoint' pair");
        // pairs or the last slope reading indices of loops around: each binding of those its own function
        bool outer = !last.free.empty();
        for (auto &pr : pairs)
            for (const Ex *x : {&pr.s, &pr.b})
                for (int id : x->free)
                    outer = outer || std::find(head->ids.begin(), head->ids.end(), id) == head->ids.end();
        if (outer && !declared && head->dom_free.empty() && head->spread.empty()) {
            py::dict h;
            h["iterators"] = head->iterators;
            if (head->filter) h["index_constraint"] = head->filter->node;
            py::list hs, hp;
            for (auto &pr : pairs) {
                hs.append(pr.s.node);
                hp.append(pr.b.node);
                per_binding_def.slope_ex.push_back(pr.s);
                per_binding_def.point_ex.push_back(pr.b);
            }
            h["slopes"] = hs;
            h["points"] = hp;
            per_binding_def.slope_ex.push_back(last);
            per_binding_def.head = h;
            per_binding_def.head_ids = head->ids;
            per_binding_def.per_binding = true;
        }
        if (!last.free.empty() && !per_binding_def.per_binding)
            fail(last_at, msg::kSlopeFromData);
        for (auto &pr : pairs)
            for (const Ex *x : {&pr.s, &pr.b})
                for (int id : x->free)
                    if (std::find(head->ids.begin(), head->ids.end(), id) == head->ids.end() &&
                        !per_binding_def.per_binding)
                        fail(x == &pr.s ? pr.st : pr.bt,
                             "a piecewise slope or breakpoint must be known from the data (it reads loop indices)");
        if (!per_binding_def.per_binding) {
        py::object filter = head->filter ? py::object(head->filter->node) : py::object(py::none());
        Env env;
        const Token *current = &pairs.front().st;
        try {
            evaluator.iterate(head->iterators, 0, filter, env, [&]() {
                for (auto &pr : pairs) {
                    current = &pr.st;
                    slopes.push_back(to_number(evaluator.eval(pr.s.node, env), pr.st, "slope"));
                    current = &pr.bt;
                    add_point(to_number(evaluator.eval(pr.b.node, env), pr.bt, "breakpoint"), pr.bt);
                }
            });
        } catch (py::error_already_set &err) {
            if (err.matches(front_syntax_error()) || err.matches(PyExc_RecursionError) ||
                err.matches(PyExc_MemoryError))
                throw;
            // an error of the data (an index outside its array) placed at the value that reads it
            std::string why = qcore::str(err.value());
            if (why.rfind("Semantic Error: ", 0) == 0) why = why.substr(16);
            fail(*current, "cannot compute this piecewise slope or breakpoint: " + why);
        }
        slopes.push_back(to_number(eval_const(last, last_at), last_at, "slope"));
        }
    } else {
        // numbers of the data, or expressions that read loop indices (then every one is kept for the lowering)
        std::vector<Ex> slope_ex, point_ex;
        std::vector<Token> point_at;
        for (;;) {
            slope_ex.push_back(number_ex("slope"));
            if (accept("->")) {
                point_at.push_back(tok());
                point_ex.push_back(number_ex("breakpoint"));
                expect(";", "after the breakpoint");
                continue;
            }
            accept(";");
            expect("}", "to close the piecewise function (its last slope has no breakpoint)");
            break;
        }
        bool constant = true;
        for (auto *v : {&slope_ex, &point_ex})
            for (const Ex &e : *v) constant = constant && e.constant();
        if (constant || declared) {
            for (size_t k = 0; k < slope_ex.size(); ++k) {
                const Ex &e = slope_ex[k];
                Token st = t;
                st.line = e.line ? e.line : t.line;
                st.col = e.line ? e.col : t.col;
                if (!e.constant()) fail(st, msg::kSlopeFromData);
                slopes.push_back(to_number(eval_const(e, st), st, "slope"));
                if (k < point_ex.size()) {
                    if (!point_ex[k].constant())
                        fail(point_at[k], "a piecewise breakpoint must be known from the data (it reads loop indices)");
                    add_point(to_number(eval_const(point_ex[k], point_at[k]), point_at[k], "breakpoint"), point_at[k]);
                }
            }
        } else {
            per_binding_def.per_binding = true;
            per_binding_def.slope_ex = std::move(slope_ex);
            per_binding_def.point_ex = std::move(point_ex);
        }
    }
    double x0 = 0, y0 = 0;
    // an anchor is two numbers in parentheses, before the argument; parentheses
    // around one expression at the end are the argument
    auto anchor_ahead = [&] {
        if (!at("(")) return false;
        int depth = 0;
        for (size_t k = 0; tok(k).kind != Tk::End; ++k) {
            if (at("(", k) || at("[", k) || at("{", k)) ++depth;
            else if (at(")", k) || at("]", k) || at("}", k)) {
                if (--depth == 0) {
                    // an operand right after the parentheses: they were meant as the anchor
                    const Token &n = tok(k + 1);
                    return n.kind == Tk::Ident || n.kind == Tk::Int || n.kind == Tk::Float || at("(", k + 1);
                }
            } else if (depth == 1 && at(",", k)) {
                return true;
            }
        }
        return false;
    };
    if (declared ? at("(") : anchor_ahead()) {
        advance();
        const Token &xt = tok();
        if (per_binding_def.per_binding) {
            per_binding_def.x0_ex = number_ex("anchor");
            if (!accept(",")) refuse_here(tok(), "the anchor needs two numbers: (x, f(x))");
            per_binding_def.y0_ex = number_ex("anchor");
            expect(")", "to close the anchor");
            return per_binding_def;
        }
        x0 = number("anchor");
        if (on_jump(points, x0))
            fail(xt, "the anchor of a piecewise function must not stand on one of its jumps (at " +
                         qcore::repr(py::float_(x0)) + " it takes either limit)");
        if (!accept(",")) refuse_here(tok(), "the anchor needs two numbers: (x, f(x))");
        y0 = number("anchor");
        expect(")", "to close the anchor");
    } else if (per_binding_def.per_binding) {
        return per_binding_def;
    } else if (on_jump(points, 0.0)) {
        fail(t, "this piecewise function has a jump at 0, where its default anchor (0, 0) stands: it takes "
                "either limit there, so the function is not defined by it; write the anchor at another point, "
                "as (x, f(x)) before the argument");
    }
    PwlDef def;
    def.slopes = std::move(slopes);
    def.points = std::move(points);
    def.x0 = x0;
    def.y0 = y0;
    return def;
}

Ex Compiler::piecewise_apply(const PwlDef &def, const Token &t, Ex arg, const Token &at_arg) {
    const auto &slopes = def.slopes;
    const auto &points = def.points;
    double x0 = def.x0, y0 = def.y0;
    if (!numeric(arg.ty)) fail(at_arg, msg::kPiecewiseFunctionTakesNumber);
    if (def.per_binding && !arg.var)
        fail(at_arg, "a piecewise function whose slopes or breakpoints read loop indices is applied here to "
                     "data; it is supported of decision variables");
    if (arg.constant()) {
        // of a number: the function's value
        py::object v = eval_const(arg, at_arg);
        double z = PyFloat_AsDouble(v.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            fail(at_arg, msg::kPiecewiseFunctionTakesNumber);
        }
        if (on_jump(points, z))
            fail(at_arg, "this piecewise function has a jump at " + qcore::repr(py::float_(z)) +
                             ", where it takes either limit: its value there is not one number");
        Ex e;
        e.line = t.line;
        e.col = t.col;
        e.ty = Ty{Base::Float};
        e.node = num_lit(py::float_(pwl_value(slopes, points, x0, y0, z)));
        return e;
    }
    arg = gen(arg, at_arg);
    py::dict pw = node("_pwl");
    py::list sl, pl;
    for (double v : slopes) sl.append(py::float_(v));
    for (double v : points) pl.append(py::float_(v));
    pw["slopes"] = sl;
    pw["points"] = pl;
    std::vector<int> free = arg.free;
    if (def.per_binding) {
        // the numbers per binding, read by the lowering
        py::list sn, pn, an;
        auto keep = [&](py::list &into, const Ex &x) {
            into.append(x.node);
            free.insert(free.end(), x.free.begin(), x.free.end());
        };
        for (const Ex &x : def.slope_ex) keep(sn, x);
        for (const Ex &x : def.point_ex) keep(pn, x);
        if (def.x0_ex) keep(an, *def.x0_ex), keep(an, *def.y0_ex);
        if (!def.head.is_none()) {
            // the pairs are read under the head; the last slope after them
            pw["head"] = def.head;
            py::list last;
            last.append(sn[py::len(sn) - 1]);
            sn = last;
            pn = py::list();
            free.erase(std::remove_if(free.begin(), free.end(),
                                      [&](int id) {
                                          return std::find(def.head_ids.begin(), def.head_ids.end(), id) !=
                                                 def.head_ids.end();
                                      }),
                       free.end());
        }
        pw["slope_nodes"] = sn;
        pw["point_nodes"] = pn;
        pw["anchor_nodes"] = an;
        std::sort(free.begin(), free.end());
        free.erase(std::unique(free.begin(), free.end()), free.end());
    }
    pw["x0"] = py::float_(x0);
    pw["y0"] = py::float_(y0);
    pw["argument"] = arg.node;
    pw["_what"] = py::str("piecewise");
    pw["_line"] = py::int_(t.line);
    pw["_col"] = py::int_(t.col);
    pw["_text"] = py::str(written_text(*this, t));
    Ex e;
    e.line = t.line;
    e.col = t.col;
    e.var = true;
    e.free = free;
    e.ty = Ty{Base::Float};
    e.node = pw;
    return e;
}

}  // namespace qc
