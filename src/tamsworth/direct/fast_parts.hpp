// The parts the files of the direct term path share (fast_terms.hpp is the
// interface): the state of the modes and counters, the test of the
// generator's own methods, where the columns of a variable sit, and the
// small readers of plain dicts and numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "constraints/constraints.hpp"
#include "rows/fast_terms.hpp"
#include "resolve/resolve_util.hpp"

namespace tw::fast {

// check_mode.cpp: the mode, and the counters the tests read
extern Mode current_mode;
extern unsigned long long answered_terms;    // terms the direct path answered
extern unsigned long long answered_filters;  // filters it decided

// ownership.cpp: whether nothing in the evaluation chain of `gen` and its
// evaluator is replaced; the lookup's state goes to `substitute` and `prev`.
bool chain_is_own(const py::object &gen, const py::object &evaluator, bool &substitute, py::object &prev);

// columns.cpp
// Positions of columns the direct path handed out by their own name object:
// a small table by address, each answer checked against var_names.
struct Hint {
    PyObject *key = nullptr;
    Py_ssize_t pos = -1;
};
constexpr int kHintBits = 14;
extern Hint hints[1 << kHintBits];
inline Hint &hint_slot(PyObject *key) {
    // Fibonacci hashing spreads the addresses of names allocated one after another
    std::uint64_t h = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) >> 4) * 0x9E3779B97F4A7C15ull;
    return hints[h >> (64 - kHintBits)];
}

// Positions of objects by their address: a flat table (open addressing, a
// power of two of slots, at most half full), one probe of a slot or two for
// an object met, where a node-based map reads a bucket and a node apart.
class ItemPositions {
public:
    explicit ItemPositions(PyObject *list);  // each item of the list -> its position; -1 for one met twice
    // the position of `item`, -1 when it is none of the list's or met twice
    Py_ssize_t find(PyObject *item) const {
        for (std::size_t i = slot_of(item);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.item == item) return s.pos;
            if (!s.item) return -1;
        }
    }

private:
    struct Slot {
        PyObject *item = nullptr;
        Py_ssize_t pos = -1;
    };
    std::size_t slot_of(PyObject *item) const {
        const std::uint64_t h = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(item)) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h >> shift_);
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
};

// The item a loop over a named set's elements just bound and its position in
// that list of elements: a guess, taken by a reader only where the item
// stands at that position in the list it reads. `holds` is the filter of the
// loop (its node) when the loop's index has shown it true for the item (the
// equality of a field with the key the item was found by), else null.
struct ItemHint {
    PyObject *item = nullptr;
    Py_ssize_t pos = -1;
    PyObject *holds = nullptr;
};
extern ItemHint item_hint;

// The columns the variable phase made over one named set (see note_set_columns).
struct SetColumns {
    py::object elements;  // held: its identity is compared
    Py_ssize_t lo = 0, hi = 0;
    std::uint64_t epoch = 0;
    // each item's position, by the item object (-1: an object met twice),
    // made on the first item found neither at nor just after the last one
    std::shared_ptr<const ItemPositions> by_item;
};

// An indexed variable's columns as the variable phase made them: one span,
// the last dimension fastest; each dimension's value -> its offset. Kept per
// declaration for one cache epoch.
struct Layout {
    std::uint64_t epoch = 0;
    Py_ssize_t lo = 0, hi = 0;
    // per dimension: consecutive ints from `first` (no table), or a table
    std::vector<long long> first;
    std::vector<Py_ssize_t> sizes;
    std::vector<py::object> offsets;  // dict, or None for consecutive ints
    std::vector<Py_ssize_t> strides;
    std::vector<py::list> values;  // per dimension, its values in order
    // Whether every column of the span has the name the variable step composes
    // from its values (`prefix` + the values' texts joined by "_"), checked
    // once, on the first reading that wants a position alone, against the
    // var_names list `checked_names` (compared by identity).
    mutable int names_standard = 0;  // 0 not checked, 1 yes, -1 no
    mutable PyObject *checked_names = nullptr;
};

// Whether var_names and var_indices are known to go together this epoch
// (see note_consistent_columns).
bool columns_trusted(const py::handle &self, const py::handle &var_names, const py::handle &var_indices);
// The offset of `v` along dimension `k` of `l`; -1 when it is none of its values.
Py_ssize_t offset_in(const Layout &l, size_t k, PyObject *v);
// Whether each column of `l` in `var_names` is named `prefix` + its values'
// texts joined by "_" (the name the variable step looks up for them), so
// that a position found through the layout needs no look at its name. The
// answer is kept in `l` for that list.
bool layout_names_standard(const Layout &l, const py::handle &var_names, const std::string &prefix);
// The layout of the indexed variable `name` (declaration `decl`) whose columns
// are [lo, hi), kept per declaration for one cache epoch; null when its
// dimensions cannot be listed.
std::shared_ptr<const Layout> layout_of(const py::object &gen, const py::object &name, const py::object &decl,
                                        Py_ssize_t lo, Py_ssize_t hi, size_t n_dims);

// fast_terms.cpp: the comparisons of a filter
enum CmpOp { Eq, Ne, Lt, Gt, Le, Ge };

struct Value {
    bool has_column = false;
    py::object column, position;
    Py_ssize_t at = -1;  // the column's position when given alone (column and position null)
    double coef = 0.0, cst = 0.0;
    // a column with coefficient 1 and no constant, as the evaluator gives a variable
    bool set_column(py::object name, py::object pos) {
        has_column = true;
        column = std::move(name);
        position = std::move(pos);
        at = -1;
        coef = 1.0;
        cst = 0.0;
        return true;
    }
    // the same, its position alone (for a reader that wants no name)
    bool set_position(Py_ssize_t p) {
        has_column = true;
        column = py::object();
        position = py::object();
        at = p;
        coef = 1.0;
        cst = 0.0;
        return true;
    }
};

// env[name], borrowed; null when unbound (errors propagate).
PyObject *binding(PyObject *env, const py::object &name);
// An int whose float is the int itself (so == on floats is == on the ints).
bool exact_as_double(PyObject *v);

// A planned node of a sum's body or filter
struct SumBody::Node {
    // Name, Text, Cmp, And, Or and Not are parts of a filter only
    enum Kind { Const, Param, Var, TupleVar, Field, Mul, Name, Text, Cmp, And, Or, Not } kind = Const;
    double c = 0.0;
    bool exact = true;  // Const: c is the literal's value exactly (a float, or an int within 2^53)
    int op = 0;         // Cmp: a CmpOp
    py::object name, decl;
    std::vector<py::object> iters;
    int left = -1, right = -1;
    // a variable: the start of its column names, and its columns' positions
    // as the variable phase recorded them ([lo, hi) spans)
    std::string prefix;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    // the variable's columns laid out as the variable phase made them
    std::shared_ptr<const Layout> layout;
    // a variable over a set of tuples: its columns as the variable phase
    // made them from the set's items, and where the last item was found
    std::optional<SetColumns> set_columns;
    Py_ssize_t cursor = 0;
    // a parameter: its plain data read without the lookup chain
    std::shared_ptr<const resolve_detail::QuickParam> quick;
    // a field of a tuple bound to an iterator: the field's position
    Py_ssize_t field = 0;
};

// The position of `field` among the fields of the tuple type `sem` that the
// variable phase recorded (gen.tuple_types); -1 when there is no such type or
// field.
Py_ssize_t tuple_field_position(const py::object &gen, PyObject *sem, PyObject *field);

// The value of node `at` of a planned body under the binding `env`; false
// when the evaluator must answer. With `want_name` false a column may be
// given by its position alone (Value::at).
bool eval_node(const py::object &gen, const py::object &var_indices, const py::object &var_names, bool names_trusted,
               const py::object &data, bool substitute, std::vector<SumBody::Node> &nodes, int at, PyObject *env,
               Value &out, bool want_name = true);

}  // namespace tw::fast
