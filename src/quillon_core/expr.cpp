// Expressions of an OPL model: precedence climbing over the token stream,
// name resolution, folding of data-only parts, and the nodes the generator reads.
#include <algorithm>
#include <cmath>

#include "compiler.hpp"

namespace qc {

namespace {

// Appends each id of from that is not already in into, then sorts, so the result is the sorted
// union with no repeats as long as into had none. For example, into {3,1} and from {1,2} become
// {3,1,2} and then {1,2,3}.
void merge_free(std::vector<int> &into, const std::vector<int> &from) {
    for (int f : from)
        if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(f);
    std::sort(into.begin(), into.end());
}

// Joins the flags of two operands. var, internal and texty are OR-ed, and the free index ids are
// merged. The position is taken from a. The node and the type stay default, and every caller sets
// them afterwards.
Ex combine(const Ex &a, const Ex &b) {
    Ex r;
    r.var = a.var || b.var;
    r.free = a.free;
    merge_free(r.free, b.free);
    r.internal = a.internal || b.internal;
    r.texty = a.texty || b.texty;
    r.line = a.line;
    r.col = a.col;
    return r;
}

// Scalar Int, Float and Bool values count as numbers, and so does an untyped value (Base::None).
// Sets, ranges, strings and tuples do not.
bool numeric(const Ty &t) { return t.scalar() && (t.base == Base::Int || t.base == Base::Float || t.base == Base::Bool || t.base == Base::None); }

}  // namespace

// Walks scope from the most recently bound index outward, so an inner index hides an outer one
// with the same user name. Returns the position in iters, or -1 when no index in scope has that
// name.
int Compiler::lookup_iter(const std::string &name) const {
    for (size_t k = scope.size(); k-- > 0;)
        if (iters[scope[k]].user == name) return scope[k];
    return -1;
}

Ex Compiler::expr() {
    qcore::RecursionGuard guard(" while parsing an expression");
    const Token &t = tok();
    Ex e = expr_ternary();
    if (at("..")) {
        ++p;
        Ex hi = expr_ternary();
        return make_range(e, hi, t);
    }
    return e;
}

// Builds an internal "_range" node of integer type. Both bounds must be data-only numbers and not
// floats. For example, 1..n with n an int parameter passes, 1..2.5 fails, and 1..x with x a
// decision variable fails through var_fail.
Ex Compiler::make_range(Ex e, Ex hi, const Token &t) {
    Ex r = combine(e, hi);
    r.node = node("_range");
    r.node["start"] = e.node;
    r.node["end"] = hi.node;
    r.node["_line"] = py::int_(t.line);
    r.internal = true;
    r.ty.range = true;
    r.ty.base = Base::Int;
    r.line = t.line;
    r.col = t.col;
    if (e.var || hi.var) var_fail(t, "a range must not depend on decision variables");
    if (!numeric(e.ty) || !numeric(hi.ty) || e.ty.base == Base::Float || hi.ty.base == Base::Float)
        fail(t, "range bounds must be integers");
    return finish(r);
}

// Both branches recurse into expr_ternary, so a ? b : c ? d : e reads as a ? b : (c ? d : e). The
// result takes the then-branch's type and becomes Float when either branch is Float. It is boolean
// only when both branches are.
Ex Compiler::expr_ternary() {
    Ex c = expr_implies();
    if (at("?")) {
        const Token &t = tok();
        ++p;
        Ex a = expr_ternary();
        expect(":", "in the conditional expression");
        Ex b = expr_ternary();
        if (c.var) var_fail(t, "the condition of '?:' must not depend on decision variables");
        Ex r = combine(c, a);
        Ex r2 = combine(r, b);
        r2.ty = a.ty;
        if (a.ty.base == Base::Float || b.ty.base == Base::Float) r2.ty.base = Base::Float;
        r2.boolean = a.boolean && b.boolean;
        // When any part holds decision variables, the condition and both branches go through gen.
        // internal is cleared so the conditional is no longer marked for the front end alone.
        if (r2.var) {
            c = gen(c, t);
            a = gen(a, t);
            b = gen(b, t);
            r2.internal = false;
        }
        r2.node = node("conditional");
        r2.node["condition"] = c.node;
        r2.node["then"] = a.node;
        r2.node["else"] = b.node;
        return finish(r2);
    }
    return c;
}

// Right-associative: the right side recurses into expr_implies, so a => b => c is a => (b => c).
Ex Compiler::expr_implies() {
    Ex l = expr_or();
    if (at("=>")) {
        const Token &t = tok();
        ++p;
        Ex r = expr_implies();
        return binop("=>", l, r, t);
    }
    return l;
}

// Left-associative. The keyword or is accepted as a spelling of || and becomes the same "||"
// operator.
Ex Compiler::expr_or() {
    Ex l = expr_and();
    while (at("||") || at("or")) {
        const Token &t = tok();
        ++p;
        Ex r = expr_and();
        l = binop("||", l, r, t);
    }
    return l;
}

// Left-associative, and binds tighter than ||. The keyword and is folded into "&&".
Ex Compiler::expr_and() {
    Ex l = expr_cmp();
    while (at("&&") || at("and")) {
        const Token &t = tok();
        ++p;
        Ex r = expr_cmp();
        l = binop("&&", l, r, t);
    }
    return l;
}

// Comparisons chain left to right, so a < b < c becomes (a < b) < c. Membership needs two tokens
// of lookahead for "not in". A "not" that is not followed by "in" ends the loop here. Because the
// right side is a set-operator expression, x in A union B reads as x in (A union B).
Ex Compiler::expr_cmp() {
    Ex l = expr_setop();
    for (;;) {
        const Token &t = tok();
        if (at("==") || at("!=") || at("<=") || at(">=") || at("<") || at(">")) {
            std::string op(tt());
            ++p;
            Ex r = expr_setop();
            l = binop(op, l, r, t);
        } else if (at("in") || (at("not") && at("in", 1))) {
            bool neg = at("not");
            p += neg ? 2 : 1;
            Ex r = expr_setop();
            l = binop(neg ? "not in" : "in", l, r, t);
        } else {
            return l;
        }
    }
}

// Set operators bind looser than + and - but tighter than comparisons. For example, A union B diff
// C is (A union B) diff C.
Ex Compiler::expr_setop() {
    Ex l = expr_add();
    while (at("union") || at("inter") || at("diff") || at("symdiff")) {
        const Token &t = tok();
        std::string op(tt());
        ++p;
        Ex r = expr_add();
        l = binop(op, l, r, t);
    }
    return l;
}

Ex Compiler::expr_add() {
    Ex l = expr_mul();
    while (at("+") || at("-")) {
        const Token &t = tok();
        std::string op(tt());
        ++p;
        Ex r = expr_mul();
        l = binop(op, l, r, t);
    }
    return l;
}

// Left-associative. % is renamed to mod here, so binop sees only one name for the remainder.
Ex Compiler::expr_mul() {
    Ex l = expr_pow();
    while (at("*") || at("/") || at("div") || at("mod") || at("%")) {
        const Token &t = tok();
        std::string op(tt());
        if (op == "%") op = "mod";
        ++p;
        Ex r = expr_pow();
        l = binop(op, l, r, t);
    }
    return l;
}

// Right-associative, so 2^3^2 is 2^(3^2). Its operands are unary expressions, so -2^2 reads as
// (-2)^2.
Ex Compiler::expr_pow() {
    Ex l = expr_unary();
    if (at("^")) {
        const Token &t = tok();
        ++p;
        Ex r = expr_pow();
        return binop("^", l, r, t);
    }
    return l;
}

// Unary minus, plus and logical not. Each recurses into expr_unary, so chains like - - x or !!b
// work.
Ex Compiler::expr_unary() {
    qcore::RecursionGuard guard(" while parsing an expression");
    const Token &t = tok();
    if (at("-")) {
        ++p;
        Ex v = expr_unary();
        if (!numeric(v.ty)) fail(t, "'-' needs a number");
        // A negated numeric literal is folded into a new literal. For example, -5 becomes a number
        // node holding -5, so later checks for "number" nodes, such as parentheses and index
        // conversion, still see a literal.
        if (is_type(v.node, "number")) {
            py::object val = v.node["value"];
            v.node = num_lit(qcore::steal(PyNumber_Negative(val.ptr())));
            return v;
        }
        if (v.var) v = gen(v, t);
        Ex r = v;
        r.node = node("uminus");
        r.node["value"] = v.node;
        r.boolean = false;
        // Negating a boolean yields an integer: -b with b Bool gives an Int expression.
        if (r.ty.base == Base::Bool) r.ty.base = Base::Int;
        return finish(r);
    }
    if (at("+")) {
        ++p;
        return expr_unary();
    }
    // "not in" is left to expr_cmp. Only a not that does not start "not in" is a logical negation
    // here.
    if (at("!") || (at("not") && !at("in", 1))) {
        ++p;
        Ex v = expr_unary();
        // A bare boolean decision variable under ! is first rewritten by truth_of into its "== 1"
        // test.
        if (v.var) v = truth_of(gen(v, t));
        Ex r = v;
        r.node = node("not");
        r.node["value"] = v.node;
        r.node["sem_type"] = "boolean";
        r.boolean = true;
        r.ty = Ty{Base::Bool};
        return finish(r);
    }
    return expr_postfix();
}

// Loops so that chains such as a[i][j].f[k] apply left to right. All comma-separated indices
// inside one pair of brackets reach index_expr in a single call.
Ex Compiler::expr_postfix() {
    Ex e = expr_primary();
    for (;;) {
        const Token &t = tok();
        if (at("[")) {
            ++p;
            std::vector<Ex> idx;
            for (;;) {
                idx.push_back(expr());
                if (!accept(",")) break;
            }
            expect("]");
            e = index_expr(e, std::move(idx), t);
        } else if (at(".") && tok(1).kind == Tk::Ident) {
            ++p;
            std::string f = expect_ident("a field name");
            e = field_expr(e, f, t);
        } else {
            return e;
        }
    }
}

// Texts shorter than 18 characters have at most 17 digits and fit in a long long, so they go
// through stoll. Longer texts go through PyLong_FromString, so an integer such as
// 123456789012345678901 keeps its exact value as a Python int.
static py::object int_token(const TokenStream &ts, const Token &t) {
    std::string s(ts.text(t));
    if (s.size() < 18) return py::int_(std::stoll(s));
    return qcore::steal(PyLong_FromString(s.c_str(), nullptr, 10));
}

static py::object float_token(const TokenStream &ts, const Token &t) {
    std::string s(ts.text(t));
    // With no overflow exception given, PyOS_string_to_double returns a large value instead of
    // raising. A result of -1.0 is an error only when a Python error is also set, so a genuine
    // -1.0 literal passes.
    double d = PyOS_string_to_double(s.c_str(), nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) qcore::throw_current();
    return py::float_(d);
}

py::object token_number(const TokenStream &ts, const Token &t) {
    return t.kind == Tk::Int ? int_token(ts, t) : float_token(ts, t);
}

// Parses literals, parentheses, tuple and set literals, keywords and constants, function calls and
// aggregates, and plain names. Its position is copied into e for literal results.
Ex Compiler::expr_primary() {
    const Token &t = tok();
    Ex e;
    e.line = t.line;
    e.col = t.col;
    switch (t.kind) {
        case Tk::Int:
        case Tk::Float:
            ++p;
            e.node = num_lit(token_number(*mts, t));
            e.ty.base = t.kind == Tk::Int ? Base::Int : Base::Float;
            return e;
        case Tk::String: {
            ++p;
            e.node = node("string_literal");
            e.node["value"] = qcore::to_pystr(t.sval);
            e.ty.base = Base::Str;
            e.texty = true;
            return e;
        }
        case Tk::End: fail(t, "unexpected end of input in an expression");
        case Tk::Script: fail(t, "unexpected script block in an expression");
        case Tk::Punct: {
            if (at("(")) {
                ++p;
                Ex inner = expr();
                expect(")", "to close '('");
                // Redundant parentheses are dropped around literals, non-scalar values and arrays.
                // Any other parenthesized expression keeps an explicit node, which carries the
                // boolean marker when the inner expression is boolean.
                if (is_type(inner.node, "number") || is_type(inner.node, "string_literal") ||
                    is_type(inner.node, "boolean_literal") || !inner.ty.scalar() || inner.arr)
                    return inner;
                Ex r = inner;
                r.node = node("parenthesized_expression");
                r.node["expression"] = inner.node;
                if (inner.boolean) r.node["sem_type"] = "boolean";
                return r;
            }
            // '<' here always starts a tuple literal and '{' a set literal, since a comparison or
            // block cannot begin an operand.
            if (at("<")) return tuple_literal(t);
            if (at("{")) return set_literal(t);
            fail(t, "unexpected " + shown_token(t) + " in an expression");
        }
        case Tk::Ident: break;
    }
    std::string w(tt());
    ++p;
    if (w == "true" || w == "false") {
        e.node = node("boolean_literal");
        e.node["value"] = py::bool_(w == "true");
        e.node["sem_type"] = "boolean";
        e.ty.base = Base::Bool;
        e.boolean = true;
        return e;
    }
    if (w == "infinity") {
        // infinity is a Float literal holding HUGE_VAL.
        e.node = num_lit(py::float_(HUGE_VAL));
        e.ty.base = Base::Float;
        return e;
    }
    if (w == "maxint") {
        // maxint is the largest 32-bit signed integer, as an Int literal.
        e.node = num_lit(py::int_(2147483647));
        e.ty.base = Base::Int;
        return e;
    }
    if (w == "piecewise" || w == "pwl")
        semantic_error("piecewise-linear function at line " + std::to_string(t.line) + " is not supported", t.line);
    // A name followed by '(' is a built-in only when no index in scope and no declared symbol has
    // that name. A user declaration therefore hides sum, max, card and the rest. Aggregates go to
    // aggregate, constraint-programming globals are rejected, and everything else goes to call,
    // which checks its own list.
    bool paren = at("(");
    if (paren && lookup_iter(w) < 0 && !syms.count(w)) {
        if (w == "sum" || w == "prod" || w == "max" || w == "min" || w == "and" || w == "or" || w == "count")
            return aggregate(t, w);
        if (w == "piecewise" || w == "pwl")
            semantic_error("piecewise-linear function at line " + std::to_string(t.line) + " is not supported", t.line);
        if (w == "alldifferent" || w == "allDifferent" || w == "allowedAssignments" || w == "forbiddenAssignments" ||
            w == "inverse" || w == "pack" || w == "lex" || w == "element" || w == "allMinDistance" ||
            w == "endBeforeStart" || w == "noOverlap")
            semantic_error("'" + w + "' at line " + std::to_string(t.line) +
                               ": constraint programming constraints are not supported",
                           t.line);
        return call(t, w);
    }
    // forall is only valid as a statement, so it is rejected before it could be looked up as a
    // symbol.
    if (w == "forall") fail(t, "'forall' is a constraint statement, not an expression");
    return name_ref(t, w);
}

// Renders a token for error messages. End of input and strings get descriptive forms, and any
// other token is shown quoted as written.
std::string Compiler::shown_token(const Token &t) const {
    switch (t.kind) {
        case Tk::End: return "end of input";
        case Tk::String: return "string " + qcore::str_literal(t.sval);
        default: return "'" + std::string(mts->text(t)) + "'";
    }
}

// Resolves a name. Indices in scope come first, then declared symbols. For an index, free holds
// the id of the index itself, or of the hidden tuple index for a pattern name. Any expression
// reading the name therefore records which loop it depends on.
Ex Compiler::name_ref(const Token &t, const std::string &w) {
    Ex e;
    e.line = t.line;
    e.col = t.col;
    int id = lookup_iter(w);
    if (id >= 0) {
        const Iter &it = iters[id];
        // A name bound by a tuple pattern such as <a,b> in T becomes a field access on the hidden
        // tuple index. The field is the declared field at that position, not the user's name. The
        // base carries the tuple type as sem_type, which index_node later uses to recognise whole
        // patterns.
        if (it.pattern) {
            const Iter &tv = iters[it.tuple_iter];
            py::dict base = node("name");
            base["value"] = py::str(tv.name);
            base["sem_type"] = py::str(tv.ty.tuple);
            e.node = node("field_access");
            e.node["base"] = base;
            e.node["field"] = py::str(it.field);
            e.free = {it.tuple_iter};
        } else {
            e.node = node("name");
            e.node["value"] = py::str(it.name);
            e.free = {id};
        }
        e.ty = it.ty;
        // Strings and tuples are marked texty. iterator_heads uses this flag to decide whether a
        // filter is tabulated.
        e.texty = it.ty.base == Base::Str || it.ty.base == Base::Tuple;
        return e;
    }
    auto sit = syms.find(w);
    if (sit == syms.end()) fail(t, "'" + w + "' is not declared");
    Sym &s = sit->second;
    switch (s.kind) {
        case SK::TupleType: fail(t, "'" + w + "' is a tuple type, not a value");
        case SK::Label: fail(t, "'" + w + "' is a constraint label, not a value");
        // An indexed dexpr returns a "_dexpr_ref" placeholder whose arr is the number of
        // dimensions. Its arguments are gathered by index_expr, which expands the body once all
        // are given. A scalar dexpr is expanded at once.
        case SK::Dexpr:
            if (!s.dims.empty()) {
                e.sym = w;
                e.arr = static_cast<int>(s.dims.size());
                e.var = s.body_var;
                e.node = node("_dexpr_ref");
                return e;
            }
            return substitute_dexpr(s, {}, t);
        // Every decision variable sets var. The node of a boolean variable array is marked
        // boolean, but e.boolean is set only for a scalar one. Array elements get their flag in
        // index_expr.
        case SK::Dvar:
            e.var = true;
            e.ty = s.ty;
            e.sym = w;
            e.arr = static_cast<int>(s.dims.size());
            e.node = node("name");
            e.node["value"] = py::str(w);
            if (s.boolean) e.node["sem_type"] = "boolean";
            e.boolean = s.boolean && s.dims.empty();
            return e;
        default: break;
    }
    if (!s.emitted && s.kind != SK::Set) {
        // a declaration skipped after the solve
        fail(t, "'" + w + "' reads decision-variable values and cannot be used in the model");
    }
    e.sym = w;
    e.ty = s.ty;
    e.arr = static_cast<int>(s.dims.size());
    e.node = node("name");
    e.node["value"] = py::str(w);
    // Only scalar parameters go through finish here. Arrays, sets and ranges are returned as
    // built, so index_expr and bind_iterator receive the plain name node.
    if (s.kind == SK::Param && s.dims.empty()) return finish(e);
    return e;
}

// x[i][j], a[i,j], a dexpr's arguments, a[i].f
Ex Compiler::index_expr(Ex base, std::vector<Ex> idx, const Token &t) {
    // This branch handles values that are not symbol arrays: sets, and array-valued fields,
    // whether "_field" nodes or subscripts of them that still have dimensions left. It builds a
    // front-end-only "_subscript". The following checks reject names that are neither arrays nor
    // sets, and extra indices on a field.
    bool field_array_value = is_type(base.node, "_field") || (is_type(base.node, "_subscript") && base.arr > 0);
    if (base.arr <= 0 || field_array_value) {
        if (!base.sym.empty() && !base.ty.set && is_type(base.node, "name"))
            fail(t, "'" + base.sym + "' is not an array");
        if (!base.ty.set && !field_array_value) fail(t, "this value is not an array");
        if (field_array_value && static_cast<int>(idx.size()) > base.arr) fail(t, "too many indices");
        // indexing an array-valued field or an array of sets: only the front end reads these
        Ex r = base;
        py::list il;
        py::object inner = base.node;
        if (is_type(base.node, "_subscript") && base.arr > 0) {
            // a[i][j] on an array field: one subscript with all the indices
            for (auto x : py::reinterpret_borrow<py::list>(base.node["index"])) il.append(x);
            inner = base.node["base"];
        }
        for (auto &i : idx) {
            // Each index's flags are merged in, so a decision variable used inside an index makes
            // r.var true, and the var_fail below rejects it.
            r = combine(r, i);
            il.append(i.node);
        }
        r.node = node("_subscript");
        r.node["base"] = inner;
        r.node["index"] = il;
        r.node["_line"] = py::int_(t.line);
        r.internal = true;
        r.ty = base.ty;
        r.texty = base.texty;
        // For an array field, arr counts the dimensions still open. For example, a field with two
        // dimensions indexed as [i] leaves 1. The later [j] then merges both indices into one
        // subscript.
        r.arr = field_array_value ? base.arr - static_cast<int>(idx.size()) : 0;
        if (base.ty.set && base.arr == 0 && !base.sym.empty() && syms[base.sym].dims.empty())
            fail(t, "'" + base.sym + "' is not an array");
        if (base.ty.set) r.ty.set = true;
        if (r.var) var_fail(t, "this indexing cannot be applied to decision variables");
        return finish(r);
    }
    // Fewer indices than dimensions are allowed and leave a partial array with arr > 0. More
    // indices than dimensions fail.
    if (static_cast<int>(idx.size()) > base.arr)
        fail(t, "too many indices for '" + base.sym + "'");
    Sym &s = syms[base.sym];
    // Dexpr arguments build up across brackets, so d[i][j] and d[i,j] both expand with two
    // arguments. For example, with two dimensions, d[i] returns a copy holding pending = [i] and
    // arr 1. Then [j] completes the argument list and calls substitute_dexpr.
    if (s.kind == SK::Dexpr) {
        std::vector<Ex> args = base.pending ? *base.pending : std::vector<Ex>{};
        for (auto &i : idx) args.push_back(i);
        if (static_cast<int>(args.size()) < static_cast<int>(s.dims.size())) {
            Ex r = base;
            r.pending = std::make_shared<std::vector<Ex>>(args);
            r.arr = static_cast<int>(s.dims.size() - args.size());
            return r;
        }
        return substitute_dexpr(s, args, t);
    }
    Ex r = base;
    py::list dims;
    // When the base is already an indexed_name from an earlier bracket, its dimensions are
    // extended. x[i][j] and x[i,j] therefore produce the same node.
    if (is_type(base.node, "indexed_name")) dims = base.node["dimensions"];
    bool readable = true;
    for (auto &i : idx) {
        if (i.var) var_fail(t, "an index must not depend on decision variables");
        r = combine(r, i);
        // Each index goes through gen before index_node converts it, and readable records whether
        // the generator can compute every index by itself.
        i = gen(i, t);
        py::object d = index_node(i);
        readable = readable && index_readable(d);
        dims.append(d);
    }
    r.var = base.var;
    r.arr = base.arr - static_cast<int>(idx.size());
    r.sym = base.sym;
    r.ty = base.ty;
    r.node = node("indexed_name");
    r.node["name"] = py::str(base.sym);
    r.node["dimensions"] = dims;
    // Only a fully indexed element of a boolean decision variable array is boolean. x[i] of a
    // two-dimensional boolean array is not.
    if (s.kind == SK::Dvar && s.boolean && r.arr == 0) {
        r.node["sem_type"] = "boolean";
        r.boolean = true;
    }
    // Arrays of sets switch to a "_subscript" node.
    if (s.kind == SK::Set) {
        r.internal = true;  // arrays of sets are read by the front end only
        r.node = node("_subscript");
        r.node["base"] = base.node;
        py::list il;
        for (auto &i : idx) il.append(i.node);
        r.node["index"] = il;
        r.node["_line"] = py::int_(t.line);
    }
    // Tuple parameter arrays with more than one dimension are left to the front end.
    if (s.kind == SK::Param && s.ty.base == Base::Tuple && s.dims.size() != 1) r.internal = true;
    if (!readable) {
        // an index read from data (p[i] in c[p[i]]): the generator computes
        // indices from loop indices and constants only, so data arrays are
        // read here and decision variables cannot be indexed so
        if (s.kind == SK::Dvar)
            var_fail(t, "decision variable '" + base.sym +
                            "' is indexed by a value computed from data (an array element, a set function, div or mod); "
                            "index it by loop indices and constants with + - *");
        r.internal = true;
    }
    // finish runs only once every dimension is indexed. Partial arrays stay unfinished so that
    // further brackets can extend them.
    if (r.arr == 0) return finish(r);
    return r;
}

// True when the generator can compute an index node by itself: loop indices,
// constants, fields of loop indices and integer arithmetic on them.
bool Compiler::index_readable(const py::handle &n) {
    // Non-dict values, such as raw numbers or strings already embedded in the tree, count as
    // readable. Among dict nodes, only the listed kinds and arithmetic, negation, parentheses and
    // tuples built from them pass. Array elements, calls and "_op" nodes such as div or mod do
    // not. For example, c[i+1] is readable and c[p[i]] is not.
    if (!PyDict_Check(n.ptr())) return true;
    std::string ty = node_type(py::reinterpret_borrow<py::object>(n));
    if (ty == "name_reference_index" || ty == "number_literal_index" || ty == "field_access_index" ||
        ty == "field_access" || ty == "string_literal" || ty == "name" || ty == "number")
        return true;
    if (ty == "binop") return index_readable(n["left"]) && index_readable(n["right"]);
    if (ty == "uminus") return index_readable(n["value"]);
    if (ty == "parenthesized_expression") return index_readable(n["expression"]);
    if (ty == "tuple_literal") {
        for (auto x : py::reinterpret_borrow<py::list>(n["elements"]))
            if (!index_readable(x)) return false;
        return true;
    }
    return false;
}

// The index node of an index expression.
py::object Compiler::index_node(const Ex &e) {
    // Converts a plain name, number or field access into its index form. Any other node is
    // returned unchanged, and index_readable then judges it.
    std::string ty = node_type(e.node);
    if (ty == "name") {
        py::dict d = node("name_reference_index");
        d["name"] = e.node["value"];
        return d;
    }
    if (ty == "number") {
        py::dict d = node("number_literal_index");
        d["value"] = e.node["value"];
        return d;
    }
    if (ty == "field_access") {
        py::dict d = node("field_access_index");
        d["base"] = e.node["base"];
        d["field"] = e.node["field"];
        return d;
    }
    if (ty == "tuple_literal") {
        // <i,j> made of all fields of one pattern's index, in order: that index itself
        py::list el = e.node["elements"];
        std::string base_name;
        size_t n = py::len(el);
        // For example, with T declared as a tuple of fields (from, to) and the pattern <a,b> in T,
        // <a,b> matches the whole hidden index and becomes a reference to it. <b,a>, <a> or a mix
        // of two patterns keeps the tuple_literal node.
        bool whole = n > 0;
        for (size_t k = 0; k < n && whole; ++k) {
            py::object x = el[k];
            if (!is_type(x, "field_access")) {
                whole = false;
                break;
            }
            py::object b = x["base"];
            std::string bn = is_type(b, "name") ? qcore::str(b["value"]) : "";
            if (k == 0) base_name = bn;
            if (bn.empty() || bn != base_name) whole = false;
            else {
                std::string tt2 = qcore::str(qcore::get(b, "sem_type", py::str("")));
                auto it = syms.find(tt2);
                if (it == syms.end() || it->second.fields.size() != n || it->second.fields[k].name != qcore::str(x["field"]))
                    whole = false;
            }
        }
        if (whole) {
            py::dict d = node("name_reference_index");
            d["name"] = py::str(base_name);
            return d;
        }
    }
    return e.node;
}

Ex Compiler::field_expr(Ex base, const std::string &field, const Token &t) {
    // Only a single tuple value has fields. A tuple array must be indexed first. If two fields
    // share a name, the loop keeps the last match.
    if (base.ty.base != Base::Tuple || !base.ty.scalar() || base.arr)
        fail(t, "'." + field + "': only tuples have fields");
    Sym &tt2 = syms[base.ty.tuple];
    const Field *f = nullptr;
    for (auto &x : tt2.fields)
        if (x.name == field) f = &x;
    if (!f) fail(t, "tuple type '" + base.ty.tuple + "' has no field '" + field + "'");
    if (base.var) var_fail(t, "fields of decision variables do not exist");
    if (is_type(base.node, "indexed_name") && f->dims.empty() && !f->ty.set) {
        // a field of an array of tuples: read from an array of that field's values
        auto sit = syms.find(base.sym);
        // For example, s[i].cost with s a parameter array of tuples becomes an indexed_name on a
        // generated parameter array holding only the cost values, indexed by the same dimensions
        // as s[i].
        if (sit != syms.end() && sit->second.kind == SK::Param && !sit->second.dims.empty()) {
            Ex r = base;
            std::string arr = field_array(base.sym, field, t);
            r.node = node("indexed_name");
            r.node["name"] = py::str(arr);
            r.node["dimensions"] = base.node["dimensions"];
            r.sym = arr;
            r.ty = f->ty;
            r.texty = f->ty.base == Base::Str || f->ty.base == Base::Tuple;
            return finish(r);
        }
    }
    Ex r = base;
    py::dict b = base.node;
    if (!is_type(b, "field_access") || true) {
        // The base dict is copied before sem_type is set, so the node held by base, and by
        // anything else sharing it, stays unchanged.
        py::dict copy;
        for (auto kv : b) copy[kv.first] = kv.second;
        copy["sem_type"] = py::str(base.ty.tuple);
        b = copy;
    }
    r.texty = true;
    // A field with dimensions becomes an internal "_field" whose arr and "_dims" record how many
    // indices it still takes. index_expr uses them through its field_array_value case.
    r.node = node(f->dims.empty() ? "field_access" : "_field");
    r.node["base"] = b;
    r.node["field"] = py::str(field);
    r.ty = f->ty;
    r.arr = static_cast<int>(f->dims.size());
    if (!f->dims.empty()) {
        r.internal = true;
        r.node["_line"] = py::int_(t.line);
        r.node["_dims"] = py::int_(static_cast<long long>(f->dims.size()));
    }
    return finish(r);
}

// Extracts one field of a tuple parameter array into a new parameter array of the same shape. The
// result is cached per "array.field" key, so each pair is extracted and emitted once. The new
// symbol is registered in syms so later lookups find it like any declared parameter.
std::string Compiler::field_array(const std::string &arr, const std::string &field, const Token &t) {
    std::string key = arr + "." + field;
    auto found = field_arrays.find(key);
    if (found != field_arrays.end()) return found->second;
    const Sym &s = syms[arr];
    size_t pos = field_pos(s.ty.tuple, field);
    // Walks nested lists, one level per dimension, and takes the tuple element at the field's
    // position. For example, [[(1,"a"),(2,"b")]] with position 1 gives [["a","b"]]. A non-tuple
    // value or a tuple too short for the position fails.
    std::function<py::object(const py::handle &)> pick = [&](const py::handle &v) -> py::object {
        if (PyList_Check(v.ptr())) {
            py::list out;
            for (auto x : py::reinterpret_borrow<py::list>(v)) out.append(pick(x));
            return out;
        }
        if (!PyTuple_Check(v.ptr()) || static_cast<size_t>(PyTuple_GET_SIZE(v.ptr())) <= pos)
            fail(t, "a value of '" + arr + "' does not match its tuple type");
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v.ptr(), static_cast<Py_ssize_t>(pos)));
    };
    std::string name = fresh("_" + arr + "_" + field);
    Sym fs;
    fs.kind = SK::Param;
    fs.ty = syms[s.ty.tuple].fields[pos].ty;
    fs.dims = s.dims;
    fs.line = t.line;
    fs.value = pick(s.value);
    emit_indexed(name, fs.dims, fs.value);
    syms[name] = std::move(fs);
    field_arrays[key] = name;
    return name;
}

// Capture-free copy of a dexpr's body with its parameters replaced by the arguments.
Ex Compiler::substitute_dexpr(const Sym &s, const std::vector<Ex> &args, const Token &t) {
    // Every argument goes through gen and must not hold decision variables. Each parameter maps to
    // two forms: the expression node replaces it as a value, and the index node replaces it in
    // index positions. For example, with the body x[i] + c[i] and the call d[k+1], both x and c
    // are indexed by the binop k+1.
    std::unordered_map<std::string, std::pair<py::object, py::object>> repl;  // name -> (expr node, index node)
    Ex r;
    r.var = s.body_var;
    r.boolean = s.body_bool;
    r.ty = s.body_ty;
    r.internal = s.body_internal;
    r.line = t.line;
    r.col = t.col;
    for (size_t k = 0; k < args.size(); ++k) {
        Ex a = gen(args[k], t);
        if (a.var) var_fail(t, "an index must not depend on decision variables");
        merge_free(r.free, a.free);
        repl[s.params[k]] = {a.node, index_node(a)};
    }
    std::unordered_map<std::string, std::string> renames;
    // A deep copy of lists and dicts. Every use of an argument gets its own nodes, so later edits
    // to one copy, such as setting sem_type, do not reach the others.
    std::function<py::object(const py::handle &)> plain = [&](const py::handle &n) -> py::object {
        qcore::RecursionGuard guard(" while expanding a decision expression");
        if (PyList_Check(n.ptr())) {
            py::list out;
            for (auto x : py::reinterpret_borrow<py::list>(n)) out.append(plain(x));
            return out;
        }
        if (!PyDict_Check(n.ptr())) return py::reinterpret_borrow<py::object>(n);
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(n)) out[kv.first] = plain(kv.second);
        return out;
    };
    std::function<py::object(const py::handle &)> copy = [&](const py::handle &n) -> py::object {
        qcore::RecursionGuard guard(" while expanding a decision expression");
        if (PyList_Check(n.ptr())) {
            py::list out;
            for (auto x : py::reinterpret_borrow<py::list>(n)) out.append(copy(x));
            return out;
        }
        if (!PyDict_Check(n.ptr())) return py::reinterpret_borrow<py::object>(n);
        std::string ty = node_type(n);
        py::dict d = py::reinterpret_borrow<py::dict>(n);
        if (ty == "name") {
            std::string v = qcore::str(d["value"]);
            auto it = renames.find(v);
            if (it != renames.end()) {
                py::dict c;
                for (auto kv : d) c[kv.first] = kv.second;
                c["value"] = py::str(it->second);
                return c;
            }
            auto rp = repl.find(v);
            if (rp != repl.end()) {
                py::object x = plain(rp->second.first);
                // The parameter's boolean or tuple marker in the body is carried over onto the
                // substituted argument.
                if (d.contains("sem_type") && PyDict_Check(x.ptr())) x["sem_type"] = d["sem_type"];
                return x;
            }
        }
        if (ty == "name_reference_index") {
            std::string v = qcore::str(d["name"]);
            auto it = renames.find(v);
            if (it != renames.end()) {
                py::dict c = node("name_reference_index");
                c["name"] = py::str(it->second);
                return c;
            }
            auto rp = repl.find(v);
            if (rp != repl.end()) return plain(rp->second.second);
        }
        // bound indices of sums inside the body get fresh names at each use; each
        // range is read before its own index is bound (it may read earlier ones)
        py::dict out;
        if (d.contains("iterators")) {
            std::vector<std::pair<std::string, std::string>> saved;
            py::list its;
            for (auto e : py::reinterpret_borrow<py::list>(d["iterators"])) {
                std::string old = qcore::str(e["iterator"]);
                py::dict ne;
                ne["range"] = copy(e["range"]);
                auto prev = renames.find(old);
                // The previous rename of each index name is saved, and a sentinel marks names that
                // had none. The restore below runs in reverse, so a nested sum that reuses an
                // outer index name unwinds back to the outer binding.
                saved.emplace_back(old, prev == renames.end() ? std::string("\x01") : prev->second);
                std::string nn = fresh(old);
                renames[old] = nn;
                ne["iterator"] = py::str(nn);
                its.append(ne);
            }
            for (auto kv : d) {
                std::string key = qcore::str(kv.first);
                if (key == "iterators") out[kv.first] = its;
                else out[kv.first] = copy(kv.second);
            }
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
                if (it->second == "\x01") renames.erase(it->first);
                else renames[it->first] = it->second;
            }
            return out;
        }
        for (auto kv : d) out[kv.first] = copy(kv.second);
        return out;
    };
    r.node = copy(s.body);
    // Non-atomic bodies are wrapped in parentheses. Substituting a + b into 2 * d therefore gives
    // 2 * (a + b), not 2 * a + b.
    if (!is_type(r.node, "number") && !is_type(r.node, "name") && !is_type(r.node, "indexed_name") &&
        !is_type(r.node, "parenthesized_expression")) {
        py::dict par = node("parenthesized_expression");
        par["expression"] = r.node;
        if (r.boolean) par["sem_type"] = "boolean";
        r.node = par;
    }
    return finish(r);
}

// Types and builds one binary operation. Arithmetic promotes to Float when either side is Float or
// the operator is /. For example, 3 / 2 is Float, true + 1 is Int, and "a" + "b" stays Str.
// Comparisons and logic give Bool. Set operators keep the left set's type. div and mod become
// Float only from a Float left operand, and ^ becomes Float from either operand.
Ex Compiler::binop(const std::string &op, Ex l, Ex r, const Token &t) {
    Ex e = combine(l, r);
    e.line = t.line;
    e.col = t.col;
    bool cmp = op == "==" || op == "!=" || op == "<=" || op == ">=" || op == "<" || op == ">";
    bool logic = op == "&&" || op == "||" || op == "=>";
    bool arith = op == "+" || op == "-" || op == "*" || op == "/";
    bool set_op = op == "union" || op == "inter" || op == "diff" || op == "symdiff";
    // Whole arrays cannot be operands, so x + y with x an array fails even when y is scalar.
    if (l.arr || r.arr) fail(t, "'" + op + "' cannot be applied to a whole array");
    if (arith) {
        if (!numeric(l.ty) || !numeric(r.ty)) {
            if (!(op == "+" && l.ty.base == Base::Str && r.ty.base == Base::Str))
                fail(t, "'" + op + "' needs numbers");
        }
        e.ty.base = (l.ty.base == Base::Float || r.ty.base == Base::Float || op == "/") ? Base::Float : l.ty.base;
        if (e.ty.base == Base::Bool || e.ty.base == Base::None) e.ty.base = Base::Int;
        if (l.ty.base == Base::Str) e.ty.base = Base::Str;
    } else if (cmp) {
        e.ty = Ty{Base::Bool};
        e.boolean = true;
    } else if (logic) {
        e.ty = Ty{Base::Bool};
        e.boolean = true;
    } else if (set_op) {
        if (!l.ty.set && !l.ty.range) fail(t, "'" + op + "' needs sets");
        e.ty = l.ty;
        e.ty.range = false;
        e.ty.set = true;
        e.internal = true;
    } else if (op == "in" || op == "not in") {
        if (!r.ty.set && !r.ty.range) fail(t, "'" + op + "' needs a set on its right");
        e.ty = Ty{Base::Bool};
        e.boolean = true;
        e.internal = true;
    } else {  // div mod ^
        if (!numeric(l.ty) || !numeric(r.ty)) fail(t, "'" + op + "' needs numbers");
        e.ty.base = (op == "^" && (l.ty.base == Base::Float || r.ty.base == Base::Float)) || l.ty.base == Base::Float
                        ? Base::Float
                        : Base::Int;
        e.internal = true;
    }
    // Operators marked internal, such as set operators, in, div, mod and ^, cannot involve
    // decision variables. For example, x mod 2 with x a variable fails. Arithmetic, comparisons
    // and logic with variables continue through gen.
    if (e.internal && e.var && !arith && !cmp && !logic)
        var_fail(t, "'" + op + "' cannot be applied to decision variables");
    if (e.var) {
        l = gen(l, t);
        r = gen(r, t);
        e.internal = false;
    }
    if (op == "&&" || op == "||") {
        // a boolean variable as an operand of a logical tree: its truth is "b == 1"
        l = truth_of(l);
        r = truth_of(r);
    }
    // There are three node shapes. "binop" is used for arithmetic and comparisons, with
    // comparisons marked boolean. "and", "or" and "implies" are used for logic, and implies
    // carries no boolean marker. "_op" with its line is used for everything the front end
    // evaluates.
    if (arith || cmp) {
        e.node = node("binop");
        e.node["op"] = py::str(op);
        e.node["left"] = l.node;
        e.node["right"] = r.node;
        if (cmp) e.node["sem_type"] = "boolean";
    } else if (logic) {
        e.node = node(op == "&&" ? "and" : op == "||" ? "or" : "implies");
        e.node["left"] = l.node;
        e.node["right"] = r.node;
        if (op != "=>") e.node["sem_type"] = "boolean";
    } else {
        e.node = node("_op");
        e.node["op"] = py::str(op);
        e.node["left"] = l.node;
        e.node["right"] = r.node;
        e.node["_line"] = py::int_(t.line);
    }
    return finish(e);
}

// "b == 1" for a bare boolean decision variable b; any other expression unchanged.
Ex Compiler::truth_of(Ex e) {
    // Skips anything that is not a scalar boolean variable, and any node other than a name or
    // indexed name. For example, b[i] becomes the is_one test on b[i], while b[i] + 1 is left
    // alone.
    if (!e.var || !e.boolean || e.arr) return e;
    std::string ty = node_type(e.node);
    if (ty != "name" && ty != "indexed_name") return e;
    e.node = is_one(e.node);
    return e;
}

Ex Compiler::tuple_literal(const Token &t) {
    // Elements are parsed at the set-operator level, so the closing '>' is never taken as
    // greater-than. A comparison inside a tuple needs parentheses. Decision variables are rejected
    // element by element.
    ++p;  // <
    Ex e;
    e.line = t.line;
    e.col = t.col;
    e.node = node("tuple_literal");
    py::list el;
    std::vector<Ty> tys;
    while (!at(">")) {
        Ex x = expr_setop();
        if (x.var) var_fail(t, "a tuple must not hold decision variables");
        // The flags of each element are merged in, while the tuple_literal node being built is
        // kept.
        Ex c = combine(e, x);
        c.node = e.node;
        e = c;
        el.append(x.node);
        tys.push_back(x.ty);
        if (!accept(",") && !at(">")) fail_here("expected ',' or '>' in the tuple");
    }
    ++p;
    e.node["elements"] = el;
    // its type: the first declared tuple type with as many fields
    e.ty.base = Base::Tuple;
    // The tuple type is chosen by element count alone. For example, <1,"a"> takes whichever type
    // tuple_by_arity holds for 2. When no type of that arity exists, the tuple name stays empty.
    auto found = tuple_by_arity.find(tys.size());
    std::string best = found == tuple_by_arity.end() ? std::string() : found->second;
    e.ty.tuple = best;
    return finish(e);
}

// {1,2,3}, {"a","b"}, {<1,2>}, {} and comprehensions {e | i in S: cond}
Ex Compiler::set_literal(const Token &t) {
    ++p;  // {
    Ex e;
    e.line = t.line;
    e.col = t.col;
    e.internal = true;
    e.ty.set = true;
    // {} yields an empty "_set" whose element type is left untyped.
    if (accept("}")) {
        e.node = node("_set");
        e.node["elements"] = py::list();
        e.node["_line"] = py::int_(t.line);
        return finish(e);
    }
    // Scans ahead without consuming tokens, tracking bracket depth. A '|' at depth 0 marks a
    // comprehension. A closing bracket at depth 0 is the end of this set and stops the search. '<'
    // does not change the depth, so tuples inside do not affect the scan.
    size_t save = p;
    // a comprehension has '|' at depth 0 before the closing brace
    int depth = 0;
    bool comp = false;
    for (size_t k = p; k < mts->toks.size(); ++k) {
        const Token &x = mts->toks[k];
        if (x.kind == Tk::End) break;
        if (x.kind != Tk::Punct) continue;
        std::string_view s = mts->text(x);
        if (s == "{" || s == "(" || s == "[") ++depth;
        else if (s == "}" || s == ")" || s == "]") {
            if (depth == 0) break;
            --depth;
        } else if (s == "|" && depth == 0) {
            comp = true;
            break;
        }
    }
    p = save;
    if (comp) {
        // parse the heads first so the element expression sees the indices
        size_t k = p;
        depth = 0;
        while (true) {
            const Token &x = mts->toks[k];
            std::string_view s = mts->text(x);
            if (x.kind == Tk::Punct && (s == "{" || s == "(" || s == "[")) ++depth;
            if (x.kind == Tk::Punct && (s == "}" || s == ")" || s == "]")) --depth;
            if (x.kind == Tk::Punct && s == "|" && depth == 0) break;
            ++k;
        }
        size_t elem_start = p;
        p = k + 1;
        Head h = iterator_heads(false);
        expect("}", "to close the set");
        size_t after = p;
        p = elem_start;
        Ex x = expr();
        if (!at("|")) fail_here("expected '|' in the set comprehension");
        p = after;
        // The comprehension's own indices are popped only after both the element and the filter
        // are parsed.
        pop_iters(h.ids.size());
        if (x.var) var_fail(t, "a set must not depend on decision variables");
        e.node = node("_setcomp");
        e.node["iterators"] = h.iterators;
        if (h.filter) e.node["index_constraint"] = h.filter->node;
        e.node["expression"] = x.node;
        e.node["_line"] = py::int_(t.line);
        e.free = x.free;
        if (h.filter) merge_free(e.free, h.filter->free);
        merge_free(e.free, h.dom_free);
        // The set's own indices are removed from free, so the set depends only on indices bound
        // outside it.
        std::vector<int> fr;
        for (int f : e.free)
            if (std::find(h.ids.begin(), h.ids.end(), f) == h.ids.end()) fr.push_back(f);
        e.free = fr;
        e.ty = x.ty;
        e.ty.set = true;
        return finish(e);
    }
    py::list el;
    Ty ety;
    while (true) {
        Ex x = expr();
        if (x.var) var_fail(t, "a set must not hold decision variables");
        Ex c = combine(e, x);
        c.node = e.node;
        c.ty = e.ty;
        e = c;
        e.internal = true;
        // The set's element type comes from the first element whose base is set. Later elements
        // only add flags and nodes.
        if (ety.base == Base::None) ety = x.ty;
        el.append(x.node);
        if (accept("}")) break;
        expect(",", "between set elements");
    }
    e.node = node("_set");
    e.node["elements"] = el;
    e.node["_line"] = py::int_(t.line);
    e.ty = ety;
    e.ty.set = true;
    return finish(e);
}

// sum(i in I, j in J: cond) e, and the aggregates only the front end evaluates
Ex Compiler::aggregate(const Token &t, const std::string &op) {
    expect("(");
    // max(a, b) without an index is the least/greatest of a list
    bool heads = (at_ident() && (at("in", 1) || at(",", 1))) || at("<");
    if (heads && at_ident() && at(",", 1)) {
        // i, j in S ... or a list max(a, b)
        size_t k = 0;
        while (tok(k).kind == Tk::Ident && at(",", k + 1)) k += 2;
        heads = tok(k).kind == Tk::Ident && at("in", k + 1);
    }
    // Skips to the '>' that balances the opening '<'. The text is a pattern only when 'in'
    // follows. Otherwise it is a tuple value in a list.
    if (heads && at("<")) {
        // <a,b> in S: a pattern; otherwise a tuple value in a list
        size_t k = 1;
        int depth = 1;
        while (depth > 0 && tok(k).kind != Tk::End) {
            if (at("<", k)) ++depth;
            if (at(">", k)) --depth;
            ++k;
        }
        heads = at("in", k);
    }
    if (!heads) {
        if (op != "max" && op != "min") fail(t, "'" + op + "' needs indices: " + op + "(i in S) ...");
        // Only max and min have a list form. p steps back onto the '(' consumed above, so call
        // parses the argument list again as maxl or minl.
        --p;
        return call(t, op == "max" ? "maxl" : "minl");
    }
    // Only sum heads are visible to the generator. Every other aggregate is evaluated by the front
    // end.
    bool visible = op == "sum";
    Head h = iterator_heads(visible);
    expect(")");
    // GuardScope keeps this filter in guards for the rest of this call, which covers the parsing
    // of the body.
    GuardScope guard(guards, h.filter);
    Ex body = expr_unary_for_aggregate();
    // The aggregate's indices leave scope right after the body, so text after the aggregate cannot
    // see them.
    pop_iters(h.ids.size());
    Ex e = body;
    e.line = t.line;
    e.col = t.col;
    if (h.filter) {
        Ex c = combine(e, *h.filter);
        c.node = e.node;
        c.ty = e.ty;
        c.boolean = e.boolean;
        e = c;
    }
    // The aggregate is internal when its body, its heads or its filter are, and always when it is
    // not a sum.
    e.internal = body.internal || h.internal || (h.filter && h.filter->internal) || !visible;
    merge_free(e.free, h.dom_free);
    std::vector<int> fr;
    // The aggregate's own indices are dropped from free, as in set comprehensions, leaving only
    // outer indices and those read by the domains.
    for (int f : e.free)
        if (std::find(h.ids.begin(), h.ids.end(), f) == h.ids.end()) fr.push_back(f);
    e.free = fr;
    if (!numeric(body.ty) && op != "and" && op != "or") fail(t, "'" + op + "' needs a number to aggregate");
    if (op == "sum") {
        if (e.var) {
            body = gen(body, t);
            if (h.filter) h.filter = gen(*h.filter, t);
            // A sum over variables must have heads the generator can iterate. A head whose domain
            // is internal, such as one computed by a set function, fails here.
            if (h.internal) fail(t, "a sum over decision variables must iterate a range or a set known from the data");
            e.internal = false;
        }
        e.node = node("sum");
        e.node["iterators"] = h.iterators;
        e.node["expression"] = body.node;
        if (h.filter) e.node["index_constraint"] = h.filter->node;
        e.boolean = false;
        e.ty = body.ty;
        // A sum of booleans counts them and is therefore Int.
        if (e.ty.base == Base::Bool) e.ty.base = Base::Int;
        return finish(e);
    }
    // Only sum may involve decision variables. Products, max, min, count, and and or of variables
    // are rejected.
    if (e.var) var_fail(t, "'" + op + "' over decision variables is not supported; only 'sum' is linear");
    e.node = node("_agg");
    e.node["op"] = py::str(op);
    e.node["iterators"] = h.iterators;
    e.node["expression"] = body.node;
    if (h.filter) e.node["index_constraint"] = h.filter->node;
    e.node["_line"] = py::int_(t.line);
    e.internal = true;
    e.ty = body.ty;
    // count is always Int, and and or are Bool. max, min and prod keep the body's type, with Bool
    // promoted to Int.
    if (op == "and" || op == "or") {
        e.ty = Ty{Base::Bool};
        e.boolean = true;
    } else if (op == "count") {
        e.ty = Ty{Base::Int};
    } else if (e.ty.base == Base::Bool) {
        e.ty.base = Base::Int;
    }
    return finish(e);
}

Ex Compiler::expr_unary_for_aggregate() {
    // the body of an aggregate binds tighter than + and -: sum(i in I) a[i] + 1 is (sum a[i]) + 1
    return expr_mul();
}

Ex Compiler::call(const Token &t, const std::string &fn) {
    // Only listed names are callable. rand and srand are rejected even though they are listed, so
    // the model stays deterministic.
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
    // Only var, free and internal are taken from the arguments. The type and node are set per
    // function below.
    for (auto &a : args) {
        Ex c = combine(e, a);
        e.var = c.var;
        e.free = c.free;
        e.internal = c.internal;
    }
    // minl and maxl over data the generator can read get their own node directly, typed Float when
    // any argument is Float. When any argument is internal, they fall through to the generic
    // "_call" below.
    if ((fn == "minl" || fn == "maxl") && !e.internal) {
        if (args.empty()) fail(t, "'" + fn + "' needs arguments");
        py::list al;
        bool flt = false;
        for (auto &a : args) {
            if (!numeric(a.ty)) fail(t, "'" + fn + "' needs numbers");
            flt = flt || a.ty.base == Base::Float;
            al.append(a.node);
        }
        if (e.var) var_fail(t, "'" + fn + "' of decision variables is not supported");
        e.node = node(fn.c_str());
        e.node["args"] = al;
        e.ty.base = flt ? Base::Float : Base::Int;
        return finish(e);
    }
    if (e.var) var_fail(t, "'" + fn + "' of decision variables is not supported");
    auto arity = [&](size_t n) {
        if (args.size() != n)
            fail(t, "'" + fn + "' takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
    };
    // card, first, last and asSet take one set or range. ord, next, prev, nextc, prevc and item
    // take a set or range and one more argument. pow takes two arguments. Every other function
    // takes one number.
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
    // For example, card(S) is Int. first(S) of a set of strings is a string. first(1..5) is Int.
    // asSet(1..n) is a set of Int, while asSet of a set keeps that set's type. abs(-2.5) is Float.
    // sqrt, exp, log, pow and the other remaining functions give Float.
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

// ---------------------------------------------------------------------------
// iterator heads: i in S, <a,b> in T, i in 1..n, i, j in S, with ': filter'

Compiler::Head Compiler::iterator_heads(bool visible) {
    // Reads comma-separated heads and binds each index into scope as soon as its domain is parsed,
    // so a later domain may read an earlier index, as in i in I, j in S[i]. The filters are joined
    // with && into h.filter. The caller must pop h.ids.size() indices once it has parsed whatever
    // the indices govern.
    Head h;
    std::vector<Ex> filters;
    for (;;) {
        const Token &t = tok();
        // A pattern such as <a,b> in Arcs binds a hidden index with a fresh name to the tuple set.
        // Each name becomes a pattern index that reads one field of it by position. The set's
        // tuple type must have exactly as many fields as the pattern has names.
        if (at("<")) {
            // tuple pattern
            ++p;
            std::vector<std::pair<std::string, Token>> names;
            while (!accept(">")) {
                const Token &nt = tok();
                names.emplace_back(expect_ident("a name in the tuple pattern"), nt);
                if (!accept(",") && !at(">")) fail_here("expected ',' or '>' in the tuple pattern");
            }
            expect("in");
            const Token &dt = tok();
            Ex dom = expr_setop();
            if (!dom.ty.set || dom.ty.base != Base::Tuple) fail(dt, "a tuple pattern must iterate a set of tuples");
            Sym &tts = syms[dom.ty.tuple];
            if (tts.fields.size() != names.size())
                fail(t, "the pattern has " + std::to_string(names.size()) + " names but tuple type '" + dom.ty.tuple +
                            "' has " + std::to_string(tts.fields.size()) + " fields");
            std::string hidden = fresh("_t");
            bind_iterator(h, hidden, dom, dt, visible);
            int tid = h.ids.back();
            for (size_t k = 0; k < names.size(); ++k) {
                Iter pf;
                pf.user = names[k].first;
                pf.name = names[k].first;
                pf.pattern = true;
                pf.tuple_iter = tid;
                pf.field = tts.fields[k].name;
                pf.ty = tts.fields[k].ty;
                iters.push_back(pf);
                scope.push_back(static_cast<int>(iters.size()) - 1);
                h.ids.push_back(static_cast<int>(iters.size()) - 1);
            }
        } else {
            // `ordered i, j in S`: i comes before j in S
            bool ordered = at("ordered") && tok(1).kind == Tk::Ident;
            if (ordered) ++p;
            std::vector<std::string> names;
            names.push_back(expect_ident("an index name"));
            while (accept(",")) names.push_back(expect_ident("an index name"));
            expect("in", "after the index name");
            const Token &dt = tok();
            Ex dom = expr_setop();
            // The domain is parsed at the set-operator level, so ',' and ':' end it. A following
            // '..' is handled here to build a range.
            if (at("..")) {
                ++p;
                Ex hi = expr_setop();
                dom = make_range(dom, hi, dt);
            }
            // Each name is bound separately to the same domain, so i, j in S gives two independent
            // indices.
            for (auto &n : names) bind_iterator(h, n, dom, dt, visible);
            if (ordered) {
                if (names.size() < 2) fail(t, "'ordered' needs at least two index names");
                auto ord_of = [&](const std::string &n) {
                    Ex a = name_ref(dt, n);
                    Ex o = combine(dom, a);
                    o.node = node("_call");
                    o.node["fn"] = "ord";
                    py::list al;
                    al.append(dom.node);
                    al.append(a.node);
                    o.node["args"] = al;
                    o.node["_line"] = py::int_(dt.line);
                    o.internal = true;
                    o.ty = Ty{Base::Int};
                    return o;
                };
                for (size_t k = 0; k + 1 < names.size(); ++k)
                    filters.push_back(binop("<", ord_of(names[k]), ord_of(names[k + 1]), dt));
            }
        }
        // After a filter, only a ',' continues to further heads. For example, sum(i in I: i > 1, j
        // in J) reads two heads.
        if (accept(":")) {
            const Token &ft = tok();
            Ex f = expr_or_filter();
            if (f.var) var_fail(ft, "a filter must not depend on decision variables");
            filters.push_back(f);
            if (!at(",")) break;
        }
        if (!accept(",")) break;
    }
    // Each widened domain from bind_iterator gets a membership test i in D, placed at the front of
    // the filters. The index iterates a union, and this test keeps only the members of the current
    // domain.
    for (auto &[user, dom] : h.spread) {
        const Token &at = tok();
        Ex self = name_ref(at, user);
        filters.insert(filters.begin(), binop("in", self, dom, at));
    }
    if (!filters.empty()) {
        Ex f = filters[0];
        // The filters are combined left to right with &&, in the order collected.
        for (size_t k = 1; k < filters.size(); ++k) f = binop("&&", f, filters[k], tok());
        if (visible) {
            f = gen(f, tok());
            // comparisons of strings and tuples are decided here, as a table over the indices
            bool tabulable = f.texty && !f.free.empty();
            for (int id : f.free) tabulable = tabulable && iters[id].const_domain && !iters[id].pattern;
            if (tabulable) f = materialize(f, tok());
        }
        h.filter = f;
    }
    return h;
}

// A filter may be a full conditional expression but not a range.
Ex Compiler::expr_or_filter() { return expr_ternary(); }

// Chooses how the generator iterates one index. A named range or scalar set, a constant range, or
// any other constant visible domain gets a constant domain. Other literal ranges are passed as a
// range specifier. A domain that depends on other indices is either widened to a constant union or
// left to the front end as an "_expr_domain".
void Compiler::bind_iterator(Head &h, const std::string &user, const Ex &d, const Token &at, bool visible) {
    if (d.var) var_fail(at, "an index must not iterate over decision variables");
    merge_free(h.dom_free, d.free);
    Iter it;
    it.user = user;
    it.name = user;
    py::dict entry;
    if (!d.sym.empty() && is_type(d.node, "name") && (syms[d.sym].kind == SK::Range || (syms[d.sym].kind == SK::Set && syms[d.sym].dims.empty()))) {
        Sym &s = syms[d.sym];
        it.const_domain = true;
        it.dom = const_domain(d, at);
        it.ty = s.kind == SK::Range ? Ty{Base::Int} : s.ty;
        it.ty.set = false;
        it.range_node = it.dom.range_node();
    } else if (is_type(d.node, "_range")) {
        py::object st = d.node["start"], en = d.node["end"];
        Ex s, e;
        s.node = st;
        e.node = en;
        it.ty = Ty{Base::Int};
        if (d.constant()) {
            it.const_domain = true;
            it.dom = const_domain(d, at);
            it.range_node = it.dom.range_node();
        } else {
            py::dict r = node("range_specifier");
            r["start"] = st;
            r["end"] = en;
            it.range_node = r;
            bool bad = false;
            std::function<void(const py::handle &)> chk = [&](const py::handle &n) {
                if (PyList_Check(n.ptr())) {
                    for (auto x : py::reinterpret_borrow<py::list>(n)) chk(x);
                } else if (PyDict_Check(n.ptr())) {
                    // Underscore-prefixed node types are the ones this file marks internal. A
                    // bound containing one makes the index, and the whole head, internal.
                    if (node_type(n).rfind("_", 0) == 0) bad = true;
                    for (auto kv : py::reinterpret_borrow<py::dict>(n)) chk(kv.second);
                }
            };
            chk(st);
            chk(en);
            it.internal = bad;
            h.internal = h.internal || bad;
        }
    } else if (d.constant() && visible && !data_context) {
        it.const_domain = true;
        it.dom = const_domain(d, at);
        it.ty = d.ty;
        it.ty.set = false;
        it.ty.range = false;
        if (d.ty.range) it.ty = Ty{Base::Int};
        it.range_node = it.dom.range_node();
    } else {
        // a domain that depends on other indices
        if (!d.ty.set && !d.ty.range) fail(at, "an index must iterate over a range or a set");
        bool spread = visible && !data_context && !d.var;
        for (int f : d.free) spread = spread && iters[f].const_domain;
        // Enumerates every combination of the constant domains of the indices the domain reads,
        // evaluates the domain for each, and keeps the distinct elements in first-seen order. For
        // example, with j in S[i], i in {1,2}, S[1] = {a,b} and S[2] = {b,c}, j iterates {a,b,c}.
        // The membership filter later restores S[i]. The work grows with the product of those
        // domain sizes.
        if (spread) {
            // for the generator: iterate the union of the domain's values over the
            // indices it reads, keeping only the members of the current one
            py::list all;
            py::set seen;
            std::vector<int> fr = d.free;
            std::function<void(size_t, Env &)> walk = [&](size_t k, Env &env) {
                if (k == fr.size()) {
                    py::object v = eval(d.node, env);
                    for (auto x : elements_of_value(v, at)) {
                        if (!seen.contains(x)) {
                            seen.add(x);
                            all.append(x);
                        }
                    }
                    return;
                }
                const Iter &o = iters[fr[k]];
                for (size_t j = 0; j < o.dom.size(); ++j) {
                    env.emplace_back(o.name, o.dom.element(j));
                    walk(k + 1, env);
                    env.pop_back();
                }
            };
            Env env;
            walk(0, env);
            Ty ety = d.ty;
            ety.set = false;
            ety.range = false;
            if (d.ty.range) ety = Ty{Base::Int};
            it.const_domain = true;
            it.dom = name_set(all, ety, at.line);
            it.ty = ety;
            it.range_node = it.dom.range_node();
            h.spread.push_back({user, d});
        } else {
        // The domain stays an expression for the front end, so the index and the whole head become
        // internal.
        py::dict r = node("_expr_domain");
        r["expr"] = d.node;
        r["_line"] = py::int_(at.line);
        it.range_node = r;
        it.internal = true;
        h.internal = true;
        it.ty = d.ty;
        it.ty.set = false;
        it.ty.range = false;
        if (d.ty.range) it.ty = Ty{Base::Int};
        }
    }
    // The index is appended to iters and pushed onto scope, which makes it visible to later heads,
    // filters and the body until the caller pops it.
    entry["iterator"] = py::str(it.name);
    entry["range"] = it.range_node;
    h.iterators.append(entry);
    iters.push_back(it);
    int id = static_cast<int>(iters.size()) - 1;
    scope.push_back(id);
    h.ids.push_back(id);
}

}  // namespace qc
