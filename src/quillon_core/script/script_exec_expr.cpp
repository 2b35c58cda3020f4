// Expressions of an execute block: operators by precedence, names, members,
// indexing, calls of writeln/write, the `Math` functions and the OPL functions
// of the `Opl` namespace (served by the table of built-ins, builtins.cpp).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "data/builtins.hpp"
#include "messages.hpp"
#include "script/script_exec.hpp"

namespace qc::script {

SV ScriptRunner::expression() {
    Depth guard(depth_);
    if (depth_ > kMaxScriptNesting) refuse(cur(), msg::kScriptTooDeep);
    SV c = logical_or();
    if (!at("?")) return c;
    ++p_;
    bool yes = exec_ && truthy(c);
    SV a, b;
    {
        Dry dry(exec_, yes);
        a = expression();
    }
    expect(":");
    {
        Dry dry(exec_, !yes);
        b = expression();
    }
    return yes ? a : b;
}

SV ScriptRunner::logical_or() {
    SV l = logical_and();
    while (at("||")) {
        ++p_;
        bool done = exec_ && truthy(l);
        Dry dry(exec_, !done);
        SV r = logical_and();
        if (exec_) l = r;
    }
    return l;
}

SV ScriptRunner::logical_and() {
    SV l = equality();
    while (at("&&")) {
        ++p_;
        bool done = exec_ && !truthy(l);
        Dry dry(exec_, !done);
        SV r = equality();
        if (exec_) l = r;
    }
    return l;
}

SV ScriptRunner::equality() {
    SV l = relational();
    while (at("==") || at("!=") || at("===") || at("!==")) {
        const JsTok &t = cur();
        ++p_;
        SV r = relational();
        if (!exec_) continue;
        bool eq = equal(l, r, t.text.size() == 3, t);
        l = boolean(t.text[0] == '=' ? eq : !eq);
    }
    return l;
}

SV ScriptRunner::relational() {
    SV l = additive();
    while (at("<") || at("<=") || at(">") || at(">=")) {
        const JsTok &t = cur();
        ++p_;
        SV r = additive();
        if (!exec_) continue;
        l = boolean(compare(l, r, t.text, t));
    }
    return l;
}

SV ScriptRunner::additive() {
    SV l = multiplicative();
    while (at("+") || at("-")) {
        const JsTok &t = cur();
        ++p_;
        SV r = multiplicative();
        if (exec_) l = binary(t.text, l, r, t);
    }
    return l;
}

SV ScriptRunner::multiplicative() {
    SV l = unary();
    while (at("*") || at("/") || at("%")) {
        const JsTok &t = cur();
        ++p_;
        SV r = unary();
        if (exec_) l = binary(t.text, l, r, t);
    }
    return l;
}

SV ScriptRunner::unary() {
    Depth guard(depth_);
    const JsTok &t = cur();
    if (depth_ > kMaxScriptNesting) refuse(t, msg::kScriptTooDeep);
    if (at("!") || at("-") || at("+")) {
        ++p_;
        SV v = unary();
        if (!exec_) return v;
        if (t.text == "!") return boolean(!truthy(v));
        double x = number(v, t);
        return num(t.text == "-" ? -x : x);
    }
    if (at("++") || at("--") || at("=")) refuse(t, msg::kAssignmentInExpression);
    if (at("typeof") || at("new") || at("function") || at("delete") || at("void") || at("this"))
        refuse(t, "'" + t.text + "' is not in the subset");
    SV v = primary();
    return postfix(v, t);
}

SV ScriptRunner::primary() {
    const JsTok &t = cur();
    ++p_;
    if (t.kind == JsTok::Num) {
        char *end = nullptr;
        double x = std::strtod(t.text.c_str(), &end);
        if (end != t.text.c_str() + t.text.size()) refuse(t, "malformed number '" + t.text + "'");
        return num(x);
    }
    if (t.kind == JsTok::Str) return str(unquote(t));
    if (t.kind == JsTok::Punct && t.text == "(") {
        SV v = expression();
        expect(")");
        return v;
    }
    if (t.kind != JsTok::Ident) refuse(t, "unexpected '" + t.text + "'");
    const std::string &w = t.text;
    if (w == "true" || w == "false") return boolean(w == "true");
    if (w == "null") return of_kind(SV::Null);
    if (w == "undefined") return of_kind(SV::Undef);
    if (w == "Infinity") return num(HUGE_VAL);
    if (w == "NaN") return num(std::nan(""));
    auto it = locals_.find(w);
    if (it != locals_.end()) return it->second;
    if (w == "thisOplModel") return of_kind(SV::Model);
    if (w == "cplex") return of_kind(SV::Cplex);
    if (w == "cp" && c_.parser.cp_mode && !is_model_name(w)) return of_kind(SV::CpSearch);
    if (w == "Math") return of_kind(SV::Math);
    if (w == "Opl" && !is_model_name(w)) return of_kind(SV::Opl);
    if (w == "writeln" || w == "write") return of_kind(SV::Func, w);
    if (is_model_name(w)) return model_name(w, t);
    if (!exec_) return SV{};
    refuse(t, "'" + w + "' is not declared");
}

SV ScriptRunner::postfix(SV v, const JsTok &start) {
    for (;;) {
        const JsTok &t = cur();
        if (at(".")) {
            if (!ident(1)) refuse(cur(1), "expected a name after '.'");
            std::string m = cur(1).text;
            p_ += 2;
            if (at("(")) {
                phase_args_ += v.k == SV::CpSearch;
                std::vector<SV> args;
                try {
                    args = arguments();
                } catch (...) {
                    phase_args_ -= v.k == SV::CpSearch;
                    throw;
                }
                phase_args_ -= v.k == SV::CpSearch;
                v = method(v, m, args, start);
            } else {
                v = member(v, m, start);
            }
            continue;
        }
        if (at("[")) {
            ++p_;
            const JsTok &it = cur();
            SV i = expression();
            expect("]");
            if (!exec_) continue;
            if (v.k != SV::Data || c_.parser.sym(v.s).kind != SK::Param || v.idx.size() >= c_.parser.sym(v.s).dims.size())
                refuse(it, "indexing a value that is not an OPL array");
            v.idx.push_back(key(i, it));
            v = deref(v, it);
            continue;
        }
        if (at("(")) {
            std::vector<SV> args = arguments();
            if (!exec_) continue;
            if (v.k != SV::Func) refuse(t, "a call of a value that is not a function");
            std::string line;
            for (auto &a : args) line += text(a);
            if (v.s == "writeln") line += "\n";
            printed += line;
            v = SV{};
            continue;
        }
        if (at("++") || at("--") || at("=") || at("+=") || at("-=") || at("*=") || at("/=") || at("%="))
            refuse(t, msg::kAssignmentInExpression);
        return v;
    }
}

std::vector<SV> ScriptRunner::arguments() {
    expect("(");
    std::vector<SV> out;
    while (!at(")")) {
        out.push_back(expression());
        if (!at(",")) break;
        ++p_;
    }
    expect(")");
    return out;
}

SV ScriptRunner::member(const SV &v, const std::string &m, const JsTok &t) {
    if (v.k == SV::Model) {
        if (!is_model_name(m)) {
            if (!exec_) return SV{};
            refuse(t, "'thisOplModel." + m + "' is not in the subset");
        }
        return model_name(m, t);
    }
    if (v.k == SV::Math) {
        if (m == "PI") return num(std::numbers::pi);
        if (m == "E") return num(std::numbers::e);
        if (m == "LN2") return num(std::numbers::ln2);
        if (m == "LN10") return num(std::numbers::ln10);
        if (m == "SQRT2") return num(std::numbers::sqrt2);
    }
    if (v.k == SV::Cplex) refuse(t, "'cplex." + m + "' is read before the model is solved");
    if (v.k == SV::CpSearch && m == "factory") return v;  // the CP engine's factory of search phases
    if (v.k == SV::Opl) refuse(t, "'Opl." + m + "' is not called");
    if (!exec_) return SV{};
    if (v.k == SV::Elem) {
        const Sym &tt = c_.parser.sym(v.tuple);
        for (size_t k = 0; k < tt.fields.size(); ++k)
            if (tt.fields[k].name == m) {
                if (!tt.fields[k].dims.empty()) refuse(t, "the array field '" + m + "'");
                return from_py(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v.py.ptr(), k)), tt.fields[k].ty, t);
            }
        refuse(t, "tuple type '" + v.tuple + "' has no field '" + m + "'");
    }
    if (v.k == SV::Data && m == "size") {
        const Sym &s = c_.parser.sym(v.s);
        if ((s.kind == SK::Set || s.kind == SK::Range) && s.dims.empty() && !s.float_range)
            return num(static_cast<double>(py::len(s.value)));
    }
    if (v.k == SV::Str && m == "length") {
        for (unsigned char ch : v.s)
            if (ch >= 0x80) refuse(t, "the length of a text that is not ASCII");
        return num(static_cast<double>(v.s.size()));
    }
    refuse(t, "the property '" + m + "'");
}

SV ScriptRunner::method(const SV &v, const std::string &m, const std::vector<SV> &args, const JsTok &t) {
    if (v.k == SV::Math) {
        if (m == "random") refuse(t, "'Math.random()' (a model's data must not depend on chance)");
        if (!exec_) return SV{};
        return math(m, args, t);
    }
    if (v.k == SV::Opl) {
        if (!exec_) return SV{};
        return opl_call(m, args, t);
    }
    if (v.k == SV::Data && m == "add" && exec_) return set_add(v, args, t);
    if (v.k == SV::CpSearch) {
        // search phases of the CP engine: made, and ignored once set (CP-SAT chooses its own search)
        if (m == "setSearchPhases" && exec_) settings.push_back("cp.setSearchPhases");
        return v;
    }
    if (v.k == SV::Model || v.k == SV::Cplex)
        refuse(t, "the call '" + std::string(v.k == SV::Model ? "thisOplModel." : "cplex.") + m +
                      "()' in an execute block before the model");
    if (!exec_) return SV{};
    if (v.k == SV::Str && !v.approx) return string_method(v, m, args, t);
    refuse(t, "the method call '." + m + "()'");
}

// substring, charAt, indexOf, toUpperCase, toLowerCase as JavaScript gives
// them, on ASCII text (where a character is a byte).
SV ScriptRunner::string_method(const SV &v, const std::string &m, const std::vector<SV> &args, const JsTok &t) {
    const std::string &s = v.s;
    const std::string shown = "'." + m + "()'";
    auto ascii = [&](const std::string &x) {
        for (unsigned char ch : x)
            if (ch >= 0x80) refuse(t, shown + " on a text that is not ASCII");
    };
    ascii(s);
    const double len = static_cast<double>(s.size());
    // ToIntegerOrInfinity, then clamped to 0..len
    auto position = [&](size_t k, double absent) {
        double x = k < args.size() ? number(args[k], t) : absent;
        if (std::isnan(x)) x = 0;
        x = std::trunc(x);
        return static_cast<size_t>(std::min(std::max(x, 0.0), len));
    };
    auto arity = [&](size_t least, size_t most) {
        if (args.size() < least || args.size() > most)
            refuse(t, shown + " takes " + (least == most ? std::to_string(least) : std::to_string(least) + " or " +
                                                                                    std::to_string(most)) +
                          (most == 1 ? " argument" : " arguments") + ", " + std::to_string(args.size()) + " given");
    };
    if (m == "substring") {
        arity(1, 2);
        size_t a = position(0, 0), b = position(1, len);
        if (a > b) std::swap(a, b);
        return str(s.substr(a, b - a));
    }
    if (m == "charAt") {
        arity(0, 1);
        double x = args.empty() ? 0 : number(args[0], t);
        x = std::isnan(x) ? 0 : std::trunc(x);
        if (x < 0 || x >= len) return str("");
        return str(s.substr(static_cast<size_t>(x), 1));
    }
    if (m == "indexOf") {
        arity(1, 2);
        if (args[0].k != SV::Str || args[0].approx) refuse(t, shown + " looks for a text, not " + kind_name(args[0]));
        ascii(args[0].s);
        size_t from = position(1, 0);
        size_t at = s.find(args[0].s, from);
        return num(at == std::string::npos ? -1.0 : static_cast<double>(at));
    }
    if (m == "toUpperCase" || m == "toLowerCase") {
        arity(0, 0);
        std::string out = s;
        for (char &ch : out) ch = static_cast<char>(m == "toUpperCase" ? std::toupper(static_cast<unsigned char>(ch))
                                                                       : std::tolower(static_cast<unsigned char>(ch)));
        return str(out);
    }
    refuse(t, "the method call '." + m + "()' on a text");
}

SV ScriptRunner::math(const std::string &m, const std::vector<SV> &args, const JsTok &t) {
    std::vector<double> x;
    for (auto &a : args) x.push_back(number(a, t));
    auto one = [&](double (*f)(double)) {
        if (x.size() != 1) refuse(t, "'Math." + m + "' takes one argument");
        return num(f(x[0]));
    };
    if (m == "abs") return one(std::fabs);
    if (m == "ceil") return one(std::ceil);
    if (m == "floor") return one(std::floor);
    if (m == "round") return one([](double a) { return std::floor(a + 0.5); });
    if (m == "sqrt") return one(std::sqrt);
    if (m == "exp") return one(std::exp);
    if (m == "log") return one(std::log);
    if (m == "sin") return one(std::sin);
    if (m == "cos") return one(std::cos);
    if (m == "tan") return one(std::tan);
    if (m == "asin") return one(std::asin);
    if (m == "acos") return one(std::acos);
    if (m == "atan") return one(std::atan);
    if (m == "pow" || m == "atan2") {
        if (x.size() != 2) refuse(t, "'Math." + m + "' takes two arguments");
        return num(m == "pow" ? std::pow(x[0], x[1]) : std::atan2(x[0], x[1]));
    }
    if (m == "min" || m == "max") {
        double r = m == "min" ? HUGE_VAL : -HUGE_VAL;
        for (double a : x) {
            if (std::isnan(a)) return num(a);
            r = m == "min" ? std::min(r, a) : std::max(r, a);
        }
        return num(r);
    }
    refuse(t, "'Math." + m + "()' is not in the subset");
}

SV ScriptRunner::opl_call(const std::string &m, const std::vector<SV> &args, const JsTok &t) {
    const std::string shown = "'Opl." + m + "()'";
    const Builtin *b = find_builtin(m);
    if (b && b->refusal) refuse(t, shown + ": " + b->refusal);
    if (!b || !b->eval) refuse(t, shown + " is not an OPL function on data");
    auto [least, most] = builtin_arity(b->args);
    if (args.size() < least || args.size() > most) {
        std::string count = least == most ? std::to_string(least) : most == SIZE_MAX ? "at least " + std::to_string(least)
                                                                     : std::to_string(least) + " or " + std::to_string(most);
        refuse(t, shown + " takes " + count + " argument" + (count.back() == '1' ? "" : "s") + ", " +
                      std::to_string(args.size()) + " given");
    }
    std::vector<py::object> values;
    Ty elem;  // the type of the set argument's elements
    for (size_t k = 0; k < args.size(); ++k) {
        const SV &x = args[k];
        if (k == 0 && builtin_takes_set(b->args)) {
            const Sym *s = x.k == SV::Data ? &c_.parser.sym(x.s) : nullptr;
            if (!s || !(s->kind == SK::Set || s->kind == SK::Range) || !s->dims.empty() || s->float_range)
                refuse(t, shown + " needs a set or a range of the model first, not " + kind_name(x));
            values.push_back(s->value);
            elem = s->ty;
            elem.set = elem.range = false;
            if (s->kind == SK::Range) elem.base = Base::Int;
            continue;
        }
        if (builtin_takes_numbers(b->args) && x.k != SV::Num && x.k != SV::Bool)
            refuse(t, shown + " needs numbers, not " + kind_name(x));
        values.push_back(key(x.k == SV::Bool ? num(x.b ? 1 : 0) : x, t));
    }
    py::object r;
    try {
        r = b->eval(py::dict(), m, values);
    } catch (py::error_already_set &err) {
        if (err.matches(PyExc_MemoryError) || err.matches(PyExc_RecursionError) || err.matches(PyExc_KeyboardInterrupt))
            throw;
        // the evaluator's message without the error class's prefix
        std::string why = qcore::str(err.value());
        if (why.rfind("Semantic Error: ", 0) == 0) why = why.substr(16);
        refuse(t, shown + ": " + why);
    }
    return from_py(r, b->result == BuiltinResult::Element ? elem : Ty{}, t);
}

}  // namespace qc::script
