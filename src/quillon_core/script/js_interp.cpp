// Statements and expressions as ECMAScript (3rd edition, which IBM ILOG Script
// follows) evaluates them: conversions, `==` and `===`, closures, `for ... in`,
// exceptions. A run stops at a step limit with the place it reached.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <ctime>

#include "script/js_interp.hpp"

namespace qc::js {

namespace {

enum class Flow { Normal, Break, Continue, Return };

constexpr long long kMaxArrayLength = 100'000'000;
constexpr int kMaxNesting = 3000;

int32_t to_int32(double d) {
    if (!std::isfinite(d) || d == 0) return 0;
    double t = std::trunc(d);
    double m = std::fmod(t, 4294967296.0);
    if (m < 0) m += 4294967296.0;
    uint32_t u = static_cast<uint32_t>(m);
    return static_cast<int32_t>(u);
}
uint32_t to_uint32(double d) { return static_cast<uint32_t>(to_int32(d)); }

// x % y: the remainder of fmod, exact, with the sign of x. Between integers below 2^53 (loops' indices, counts)
// it is the remainder of their division as integers, which the machine's division finds sooner; a zero keeps
// the sign of x, as fmod's does.
double remainder_of(double x, double y) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (std::fabs(x) < kExact && std::fabs(y) < kExact && y != 0) {
        const long long a = static_cast<long long>(x), b = static_cast<long long>(y);
        if (static_cast<double>(a) == x && static_cast<double>(b) == y) {
            const long long r = a % b;
            return r == 0 ? std::copysign(0.0, x) : static_cast<double>(r);
        }
    }
    return std::fmod(x, y);
}

}  // namespace

std::string date_text(double ms) {
    if (std::isnan(ms)) return "Invalid Date";
    std::time_t t = static_cast<std::time_t>(std::floor(ms / 1000));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %d %Y %H:%M:%S", &tm);
    return buf;
}

long long array_index(const Value &key) {
    if (key.t == Value::Num) {
        double d = key.n;
        if (d >= 0 && d < 4294967295.0 && d == std::floor(d)) return static_cast<long long>(d);
        return -1;
    }
    if (key.t == Value::Str) {
        const std::string &s = key.s;
        if (s.empty() || s.size() > 10) return -1;
        if (s.size() > 1 && s[0] == '0') return -1;
        long long v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        return v < 4294967295LL ? v : -1;
    }
    return -1;
}

std::string key_text(Interp &in, const Value &key) { return key.t == Value::Str ? key.s : in.to_string(key); }

// ---------------------------------------------------------------------------
// The interpreter

struct Runner {
    Interp &in;
    Interp::Impl &im;

    void step(const Node *n) {
        im.line = n->line;
        im.col = n->col;
        if ((++im.steps & (Host::kStepsTold - 1)) == 0) in.host().ran(im.steps);
        if (im.steps > in.limits.max_steps)
            in.fail("the script ran more than " + std::to_string(in.limits.max_steps) +
                    " steps (a loop that never ends?); the environment variable QUILLON_SCRIPT_STEPS raises the limit");
    }

    // ---- names

    Value *find_var(Env *e, const std::string &name) {
        for (; e; e = e->parent) {
            auto it = e->vars.find(name);
            if (it != e->vars.end()) return &it->second;
        }
        return nullptr;
    }

    // The variable a name node reads from scope `e`, remembered on the node for the next look-up from the
    // same scope: a scope's variables are never removed (their slots never move), and the scopes between
    // `e` and the one that holds the name gain no variable once code runs in them (a function's scope,
    // a catch clause's, a named function expression's are filled when made; only the global scope, the
    // outermost, gains names later), so the slot found stays the one a walk would find.
    Value *find_name(const Node *n, Env *e) {
        if (n->found_from == e) return n->found;
        Value *v = find_var(e, n->s);
        if (v) {
            n->found_from = e;
            n->found = v;
        }
        return v;
    }

    Value lookup(const Node *n, Env *e) {
        if (Value *v = find_name(n, e)) return *v;
        return lookup_beyond(n);
    }

    // A name no scope holds: the host's, else the language's, else an error.
    Value lookup_beyond(const Node *n) {
        Value out;
        if (in.host().get_global(in, n->s, out)) return out;
        if (Value *b = im.builtins.find(n->s)) return *b;
        im.line = n->line;
        im.col = n->col;
        in.throw_error("ReferenceError", "'" + n->s + "' is not defined");
    }

    void assign_name(const Node *n, Env *e, const Value &v) {
        if (Value *slot = find_name(n, e)) {
            *slot = v;
            return;
        }
        if (in.host().set_global(in, n->s, v)) return;
        im.global->vars[n->s] = v;  // an undeclared name becomes a global variable
    }

    // ---- statements

    void hoist(const Node *fn, Env *e) {
        for (const std::string &v : fn->hoisted_vars)
            if (!e->vars.count(v)) e->vars.emplace(v, Value::undef());
        for (const Node *f : fn->hoisted_funcs) e->vars[f->s] = Value::obj(make_function(f, e));
    }

    Obj *make_function(const Node *f, Env *scope) {
        Obj *o = in.new_object(Obj::Function);
        o->proto = im.function_proto;
        o->fn = f;
        o->scope = scope;
        o->name = f->s.empty() ? "(anonymous)" : f->s;
        Obj *proto = in.new_object();
        proto->props.set("constructor", Value::obj(o));
        o->props.set("prototype", Value::obj(proto));
        return o;
    }

    Flow exec_list(const std::vector<Node *> &list, Env *e) {
        for (const Node *s : list) {
            Flow f = exec(s, e);
            if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
    }

    // A loop body's flow: true where the loop goes on.
    bool loop_goes_on(Flow f, const std::string &label, Flow &out) {
        if (f == Flow::Break) {
            if (im.jump_label.empty() || im.jump_label == label) {
                im.jump_label.clear();
                out = Flow::Normal;
            } else {
                out = Flow::Break;
            }
            return false;
        }
        if (f == Flow::Continue) {
            if (im.jump_label.empty() || im.jump_label == label) {
                im.jump_label.clear();
                return true;
            }
            out = Flow::Continue;
            return false;
        }
        if (f == Flow::Return) {
            out = Flow::Return;
            return false;
        }
        return true;
    }

    Flow exec(const Node *n, Env *e, const std::string &label = {}) {
        Nested guard(*this);
        step(n);
        switch (n->k) {
        case K::Program:
        case K::Block: return exec_list(n->list, e);
        case K::Empty:
        case K::FuncDecl: return Flow::Normal;
        case K::Var:
            for (size_t i = 0; i < n->names.size(); ++i) {
                if (!n->list[i]) continue;
                Value v = eval(n->list[i], e);
                Value *slot = find_var(e, n->names[i]);
                if (slot) *slot = v;
                else im.global->vars[n->names[i]] = v;
            }
            return Flow::Normal;
        case K::ExprStmt: {
            Value v = eval(n->a, e);
            im.completion = v.t == Value::Num ? v.n : NAN;
            im.last_value = v;
            return Flow::Normal;
        }
        case K::If:
            if (Interp::truthy(eval(n->a, e))) return exec(n->b, e);
            return n->c ? exec(n->c, e) : Flow::Normal;
        case K::While: {
            Flow out = Flow::Normal;
            while (true) {
                step(n);
                if (!Interp::truthy(eval(n->a, e))) break;
                if (!loop_goes_on(exec(n->b, e), label, out)) break;
            }
            return out;
        }
        case K::DoWhile: {
            Flow out = Flow::Normal;
            while (true) {
                step(n);
                if (!loop_goes_on(exec(n->b, e), label, out)) break;
                if (!Interp::truthy(eval(n->a, e))) break;
            }
            return out;
        }
        case K::For: {
            if (n->a) {
                if (n->a->k == K::Var) exec(n->a, e);
                else eval(n->a, e);
            }
            Flow out = Flow::Normal;
            while (true) {
                step(n);
                if (n->b && !Interp::truthy(eval(n->b, e))) break;
                if (!loop_goes_on(exec(n->d, e), label, out)) break;
                if (n->c) eval(n->c, e);
            }
            return out;
        }
        case K::ForIn: return for_in(n, e, label);
        case K::Switch: return switch_stmt(n, e, label);
        case K::Break:
        case K::Continue: im.jump_label = n->s; return n->k == K::Break ? Flow::Break : Flow::Continue;
        case K::Return: im.returned = n->a ? eval(n->a, e) : Value::undef(); return Flow::Return;
        case K::Throw: {
            Value v = eval(n->a, e);
            throw Thrown{v, n->line, n->col, im.chain()};
        }
        case K::Try: return try_stmt(n, e);
        case K::Labeled: {
            Flow f = exec(n->a, e, n->s);
            if ((f == Flow::Break) && im.jump_label == n->s) {
                im.jump_label.clear();
                return Flow::Normal;
            }
            return f;
        }
        default: in.fail("not a statement");
        }
    }

    std::vector<Value> keys_of(const Value &v) {
        std::vector<Value> out;
        if (v.t == Value::Str) {
            for (size_t i = 0; i < v.s.size(); ++i) out.push_back(Value::str(std::to_string(i)));
            return out;
        }
        if (v.t != Value::Object) return out;
        Obj *o = v.o;
        if (o->cls == Obj::Host) return o->host->keys(in);
        if (o->cls == Obj::Array || o->cls == Obj::Arguments)
            for (size_t i = 0; i < o->elems.size(); ++i) out.push_back(Value::str(std::to_string(i)));
        for (const auto &kv : o->props.items)
            if (!kv.first.empty() && !(o->cls == Obj::Function && kv.first == "prototype"))
                out.push_back(Value::str(kv.first));
        return out;
    }

    Flow for_in(const Node *n, Env *e, const std::string &label) {
        Value coll = eval(n->b, e);
        Flow out = Flow::Normal;
        for (const Value &k : keys_of(coll)) {
            step(n);
            if (n->a->k == K::Var) {
                Value *slot = n->a->found_from == e ? n->a->found : find_var(e, n->a->names[0]);
                if (slot) n->a->found_from = e, n->a->found = slot;
                if (slot) *slot = k;
                else im.global->vars[n->a->names[0]] = k;
            } else {
                store(n->a, e, k);
            }
            if (!loop_goes_on(exec(n->c, e), label, out)) break;
        }
        return out;
    }

    Flow switch_stmt(const Node *n, Env *e, const std::string &label) {
        Value v = eval(n->a, e);
        size_t start = n->list.size();
        for (size_t i = 0; i < n->list.size() && start == n->list.size(); ++i)
            if (n->list[i]->a && Interp::strict_equals(v, eval(n->list[i]->a, e))) start = i;
        if (start == n->list.size())
            for (size_t i = 0; i < n->list.size(); ++i)
                if (!n->list[i]->a) start = i;
        for (size_t i = start; i < n->list.size(); ++i) {
            Flow f = exec_list(n->list[i]->list, e);
            if (f == Flow::Break && (im.jump_label.empty() || im.jump_label == label)) {
                im.jump_label.clear();
                return Flow::Normal;
            }
            if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
    }

    Flow try_stmt(const Node *n, Env *e) {
        Flow f = Flow::Normal;
        bool pending = false;
        Thrown held;
        try {
            f = exec(n->a, e);
        } catch (Thrown &t) {
            if (n->b) {
                Env *ce = im.new_env(e);
                ce->vars[n->s] = t.v;
                if (n->c) {
                    try {
                        f = exec(n->b, ce);
                    } catch (Thrown &t2) {
                        pending = true;
                        held = t2;
                    }
                } else {
                    f = exec(n->b, ce);
                }
            } else {
                pending = true;
                held = t;
            }
        }
        if (n->c) {
            Value saved = im.returned;
            std::string saved_label = im.jump_label;
            Flow ff = exec(n->c, e);
            if (ff != Flow::Normal) return ff;
            im.returned = saved;
            im.jump_label = saved_label;
        }
        if (pending) throw held;
        return f;
    }

    // ---- expressions

    void store(const Node *target, Env *e, const Value &v) {
        if (target->k == K::Ident) {
            assign_name(target, e, v);
        } else if (target->k == K::Member) {
            Value base = eval(target->a, e);
            in.set_property(base, Value::str(target->s), v);
        } else {
            Value base = eval(target->a, e);
            Value key = eval(target->b, e);
            in.set_property(base, key, v);
        }
    }

    Value binary(Op op, const Value &l, const Value &r) {
        if (l.t == Value::Num && r.t == Value::Num) {  // numbers, the common case, without conversions
            const double x = l.n, y = r.n;
            switch (op) {
            case Op::Add: return Value::num(x + y);
            case Op::Sub: return Value::num(x - y);
            case Op::Mul: return Value::num(x * y);
            case Op::Div: return Value::num(x / y);
            case Op::Mod: return Value::num(remainder_of(x, y));
            case Op::Eq:
            case Op::StrictEq: return Value::boolean(x == y);
            case Op::Ne:
            case Op::StrictNe: return Value::boolean(x != y);
            case Op::Lt: return Value::boolean(x < y);
            case Op::Gt: return Value::boolean(x > y);
            case Op::Le: return Value::boolean(x <= y);
            case Op::Ge: return Value::boolean(x >= y);
            default: break;
            }
        }
        switch (op) {
        case Op::Add: {
            Value a = to_primitive(l), b = to_primitive(r);
            if (a.t == Value::Str || b.t == Value::Str) return Value::str(in.to_string(a) + in.to_string(b));
            return Value::num(in.to_number(a) + in.to_number(b));
        }
        case Op::Sub: return Value::num(in.to_number(l) - in.to_number(r));
        case Op::Mul: return Value::num(in.to_number(l) * in.to_number(r));
        case Op::Div: return Value::num(in.to_number(l) / in.to_number(r));
        case Op::Mod: return Value::num(std::fmod(in.to_number(l), in.to_number(r)));
        case Op::Eq: return Value::boolean(in.loose_equals(l, r));
        case Op::Ne: return Value::boolean(!in.loose_equals(l, r));
        case Op::StrictEq: return Value::boolean(Interp::strict_equals(l, r));
        case Op::StrictNe: return Value::boolean(!Interp::strict_equals(l, r));
        case Op::Shl: return Value::num(to_int32(in.to_number(l)) << (to_uint32(in.to_number(r)) & 31));
        case Op::Sar: return Value::num(to_int32(in.to_number(l)) >> (to_uint32(in.to_number(r)) & 31));
        case Op::Shr: return Value::num(to_uint32(in.to_number(l)) >> (to_uint32(in.to_number(r)) & 31));
        case Op::Lt:
        case Op::Gt:
        case Op::Le:
        case Op::Ge: {
            Value a = to_primitive(l), b = to_primitive(r);
            if (a.t == Value::Str && b.t == Value::Str) {
                int c = a.s.compare(b.s);
                if (op == Op::Lt) return Value::boolean(c < 0);
                if (op == Op::Gt) return Value::boolean(c > 0);
                if (op == Op::Le) return Value::boolean(c <= 0);
                return Value::boolean(c >= 0);
            }
            double x = in.to_number(a), y = in.to_number(b);
            if (op == Op::Lt) return Value::boolean(x < y);
            if (op == Op::Gt) return Value::boolean(x > y);
            if (op == Op::Le) return Value::boolean(x <= y);
            return Value::boolean(x >= y);
        }
        case Op::BitAnd: return Value::num(to_int32(in.to_number(l)) & to_int32(in.to_number(r)));
        case Op::BitOr: return Value::num(to_int32(in.to_number(l)) | to_int32(in.to_number(r)));
        case Op::BitXor: return Value::num(to_int32(in.to_number(l)) ^ to_int32(in.to_number(r)));
        case Op::InstanceOf: {
            if (r.t != Value::Object || (r.o->cls != Obj::Function && r.o->cls != Obj::Native))
                in.throw_error("TypeError", "the right side of 'instanceof' is not a function");
            if (l.t != Value::Object) return Value::boolean(false);
            Value pv = in.get_property(r, Value::str("prototype"));
            if (pv.t != Value::Object) return Value::boolean(false);
            for (Obj *p = l.o->proto; p; p = p->proto)
                if (p == pv.o) return Value::boolean(true);
            return Value::boolean(false);
        }
        case Op::In:
            if (r.t != Value::Object) in.throw_error("TypeError", "the right side of 'in' is not an object");
            return Value::boolean(has_property(r.o, l));
        default: in.fail("not a binary operator");
        }
    }

    bool has_property(Obj *o, const Value &key) {
        if (o->cls == Obj::Host) {
            Value out;
            return o->host->get(in, key, out);
        }
        long long i = array_index(key);
        if ((o->cls == Obj::Array || o->cls == Obj::Arguments) && i >= 0 && i < static_cast<long long>(o->elems.size()))
            return true;
        std::string k = key_text(in, key);
        for (Obj *p = o; p; p = p->proto)
            if (p->props.find(k)) return true;
        return false;
    }

    Value to_primitive(const Value &v, bool prefer_number = false) {
        if (v.t != Value::Object) return v;
        Obj *o = v.o;
        if (o->cls == Obj::Host) {
            double d;
            if (o->host->number(d)) return Value::num(d);
            return Value::str(o->host->text(in));
        }
        if (o->cls == Obj::Date) return prefer_number ? Value::num(o->time) : Value::str(date_text(o->time));
        const char *order[2] = {"valueOf", "toString"};
        if (!prefer_number) std::swap(order[0], order[1]);
        for (const char *m : order) {
            Value f = in.get_property(v, Value::str(m));
            if (f.t == Value::Object && (f.o->cls == Obj::Function || f.o->cls == Obj::Native)) {
                Args none;
                Value r = in.call(f, v, none);
                if (r.t != Value::Object) return r;
            }
        }
        in.throw_error("TypeError", "an object without a primitive value");
    }

    // Expressions and statements nested in one another, calls included: the
    // interpreter's own stack is bounded whatever the script.
    struct Nested {
        Runner &r;
        explicit Nested(Runner &x) : r(x) {
            if (++r.im.nesting > kMaxNesting) too_deep(r.in);
        }
        ~Nested() { --r.im.nesting; }
        // out of line, so that the count itself costs a node no call
        [[noreturn, gnu::noinline, gnu::cold]] static void too_deep(Interp &in) {
            in.fail("the script nests expressions, statements and calls more than " + std::to_string(kMaxNesting) +
                    " deep");
        }
    };

    Value eval(const Node *n, Env *e) {
        Nested guard(*this);
        switch (n->k) {
        case K::Num: return Value::num(n->n);
        case K::Str: return Value::str(n->s);
        case K::True: return Value::boolean(true);
        case K::False: return Value::boolean(false);
        case K::Null: return Value::null();
        case K::Undefined: {
            if (Value *v = find_var(e, "undefined")) return *v;
            return Value::undef();
        }
        case K::Ident: return lookup(n, e);
        case K::This: {
            if (Value *v = find_var(e, "this")) return *v;
            return Value::undef();
        }
        case K::ArrayLit: {
            std::vector<Value> el;
            el.reserve(n->list.size());
            for (const Node *x : n->list) el.push_back(x ? eval(x, e) : Value::undef());
            return Value::obj(in.new_array(std::move(el)));
        }
        case K::ObjectLit: {
            Obj *o = in.new_object();
            for (size_t i = 0; i < n->names.size(); ++i) o->props.set(n->names[i], eval(n->list[i], e));
            return Value::obj(o);
        }
        case K::FuncExpr: {
            if (n->s.empty()) return Value::obj(make_function(n, e));
            Env *own = im.new_env(e);  // a named function expression sees its own name
            Obj *f = make_function(n, own);
            own->vars[n->s] = Value::obj(f);
            return Value::obj(f);
        }
        case K::Member: {
            Value base = eval(n->a, e);
            im.line = n->line;
            im.col = n->col;
            return in.get_property(base, Value::str(n->s));
        }
        case K::Index: {
            Value base = eval(n->a, e);
            Value key = eval(n->b, e);
            im.line = n->line;
            im.col = n->col;
            return in.get_property(base, key);
        }
        case K::Call: return call_expr(n, e);
        case K::New: return new_expr(n, e);
        case K::Unary: return unary(n, e);
        case K::Update: {
            Value old = eval(n->a, e);
            double d = in.to_number(old);
            double nv = n->op == Op::Inc ? d + 1 : d - 1;
            store(n->a, e, Value::num(nv));
            return Value::num(n->n ? nv : d);
        }
        case K::Binary: {
            double x;
            Value v;
            if (binary_value(n, e, x, v)) return Value::num(x);
            return v;
        }
        case K::Logical: {
            Value l = eval(n->a, e);
            bool t = Interp::truthy(l);
            if (n->op == Op::And) return t ? eval(n->b, e) : l;
            return t ? l : eval(n->b, e);
        }
        case K::Assign: {
            if (n->op == Op::Set) {
                Value v = eval(n->b, e);
                im.line = n->line;
                im.col = n->col;
                store(n->a, e, v);
                return v;
            }
            Value old = eval(n->a, e);
            Value r = eval(n->b, e);
            im.line = n->line;
            im.col = n->col;
            Value v = binary(n->op, old, r);
            store(n->a, e, v);
            return v;
        }
        case K::Cond: return Interp::truthy(eval(n->a, e)) ? eval(n->b, e) : eval(n->c, e);
        case K::Comma: {
            Value v;
            for (const Node *x : n->list) v = eval(x, e);
            return v;
        }
        default: in.fail("not an expression");
        }
    }

    // A binary operation's value, as binary() makes it from its operands' values: a number in `num` (true)
    // where both operands are numbers and the operator is arithmetic, else the value in `val`. Numbers pass
    // from nested arithmetic, names and literals as doubles, without making Values; the order of
    // evaluation, the nesting counted and the place kept for messages are eval's.
    bool binary_value(const Node *n, Env *e, double &num, Value &val) {
        double x = 0, y = 0;
        Value l, r;
        const bool ln = operand(n->a, e, x, l);
        const bool rn = operand(n->b, e, y, r);
        im.line = n->line;
        im.col = n->col;
        if (ln && rn) {
            switch (n->op) {
            case Op::Add: num = x + y; return true;
            case Op::Sub: num = x - y; return true;
            case Op::Mul: num = x * y; return true;
            case Op::Div: num = x / y; return true;
            case Op::Mod: num = remainder_of(x, y); return true;
            default: break;
            }
        }
        if (ln) l = Value::num(x);
        if (rn) r = Value::num(y);
        val = binary(n->op, l, r);
        return false;
    }

    // The value of an operand, as eval(n, e) gives it: a number in `num` (true), else the value in `val`.
    bool operand(const Node *n, Env *e, double &num, Value &val) {
        switch (n->k) {
        case K::Num: {
            Nested guard(*this);
            num = n->n;
            return true;
        }
        case K::Ident: {
            Nested guard(*this);
            if (Value *v = find_name(n, e)) {
                if (v->t == Value::Num) {
                    num = v->n;
                    return true;
                }
                val = *v;
                return false;
            }
            val = lookup_beyond(n);
            break;
        }
        case K::Binary: {
            Nested guard(*this);
            if (binary_value(n, e, num, val)) return true;
            break;
        }
        default: val = eval(n, e); break;
        }
        if (val.t != Value::Num) return false;
        num = val.n;
        return true;
    }

    Value unary(const Node *n, Env *e) {
        const Op op = n->op;
        if (op == Op::TypeOf) {
            if (n->a->k == K::Ident) {
                if (!find_name(n->a, e)) {
                    Value out;
                    if (!in.host().get_global(in, n->a->s, out) && !im.builtins.find(n->a->s))
                        return Value::str("undefined");
                }
            }
            return Value::str(in.type_of(eval(n->a, e)));
        }
        if (op == Op::Delete) {
            if (n->a->k == K::Member || n->a->k == K::Index) {
                Value base = eval(n->a->a, e);
                Value key = n->a->k == K::Member ? Value::str(n->a->s) : eval(n->a->b, e);
                if (base.t == Value::Object && base.o->cls != Obj::Host) {
                    long long i = array_index(key);
                    if (base.o->cls == Obj::Array && i >= 0 && i < static_cast<long long>(base.o->elems.size()))
                        base.o->elems[static_cast<size_t>(i)] = Value::undef();
                    else
                        base.o->props.erase(key_text(in, key));
                }
                return Value::boolean(true);
            }
            return Value::boolean(false);
        }
        Value v = eval(n->a, e);
        if (op == Op::Not) return Value::boolean(!Interp::truthy(v));
        if (op == Op::Neg) return Value::num(-in.to_number(v));
        if (op == Op::Plus) return Value::num(in.to_number(v));
        if (op == Op::BitNot) return Value::num(~to_int32(in.to_number(v)));
        return Value::undef();  // void
    }

    std::string callee_text(const Node *c) {
        if (c->k == K::Ident) return c->s;
        if (c->k == K::Member) return callee_text(c->a) + "." + c->s;
        if (c->k == K::Index) return callee_text(c->a) + "[]";
        if (c->k == K::This) return "this";
        if (c->k == K::Call) return callee_text(c->a) + "()";
        return "the expression";
    }

    // `eval(text)` called by its name: the text run as statements where the call stands (its names read from
    // the caller's scope, its `var`s and functions declared globally); the value of its last expression
    // statement, or undefined. A value that is not text is the answer itself.
    Value direct_eval(const Node *n, Env *e) {
        Args args = arguments(n, e);
        im.line = n->line;
        im.col = n->col;
        if (args.empty() || args[0].t != Value::Str) return args.empty() ? Value::undef() : args[0];
        std::unique_ptr<Tree> tree;
        try {
            tree = parse(args[0].s, n->line, n->col);
        } catch (const ScriptError &err) {
            in.throw_error("SyntaxError", "eval: " + err.message);
        }
        im.trees.push_back(std::move(tree));
        const Node *root = im.trees.back()->root;
        hoist(root, im.global);
        Value saved = im.last_value;
        im.last_value = Value::undef();
        exec(root, e);
        Value v = im.last_value;
        im.last_value = saved;
        return v;
    }

    Value call_expr(const Node *n, Env *e) {
        const Node *c = n->a;
        if (c->k == K::Ident && c->s == "eval" && !find_var(e, "eval")) return direct_eval(n, e);
        Value self, f;
        if (c->k == K::Member || c->k == K::Index) {
            self = eval(c->a, e);
            Value key = c->k == K::Member ? Value::str(c->s) : eval(c->b, e);
            Args args = arguments(n, e);
            im.line = n->line;
            im.col = n->col;
            if (self.t == Value::Object && self.o->cls == Obj::Host) {
                Value out;
                if (self.o->host->call_method(in, key_text(in, key), args, out)) return out;
            }
            f = in.get_property(self, key);
            return call_value(f, self, args, n, c);
        }
        f = eval(c, e);
        Args args = arguments(n, e);
        im.line = n->line;
        im.col = n->col;
        return call_value(f, Value::undef(), args, n, c);
    }

    Value call_value(const Value &f, const Value &self, Args &args, const Node *n, const Node *c) {
        if (f.t != Value::Object || (f.o->cls != Obj::Function && f.o->cls != Obj::Native))
            in.throw_error("TypeError", "'" + callee_text(c) + "' is not a function");
        im.frames.push_back({f.o->name, n->line, n->col});
        struct Pop {
            std::vector<Frame> &fr;
            ~Pop() { fr.pop_back(); }
        } pop{im.frames};
        if (static_cast<int>(im.frames.size()) > in.limits.max_calls)
            in.fail("calls nested more than " + std::to_string(in.limits.max_calls) + " deep (a recursion that never ends?)");
        return invoke(f.o, self, args, false);
    }

    Args arguments(const Node *n, Env *e) {
        Args args;
        args.reserve(n->list.size());
        for (const Node *x : n->list) args.push_back(eval(x, e));
        return args;
    }

    Value invoke(Obj *f, const Value &self, Args &args, bool constructing) {
        if (f->cls == Obj::Native) return f->native(in, self, args, constructing);
        const Node *fn = f->fn;
        Env *env = im.new_env(f->scope);
        env->vars["this"] = self;
        for (size_t i = 0; i < fn->names.size(); ++i) env->vars[fn->names[i]] = i < args.size() ? args[i] : Value::undef();
        if (!fn->names_arguments) fn->names_arguments = names(fn->a, "arguments") ? 2 : 1;
        if (fn->names_arguments == 2) {  // else nothing can see it
            Obj *argo = in.new_object(Obj::Arguments);
            argo->proto = im.object_proto;
            argo->elems = args;
            argo->props.set("length", Value::num(static_cast<double>(args.size())));
            env->vars["arguments"] = Value::obj(argo);
        }
        hoist(fn, env);
        Flow fl = exec(fn->a, env);
        if (fl == Flow::Return) {
            Value r = im.returned;
            im.returned = Value::undef();
            return r;
        }
        return Value::undef();
    }

    // Whether the tree `n` holds the name `name` (as a name read or assigned, or declared).
    static bool names(const Node *root, const std::string &name) {
        std::vector<const Node *> todo{root};  // not recursive: a chain of members may be deeper than the stack
        while (!todo.empty()) {
            const Node *n = todo.back();
            todo.pop_back();
            if (!n) continue;
            if (n->k == K::Ident && n->s == name) return true;
            for (const std::string &v : n->names)
                if (v == name) return true;
            todo.insert(todo.end(), {n->a, n->b, n->c, n->d});
            todo.insert(todo.end(), n->list.begin(), n->list.end());
        }
        return false;
    }

    Value new_expr(const Node *n, Env *e) {
        Value f = eval(n->a, e);
        Args args = arguments(n, e);
        im.line = n->line;
        im.col = n->col;
        if (f.t != Value::Object || (f.o->cls != Obj::Function && f.o->cls != Obj::Native))
            in.throw_error("TypeError", "'" + callee_text(n->a) + "' is not a constructor");
        im.frames.push_back({f.o->name, n->line, n->col});
        struct Pop {
            std::vector<Frame> &fr;
            ~Pop() { fr.pop_back(); }
        } pop{im.frames};
        if (static_cast<int>(im.frames.size()) > in.limits.max_calls)
            in.fail("calls nested more than " + std::to_string(in.limits.max_calls) + " deep");
        if (f.o->cls == Obj::Native) return f.o->native(in, Value::undef(), args, true);
        Obj *o = in.new_object();
        Value pv = in.get_property(f, Value::str("prototype"));
        o->proto = pv.t == Value::Object ? pv.o : im.object_proto;
        Value r = invoke(f.o, Value::obj(o), args, true);
        return r.t == Value::Object ? r : Value::obj(o);
    }
};

// ---------------------------------------------------------------------------
// Interp

Limits Limits::from_environment() {
    Limits l;
    if (const char *v = std::getenv("QUILLON_SCRIPT_STEPS")) {
        char *end = nullptr;
        long long n = std::strtoll(v, &end, 10);
        if (end && *end == '\0' && n > 0) l.max_steps = n;
    }
    return l;
}

Interp::Interp(Host &host, Limits lim) : limits(lim), host_(host), impl_(std::make_unique<Impl>()) {
    impl_->global = impl_->new_env(nullptr);
    impl_->rng = kRandomSeed;
    install_builtins(*this);
}

Interp::~Interp() = default;

Obj *Interp::new_object(Obj::Class cls) {
    impl_->heap.push_back(std::make_unique<Obj>());
    Obj *o = impl_->heap.back().get();
    o->cls = cls;
    if (cls == Obj::Plain) o->proto = impl_->object_proto;
    return o;
}

Obj *Interp::new_array(std::vector<Value> elems) {
    Obj *o = new_object(Obj::Array);
    o->proto = impl_->array_proto;
    o->elems = std::move(elems);
    return o;
}

Obj *Interp::new_native(const std::string &name, NativeFn fn) {
    Obj *o = new_object(Obj::Native);
    o->proto = impl_->function_proto;
    o->native = std::move(fn);
    o->name = name;
    return o;
}

Obj *Interp::new_host(std::shared_ptr<HostObject> h) {
    Obj *o = new_object(Obj::Host);
    o->host = std::move(h);
    return o;
}

std::pair<uint32_t, uint32_t> Interp::here() const { return {impl_->line, impl_->col}; }

void Interp::fail(const std::string &message) {
    throw ScriptError{message, impl_->line, impl_->col, impl_->chain()};
}

void Interp::throw_error(const std::string &kind, const std::string &message) {
    Obj *o = new_object(Obj::Error);
    o->proto = impl_->error_proto;
    o->props.set("name", Value::str(kind));
    o->props.set("message", Value::str(message));
    throw Thrown{Value::obj(o), impl_->line, impl_->col, impl_->chain()};
}

Value Interp::call(const Value &f, const Value &self, Args &args) {
    if (f.t != Value::Object || (f.o->cls != Obj::Function && f.o->cls != Obj::Native))
        throw_error("TypeError", "not a function");
    Runner r{*this, *impl_};
    return r.invoke(f.o, self, args, false);
}

bool Interp::truthy(const Value &v) {
    switch (v.t) {
    case Value::Undef:
    case Value::Null: return false;
    case Value::Bool: return v.b;
    case Value::Num: return !(v.n == 0 || std::isnan(v.n));
    case Value::Str: return !v.s.empty();
    case Value::Object: {
        double d;
        if (v.o->cls == Obj::Host && v.o->host->number(d)) return !(d == 0 || std::isnan(d));
        return true;
    }
    }
    return false;
}

std::string Interp::number_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (x == 0) return "0";
    if (x < 0) return "-" + number_text(-x);
    char buf[64];
    int k = 1;
    for (; k <= 17; ++k) {
        std::snprintf(buf, sizeof buf, "%.*e", k - 1, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    std::string e(buf);
    size_t epos = e.find('e');
    int exp10 = std::atoi(e.c_str() + epos + 1);
    std::string digits;
    for (size_t i = 0; i < epos; ++i)
        if (e[i] != '.') digits += e[i];
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int nd = static_cast<int>(digits.size()), n = exp10 + 1;
    if (nd <= n && n <= 21) return digits + std::string(static_cast<size_t>(n - nd), '0');
    if (0 < n && n <= 21) return digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    if (-6 < n && n <= 0) return "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    std::string out = digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
    return out;
}

std::string Interp::to_string(const Value &v) {
    switch (v.t) {
    case Value::Undef: return "undefined";
    case Value::Null: return "null";
    case Value::Bool: return v.b ? "true" : "false";
    case Value::Num: return number_text(v.n);
    case Value::Str: return v.s;
    case Value::Object: {
        Runner r{*this, *impl_};
        Value p = r.to_primitive(v);
        return p.t == Value::Object ? "[object Object]" : to_string(p);
    }
    }
    return "";
}

double Interp::to_number(const Value &v) {
    switch (v.t) {
    case Value::Undef: return std::nan("");
    case Value::Null: return 0;
    case Value::Bool: return v.b ? 1 : 0;
    case Value::Num: return v.n;
    case Value::Str: {
        const std::string &s = v.s;
        size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        if (b == e) return 0;
        std::string t = s.substr(b, e - b);
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
            double r = 0;
            for (size_t i = 2; i < t.size(); ++i) {
                char c = t[i];
                if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nan("");
                r = r * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
            }
            return r;
        }
        if (t == "Infinity" || t == "+Infinity") return INFINITY;
        if (t == "-Infinity") return -INFINITY;
        // strtod also reads "inf", "nan" and hexadecimal floats, which ECMAScript does not
        for (char c : t)
            if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
                return std::nan("");
        char *end = nullptr;
        double r = std::strtod(t.c_str(), &end);
        if (end != t.c_str() + t.size()) return std::nan("");
        return r;
    }
    case Value::Object: {
        Runner r{*this, *impl_};
        return to_number(r.to_primitive(v, true));
    }
    }
    return std::nan("");
}

bool Interp::strict_equals(const Value &a, const Value &b) {
    if (a.t != b.t) return false;
    switch (a.t) {
    case Value::Undef:
    case Value::Null: return true;
    case Value::Bool: return a.b == b.b;
    case Value::Num: return a.n == b.n;
    case Value::Str: return a.s == b.s;
    case Value::Object:
        if (a.o == b.o) return true;
        return a.o->cls == Obj::Host && b.o->cls == Obj::Host && a.o->host->equals(*b.o->host);
    }
    return false;
}

bool Interp::loose_equals(const Value &a, const Value &b) {
    if (a.t == b.t) return strict_equals(a, b);
    if (a.is_nullish() && b.is_nullish()) return true;
    if (a.is_nullish() || b.is_nullish()) return false;
    if (a.t == Value::Num && b.t == Value::Str) return a.n == to_number(b);
    if (a.t == Value::Str && b.t == Value::Num) return to_number(a) == b.n;
    if (a.t == Value::Bool) return loose_equals(Value::num(a.b ? 1 : 0), b);
    if (b.t == Value::Bool) return loose_equals(a, Value::num(b.b ? 1 : 0));
    Runner r{*this, *impl_};
    if (b.t == Value::Object && (a.t == Value::Num || a.t == Value::Str)) return loose_equals(a, r.to_primitive(b));
    if (a.t == Value::Object && (b.t == Value::Num || b.t == Value::Str)) return loose_equals(r.to_primitive(a), b);
    return false;
}

std::string Interp::type_of(const Value &v) {
    switch (v.t) {
    case Value::Undef: return "undefined";
    case Value::Null: return "object";
    case Value::Bool: return "boolean";
    case Value::Num: return "number";
    case Value::Str: return "string";
    case Value::Object: {
        double d;
        if (v.o->cls == Obj::Host && v.o->host->number(d)) return "number";
        return v.o->cls == Obj::Function || v.o->cls == Obj::Native ? "function" : "object";
    }
    }
    return "undefined";
}

Value Interp::get_property(const Value &base, const Value &key) {
    Impl &im = *impl_;
    Obj *proto = nullptr;
    switch (base.t) {
    case Value::Undef:
    case Value::Null:
        throw_error("TypeError", "cannot read the property '" + key_text(*this, key) + "' of " + to_string(base));
    case Value::Str: {
        long long i = array_index(key);
        if (i >= 0) return i < static_cast<long long>(base.s.size()) ? Value::str(base.s.substr(static_cast<size_t>(i), 1)) : Value::undef();
        if (key.t == Value::Str && key.s == "length") return Value::num(static_cast<double>(base.s.size()));
        proto = im.string_proto;
        break;
    }
    case Value::Num: proto = im.number_proto; break;
    case Value::Bool: proto = im.boolean_proto; break;
    case Value::Object: {
        Obj *o = base.o;
        if (o->cls == Obj::Host) {
            Value out;
            if (o->host->get(*this, key, out)) return out;
            proto = im.object_proto;
            break;
        }
        if (o->cls == Obj::Array || o->cls == Obj::Arguments) {
            long long i = array_index(key);
            if (i >= 0) return i < static_cast<long long>(o->elems.size()) ? o->elems[static_cast<size_t>(i)] : Value::undef();
            if (o->cls == Obj::Array && key.t == Value::Str && key.s == "length")
                return Value::num(static_cast<double>(o->elems.size()));
        }
        if ((o->cls == Obj::Function || o->cls == Obj::Native) && key.t == Value::Str && key.s == "name")
            return Value::str(o->name);
        proto = o;
        break;
    }
    }
    std::string k = key_text(*this, key);
    for (Obj *p = proto; p; p = p->proto)
        if (Value *v = p->props.find(k)) return *v;
    return Value::undef();
}

void Interp::set_property(const Value &base, const Value &key, const Value &v) {
    if (base.t == Value::Undef || base.t == Value::Null)
        throw_error("TypeError", "cannot set the property '" + key_text(*this, key) + "' of " + to_string(base));
    if (base.t != Value::Object) return;  // a property of a primitive value is not kept
    Obj *o = base.o;
    if (o->cls == Obj::Host) {
        if (!o->host->set(*this, key, v))
            fail("cannot set '" + key_text(*this, key) + "' of " + o->host->class_name());
        return;
    }
    if (o->cls == Obj::Array) {
        long long i = array_index(key);
        if (i >= 0) {
            if (i >= kMaxArrayLength) fail("an array longer than " + std::to_string(kMaxArrayLength) + " elements");
            if (i >= static_cast<long long>(o->elems.size())) o->elems.resize(static_cast<size_t>(i) + 1);
            o->elems[static_cast<size_t>(i)] = v;
            return;
        }
        if (key.t == Value::Str && key.s == "length") {
            double d = to_number(v);
            if (!(d >= 0 && d == std::floor(d) && d < 4294967296.0)) throw_error("RangeError", "an invalid array length");
            if (d > kMaxArrayLength) fail("an array longer than " + std::to_string(kMaxArrayLength) + " elements");
            o->elems.resize(static_cast<size_t>(d));
            return;
        }
    }
    o->props.set(key_text(*this, key), v);
}

double Interp::random() {
    // xorshift64*: repeatable from the documented seed
    uint64_t &x = impl_->rng;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    uint64_t r = x * 2685821657736338717ULL;
    return static_cast<double>(r >> 11) / 9007199254740992.0;
}

namespace {

std::string thrown_text(Interp &in, const Value &v) {
    if (v.t == Value::Object && v.o->cls == Obj::Error) {
        Value name = in.get_property(v, Value::str("name"));
        Value msg = in.get_property(v, Value::str("message"));
        return in.to_string(name) + ": " + in.to_string(msg);
    }
    return "uncaught exception: " + in.to_string(v);
}

}  // namespace

constexpr const char *kOutOfMemory = "the script ran out of memory";

double Interp::completion() const { return impl_->completion; }

void Interp::run(const std::string &text, uint32_t line, uint32_t col) {
    impl_->completion = NAN;
    impl_->trees.push_back(parse(text, line, col));
    const Node *root = impl_->trees.back()->root;
    Runner r{*this, *impl_};
    try {
        r.hoist(root, impl_->global);
        r.exec(root, impl_->global);
    } catch (Stopped &) {
        return;
    } catch (Thrown &t) {
        std::string m;
        try {
            m = thrown_text(*this, t.v);
        } catch (Thrown &) {
            m = "uncaught exception";
        }
        throw ScriptError{m, t.line, t.col, t.chain};
    } catch (const std::bad_alloc &) {
        // at the statement that asked for more: what the script built is freed with the interpreter
        throw ScriptError{kOutOfMemory, impl_->line, impl_->col, {}};
    } catch (const std::length_error &) {
        throw ScriptError{kOutOfMemory, impl_->line, impl_->col, {}};
    }
}

void Interp::define_functions(const std::string &text, uint32_t line, uint32_t col) {
    impl_->trees.push_back(parse(text, line, col));
    Runner r{*this, *impl_};
    for (const Node *f : impl_->trees.back()->root->hoisted_funcs)
        impl_->global->vars[f->s] = Value::obj(r.make_function(f, impl_->global));
}

void Interp::check(const std::string &text, uint32_t line, uint32_t col) { parse(text, line, col); }

}  // namespace qc::js
