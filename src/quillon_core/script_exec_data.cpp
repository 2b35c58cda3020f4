// The model's data seen from an execute block: names and entries read as
// values, the elements `for ... in` runs over, and assignments, to script
// variables, to solver settings (noted and ignored) and to int, float and string
// data, whole or one entry at a time, and elements added to sets of int, float,
// string and tuples.

#include <algorithm>
#include <cmath>

#include "data_ops.hpp"
#include "messages.hpp"
#include "script_exec.hpp"

namespace qc::script {

// Reads the model's data as script values and writes values back on behalf of an execute block. A
// name read goes through model_name, which refuses decisions, tuple types, labels and parameters
// with no value, then deref, which walks an array's nested lists once every index is known, and
// from_py, which turns the Python value into an SV. An assignment is parsed by target_ahead and
// target, then dispatched by assign to a script variable, a solver setting or store. store and
// set_add validate the value, run check_not_read_before once per name, write the new value, append
// the name to assigned and taint it in the compiler's data state. While exec_ is false (Dry),
// reads return placeholders and assignments do nothing.
SV ScriptRunner::model_name(const std::string &n, const JsTok &t) {
    const Sym &s = c_.sym(n);
    if (s.kind == SK::Dvar || s.kind == SK::Dexpr)
        refuse(t, "'" + n + "' is a decision " + (s.kind == SK::Dvar ? "variable" : "expression") +
                      ", which has no value before the model is solved");
    if (s.kind == SK::TupleType || s.kind == SK::Label) refuse(t, "'" + n + "' is not data");
    if (!s.emitted && s.kind == SK::Param) refuse(t, "'" + n + "' has no value before the solve");
    return deref(of_kind(SV::Data, n), t);
}

SV ScriptRunner::deref(const SV &d, const JsTok &t) {
    // While text is only being read, no value is looked up, so indices that were never computed
    // are never walked.
    if (!exec_) return d;
    Sym &s = c_.sym(d.s);
    // An entry with fewer indices than dimensions stays a Data value so that postfix can add the
    // rest: for a[I][J], a[3] comes back with one index, and a[3]["x"] is walked to its cell.
    if (s.kind != SK::Param || d.idx.size() < s.dims.size()) return d;
    py::object cell = s.value;
    for (size_t k = 0; k < s.dims.size(); ++k) {
        // index_of gives the position of the key within that dimension, and the nested lists are
        // indexed by position, not by key.
        auto pos = s.dims[k].index_of(d.idx[k]);
        if (!pos) refuse(t, "the index " + qcore::repr(d.idx[k]) + " is not in the indexing of '" + d.s + "'");
        cell = cell[py::int_(*pos)];
    }
    return from_py(cell, s.ty, t);
}

SV ScriptRunner::from_py(const py::object &v, const Ty &ty, const JsTok &t) {
    // Python's bool is a subclass of int, so it must be tested before PyLong_Check, or true would
    // read as the number 1.
    if (PyBool_Check(v.ptr())) return boolean(v.ptr() == Py_True);
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) {
        // For an int, PyFloat_AsDouble converts it and signals overflow by returning -1.0 with an
        // error set; a real -1 has no error pending.
        double x = PyFloat_AsDouble(v.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            // an integer beyond the script's numbers
            PyErr_Clear();
            // In a dry read the oversized integer gives an undefined value instead of a refusal,
            // because the branch may never run.
            if (!exec_) return SV{};
            refuse(t, "an integer too large for a script number");
        }
        return num(x);
    }
    if (PyUnicode_Check(v.ptr())) return str(qcore::str(v));
    // Only a scalar tuple value becomes an Elem; the SV keeps the Python tuple and the name of its
    // tuple type for field access.
    if (PyTuple_Check(v.ptr()) && ty.base == Base::Tuple && ty.scalar()) {
        SV e = of_kind(SV::Elem);
        e.py = v;
        e.tuple = ty.tuple;
        return e;
    }
    if (!exec_) return SV{};
    refuse(t, "a value the subset does not read (" + qcore::repr(v) + ")");
}

std::vector<SV> ScriptRunner::elements(const SV &coll, const JsTok &t) {
    std::vector<SV> out;
    if (coll.k != SV::Data) refuse(t, "'for ... in' runs over an OPL set, range or array only");
    Sym &s = c_.sym(coll.s);
    // An array, or an array entry missing some indices, runs over the elements of its next
    // dimension: for (i in a) over a[I][J] gives the elements of I.
    if (s.kind == SK::Param && coll.idx.size() < s.dims.size()) {
        Dom &d = s.dims[coll.idx.size()];
        for (size_t k = 0; k < d.size(); ++k) out.push_back(from_py(d.element(k), d.elem, t));
        return out;
    }
    // Sets and ranges run over their elements in stored order; the element type drops the set and
    // range flags, and a range's elements are ints. Float ranges and arrays of sets fall through
    // to the refusal.
    if ((s.kind == SK::Set || s.kind == SK::Range) && s.dims.empty() && !s.float_range) {
        Ty elem = s.ty;
        elem.set = elem.range = false;
        if (s.kind == SK::Range) elem.base = Base::Int;
        for (auto x : py::iter(s.value)) out.push_back(from_py(py::reinterpret_borrow<py::object>(x), elem, t));
        return out;
    }
    refuse(t, "'for ... in' over '" + coll.s + "'");
}

// Looks ahead to decide whether the statement is an assignment, then restores the cursor. Dry
// keeps any index expression from running or being refused twice.
bool ScriptRunner::target_ahead() {
    size_t save = p_;
    bool found = false;
    {
        Dry dry(exec_, false);
        // The literals this, true and false cannot start an assignment target, so they are left to
        // expression.
        if (ident() && !at("this") && !at("true") && !at("false")) {
            ++p_;
            while (at(".") && ident(1)) p_ += 2;
            while (at("[")) {
                ++p_;
                expression();
                expect("]");
                while (at(".") && ident(1)) p_ += 2;
            }
            // Any of these operators after a name, members and indices marks an assignment;
            // anything else is parsed again as an expression.
            found = at("=") || at("+=") || at("-=") || at("*=") || at("/=") || at("%=") || at("++") || at("--");
        }
    }
    p_ = save;
    return found;
}

ScriptRunner::Target ScriptRunner::target() {
    Target tg;
    tg.at = cur();
    std::string first = cur().text;
    ++p_;
    // Both cplex.X and thisOplModel.settings.X are settings, and the whole dotted name is kept.
    // Any other thisOplModel.m is read as the plain name m, so thisOplModel.n = 3 assigns n.
    if ((first == "cplex" || first == "thisOplModel") && at(".") && ident(1)) {
        std::string member = cur(1).text;
        if (first == "cplex" || member == "settings") {
            tg.k = Target::Setting;
            tg.name = first;
            while (at(".") && ident(1)) {
                tg.name += "." + cur(1).text;
                p_ += 2;
            }
            if (at("[")) refuse(cur(), "an indexed solver setting");
            return tg;
        }
        first = member;
        p_ += 2;
    }
    tg.name = first;
    tg.shown = first;
    // A script variable shadows model data with the same name, and any name the model does not
    // declare becomes a new script variable.
    tg.k = locals_.count(first) || !is_model_name(first) ? Target::Local : Target::Data;
    while (at("[")) {
        ++p_;
        const JsTok &it = cur();
        SV i = expression();
        expect("]");
        tg.shown += "[]";
        if (tg.k == Target::Local) refuse(it, "an entry of the script variable '" + first + "'");
        // Keys are converted only while running; in a dry read idx stays empty.
        if (exec_) tg.idx.push_back(key(i, it));
    }
    // A member after the target, such as t.f = 1, is refused even after indices, because tuple
    // fields and other members cannot be assigned.
    if (at(".")) {
        while (at(".") && ident(1)) {
            tg.shown += "." + cur(1).text;
            p_ += 2;
        }
        refuse(tg.at, "the assignment to '" + tg.shown + "' (only script variables and the entries of int, "
                      "float and string data can be assigned)");
    }
    return tg;
}

void ScriptRunner::expression_statement() {
    const JsTok &t = cur();
    // Prefix ++x and --x are the same as x += 1 and x -= 1.
    if (at("++") || at("--")) {
        std::string op = t.text;
        ++p_;
        if (!ident()) refuse(cur(), "'" + op + "' needs a name");
        Target tg = target();
        assign(tg, op == "++" ? "+=" : "-=", num(1));
        return;
    }
    if (target_ahead()) {
        Target tg = target();
        // The operator is the token at which target_ahead stopped, so it is always one of the
        // eight it accepts.
        std::string op = cur().text;
        ++p_;
        if (op == "++" || op == "--") {
            assign(tg, op == "++" ? "+=" : "-=", num(1));
            return;
        }
        SV v = expression();
        assign(tg, op, v);
        return;
    }
    // A statement that is not an assignment is still evaluated for what it does, such as writeln
    // or S.add.
    expression();
}

SV ScriptRunner::read_target(const Target &tg) {
    if (tg.k == Target::Local) {
        auto it = locals_.find(tg.name);
        if (it == locals_.end()) refuse(tg.at, "'" + tg.name + "' is read before it is given a value");
        return it->second;
    }
    SV d = of_kind(SV::Data, tg.name);
    d.idx = tg.idx;
    return deref(d, tg.at);
}

void ScriptRunner::assign(Target &tg, const std::string &op, SV v) {
    // Assignments in text read without running change nothing.
    if (!exec_) return;
    if (tg.k == Target::Setting) {
        // Only a plain = of a number to a cplex.* name becomes a Given; the name loses its
        // six-character "cplex." prefix. The integral test round-trips through long long, so 60
        // counts as an integer and 0.5 does not. Compound operators, other values and
        // thisOplModel.settings names go to settings, which are reported as ignored.
        if (op == "=" && v.k == SV::Num && tg.name.rfind("cplex.", 0) == 0)
            given.push_back({tg.name.substr(6), v.n, v.n == static_cast<double>(static_cast<long long>(v.n)),
                             static_cast<int>(tg.at.line), static_cast<int>(tg.at.col)});
        else
            settings.push_back(tg.name);
        return;
    }
    // Compound operators combine with the current value through binary, using the first character:
    // "%=" gives "%". read_target refuses a script variable that has no value yet.
    if (op != "=") v = binary(op.substr(0, 1), read_target(tg), v, tg.at);
    if (tg.k == Target::Local) {
        locals_[tg.name] = v;
        return;
    }
    store(tg, v);
}

void ScriptRunner::store(const Target &tg, const SV &v) {
    Sym &s = c_.sym(tg.name);
    const std::string &n = tg.name;
    if (s.kind == SK::Dvar || s.kind == SK::Dexpr)
        refuse(tg.at, "the assignment to the decision " + std::string(s.kind == SK::Dvar ? "variable" : "expression") +
                          " '" + n + "'");
    // Only emitted parameters whose base type is int, float or string can be written; tuples,
    // booleans and untyped data are refused.
    if (s.kind != SK::Param || !s.emitted || s.ty.base == Base::Tuple || s.ty.base == Base::Bool ||
        s.ty.base == Base::None)
        refuse(tg.at, "the assignment to '" + n + "' (only int, float and string data can be assigned)");
    // Every index must be given, since a whole array or a partial entry cannot be assigned at
    // once.
    if (tg.idx.size() != s.dims.size())
        refuse(tg.at, "the assignment to '" + tg.shown + "': '" + n + "' has " + std::to_string(s.dims.size()) +
                          " dimensions");
    // The earlier-read scan runs once per name per block; checked_ remembers names already
    // cleared.
    if (!checked_.count(n)) {
        check_not_read_before(n, tg.at);
        checked_.insert(n);
    }
    py::object value;
    if (s.ty.base == Base::Str) {
        if (v.k != SV::Str || v.approx) refuse(tg.at, "'" + n + "' is string data; the value is not a string");
        value = py::str(v.s);
    } else {
        if (v.k != SV::Num) refuse(tg.at, "'" + n + "' is numeric data; the value is not a number");
        if (!std::isfinite(v.n)) refuse(tg.at, "the value " + js_number(v.n) + " assigned to '" + n + "'");
        if (c_.nonneg_data.count(n) && v.n < 0)
            refuse(tg.at, "'" + n + "' is declared non-negative; the value " + js_number(v.n) + " assigned to it");
        if (s.ty.base == Base::Int) {
            // Above 2^53 a double no longer holds every integer, so the bound also keeps the
            // conversion to long long in range.
            if (v.n != std::floor(v.n) || std::fabs(v.n) > 9007199254740992.0)
                refuse(tg.at, "'" + n + "' is int data; the value " + js_number(v.n) + " is not an integer");
            value = py::int_(static_cast<long long>(v.n));
            // beyond_maxint then applies a further bound on int data, with its own message.
            if (data::beyond_maxint(value)) refuse(tg.at, "'" + n + "' is int data: " + msg::int_beyond_maxint(js_number(v.n)));
        } else {
            value = py::float_(v.n);
        }
    }
    // The first time a block takes a name, an array is deep-copied so that writing one cell cannot
    // change other data sharing the lists; a scalar is replaced whole and needs no copy.
    if (c_.data_state.take_for_script(n)) {
        // the value may be shared with other data: the blocks change a copy of it
        if (!s.dims.empty()) s.value = py::module_::import("copy").attr("deepcopy")(s.value);
    }
    if (s.dims.empty()) {
        s.value = value;
    } else {
        py::object cell = s.value;
        // The walk goes down to the last dimension and writes the cell in place; an unknown key at
        // any level is refused.
        for (size_t d = 0; d < s.dims.size(); ++d) {
            auto pos = s.dims[d].index_of(tg.idx[d]);
            if (!pos) refuse(tg.at, "the index " + qcore::repr(tg.idx[d]) + " is not in the indexing of '" + n + "'");
            if (d + 1 == s.dims.size()) {
                cell[py::int_(*pos)] = value;
            } else {
                cell = cell[py::int_(*pos)];
            }
        }
    }
    // assigned keeps each name once, in the order of first assignment; run_execute reads it after
    // the block to update the data dictionary.
    if (std::find(assigned.begin(), assigned.end(), n) == assigned.end()) assigned.push_back(n);
    c_.data_state.taint(n, b_.line);
}

// S.add(f1, f2, ...) on a set of tuples: the tuple of those field values,
// each of its field's type (or S.add(e), e a tuple of the type); a tuple whose
// key fields equal those of another element of S is refused.
py::object ScriptRunner::tuple_of_fields(const std::string &n, const std::string &type, const std::vector<SV> &args,
                                         const JsTok &t) {
    // Either one argument that is already a tuple of the set's type, or one argument per field,
    // each converted to its field's type.
    const Sym &tt = c_.sym(type);
    const Sym &s = c_.sym(n);
    py::object value;
    if (args.size() == 1 && args[0].k == SV::Elem) {
        if (args[0].tuple != type) refuse(t, "'" + n + "' is a set of tuple type '" + type + "'; the value is a tuple of type '" + args[0].tuple + "'");
        value = args[0].py;
    } else {
        if (args.size() != tt.fields.size())
            refuse(t, "'" + n + ".add()' takes the " + std::to_string(tt.fields.size()) + " fields of tuple type '" +
                          type + "', " + std::to_string(args.size()) + " given");
        py::tuple out(args.size());
        for (size_t k = 0; k < args.size(); ++k) {
            const Field &f = tt.fields[k];
            const SV &a = args[k];
            const std::string which = "field '" + f.name + "' of tuple type '" + type + "'";
            // Fields that are arrays, sets or ranges cannot be built from script values.
            if (!f.dims.empty() || f.ty.set || f.ty.range) refuse(t, "'" + n + ".add()': the " + which + " is not a number or a text");
            py::object x;
            if (f.ty.base == Base::Tuple) {
                if (a.k != SV::Elem || a.tuple != f.ty.tuple) refuse(t, "'" + n + ".add()': the " + which + " takes a tuple of type '" + f.ty.tuple + "'");
                x = a.py;
            } else if (f.ty.base == Base::Str) {
                if (a.k != SV::Str || a.approx) refuse(t, "'" + n + ".add()': the " + which + " is a string; the value is " + kind_name(a));
                x = py::str(a.s);
            } else {
                if (a.k != SV::Num) refuse(t, "'" + n + ".add()': the " + which + " is a number; the value is " + kind_name(a));
                if (!std::isfinite(a.n)) refuse(t, "'" + n + ".add()': the value " + js_number(a.n) + " for the " + which);
                if (f.ty.base == Base::Int) {
                    if (a.n != std::floor(a.n) || std::fabs(a.n) > 9007199254740992.0)
                        refuse(t, "'" + n + ".add()': the " + which + " is int; the value " + js_number(a.n) + " is not an integer");
                    x = py::int_(static_cast<long long>(a.n));
                } else {
                    x = py::float_(a.n);
                }
            }
            out[k] = x;
        }
        value = out;
    }
    // keys: no other element with the same key fields
    std::vector<size_t> keys;
    // A tuple type without key fields skips this check, and exact duplicates are left to set_add,
    // which ignores them.
    for (size_t k = 0; k < tt.fields.size(); ++k)
        if (tt.fields[k].key) keys.push_back(k);
    if (!keys.empty()) {
        for (auto e : s.value) {
            py::tuple other = py::reinterpret_borrow<py::tuple>(e);
            bool same_key = true;
            for (size_t k : keys)
                if (!py::reinterpret_borrow<py::object>(other[k]).equal(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), k))))
                    same_key = false;
            // Equal keys with different other fields are refused, while an identical tuple passes.
            // With key id, (1,"b") is refused after (1,"a"), but (1,"a") again is not.
            if (same_key && !other.equal(value))
                refuse(t, "'" + n + ".add()': an element with the same key fields is already in '" + n + "'");
        }
    }
    return value;
}

// Always returns an undefined value, so S.add(e) yields nothing to the script.
SV ScriptRunner::set_add(const SV &set, const std::vector<SV> &args, const JsTok &t) {
    const std::string &n = set.s;
    Sym &s = c_.sym(n);
    if (s.kind == SK::Range) refuse(t, "'" + n + ".add()': '" + n + "' is a range, which cannot change");
    if (s.kind != SK::Set || !s.dims.empty() || !s.emitted)
        refuse(t, "'" + n + ".add()': only a set of the model (not an array of sets) can be added to");
    if (s.ty.base != Base::Int && s.ty.base != Base::Float && s.ty.base != Base::Str && s.ty.base != Base::Tuple)
        refuse(t, "'" + n + ".add()': elements can be added to sets of int, float, string and tuples only");
    // A set of int, float or string takes exactly one argument; a tuple set may take several, but
    // not none.
    if (s.ty.base != Base::Tuple && args.size() != 1)
        refuse(t, "'" + n + ".add()' takes one element, " + std::to_string(args.size()) + " given");
    if (args.empty()) refuse(t, "'" + n + ".add()' takes the fields of a tuple, none given");
    const SV &v = args[0];
    py::object value;
    if (s.ty.base == Base::Tuple) {
        value = tuple_of_fields(n, s.ty.tuple, args, t);
    } else if (s.ty.base == Base::Str) {
        if (v.k != SV::Str || v.approx) refuse(t, "'" + n + "' is a set of strings; the value is not a string");
        value = py::str(v.s);
    } else {
        if (v.k != SV::Num) refuse(t, "'" + n + "' is a set of numbers; the value is " + kind_name(v));
        if (!std::isfinite(v.n)) refuse(t, "the value " + js_number(v.n) + " added to '" + n + "'");
        if (s.ty.base == Base::Int) {
            if (v.n != std::floor(v.n) || std::fabs(v.n) > 9007199254740992.0)
                refuse(t, "'" + n + "' is a set of int; the value " + js_number(v.n) + " is not an integer");
            value = py::int_(static_cast<long long>(v.n));
        } else {
            value = py::float_(v.n);
        }
    }
    // The earlier-read scan runs before the membership test, so even an add that changes nothing
    // is refused if the set was read earlier.
    if (!checked_.count(n)) {
        check_not_read_before(n, t);
        checked_.insert(n);
    }
    // An element already present leaves the set, assigned and the data state untouched.
    if (qcore::check_int(PySequence_Contains(s.value.ptr(), value.ptr())) == 1) return SV{};  // a set holds it once
    // a list of its own: the old value may be shared with other data
    py::list grown = qcore::steal(PySequence_List(s.value.ptr()));
    grown.append(value);
    auto order = c_.set_orders.find(n);
    // A set with a recorded order is re-sorted after the append and, for "reversed", reversed; any
    // other set keeps the order of addition.
    if (order != c_.set_orders.end()) {
        if (PyList_Sort(grown.ptr()) < 0) qcore::throw_current();
        if (order->second == "reversed" && PyList_Reverse(grown.ptr()) < 0) qcore::throw_current();
    }
    s.value = grown;
    // The set's value is already a fresh list, so take_for_script's result is not needed here.
    c_.data_state.take_for_script(n);
    if (std::find(assigned.begin(), assigned.end(), n) == assigned.end()) assigned.push_back(n);
    c_.data_state.taint(n, b_.line);
    return SV{};
}

// OPL computes data declared in the model when it is first read: anything
// written before the block that reads `n` could see it before or after the
// block changed it. Such an assignment is refused.
void ScriptRunner::check_not_read_before(const std::string &n, const JsTok &at) {
    // Assignments from a block of an included file are refused outright.
    if (c_.include_depth() > 0)
        refuse(at, "'" + n + "' is assigned by an execute block of an included file (the text around the "
                       "include is not checked for earlier reads of it)");
    // The first occurrence of n is its declaration; any later one before the block is a read. In
    // int n = 3; int m = n*2; execute { n = 4; }, the n in m's line is the second occurrence, and
    // its line is reported.
    int seen = 0;
    auto scan = [&](const TokenStream &ts, size_t upto) {
        for (size_t k = 0; k < upto && k < ts.toks.size(); ++k) {
            const Token &x = ts.toks[k];
            if (x.kind == Tk::Ident && ts.text(x) == n && ++seen > 1)
                refuse(at, "'" + n + "' is assigned here, but line " + std::to_string(x.line) +
                               " reads it before this block; OPL computes that when first used, so its value "
                               "would depend on the order of use");
        }
    };
    // Included texts are scanned whole, then the main text up to the block's own token; seen is
    // shared, so the declaration counts once in total.
    for (auto &ts : c_.included_texts()) scan(*ts, ts->toks.size());
    scan(c_.tokens(), at_token_);
}

}  // namespace qc::script
