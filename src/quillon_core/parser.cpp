// Statements of an OPL model: declarations, the objective, the constraint
// block and scripting blocks.
#include <algorithm>
#include <cmath>

#include "compiler.hpp"

namespace qc {

py::dict node(const char *type) {
    py::dict d;
    d["type"] = type;
    return d;
}

py::dict num_lit(const py::object &v) {
    py::dict d = node("number");
    d["value"] = v;
    return d;
}

py::dict is_one(const py::object &flag) {
    py::dict b = node("binop");
    b["op"] = "==";
    b["left"] = flag;
    b["right"] = num_lit(py::int_(1));
    b["sem_type"] = "boolean";
    return b;
}

std::string node_type(const py::handle &n) {
    if (!PyDict_Check(n.ptr())) return "";
    PyObject *t = PyDict_GetItemString(n.ptr(), "type");
    if (!t || !PyUnicode_Check(t)) return "";
    const char *s = PyUnicode_AsUTF8(t);
    return s ? s : "";
}

bool is_type(const py::handle &n, const char *type) { return node_type(n) == type; }

Compiler::Compiler(const std::string &model, const std::optional<std::string> &datatext, const std::string &mname,
                   const std::string &dname)
    : msrc(mname, model) {
    mts = std::make_unique<TokenStream>(msrc, false);
    for (auto &w : mts->idents) taken.insert(w);
    if (datatext) {
        dsrc = std::make_unique<Source>(dname, *datatext);
        dts = std::make_unique<TokenStream>(*dsrc, true);
    }
}

const Token &Compiler::tok(size_t k) const {
    size_t i = std::min(p + k, mts->toks.size() - 1);
    return mts->toks[i];
}
std::string_view Compiler::tt(size_t k) const { return mts->text(tok(k)); }
bool Compiler::at(std::string_view t, size_t k) const {
    const Token &x = tok(k);
    return (x.kind == Tk::Punct || x.kind == Tk::Ident) && mts->text(x) == t;
}
bool Compiler::at_ident(size_t k) const { return tok(k).kind == Tk::Ident; }
bool Compiler::accept(std::string_view t) {
    if (at(t)) {
        ++p;
        return true;
    }
    return false;
}

static std::string shown(const TokenStream &ts, const Token &t) {
    switch (t.kind) {
        case Tk::End: return "end of input";
        case Tk::String: return "string " + qcore::str_literal(t.sval);
        case Tk::Script: return "script block";
        default: return "'" + std::string(ts.text(t)) + "'";
    }
}

const Token &Compiler::expect(std::string_view t, const char *what) {
    if (!at(t)) fail_here("expected '" + std::string(t) + "'" + (what ? std::string(" ") + what : "") + ", found " +
                          shown(*mts, tok()));
    return mts->toks[p++];
}

std::string Compiler::expect_ident(const char *what) {
    if (!at_ident()) fail_here(std::string("expected ") + what + ", found " + shown(*mts, tok()));
    return std::string(mts->text(mts->toks[p++]));
}

void Compiler::fail(const Token &t, const std::string &msg) const { syntax_error(msrc, t.line, t.col, msg); }

std::string Compiler::fresh(const std::string &base) {
    for (;;) {
        std::string n = base + "_" + std::to_string(++fresh_counter);
        if (!taken.count(n)) {
            taken.insert(n);
            return n;
        }
    }
}

void Compiler::declare(const std::string &name, const Token &t) {
    if (syms.count(name)) fail(t, "'" + name + "' is declared twice (first at line " + std::to_string(syms[name].line) + ")");
}

// ---------------------------------------------------------------------------

py::tuple Compiler::run() {
    scan_data();
    parse_model();
    // every entry of the data text must belong to a name the model takes from the data
    if (dts) {
        std::vector<std::pair<size_t, std::string>> unused;
        for (auto &[n, e] : dat)
            if (!e.used) unused.emplace_back(e.begin, n);
        if (!unused.empty()) {
            std::sort(unused.begin(), unused.end());
            const DatEntry &e = dat[unused.front().second];
            const std::string &n = unused.front().second;
            auto it = syms.find(n);
            std::string why = it == syms.end() ? "'" + n + "' is not declared in the model"
                                               : "'" + n + "' is not declared with '= ...' in the model";
            syntax_error(*dsrc, e.line, e.col, why);
        }
    }
    // scripting blocks: those that change model data are refused, the others skipped
    for (auto &b : scripts) {
        // scan the script for assignments to declared names
        const std::string &s = b.body;
        uint32_t line = b.body_line;
        std::string prev;
        size_t i = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '\n') {
                ++line;
                ++i;
                continue;
            }
            if (c == '"' || c == '\'') {
                char q = c;
                ++i;
                while (i < s.size() && s[i] != q && s[i] != '\n') i += (s[i] == '\\' ? 2 : 1);
                ++i;
                continue;
            }
            if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                i += 2;
                while (i + 1 < s.size() && !(s[i] == '*' && s[i + 1] == '/')) {
                    if (s[i] == '\n') ++line;
                    ++i;
                }
                i += 2;
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t st = i;
                while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
                std::string w = s.substr(st, i - st);
                bool member = st > 0 && s[st - 1] == '.';
                if (!member && prev != "var" && prev != "function" && prev != "let" && prev != "const") {
                    auto it = syms.find(w);
                    if (it != syms.end() && it->second.kind != SK::TupleType && it->second.kind != SK::Label) {
                        // skip indexing and member access, then look for an assignment
                        size_t k = i;
                        int depth = 0;
                        while (k < s.size()) {
                            char d = s[k];
                            if (d == '[') ++depth;
                            else if (d == ']') --depth;
                            else if (depth == 0 && !(d == ' ' || d == '\t' || d == '.' ||
                                                     std::isalnum(static_cast<unsigned char>(d)) || d == '_'))
                                break;
                            ++k;
                        }
                        bool assign = false;
                        if (k < s.size()) {
                            char d = s[k], e = k + 1 < s.size() ? s[k + 1] : '\0';
                            if (d == '=' && e != '=') assign = true;
                            if ((d == '+' || d == '-' || d == '*' || d == '/' || d == '%') && e == '=') assign = true;
                            if ((d == '+' && e == '+') || (d == '-' && e == '-')) assign = true;
                        }
                        if (assign)
                            semantic_error("execute block" + (b.name.empty() ? std::string() : " '" + b.name + "'") +
                                               " at line " + std::to_string(b.line) + " assigns to the model's name '" +
                                               w + "' (line " + std::to_string(line) +
                                               "); scripting that changes model data is not supported",
                                           line);
                    }
                }
                prev = w;
                continue;
            }
            if (!(c == ' ' || c == '\t' || c == '\r')) prev.clear();
            ++i;
        }
        warn("execute block" + (b.name.empty() ? std::string() : " '" + b.name + "'") + " at line " +
             std::to_string(b.line) + " skipped: scripting runs outside the model");
    }
    if (!objective) {
        py::dict o;
        o["type"] = "minimize";
        o["expression"] = num_lit(py::int_(0));
        objective = o;
    }
    py::dict ast;
    ast["declarations"] = decls;
    ast["objective"] = objective;
    ast["constraints"] = constraints;
    return py::make_tuple(ast, data);
}

void Compiler::parse_model() {
    while (tok().kind != Tk::End) {
        qcore::RecursionGuard guard(" while parsing the model");
        statement();
    }
}

static bool is_type_word(std::string_view w) {
    return w == "int" || w == "float" || w == "string" || w == "boolean";
}

Ty Compiler::parse_type_word(bool allow_plus, bool *plus) {
    const Token &t = tok();
    std::string w = expect_ident("a type");
    Ty ty;
    if (w == "int") ty.base = Base::Int;
    else if (w == "float") ty.base = Base::Float;
    else if (w == "string") ty.base = Base::Str;
    else if (w == "boolean") ty.base = Base::Bool;
    else {
        auto it = syms.find(w);
        if (it == syms.end() || it->second.kind != SK::TupleType) fail(t, "unknown type '" + w + "'");
        ty.base = Base::Tuple;
        ty.tuple = w;
    }
    if (plus) *plus = false;
    if (allow_plus && at("+") && (ty.base == Base::Int || ty.base == Base::Float)) {
        ++p;
        if (plus) *plus = true;
    }
    return ty;
}

void Compiler::statement() {
    const Token &t = tok();
    if (t.kind == Tk::Punct && at(";")) {
        ++p;
        return;
    }
    if (t.kind == Tk::Punct && at("{")) {
        data_decl(Ty{}, t);
        return;
    }
    if (t.kind != Tk::Ident) fail(t, "expected a declaration or statement, found " + shown(*mts, t));
    std::string w(tt());
    if (w == "using") {
        std::string what = tok(1).kind == Tk::Ident ? std::string(tt(1)) : "";
        semantic_error("'using " + what + "' at line " + std::to_string(t.line) +
                           ": constraint programming is not supported; only linear and mixed-integer models are",
                       t.line);
    }
    if (w == "include")
        semantic_error("'include' at line " + std::to_string(t.line) + " is not supported: give the model as one text",
                       t.line);
    if (w == "main")
        semantic_error("'main' block at line " + std::to_string(t.line) +
                           " (flow control) is not supported: the model is solved once as written",
                       t.line);
    if (w == "execute") {
        script_stmt(t);
        return;
    }
    if (w == "tuple") {
        tuple_decl();
        return;
    }
    if (w == "dvar") {
        dvar_decl(t);
        return;
    }
    if (w == "dexpr") {
        dexpr_decl(t);
        return;
    }
    if (w == "minimize" || w == "maximize") {
        objective_stmt(t);
        return;
    }
    if (w == "subject" || w == "constraints") {
        constraint_block(t);
        return;
    }
    if (w == "assert") {
        assert_stmt(t);
        return;
    }
    if (w == "constraint" && tok(1).kind == Tk::Ident) {
        // a label declaration: constraint ct[A][B];
        ++p;
        const Token &nt = tok();
        std::string n = expect_ident("a constraint name");
        declare(n, nt);
        Sym s;
        s.kind = SK::Label;
        s.line = t.line;
        syms[n] = std::move(s);
        int depth = 0;
        while (!(depth == 0 && at(";"))) {
            if (tok().kind == Tk::End) fail_here("expected ';' after the constraint declaration");
            if (at("[")) ++depth;
            if (at("]")) --depth;
            ++p;
        }
        ++p;
        return;
    }
    if (w == "pwl" || w == "piecewise")
        semantic_error("piecewise-linear function at line " + std::to_string(t.line) + " is not supported", t.line);
    if (w == "range" || w == "setof" || is_type_word(w) ||
        (syms.count(w) && syms[w].kind == SK::TupleType)) {
        data_decl(Ty{}, t);
        return;
    }
    if (w == "sorted" || w == "ordered" || w == "reversed") {
        ++p;  // set order qualifiers: sets keep the order of their elements here
        return;
    }
    fail(t, "unexpected " + shown(*mts, t) + ": expected a declaration, an objective or 'subject to'");
}

void Compiler::tuple_decl() {
    const Token &t = tok();
    ++p;
    const Token &nt = tok();
    std::string name = expect_ident("a tuple type name");
    declare(name, nt);
    Sym s;
    s.kind = SK::TupleType;
    s.line = t.line;
    expect("{");
    py::list fields;
    while (!accept("}")) {
        if (tok().kind == Tk::End) fail_here("unbalanced '{': tuple type '" + name + "' is not closed");
        if (at("key")) ++p;
        Field f;
        if (accept("{")) {
            f.ty = parse_type_word(false);
            f.ty.set = true;
            expect("}");
        } else {
            f.ty = parse_type_word(false);
        }
        const Token &ft = tok();
        f.name = expect_ident("a field name");
        for (auto &g : s.fields)
            if (g.name == f.name) fail(ft, "field '" + f.name + "' is declared twice in tuple type '" + name + "'");
        if (at("[")) f.dims = parse_dims(nullptr, nullptr);
        expect(";");
        py::dict fd;
        fd["name"] = py::str(f.name);
        fd["type"] = py::str(f.ty.set ? "set" : f.ty.base == Base::Int   ? "int"
                                            : f.ty.base == Base::Float ? "float"
                                            : f.ty.base == Base::Str   ? "string"
                                            : f.ty.base == Base::Bool  ? "boolean"
                                                                       : f.ty.tuple.c_str());
        fields.append(fd);
        s.fields.push_back(std::move(f));
    }
    accept(";");
    tuple_by_arity.emplace(s.fields.size(), name);
    syms[name] = std::move(s);
    py::dict d = node("tuple_type");
    d["name"] = py::str(name);
    d["fields"] = fields;
    emit_decl(d);
}

// [I][1..n][i in J] or [I, J]: the dimensions of a declaration; index names
// given with `i in` are returned for bound and body expressions.
std::vector<Dom> Compiler::parse_dims(std::vector<std::string> *index_names, std::vector<Ty> *index_tys) {
    std::vector<Dom> dims;
    while (at("[")) {
        ++p;
        for (;;) {
            std::string iname;
            if (at_ident() && at("in", 1)) {
                iname = std::string(tt());
                p += 2;
            }
            const Token &dt = tok();
            Ex d = expr();
            Dom dom = const_domain(d, dt);
            if (index_names) {
                index_names->push_back(iname);
                index_tys->push_back(dom.is_range ? Ty{Base::Int} : dom.elem);
            }
            if (!iname.empty() && !index_names) fail(dt, "an index name is not allowed here");
            dims.push_back(std::move(dom));
            if (!accept(",")) break;
        }
        expect("]");
    }
    return dims;
}

// A dimension or iteration domain known from the data: a named range or set,
// an inline range, or any set expression (kept as a named set of its own).
Dom Compiler::const_domain(const Ex &d, const Token &at) {
    if (!d.constant()) fail(at, "a declaration's dimension must not depend on decision variables or loop indices");
    Dom dom;
    if (!d.sym.empty() && is_type(d.node, "name")) {
        Sym &s = syms[d.sym];
        if (s.kind == SK::Range) {
            dom.is_range = true;
            py::object r = s.value;
            dom.lo = r.attr("start").cast<long long>();
            dom.hi = r.attr("stop").cast<long long>() - 1;
            dom.name = d.sym;
            dom.elem = Ty{Base::Int};
            return dom;
        }
        if (s.kind == SK::Set && s.dims.empty()) {
            dom.elems = s.value;
            dom.name = d.sym;
            dom.elem = s.ty;
            dom.elem.set = false;
            return dom;
        }
    }
    py::object v = eval_const(d, at);
    if (PyRange_Check(v.ptr())) {
        dom.is_range = true;
        dom.lo = v.attr("start").cast<long long>();
        dom.hi = v.attr("stop").cast<long long>() - 1;
        dom.elem = Ty{Base::Int};
        return dom;
    }
    if (!d.ty.set) fail(at, "expected a range or a set");
    if (!PyList_Check(v.ptr())) {
        if (!PyTuple_Check(v.ptr())) fail(at, "expected a range or a set");
        v = qcore::steal(PySequence_List(v.ptr()));
    }
    // a set made by an expression: named here so the generator can iterate it
    Ty elem = d.ty;
    elem.set = false;
    return name_set(py::reinterpret_borrow<py::list>(v), elem, at.line);
}

// A declared name and its dimensions (with the index names given by `i in`).
Compiler::Declared Compiler::declared_name(const char *what) {
    Declared d;
    const Token &nt = tok();
    d.name = expect_ident(what);
    declare(d.name, nt);
    d.dims = parse_dims(&d.inames, &d.itys);
    return d;
}

// Binds one index per dimension (named `i in`, or a fresh name) for a
// declaration's bounds or body; returns their ids, in scope until pop_iters.
std::vector<int> Compiler::bind_dims(const std::vector<Dom> &dims, const std::vector<std::string> &inames,
                                     const std::vector<Ty> &itys) {
    std::vector<int> bound;
    for (size_t d = 0; d < dims.size(); ++d) {
        Iter it;
        it.user = inames[d].empty() ? fresh("_i") : inames[d];
        it.name = it.user;
        it.ty = itys[d];
        it.const_domain = true;
        it.dom = dims[d];
        it.range_node = dims[d].range_node();
        iters.push_back(it);
        scope.push_back(static_cast<int>(iters.size()) - 1);
        bound.push_back(static_cast<int>(iters.size()) - 1);
    }
    return bound;
}

// A set the front end computed, named so the generator can iterate it.
Dom Compiler::name_set(const py::list &elements, const Ty &elem, uint32_t line) {
    std::string n = fresh("_set");
    Sym s;
    s.kind = SK::Set;
    s.ty = elem;
    s.ty.set = true;
    s.line = line;
    s.value = elements;
    syms[n] = s;
    py::dict decl = node(elem.base == Base::Tuple ? "set_of_tuples_external" : "typed_set_external");
    decl["name"] = py::str(n);
    if (elem.base == Base::Tuple) decl["tuple_type"] = py::str(elem.tuple);
    emit_decl(decl);
    data[py::str(n)] = elements;
    Dom dom;
    dom.elems = elements;
    dom.name = n;
    dom.elem = elem;
    dom.elem.set = false;
    return dom;
}

// An indexed parameter with values the front end computed.
void Compiler::emit_indexed(const std::string &name, const std::vector<Dom> &dims, const py::object &value) {
    py::dict decl = node("parameter_external_indexed");
    decl["name"] = py::str(name);
    py::list dl;
    for (auto &d : dims) dl.append(d.dim_node());
    decl["dimensions"] = dl;
    emit_decl(decl);
    data[py::str(name)] = data_form(value, dims);
}

// int n = ...; float c[I][J] = ...; {string} S = ...; range R = 1..n; Arc a[I] = ...;
void Compiler::data_decl(const Ty &, const Token &start) {
    Ty ty;
    bool nonneg = false;  // int+ and float+ data
    bool is_range = false;
    if (at("range")) {
        ++p;
        is_range = true;
        ty.base = Base::Int;
        ty.range = true;
        if (at("float")) fail_here("float ranges are not supported");
    } else if (at("setof")) {
        ++p;
        expect("(");
        ty = parse_type_word(false);
        expect(")");
        ty.set = true;
    } else if (accept("{")) {
        ty = parse_type_word(false);
        ty.set = true;
        expect("}");
    } else {
        ty = parse_type_word(true, &nonneg);
    }
    const Token &nt = tok();
    Declared dn = declared_name("a name");
    std::string &name = dn.name;
    std::vector<std::string> &inames = dn.inames;
    std::vector<Ty> &itys = dn.itys;
    std::vector<Dom> &dims = dn.dims;
    if (is_range && !dims.empty()) fail(nt, "arrays of ranges are not supported");
    Sym s;
    s.kind = is_range ? SK::Range : (ty.set ? SK::Set : SK::Param);
    s.ty = ty;
    s.dims = dims;
    s.line = start.line;
    expect("=", "in the declaration");
    py::object value;
    bool skipped = false;
    if (at("...") || (at(".") && at(".", 1) && at(".", 2)) || (at("..") && at(".", 1))) {
        // external: from the data text
        while (at(".") || at("..")) ++p;
        value = read_external(name, ty, dims, nt);
    } else if (at("[") || at("#[")) {
        if (dims.empty()) fail_here("an array value needs an array declaration");
        size_t k = p;
        value = parse_value(*mts, k, ty, dims, 0, false);
        p = k;
    } else {
        // computed from data: an expression, per element for indexed declarations
        std::vector<int> bound = bind_dims(dims, inames, itys);
        bool any_name = false;
        for (auto &n : inames) any_name = any_name || !n.empty();
        const Token &et = tok();
        Ex e;
        size_t scope_size = scope.size() - bound.size();
        lenient_var = model_seen;
        data_context = true;
        size_t expr_start = p;
        try {
            e = expr();
        } catch (PostSolveSkip &) {
            // reads decision-variable values: skip to the end of the declaration
            lenient_var = false;
            data_context = false;
            scope.resize(scope_size);
            p = expr_start;
            int depth = 0;
            while (tok().kind != Tk::End && !(depth == 0 && at(";"))) {
                if (at("(") || at("[") || at("{")) ++depth;
                if (at(")") || at("]") || at("}")) --depth;
                ++p;
            }
            e.var = true;
            bound.clear();
        }
        lenient_var = false;
        data_context = false;
        pop_iters(bound.size());
        if (e.var) {
            if (model_seen) {
                warn("declaration of '" + name + "' at line " + std::to_string(start.line) +
                     " skipped: it reads decision-variable values after the solve");
                skipped = true;
            } else {
                fail(et, "'" + name + "' is data but its value reads decision variables (use 'dexpr')");
            }
        }
        if (!skipped) {
            if (dims.empty()) {
                if (!e.constant()) fail(et, "the value of '" + name + "' depends on loop indices");
                value = eval_const(e, et);
            } else if (!any_name && e.arr == static_cast<int>(dims.size())) {
                // a whole array given by another array's name
                value = eval_const(e, et);
            } else {
                // one value per combination of the indices
                std::function<py::object(size_t, Env &)> fill = [&](size_t d, Env &env) -> py::object {
                    if (d == dims.size()) {
                        py::object v = eval(e.node, env);
                        return v;
                    }
                    py::list out;
                    size_t n = dims[d].size();
                    for (size_t k = 0; k < n; ++k) {
                        env.emplace_back(iters[bound[d]].name, dims[d].element(k));
                        out.append(fill(d + 1, env));
                        env.pop_back();
                    }
                    return out;
                };
                Env env;
                try {
                    value = fill(0, env);
                } catch (py::error_already_set &err) {
                    if (err.matches(front_syntax_error()) || err.matches(front_semantic_error())) throw;
                    semantic_error("cannot compute '" + name + "' (line " + std::to_string(et.line) +
                                       "): " + qcore::str(err.value()),
                                   et.line);
                }
            }
            value = check_value(value, ty, et);
        }
    }
    accept(";") || (expect(";"), true);
    if (nonneg && !skipped) {
        std::function<void(const py::handle &)> check = [&](const py::handle &v) {
            if (PyList_Check(v.ptr())) {
                for (auto x : py::reinterpret_borrow<py::list>(v)) check(x);
            } else if (PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
                fail(nt, "'" + name + "' is declared non-negative but has the value " + qcore::repr(v));
            }
        };
        check(value);
    }
    if (skipped) {
        s.emitted = false;
        syms[name] = std::move(s);
        return;
    }
    s.value = value;
    // the node the generator reads
    if (is_range) {
        py::dict d = node("range_declaration_inline");
        d["name"] = py::str(name);
        d["start"] = num_lit(value.attr("start"));
        d["end"] = num_lit(py::int_(value.attr("stop").cast<long long>() - 1));
        emit_decl(d);
    } else if (ty.set && dims.empty()) {
        py::dict d = node(ty.base == Base::Tuple ? "set_of_tuples_external" : "typed_set_external");
        d["name"] = py::str(name);
        if (ty.base == Base::Tuple) d["tuple_type"] = py::str(ty.tuple);
        emit_decl(d);
        data[py::str(name)] = value;
    } else if (ty.set) {
        // arrays of sets serve the front end's own evaluation only
        s.emitted = false;
    } else if (ty.base == Base::Tuple && dims.size() == 1 && !dims[0].is_range) {
        py::dict d = node("tuple_array_external");
        d["name"] = py::str(name);
        d["tuple_type"] = py::str(ty.tuple);
        d["index_set"] = py::str(dims[0].name);
        emit_decl(d);
        data[py::str(name)] = value;
    } else if (dims.empty()) {
        py::dict d = node("parameter_external");
        d["name"] = py::str(name);
        emit_decl(d);
        data[py::str(name)] = value;
    } else {
        emit_indexed(name, dims, value);
    }
    syms[name] = std::move(s);
}

void Compiler::dvar_decl(const Token &start) {
    ++p;
    if (at("interval") || at("sequence") || at("cumulFunction") || at("stateFunction"))
        semantic_error("'dvar " + std::string(tt()) + "' at line " + std::to_string(start.line) +
                           ": constraint programming variables are not supported",
                       start.line);
    bool plus = false;
    const Token &tyt = tok();
    Ty ty = parse_type_word(true, &plus);
    if (ty.base == Base::Str || ty.base == Base::Tuple) fail(tyt, "decision variables are int, float or boolean");
    std::string vt = ty.base == Base::Int ? (plus ? "int+" : "int") : ty.base == Base::Float ? (plus ? "float+" : "float")
                                                                                            : "boolean";
    const Token &nt = tok();
    Declared dn = declared_name("a variable name");
    std::string &name = dn.name;
    std::vector<std::string> &inames = dn.inames;
    std::vector<Ty> &itys = dn.itys;
    std::vector<Dom> &dims = dn.dims;
    Sym s;
    s.kind = SK::Dvar;
    s.ty = ty;
    s.dims = dims;
    s.line = start.line;
    s.boolean = ty.base == Base::Bool;
    s.var_type = vt;
    syms[name] = s;
    py::dict d = node(dims.empty() ? "dvar" : "dvar_indexed");
    d["name"] = py::str(name);
    d["var_type"] = py::str(vt);
    if (!dims.empty()) {
        py::list dl;
        for (auto &dm : dims) dl.append(dm.dim_node());
        d["dimensions"] = dl;
    }
    emit_decl(d);
    if (accept("in")) {
        // bounds, possibly per index: they become bound constraints
        std::vector<int> bound = bind_dims(dims, inames, itys);
        py::list its;
        for (int id : bound) {
            py::dict entry;
            entry["iterator"] = py::str(iters[id].name);
            entry["range"] = iters[id].range_node;
            its.append(entry);
        }
        const Token &bt = tok();
        Ex lo = expr_add();
        expect("..", "between the bounds");
        Ex hi = expr_add();
        if (lo.var || hi.var) fail(bt, "bounds of '" + name + "' must not depend on decision variables");
        lo = gen(lo, bt);
        hi = gen(hi, bt);
        Ex ref;
        if (dims.empty()) {
            ref = name_ref(nt, name);
        } else {
            std::vector<Ex> idx;
            for (int id : bound) {
                Ex ie;
                ie.node = node("name");
                ie.node["value"] = py::str(iters[id].name);
                ie.free = {id};
                ie.ty = iters[id].ty;
                idx.push_back(ie);
            }
            Ex base = name_ref(nt, name);
            ref = index_expr(base, idx, nt);
        }
        pop_iters(bound.size());
        py::list rows;
        auto infinite = [](const Ex &e, int sign) {
            if (!is_type(e.node, "number")) return false;
            py::object v = e.node["value"];
            if (!qcore::is_float(v)) return false;
            double x = PyFloat_AsDouble(v.ptr());
            return std::isinf(x) && (x > 0) == (sign > 0);
        };
        if (!infinite(lo, -1)) {
            py::dict c = node("constraint");
            c["op"] = ">=";
            c["left"] = ref.node;
            c["right"] = lo.node;
            rows.append(c);
        }
        if (!infinite(hi, 1)) {
            py::dict c = node("constraint");
            c["op"] = "<=";
            c["left"] = dims.empty() ? ref.node : ref.node;
            c["right"] = hi.node;
            rows.append(c);
        }
        if (dims.empty()) {
            for (auto c : rows) constraints.append(c);
        } else if (py::len(rows) > 0) {
            py::dict f = node("forall_constraint");
            f["iterators"] = its;
            f["constraints"] = rows;
            constraints.append(f);
        }
    }
    expect(";");
}

void Compiler::dexpr_decl(const Token &start) {
    ++p;
    bool plus = false;
    parse_type_word(true, &plus);
    Declared dn = declared_name("a decision expression name");
    std::string &name = dn.name;
    std::vector<Dom> &dims = dn.dims;
    Sym s;
    s.kind = SK::Dexpr;
    s.dims = dims;
    s.line = start.line;
    std::vector<int> bound = bind_dims(dims, dn.inames, dn.itys);
    for (int id : bound) s.params.push_back(iters[id].name);
    expect("=");
    const Token &et = tok();
    Ex e = expr();
    e = gen(e, et);
    pop_iters(bound.size());
    for (int f : e.free)
        if (std::find(bound.begin(), bound.end(), f) == bound.end())
            fail(et, "the decision expression '" + name + "' reads a loop index it does not declare");
    expect(";");
    s.body = e.node;
    s.body_var = e.var;
    s.body_bool = e.boolean;
    s.body_ty = e.ty;
    s.body_internal = e.internal;
    syms[name] = std::move(s);
    py::dict d = node(dims.empty() ? "dexpr" : "dexpr_indexed");
    d["name"] = py::str(name);
    emit_decl(d);
}

void Compiler::objective_stmt(const Token &start) {
    std::string sense(tt());
    ++p;
    if (objective) fail(start, "a second objective (the first is at line " + std::to_string(objective_line) + ")");
    if (at("staticLex") || at("staticLexFull"))
        semantic_error("lexicographic objectives (line " + std::to_string(start.line) + ") are not supported",
                       start.line);
    const Token &et = tok();
    Ex e = expr();
    e = gen(e, et);
    if (!e.ty.scalar() || e.arr) fail(et, "the objective must be a number");
    expect(";");
    py::dict o;
    o["type"] = py::str(sense);
    o["expression"] = e.node;
    objective = o;
    objective_line = start.line;
    model_seen = true;
}

void Compiler::constraint_block(const Token &start) {
    if (at("subject")) {
        ++p;
        expect("to", "after 'subject'");
    } else {
        ++p;
    }
    expect("{");
    while (!accept("}")) {
        if (tok().kind == Tk::End) fail(start, "unbalanced '{': the constraint block is not closed");
        qcore::RecursionGuard guard(" while parsing constraints");
        constraint_stmt(constraints);
    }
    accept(";");
    model_seen = true;
}

void Compiler::constraint_stmt(py::list &out) {
    qcore::RecursionGuard guard(" while parsing constraints");
    if (accept(";")) return;
    // a label: name, name[...]... followed by ':'
    if (at_ident()) {
        size_t k = 1;
        bool ok = true;
        while (at("[", k)) {
            int depth = 0;
            do {
                if (tok(k).kind == Tk::End) {
                    ok = false;
                    break;
                }
                if (at("[", k)) ++depth;
                if (at("]", k)) --depth;
                ++k;
            } while (depth > 0);
            if (!ok) break;
        }
        if (ok && at(":", k)) p += k + 1;
    }
    const Token &t = tok();
    if (at("forall")) {
        ++p;
        expect("(");
        Head h = iterator_heads(true);
        expect(")");
        GuardScope guard(guards, h.filter);
        py::list body;
        if (accept("{")) {
            while (!accept("}")) {
                if (tok().kind == Tk::End) fail(t, "unbalanced '{': the forall block is not closed");
                constraint_stmt(body);
            }
            accept(";");
        } else {
            constraint_stmt(body);
        }
        pop_iters(h.ids.size());
        py::dict f = node("forall_constraint");
        f["iterators"] = h.iterators;
        if (h.filter) f["index_constraint"] = h.filter->node;
        f["constraints"] = body;
        out.append(f);
        return;
    }
    if (at("if")) {
        ++p;
        expect("(");
        const Token &ct = tok();
        Ex c = expr();
        expect(")");
        if (c.var) fail(ct, "an 'if' condition must not depend on decision variables; use '=>' for logical rules");
        py::list then_body, else_body;
        auto block = [&](py::list &dst) {
            if (accept("{")) {
                while (!accept("}")) {
                    if (tok().kind == Tk::End) fail(t, "unbalanced '{': the if block is not closed");
                    constraint_stmt(dst);
                }
            } else {
                constraint_stmt(dst);
            }
        };
        block(then_body);
        if (accept("else")) block(else_body);
        if (c.constant()) {
            bool truth = qcore::truthy(eval_const(c, ct));
            for (auto c2 : (truth ? then_body : else_body)) out.append(c2);
            return;
        }
        // a condition on loop indices: each branch under a one-pass forall filtered by it
        auto guarded = [&](Ex cond, py::list &body) {
            if (py::len(body) == 0) return;
            cond = gen(cond, ct);
            bool tabulable = cond.texty && !cond.free.empty();
            for (int id : cond.free) tabulable = tabulable && iters[id].const_domain && !iters[id].pattern;
            if (tabulable) cond = materialize(cond, ct);
            py::dict rng = node("range_specifier");
            rng["start"] = num_lit(py::int_(1));
            rng["end"] = num_lit(py::int_(1));
            py::dict entry;
            entry["iterator"] = py::str(fresh("_if"));
            entry["range"] = rng;
            py::list its;
            its.append(entry);
            py::dict f = node("forall_constraint");
            f["iterators"] = its;
            f["index_constraint"] = cond.node;
            f["constraints"] = body;
            out.append(f);
        };
        guarded(c, then_body);
        if (py::len(else_body) > 0) {
            Ex nc = c;
            nc.node = node("not");
            nc.node["value"] = c.node;
            nc.node["sem_type"] = "boolean";
            nc.boolean = true;
            guarded(nc, else_body);
        }
        return;
    }
    Ex e = expr();
    expect(";", "after the constraint");
    add_constraint_from(e, out, t);
}

static bool is_cmp(const std::string &op) {
    return op == "==" || op == "!=" || op == "<=" || op == ">=" || op == "<" || op == ">";
}

void Compiler::add_constraint_from(Ex e, py::list &out, const Token &at) {
    e = gen(e, at);
    py::object n = e.node;
    std::string ty = node_type(n);
    while (ty == "parenthesized_expression") {
        n = n["expression"];
        ty = node_type(n);
    }
    if (ty == "binop") {
        std::string op = qcore::str(n["op"]);
        if (is_cmp(op)) {
            py::object l = n["left"], r = n["right"];
            std::string lt = node_type(l);
            bool chain = lt == "binop" && is_cmp(qcore::str(l["op"])) && op != "==" && op != "!=" &&
                         qcore::str(l["op"]) != "==" && qcore::str(l["op"]) != "!=";
            if (chain) {
                // lo <= e <= hi: two constraints over the middle expression
                py::dict c1 = node("constraint");
                c1["op"] = l["op"];
                c1["left"] = l["left"];
                c1["right"] = l["right"];
                out.append(c1);
                py::dict c2 = node("constraint");
                c2["op"] = py::str(op);
                c2["left"] = l["right"];
                c2["right"] = r;
                out.append(c2);
                return;
            }
            py::dict c = node("constraint");
            c["op"] = py::str(op);
            c["left"] = l;
            c["right"] = r;
            out.append(c);
            return;
        }
    }
    if (ty == "and") {
        // both sides must hold: two constraints
        Ex l, r;
        l.node = n["left"];
        r.node = n["right"];
        l.var = r.var = e.var;
        l.boolean = r.boolean = true;
        add_constraint_from(l, out, at);
        add_constraint_from(r, out, at);
        return;
    }
    if (ty == "implies") {
        py::dict c = node("implication_constraint");
        c["antecedent"] = n["left"];
        c["consequent"] = n["right"];
        out.append(c);
        return;
    }
    if (e.boolean || ty == "boolean_literal") {
        py::dict t = node("boolean_literal");
        t["value"] = py::bool_(true);
        t["sem_type"] = "boolean";
        py::dict c = node("constraint");
        c["op"] = "==";
        c["left"] = n;
        c["right"] = t;
        out.append(c);
        return;
    }
    fail(at, "a constraint must be a comparison or a logical expression");
}

void Compiler::script_stmt(const Token &start) {
    ++p;
    ScriptBlock b;
    b.line = start.line;
    if (at_ident() && tok(1).kind == Tk::Script) {
        b.name = std::string(tt());
        ++p;
    }
    if (tok().kind != Tk::Script) fail_here("expected '{' after 'execute'");
    b.body = tok().sval;
    b.body_line = tok().line;
    ++p;
    accept(";");
    scripts.push_back(std::move(b));
}

void Compiler::assert_stmt(const Token &start) {
    ++p;
    if (at_ident() && at(":", 1)) p += 2;
    const Token &et = tok();
    Ex e = expr();
    expect(";");
    if (e.var) fail(et, "an assert must not read decision variables");
    if (!e.constant()) fail(et, "an assert must be known from the data");
    if (!qcore::truthy(eval_const(e, et)))
        semantic_error("assert at line " + std::to_string(start.line) + " fails on the data", start.line);
}

}  // namespace qc

namespace qc {

namespace {

// The trees and data built here hold no reference cycles; the cyclic
// collector would only rescan them again and again while they grow, so it
// pauses for the compile (and resumes as it was, also on errors).
struct CollectorPause {
    int was_enabled;
    CollectorPause() : was_enabled(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled) PyGC_Enable();
    }
};

}  // namespace

py::tuple compile_texts(const std::string &model, const std::optional<std::string> &data, const std::string &mname,
                        const std::string &dname) {
    CollectorPause pause;
    Compiler c(model, data, mname, dname);
    return c.run();
}

}  // namespace qc
