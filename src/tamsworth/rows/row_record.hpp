// The rows the constraint phase has read on its direct path, kept for the
// bound propagation of the same build.
//
// The propagation (encode/propagate.cpp) runs once per build, at the first
// big-M, and reads every unconditional row of the model. The rows before that
// big-M have been read already by the constraint phase: a row `sum(...) op
// number` or `sum(...) op p[i]` made on the direct path (direct/sum_rows.cpp)
// leaves here the sum's terms as fast::sum_terms gave them (in their order)
// and the right side's number, under its node and binding. The propagation
// takes them instead of reading the sum again: the same numbers in the same
// order, so the same implied bounds to the last bit. A binding whose
// environment is not the one recorded (by key, by value and by type) is read
// again as before.
//
// One record per `generate_code` call (driver.cpp), for the generator that
// made it; recording stops once the propagation has run (nothing later reads
// it) and the record is dropped with the call.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsworth.hpp"

namespace tw::build {

class RowRecord {
public:
    struct Row {
        py::object env;                                      // the binding, copied
        std::vector<std::pair<Py_ssize_t, double>> columns;  // the sum's terms, in fast::sum_terms's order
        double sum_constant = 0.0;                           // the sum's constant
        double value = 0.0;                                  // the right side's number
    };

    explicit RowRecord(const py::handle &gen) : gen_(gen.ptr()), prev_(current_) { current_ = this; }
    ~RowRecord() { current_ = prev_; }
    RowRecord(const RowRecord &) = delete;
    RowRecord &operator=(const RowRecord &) = delete;

    // The record of generator `gen` while it records, else null.
    static RowRecord *recording(const py::handle &gen) {
        return current_ && current_->gen_ == gen.ptr() && !current_->stopped_ ? current_ : nullptr;
    }
    // The record of generator `gen` (recording or not), else null.
    static RowRecord *of(const py::handle &gen) { return current_ && current_->gen_ == gen.ptr() ? current_ : nullptr; }

    void add(const py::handle &node, const py::dict &env, std::vector<std::pair<Py_ssize_t, double>> columns,
             double sum_constant, double value) {
        PyObject *copy = PyDict_Copy(env.ptr());
        if (!copy) {
            PyErr_Clear();  // nothing recorded: the propagation reads the row itself
            return;
        }
        Node &n = nodes_[node.ptr()];
        if (!n.node) n.node = py::reinterpret_borrow<py::object>(node);
        n.rows.push_back(Row{py::reinterpret_steal<py::object>(copy), std::move(columns), sum_constant, value});
    }

    // The next recorded row of `node` when it was read under `env`; null
    // otherwise (the caller reads the row itself).
    const Row *take(const py::handle &node, const py::handle &env) {
        auto it = nodes_.find(node.ptr());
        if (it == nodes_.end()) return nullptr;
        Node &n = it->second;
        if (n.next >= n.rows.size() || !same_binding(n.rows[n.next].env, env)) return nullptr;
        return &n.rows[n.next++];
    }

    // Recording ends and what was kept is freed (the propagation has run).
    void stop() {
        stopped_ = true;
        nodes_.clear();
    }

private:
    struct Node {
        py::object node;  // held: its address is the key
        std::vector<Row> rows;
        size_t next = 0;
    };

    // The same keys, each value the same object or equal and of the same type.
    static bool same_binding(const py::handle &a, const py::handle &b) {
        if (!PyDict_CheckExact(a.ptr()) || !PyDict_CheckExact(b.ptr()) || PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr()))
            return false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a.ptr(), &pos, &k, &v)) {
            PyObject *w = PyDict_GetItemWithError(b.ptr(), k);
            if (!w) {
                PyErr_Clear();
                return false;
            }
            if (w == v) continue;
            if (Py_TYPE(w) != Py_TYPE(v)) return false;
            int eq = PyObject_RichCompareBool(v, w, Py_EQ);
            if (eq != 1) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }

    PyObject *gen_;
    RowRecord *prev_;
    bool stopped_ = false;
    std::unordered_map<PyObject *, Node> nodes_;
    static inline RowRecord *current_ = nullptr;
};

}  // namespace tw::build
