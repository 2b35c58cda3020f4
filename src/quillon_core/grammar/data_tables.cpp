// Data in the lowering: constant expressions folded into literals, values
// that read loop indices tabulated for the generator, computed values checked
// against their declared types.
#include <algorithm>
#include <cmath>

#include "bindings_limit.hpp"
#include "grammar/compiler.hpp"
#include "data/data_ops.hpp"
#include "messages.hpp"

namespace qc {

using namespace data;

// Folds a constant expression with a scalar value into a literal node.
Ex Compiler::finish(Ex e) {
    if (!e.constant() || e.arr) return e;
    if (!e.ty.scalar()) return e;
    if (is_type(e.node, "number") || is_type(e.node, "string_literal") || is_type(e.node, "boolean_literal")) return e;
    Token t{};
    t.line = e.line;
    t.col = e.col;
    py::object v;
    try {
        v = eval_const(e, t);
    } catch (py::error_already_set &err) {
        // While an error of the data is held, a value that fails for want of
        // it stays unfolded: the statement reads on, so that a syntax error
        // after it is still told first (nothing is built: the held error is
        // raised at the end of the model).
        if (!data_state.pending_error() || !qcore::is_ordinary(err)) throw;
        return e;
    }
    if (!is_scalar_value(v)) return e;
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        // every number of the model may become a float of the solver's arrays
        double d = PyLong_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            syntax_error(model_source(), e.line ? e.line : 1, e.col ? e.col : 1, msg::kBeyondLargestFloat);
        }
    }
    e.node = literal_node(v);
    e.internal = false;
    if (PyBool_Check(v.ptr())) e.boolean = true;
    return e;
}

py::object Compiler::eval_const(const Ex &e, const Token &at) {
    Env env;
    try {
        return evaluator.eval(e.node, env);
    } catch (py::error_already_set &err) {
        Token where = at;
        if (e.line) where.line = e.line, where.col = e.col;
        refuse_evaluation(err, where, "cannot evaluate the expression: ");
    }
}

void Compiler::refuse_evaluation(py::error_already_set &err, const Token &where, const std::string &what) const {
    place_unplaced(err, model_source(), where);
    if (err.matches(front_syntax_error()) || err.matches(front_semantic_error()) ||
        err.matches(PyExc_RecursionError) || err.matches(PyExc_MemoryError) || err.matches(PyExc_KeyboardInterrupt))
        throw;
    refuse(model_source(), where.line, where.col, what + qcore::str(err.value()));
}

// Makes an expression readable by the generator: parts that only the front
// end can evaluate and that read loop indices become tables over those indices.
Ex Compiler::gen(Ex e, const Token &at) {
    if (!e.internal) return e;
    if (e.var) {
        Token t = at;
        if (e.line) {
            t.line = e.line;
            t.col = e.col;
        }
        var_fail(t, msg::kDataOperationOnDecisions);
    }
    if (e.constant()) {
        Ex f = finish(e);
        if (!f.internal) return f;
        return f;  // a set or range value: read by the front end where it is used
    }
    return materialize(e, at);
}

Ex Compiler::materialize(Ex e, const Token &at) {
    if (!e.ty.scalar() || e.arr) return e;
    if (e.ty.base == Base::Tuple && !e.boolean) return tabulate_tuple(e, at);
    for (int f : e.free)
        if (!iter(f).const_domain || iter(f).pattern)
            syntax_error(source(), e.line ? e.line : at.line, e.col ? e.col : at.col,
                         "this expression reads the index '" + iter(f).user +
                             "' whose range depends on other indices; it cannot be tabulated for the generator");
    std::string name = fresh("_tab");
    std::vector<Dom> dims;
    for (int f : e.free) dims.push_back(iter(f).dom);
    bool as_flag = e.boolean;
    std::vector<std::string> names;
    for (int f : e.free) names.push_back(iter(f).name);
    auto entry = [&](Env &env) -> py::object {
        py::object v;
        try {
            v = evaluator.eval(e.node, env);
        } catch (py::error_already_set &err) {
            // a point an enclosing filter leaves out is never read: its
            // entry only holds the place (prev of the first element, ...)
            if (!err.matches(front_semantic_error()) || !low.excluded_by_guards(e.free, env)) throw;
            return e.ty.base == Base::Str ? py::object(py::str("")) : py::object(py::int_(0));
        }
        if (as_flag) return py::int_(qcore::truthy(v) ? 1 : 0);
        if (!(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyUnicode_Check(v.ptr())))
            eval_fail(e.node, "a value computed per index must be a number or a string");
        return v;
    };
    py::object value;
    try {
        value = table_over(dims, names, entry);
    } catch (py::error_already_set &err) {
        Token where = at;
        if (e.line) where.line = e.line, where.col = e.col;
        refuse_evaluation(err, where, "cannot evaluate the expression: ");
    }
    Sym s;
    s.kind = SK::Param;
    s.ty = as_flag ? Ty{Base::Int} : e.ty;
    s.dims = dims;
    s.line = e.line;
    s.value = value;
    define(name, s);
    low.emit_indexed(name, dims, value);
    Ex r;
    r.free = e.free;
    r.line = e.line;
    r.col = e.col;
    r.ty = s.ty;
    r.node = low.table_ref(name, e.free);
    if (as_flag) {
        r.node = is_one(r.node);
        r.boolean = true;
        r.ty = Ty{Base::Bool};
    }
    return r;
}



py::list Compiler::elements_of_value(const py::object &v, const Token &at) {
    if (PyList_Check(v.ptr())) return py::reinterpret_borrow<py::list>(v);
    if (PyRange_Check(v.ptr()) || PyTuple_Check(v.ptr())) return qcore::steal(PySequence_List(v.ptr()));
    fail(at, msg::kExpectedSetOrRange);
}

// Checks and converts a computed value to its declared type.
// A type in OPL's words: "int", "a tuple of type 't'", "a set of string".
static std::string type_words(const Ty &ty) {
    std::string base = ty.base == Base::Int ? "int" : ty.base == Base::Float ? "float" : ty.base == Base::Bool ? "boolean"
                     : ty.base == Base::Str ? "string" : ty.base == Base::Tuple ? "tuple '" + ty.tuple + "'" : "value";
    if (ty.range) return "a range";
    if (ty.set) return "a set of " + base;
    return base;
}

// A value as OPL writes it: <1, "a">, {1, 2}, "text", 2.5 (long ones cut).
static std::string opl_text_of(const py::handle &v, int depth = 0) {
    if (depth > 8) return "...";
    std::string out;
    if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) {
        bool tuple = PyTuple_Check(v.ptr());
        out = tuple ? "<" : "{";
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v.ptr());
        for (Py_ssize_t k = 0; k < n && out.size() < 80; ++k) {
            if (k) out += ", ";
            out += opl_text_of(PySequence_Fast_GET_ITEM(v.ptr(), k), depth + 1);
        }
        if (out.size() >= 80) out += ", ...";
        return out + (tuple ? ">" : "}");
    }
    if (PyUnicode_Check(v.ptr())) out = "\"" + qcore::str(v) + "\"";
    else if (PyBool_Check(v.ptr())) out = v.ptr() == Py_True ? "true" : "false";
    else out = qcore::str(py::str(v));
    return qcore::shortened(out, 80);
}

// The element of a set, or a tuple, against its declared type: an error at
// `at` names the value in OPL's words. A number where a number is declared, a
// text where a text is, a tuple with as many fields as its type, each field
// of its own type.
void Compiler::check_element(const py::object &v, const Ty &ty, const Token &at) {
    qcore::RecursionGuard guard(" while checking a value against its type");
    auto shown = [&] { return opl_text_of(v); };
    if (PyList_Check(v.ptr()) || PyRange_Check(v.ptr()))
        fail(at, "a set cannot be an element of a set of " + type_words(ty) + " (" + shown() + ")");
    switch (ty.base) {
        case Base::Int:
        case Base::Float:
        case Base::Bool:
            if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return;
            break;
        case Base::Str:
            if (PyUnicode_Check(v.ptr())) return;
            break;
        case Base::Tuple: {
            auto *t = find_sym(ty.tuple);
            if (!PyTuple_Check(v.ptr())) break;
            if (!t) return;
            const auto &fields = t->fields;
            size_t n = static_cast<size_t>(PyTuple_GET_SIZE(v.ptr()));
            if (n != fields.size())
                fail(at, "the tuple " + shown() + " has " + std::to_string(n) + (n == 1 ? " field" : " fields") +
                             ", but tuple type '" + ty.tuple + "' has " + std::to_string(fields.size()));
            for (size_t k = 0; k < n; ++k) {
                const Field &f = fields[k];
                if (!f.dims.empty()) continue;
                py::object x = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v.ptr(), k));
                Ty fy = f.ty;
                bool number = PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()) || PyBool_Check(x.ptr());
                // a set field is held as a tuple of its elements once the tuple is built (it stays hashable)
                bool ok = fy.set || fy.range ? PyList_Check(x.ptr()) || PyRange_Check(x.ptr()) || PyTuple_Check(x.ptr())
                        : fy.base == Base::Int ? number && (!PyFloat_Check(x.ptr()) || std::floor(PyFloat_AS_DOUBLE(x.ptr())) == PyFloat_AS_DOUBLE(x.ptr()))
                        : fy.base == Base::Float || fy.base == Base::Bool ? number
                        : fy.base == Base::Str ? PyUnicode_Check(x.ptr()) != 0
                        : true;
                if (!ok)
                    fail(at, "field '" + f.name + "' of tuple type '" + ty.tuple + "' is " + type_words(fy) +
                                 ", but the tuple " + shown() + " gives it " + opl_text_of(x));
                if (fy.base == Base::Tuple && fy.scalar()) check_element(x, fy, at);
            }
            return;
        }
        default: return;
    }
    fail(at, "expected " + type_words(ty) + ", got " + shown());
}

py::object Compiler::check_value(const py::object &v, const Ty &ty, const Token &at) {
    if (ty.range) {
        if (!PyRange_Check(v.ptr())) fail(at, msg::kExpectedRangeValue);
        return v;
    }
    if (ty.set) {
        if (PyRange_Check(v.ptr())) return qcore::steal(PySequence_List(v.ptr()));
        if (!PyList_Check(v.ptr())) fail(at, msg::kExpectedSetValue);
        // each element of the element type: a tuple with the fields of its type,
        // no set inside a set (the values themselves are kept as written)
        Ty elem = ty;
        elem.set = false;
        for (auto x : py::reinterpret_borrow<py::list>(v)) check_element(py::reinterpret_borrow<py::object>(x), elem, at);
        return v;
    }
    if (PyList_Check(v.ptr())) {
        py::list out;
        for (auto x : py::reinterpret_borrow<py::list>(v)) out.append(check_value(py::reinterpret_borrow<py::object>(x), ty, at));
        return out;
    }
    switch (ty.base) {
        case Base::Int:
            if (PyBool_Check(v.ptr())) return py::int_(v.ptr() == Py_True ? 1 : 0);
            if (PyLong_Check(v.ptr())) {
                if (beyond_maxint(v)) fail(at, msg::int_beyond_maxint(qcore::str(v)));
                return v;
            }
            if (PyFloat_Check(v.ptr())) {
                double d = PyFloat_AS_DOUBLE(v.ptr());
                if (std::isfinite(d) && d == std::floor(d)) {
                    py::object i = qcore::steal(PyLong_FromDouble(d));
                    if (beyond_maxint(i)) fail(at, msg::int_beyond_maxint(qcore::str(i)));
                    return i;
                }
            }
            fail(at, "expected an integer value, got " + qcore::repr(v));
        case Base::Float:
            if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return qcore::steal(PyNumber_Float(v.ptr()));
            fail(at, "expected a number, got " + qcore::repr(v));
        case Base::Str:
            if (PyUnicode_Check(v.ptr())) return v;
            fail(at, "expected a string, got " + qcore::repr(v));
        case Base::Bool:
            if (PyBool_Check(v.ptr())) return v;
            if (PyLong_Check(v.ptr())) return py::bool_(qcore::truthy(v));
            fail(at, "expected a boolean, got " + qcore::repr(v));
        case Base::Tuple:
            if (PyTuple_Check(v.ptr())) {
                check_element(v, ty, at);
                return v;
            }
            fail(at, "expected a tuple, got " + qcore::repr(v));
        default: return v;
    }
}


}  // namespace qc
