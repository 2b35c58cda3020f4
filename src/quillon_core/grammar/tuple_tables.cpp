// A tuple computed per loop index (prev(S, s), next(S, s), item(S, k),
// first/last of a set that depends on the index, <a[i], b[i]>) made readable
// by the generator: each field is tabulated over the indices as numbers and
// strings are, and the tuple is read back as the tuple literal of its fields.
#include "grammar/compiler.hpp"
#include "data/data_ops.hpp"

namespace qc {

using namespace data;

Ex Compiler::tabulate_tuple(Ex e, const Token &at) {
    const Sym *tt = find_sym(e.ty.tuple);
    if (!tt || tt->kind != SK::TupleType)
        eval_fail(e.node, "a value computed per index must be a number, a string or a tuple");
    const std::vector<Field> fields = tt->fields;
    py::list elements;
    for (const Field &f : fields) {
        if (!f.dims.empty() || f.ty.set || f.ty.range)
            eval_fail(e.node, "a tuple computed per index is read field by field; its field '" + f.name +
                                  "' is an array or a set");
        py::dict base;
        for (auto kv : py::reinterpret_borrow<py::dict>(e.node)) base[kv.first] = kv.second;
        base["sem_type"] = py::str(e.ty.tuple);
        Ex fe = e;
        fe.node = node(NodeType::field_access);
        fe.node["base"] = base;
        fe.node["field"] = py::str(f.name);
        fe.ty = f.ty;
        fe.boolean = false;
        fe.texty = f.ty.base == Base::Str || f.ty.base == Base::Tuple;
        elements.append(materialize(fe, at).node);
    }
    Ex r;
    r.free = e.free;
    r.line = e.line;
    r.col = e.col;
    r.ty = e.ty;
    r.texty = true;
    r.node = node(NodeType::tuple_literal);
    r.node["elements"] = elements;
    return r;
}

}  // namespace qc
