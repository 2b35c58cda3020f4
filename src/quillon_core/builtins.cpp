// Built-in functions of OPL on data (card, ord, next, ftoi, pow, ...) and
// minl/maxl.
#include <algorithm>
#include <cmath>
#include <functional>

#include "typing.hpp"

namespace qc {

Ex Compiler::call(const Token &t, const std::string &fn) {
    static const char *known[] = {"card", "ord", "ftoi", "abs", "floor", "ceil", "round", "trunc", "sqrt", "exp",
                                  "log", "pow", "minl", "maxl", "first", "last", "next", "prev", "nextc", "prevc",
                                  "item", "asSet", "frac", "sgn", "lg", "log10", "maxint", "srand", "rand"};
    bool ok = false;
    for (const char *k : known) ok = ok || fn == k;
    if (!ok) fail(t, "unknown function '" + fn + "'");
    if (fn == "rand" || fn == "srand") fail(t, "random numbers are not supported: the model must be deterministic");
    expect("(");
    std::vector<Ex> args;
    if (!at(")")) {
        for (;;) {
            args.push_back(expr());
            if (!accept(",")) break;
        }
    }
    expect(")");
    Ex e;
    e.line = t.line;
    e.col = t.col;
    for (auto &a : args) {
        Ex c = combine(e, a);
        e.var = c.var;
        e.free = c.free;
        e.internal = c.internal;
    }
    if ((fn == "minl" || fn == "maxl") && !e.internal) {
        if (args.empty()) fail(t, "'" + fn + "' needs arguments");
        py::list al;
        bool flt = false;
        for (auto &a : args) {
            if (!numeric(a.ty)) fail(t, "'" + fn + "' needs numbers");
            flt = flt || a.ty.base == Base::Float;
            al.append(a.node);
        }
        if (e.var) {
            py::list parts;
            for (auto &a : args) {
                py::dict part;
                part["expression"] = a.node;
                parts.append(part);
            }
            Ex shape = e;
            shape.ty.base = flt ? Base::Float : Base::Int;
            return minmax_node(fn == "maxl" ? "max" : "min", parts, shape, t);
        }
        e.node = node(fn.c_str());
        e.node["args"] = al;
        e.ty.base = flt ? Base::Float : Base::Int;
        return finish(e);
    }
    if (e.var && fn == "abs" && args.size() == 1 && !e.internal && numeric(args[0].ty)) {
        // |e| = max(e, -e)
        py::list parts;
        py::dict pos, neg;
        pos["expression"] = args[0].node;
        py::dict m = node("uminus");
        py::dict par = node("parenthesized_expression");
        par["expression"] = args[0].node;
        m["value"] = par;
        neg["expression"] = m;
        parts.append(pos);
        parts.append(neg);
        Ex shape = e;
        shape.ty.base = args[0].ty.base == Base::Float ? Base::Float : Base::Int;
        return minmax_node("max", parts, shape, t);
    }
    if (e.var) var_fail(t, "'" + fn + "' of decision variables is not supported");
    auto arity = [&](size_t n) {
        if (args.size() != n)
            fail(t, "'" + fn + "' takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
    };
    if (fn == "card" || fn == "first" || fn == "last" || fn == "asSet") {
        arity(1);
        if (!args[0].ty.set && !args[0].ty.range) fail(t, "'" + fn + "' needs a set or a range");
    } else if (fn == "ord" || fn == "next" || fn == "prev" || fn == "nextc" || fn == "prevc" || fn == "item") {
        arity(2);
        if (!args[0].ty.set && !args[0].ty.range) fail(t, "'" + fn + "' needs a set or a range first");
    } else if (fn == "pow") {
        arity(2);
    } else if (fn != "minl" && fn != "maxl") {
        arity(1);
        if (!numeric(args[0].ty)) fail(t, "'" + fn + "' needs a number");
    }
    e.node = node("_call");
    e.node["fn"] = py::str(fn);
    py::list al;
    for (auto &a : args) al.append(a.node);
    e.node["args"] = al;
    e.node["_line"] = py::int_(t.line);
    e.internal = true;
    if (fn == "card" || fn == "ord" || fn == "ftoi" || fn == "floor" || fn == "ceil" || fn == "round" || fn == "trunc" ||
        fn == "sgn")
        e.ty = Ty{Base::Int};
    else if (fn == "first" || fn == "last" || fn == "next" || fn == "prev" || fn == "nextc" || fn == "prevc" ||
             fn == "item") {
        e.ty = args[0].ty;
        e.ty.set = false;
        e.ty.range = false;
        if (args[0].ty.range) e.ty.base = Base::Int;
    } else if (fn == "asSet") {
        e.ty = Ty{Base::Int};
        e.ty.set = true;
        if (args[0].ty.set) e.ty = args[0].ty;
    } else if (fn == "abs" || fn == "minl" || fn == "maxl") {
        e.ty.base = Base::Int;
        for (auto &a : args)
            if (a.ty.base == Base::Float) e.ty.base = Base::Float;
    } else {
        e.ty = Ty{Base::Float};
    }
    return finish(e);
}

}  // namespace qc
