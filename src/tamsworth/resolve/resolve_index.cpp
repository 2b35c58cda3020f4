// Safe evaluation of parameter subscripts written as text.
//
// `_eval_index` reads a text first as a Python literal (`ast.literal_eval`),
// then as small index arithmetic parsed by `ast.parse(text, mode='eval')`
// whose tree is checked against a fixed allow-list of node kinds (names,
// numbers, tuples, unary minus, + - * //), then as an integer text; anything
// else comes back as the text itself. No code from the text ever runs: a
// call, an attribute, a subscript or any other node kind outside the list
// refuses the whole text before anything in it is evaluated.
//
// Each distinct text is parsed once: its literal value (when immutable), its
// checked arithmetic tree and its integer-text fallback are remembered. Only
// the evaluation of names against the environment and the data runs per call.
// Values are Python objects throughout (ints never overflow).
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "resolve/resolve_util.hpp"

namespace {

using namespace tw::resolve_detail;

// One node of a checked arithmetic tree.
struct ArNode {
    enum Kind { Const, Name, Neg, Add, Sub, Mult, FloorDiv, Tuple } kind = Const;
    py::object value;  // Const: an int; Name: the identifier
    std::vector<ArNode> kids;
};

// What one text is, parsed once.
struct Parsed {
    enum Kind { Literal, LiteralMutable, Arith, Fallback } kind = Fallback;
    py::object literal;             // Literal: the immutable literal value
    std::unique_ptr<ArNode> tree;   // Arith: the checked tree
    py::object int_value;           // the integer-text fallback, or null: the text itself
};

struct AstKinds {
    py::object literal_eval, parse;
    py::object Expression, BinOp, UnaryOp, Constant, Name, Tuple, USub, Add, Sub, Mult, FloorDiv;
};

AstKinds &ast_kinds() {
    static AstKinds *k = [] {
        auto *k = new AstKinds();
        py::object ast = qcore::import("ast");
        k->literal_eval = ast.attr(tw::detail::iname("literal_eval"));
        k->parse = ast.attr(tw::detail::iname("parse"));
#define KIND(n) k->n = ast.attr(#n)
        KIND(Expression); KIND(BinOp); KIND(UnaryOp); KIND(Constant); KIND(Name); KIND(Tuple);
        KIND(USub); KIND(Add); KIND(Sub); KIND(Mult); KIND(FloorDiv);
#undef KIND
        return k;
    }();
    return *k;
}

bool is_kind(const py::handle &node, const py::object &cls) {
    return reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())) == cls.ptr();
}

// Immutable values may be handed out again; a list, dict or set may not.
bool immutable_literal(const py::handle &v, int depth = 0) {
    if (depth > 100) return false;
    PyObject *o = v.ptr();
    if (PyTuple_Check(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!immutable_literal(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
        return true;
    }
    return PyLong_Check(o) || PyFloat_Check(o) || PyComplex_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) ||
           o == Py_None || o == Py_Ellipsis;
}

// Checks one node of the parsed tree and turns it into an ArNode. Returns
// false when the evaluation of this node could never give a value: a node
// kind outside the allow-list, an operator other than unary minus or
// + - * //, a non-numeric constant, or a numeric constant int() refuses.
bool check_node(const py::handle &n, ArNode &out) {
    qcore::RecursionGuard guard(" while checking an index expression");
    AstKinds &k = ast_kinds();
    if (is_kind(n, k.Expression)) return check_node(n.attr(tw::detail::iname("body")), out);
    if (is_kind(n, k.Constant)) {
        py::object v = n.attr(tw::detail::iname("value"));
        PyObject *o = v.ptr();
        bool numeric = (PyLong_Check(o) || PyFloat_Check(o) || PyComplex_Check(o)) && !PyBool_Check(o);
        if (numeric || PyBool_Check(o)) {
            if (PyComplex_Check(o)) return false;
            PyObject *iv = PyNumber_Long(o);  // truncates toward zero; inf and nan are refused
            if (!iv) {
                PyErr_Clear();
                return false;
            }
            out.kind = ArNode::Const;
            out.value = py::reinterpret_steal<py::object>(iv);
            return true;
        }
        return false;
    }
    if (is_kind(n, k.Name)) {
        out.kind = ArNode::Name;
        out.value = n.attr(tw::detail::iname("id"));
        return true;
    }
    if (is_kind(n, k.UnaryOp)) {
        if (!is_kind(n.attr(tw::detail::iname("op")), k.USub)) return false;
        out.kind = ArNode::Neg;
        out.kids.resize(1);
        return check_node(n.attr(tw::detail::iname("operand")), out.kids[0]);
    }
    if (is_kind(n, k.BinOp)) {
        py::object op = n.attr(tw::detail::iname("op"));
        if (is_kind(op, k.Add)) out.kind = ArNode::Add;
        else if (is_kind(op, k.Sub)) out.kind = ArNode::Sub;
        else if (is_kind(op, k.Mult)) out.kind = ArNode::Mult;
        else if (is_kind(op, k.FloorDiv)) out.kind = ArNode::FloorDiv;
        else return false;
        out.kids.resize(2);
        return check_node(n.attr(tw::detail::iname("left")), out.kids[0]) && check_node(n.attr(tw::detail::iname("right")), out.kids[1]);
    }
    if (is_kind(n, k.Tuple)) {
        out.kind = ArNode::Tuple;
        py::list elts = n.attr(tw::detail::iname("elts"));
        out.kids.resize(static_cast<size_t>(PyList_GET_SIZE(elts.ptr())));
        for (size_t i = 0; i < out.kids.size(); ++i)
            if (!check_node(elts[i], out.kids[i])) return false;
        return true;
    }
    return false;
}

struct EvalFailed {};

// A name's or constant's value inside arithmetic: booleans and integral
// floats become ints; other numbers stay; anything else is refused.
py::object numeric_value(const py::object &v) {
    if (PyBool_Check(v.ptr())) return to_int(v);
    if (PyLong_Check(v.ptr())) return v;
    if (PyFloat_Check(v.ptr())) return is_integral_float(v) ? to_int(v) : v;
    throw EvalFailed{};
}

py::object binop(PyObject *(*f)(PyObject *, PyObject *), const py::object &l, const py::object &r) {
    PyObject *res = f(l.ptr(), r.ptr());
    if (!res) qcore::throw_current();
    return py::reinterpret_steal<py::object>(res);
}

// Operands of index arithmetic are kept to a size no real index needs, so
// that a huge integer from the data or the environment cannot make one
// operation take unbounded time or memory (the text stays a text then).
constexpr size_t kMaxOperandBits = 1 << 16;

void check_operand_size(const py::object &v) {
    if (!PyLong_Check(v.ptr())) return;
    size_t bits = qcore::priv::long_bits(v.ptr());
    if (bits == static_cast<size_t>(-1)) qcore::throw_current();
    if (bits > kMaxOperandBits) throw EvalFailed{};
}

py::object eval_node(const ArNode &n, const py::object &self, const py::object &env) {
    qcore::RecursionGuard guard(" while evaluating an index expression");
    switch (n.kind) {
        case ArNode::Const: return n.value;
        case ArNode::Name: {
            PyObject *v = PyDict_GetItemWithError(env.ptr(), n.value.ptr());
            if (!v && PyErr_Occurred()) qcore::throw_current();
            if (v) return numeric_value(py::reinterpret_borrow<py::object>(v));
            py::object data = self.attr(tw::detail::iname("data_dict"));
            return numeric_value(data.attr(tw::detail::iname("get"))(n.value, n.value));
        }
        case ArNode::Neg: {
            py::object v = eval_node(n.kids[0], self, env);
            check_operand_size(v);
            return py::reinterpret_steal<py::object>(qcore::check(PyNumber_Negative(v.ptr())));
        }
        case ArNode::Tuple: {
            py::tuple t(n.kids.size());
            for (size_t i = 0; i < n.kids.size(); ++i) t[i] = eval_node(n.kids[i], self, env);
            return t;
        }
        default: break;
    }
    py::object l = eval_node(n.kids[0], self, env);
    py::object r = eval_node(n.kids[1], self, env);
    if (!qcore::is_number(l) || !qcore::is_number(r)) throw EvalFailed{};
    check_operand_size(l);
    check_operand_size(r);
    switch (n.kind) {
        case ArNode::Add: return binop(PyNumber_Add, l, r);
        case ArNode::Sub: return binop(PyNumber_Subtract, l, r);
        case ArNode::Mult: return binop(PyNumber_Multiply, l, r);
        default: return binop(PyNumber_FloorDivide, l, r);
    }
}

std::shared_ptr<Parsed> parse_text(const py::object &idx) {
    auto p = std::make_shared<Parsed>();
    AstKinds &k = ast_kinds();
    bool is_literal = qcore::catching_parse_of_text([&] {
        py::object lit = k.literal_eval(idx);
        if (immutable_literal(lit)) {
            p->kind = Parsed::Literal;
            p->literal = lit;
        } else {
            p->kind = Parsed::LiteralMutable;
        }
    });
    if (is_literal) return p;
    qcore::catching_parse_of_text([&] {
        py::object tree = k.parse(idx, py::arg("mode") = "eval");
        auto node = std::make_unique<ArNode>();
        if (check_node(tree, *node)) {
            p->kind = Parsed::Arith;
            p->tree = std::move(node);
        }
    });
    PyObject *iv = PyLong_FromUnicodeObject(idx.ptr(), 10);
    if (iv) p->int_value = py::reinterpret_steal<py::object>(iv);
    else {
        py::error_already_set e;  // takes the error
        if (!is_ordinary(e)) throw e;
    }
    if (p->kind != Parsed::Arith) p->kind = Parsed::Fallback;
    return p;
}

// Parsed texts, by their text. Bounded in entries and in an estimate of the
// memory they hold (a parsed tree has at most about one node per character):
// emptied when either bound is reached. Long texts are not remembered.
struct ParseCache {
    std::unordered_map<std::string, std::shared_ptr<Parsed>> map;
    size_t cost = 0;
};
ParseCache &parse_cache() {
    static auto *c = new ParseCache();
    return *c;
}
constexpr size_t kParseCacheMax = 1 << 17;
constexpr size_t kParseCacheBytes = size_t(64) << 20;
constexpr size_t kCachedTextMax = 256;
size_t entry_cost(size_t text_len) { return 160 + text_len * (1 + sizeof(ArNode)); }

// The value an index stands for: non-texts unchanged; a text as a literal,
// as index arithmetic over the environment and the data, as an integer text,
// or else the text itself.
py::object eval_index(qcore::Args &a) {
    py::object self = a[0], idx = a[1], env = a[2];
    if (!PyUnicode_Check(idx.ptr())) return idx;

    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(idx.ptr(), &n);
    std::shared_ptr<Parsed> p;  // kept alive here even if the cache is emptied meanwhile
    if (!utf8) PyErr_Clear();  // lone surrogates: parsed each time
    if (!utf8 || static_cast<size_t>(n) > kCachedTextMax) {
        p = parse_text(idx);
    } else {
        auto &cache = parse_cache();
        std::string key(utf8, static_cast<size_t>(n));
        auto it = cache.map.find(key);
        if (it != cache.map.end()) {
            p = it->second;
        } else {
            p = parse_text(idx);  // may run Python code (the ast module); the cache is touched only after
            size_t cost = entry_cost(key.size());
            if (cache.map.size() >= kParseCacheMax || cache.cost + cost > kParseCacheBytes) {
                cache.map.clear();
                cache.cost = 0;
            }
            if (cache.map.emplace(std::move(key), p).second) cache.cost += cost;
        }
    }
    switch (p->kind) {
        case Parsed::Literal: return p->literal;
        case Parsed::LiteralMutable: {
            if (auto v = qcore::catching_parse_of_text([&] { return ast_kinds().literal_eval(idx); })) return *v;
            break;
        }
        case Parsed::Arith: {
            try {
                py::object v = eval_node(*p->tree, self, env);
                if (is_integral_float(v)) v = to_int(v);
                return v;
            } catch (EvalFailed &) {
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
            }
            break;
        }
        case Parsed::Fallback: break;
    }
    if (p->int_value) return p->int_value;
    return idx;
}

}  // namespace

void tw::register_resolve_index(tw::Methods &m) {
    m.add(tw::Cls::Generator, 3, eval_index,
          "_eval_index(self, idx: object, env: dict) -> object");
}
