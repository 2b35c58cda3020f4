// Expression text renderers: expression nodes of the model AST turned into
// text without evaluating anything.
//   _emit_python_expr     a Python expression; iterator names can be replaced
//                         through an environment of texts
//   _traverse_expression  a structural text mirroring the model text
//   _emit_symbolic_expr   the entry of the latter for range bounds
// Children are rendered through the instance (so the declared argument checks
// apply to every child and a replaced method is honoured). The texts may hold
// any character of the model's names; a caller that puts one on a comment line
// of the script passes it through qcore::comment_safe first.
#include <functional>
#include <vector>

#include "tamsworth.hpp"

namespace {

using qcore::Args;

using qcore::steal;
py::object text_of(const py::handle &o) {
    if (PyUnicode_CheckExact(o.ptr())) return py::reinterpret_borrow<py::object>(o);
    return steal(PyObject_Str(o.ptr()));
}
py::object repr_of(const py::handle &o) { return steal(PyObject_Repr(o.ptr())); }

// Concatenation of Python texts (kept as Python strings, so every character
// of a name survives unchanged).
struct Text {
    std::vector<py::object> parts;
    Text &operator<<(const char *s) {
        parts.push_back(py::str(s));
        return *this;
    }
    Text &operator<<(py::object o) {
        parts.push_back(text_of(o));
        return *this;
    }
    py::object done() const {
        py::list l(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) l[i] = parts[i];
        return steal(PyUnicode_Join(py::str("").ptr(), l.ptr()));
    }
};

py::object joined(const std::vector<py::object> &items, const char *sep) {
    py::list l(items.size());
    for (size_t i = 0; i < items.size(); ++i) l[i] = text_of(items[i]);
    return steal(PyUnicode_Join(py::str(sep).ptr(), l.ptr()));
}

template <class F>
void for_each(const py::handle &iterable, F &&f) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) f(py::reinterpret_steal<py::object>(raw));
    if (PyErr_Occurred()) qcore::throw_current();
}

// The node's kind: its `type` when that is text, else "" (an unknown kind).
std::string kind_of(const py::handle &expr) {
    py::object t = qcore::get(expr, "type");
    return PyUnicode_Check(t.ptr()) ? qcore::str(t) : std::string();
}

// Field suffix of a field access: "[<position>]" when the base's semantic type
// names a known tuple type with that field, else "['<field>']".
py::object field_suffix(const py::handle &self, const py::handle &field, const std::function<py::object()> &sem_type) {
    if (qcore::hasattr(self, "tuple_types")) {
        py::object sem = sem_type();
        if (qcore::truthy(sem)) {
            py::object types = self.attr(tw::detail::iname("tuple_types"));
            if (qcore::contains(types, sem)) {
                long pos = 0;
                py::object found;
                py::object fields = qcore::getitem(types, sem);
                py::object it = steal(PyObject_GetIter(fields.ptr()));
                while (PyObject *raw = PyIter_Next(it.ptr())) {
                    py::object f = py::reinterpret_steal<py::object>(raw);
                    py::object eq = steal(PyObject_RichCompare(qcore::get(f, "name").ptr(), field.ptr(), Py_EQ));
                    if (qcore::truthy(eq)) {
                        found = py::int_(pos);
                        break;
                    }
                    ++pos;
                }
                if (PyErr_Occurred()) qcore::throw_current();
                if (found) return (Text() << "[" << found << "]").done();
            }
        }
    }
    return (Text() << "['" << py::reinterpret_borrow<py::object>(field) << "']").done();
}

// ---------------------------------------------------------------------------
// The operator nodes both renderers write alike: binop, unary minus,
// parentheses and the conditional. `child` renders a sub-node and `key` reads
// a field of the node (each renderer keeps its own reading of absent fields);
// an empty object for any other kind.
template <class Child, class Key>
py::object operator_text(const std::string &t, Child &&child, Key &&key) {
    if (t == ntype::binop) {
        py::object l = child(key("left"));
        py::object op = key("op");
        py::object r = child(key("right"));
        return (Text() << "(" << l << " " << op << " " << r << ")").done();
    }
    if (t == ntype::uminus) return (Text() << "-(" << child(key("value")) << ")").done();
    if (t == ntype::parenthesized_expression) return (Text() << "(" << child(key("expression")) << ")").done();
    if (t == ntype::conditional) {
        py::object c = child(key("condition"));
        py::object th = child(key("then"));
        py::object el = child(key("else"));
        return (Text() << "(" << th << " if (" << c << ") else " << el << ")").done();
    }
    return py::object();
}

// ---------------------------------------------------------------------------
// _emit_python_expr(expr, env=None)

// A rendered text must be text; None passes through as None.
py::object must_be_text(py::object v) {
    if (v.is_none() || PyUnicode_Check(v.ptr())) return v;
    qcore::raise(PyExc_TypeError,
                 std::string("_emit_python_expr must render text, not ") + Py_TYPE(v.ptr())->tp_name);
}

py::object emit_python_expr(Args &a) {
    py::object self = a[0], expr = a[1], env = a[2];
    auto P = [&](const py::handle &child) { return tw::call(self, tw::method::_emit_python_expr, child, env); };
    auto key = [&](const char *k) { return qcore::getitem(expr, k); };
    std::string t = kind_of(expr);

    if (t == ntype::number || t == ntype::number_literal_index) return text_of(key("value"));
    if (t == ntype::name) return must_be_text(key("value"));
    if (py::object s = operator_text(t, P, key)) return s;
    if (t == ntype::indexed_name) {
        py::object name = key("name");
        std::vector<py::object> dims;
        for_each(key("dimensions"), [&](py::object d) { dims.push_back(P(d)); });
        return (Text() << name << "[" << joined(dims, ", ") << "]").done();
    }
    if (t == ntype::field_access) {
        py::object base = P(key("base"));
        py::object field = key("field");
        py::object suffix = field_suffix(self, field, [&] { return qcore::get(key("base"), "sem_type"); });
        return (Text() << base << suffix).done();
    }
    if (t == ntype::boolean_literal) return py::str(qcore::truthy(qcore::get(expr, "value")) ? "True" : "False");
    if (t == ntype::minl || t == ntype::maxl) {
        std::vector<py::object> args;
        for_each(qcore::get(expr, "args", py::list()), [&](py::object x) { args.push_back(P(x)); });
        return (Text() << (t == ntype::minl ? "min(" : "max(") << joined(args, ", ") << ")").done();
    }
    if (t == ntype::name_reference_index) {
        py::object name = key("name");
        py::object v = name;
        if (!env.is_none()) {
            PyObject *found = PyDict_GetItemWithError(env.ptr(), name.ptr());
            if (!found && PyErr_Occurred()) qcore::throw_current();
            v = found ? py::reinterpret_borrow<py::object>(found) : name;
        }
        return must_be_text(v);
    }
    if (t == ntype::string_literal) return repr_of(key("value"));
    return text_of(expr);
}

// ---------------------------------------------------------------------------
// _traverse_expression(expr)

py::object traverse_expression(Args &a) {
    py::object self = a[0], expr = a[1];
    auto Tstar = [&](const py::handle &child) { return tw::call(self, tw::method::_traverse_expression, child); };
    auto T = [&](const py::handle &child) -> py::object {
        if (PyDict_Check(child.ptr())) return Tstar(child);
        return text_of(child);
    };
    auto key = [&](const char *k) { return qcore::get(expr, k); };
    std::string t = kind_of(expr);

    if (t == ntype::number) return text_of(key("value"));
    if (t == ntype::name) {
        py::object v = key("value");
        return v.is_none() ? py::str("") : text_of(v);
    }
    if (py::object s = operator_text(t, T, key)) return s;
    if (t == ntype::indexed_name) {
        py::object name = key("name");
        std::vector<py::object> dims;
        py::object d = key("dimensions");
        if (!d.is_none()) for_each(d, [&](py::object x) { dims.push_back(T(x)); });
        return (Text() << name << "[" << joined(dims, ", ") << "]").done();
    }
    if (t == ntype::field_access) {
        py::object base = T(key("base"));
        py::object field = key("field");
        py::object suffix = field_suffix(self, field, [&] {
            return qcore::get(qcore::get(expr, "base", py::dict()), "sem_type");
        });
        return (Text() << base << suffix).done();
    }
    if (t == ntype::minl || t == ntype::maxl) {
        std::vector<py::object> args;
        for_each(qcore::get(expr, "args", py::list()), [&](py::object x) { args.push_back(Tstar(x)); });
        return (Text() << (t == ntype::minl ? "min(" : "max(") << joined(args, ", ") << ")").done();
    }
    if (t == ntype::name_reference_index || t == ntype::number_literal_index) {
        if (qcore::contains(expr, "value")) return text_of(qcore::getitem(expr, "value"));
        if (qcore::contains(expr, "name")) return text_of(qcore::getitem(expr, "name"));
        return text_of(expr);
    }
    if (t == ntype::string_literal) return repr_of(key("value"));
    if (t == ntype::tuple_literal) {
        std::vector<py::object> elems;
        for_each(qcore::get(expr, "elements", py::list()), [&](py::object x) { elems.push_back(Tstar(x)); });
        return (Text() << "(" << joined(elems, ", ") << ")").done();
    }
    return py::str("");
}

// _emit_symbolic_expr(expr): the structural text of a range bound.
py::object emit_symbolic_expr(Args &a) { return tw::call(a[0], tw::method::_traverse_expression, a[1]); }

}  // namespace

void tw::register_render(tw::Methods &m) {
    m.add(tw::Cls::Generator, 3, emit_python_expr,
          "_emit_python_expr(self, expr: dict, env: dict | None = None) -> str");
    m.add(tw::Cls::Generator, 2, emit_symbolic_expr,
          "_emit_symbolic_expr(self, expr: dict) -> str");
    m.add(tw::Cls::Generator, 2, traverse_expression,
          "_traverse_expression(self, expr: dict) -> str");
}
