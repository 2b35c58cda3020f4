// A sum read wholly on the direct path (see fast_terms.hpp): the loop of
// _accumulate_sum_expr over the same bindings, in the same order, with the
// same filter and body plans, collecting positions and coefficients instead of
// writing a coefficient map. Anything the plans do not answer ends the reading
// with nothing changed.
#include "rows/fast_terms.hpp"
#include "direct/fast_parts.hpp"

#include <cstdint>
#include <vector>

namespace tw::fast {

namespace {

// Ends the loop over the bindings: this sum is left to the evaluator.
struct Declined {};

PyObject *item(PyObject *d, const char *key) {
    PyObject *v = PyDict_GetItemWithError(d, detail::method_name(key));
    if (!v && PyErr_Occurred()) qcore::throw_current();
    return v;
}

unsigned long long rows_answered = 0;

// The entry of each position met in one sum: a table by position shared by
// the readings (grown to the widest position met), whose used cells are
// cleared when the reading ends. A reading that starts while another runs
// takes a table of its own.
class SlotTable {
public:
    SlotTable() : cells_(depth()++ == 0 ? shared() : own_) {}
    ~SlotTable() {
        for (Py_ssize_t p : touched_) cells_[static_cast<size_t>(p)] = -1;
        --depth();
    }
    SlotTable(const SlotTable &) = delete;
    SlotTable &operator=(const SlotTable &) = delete;
    // The entry of `pos`, or -1 after recording `next` as its entry.
    Py_ssize_t find_or_add(Py_ssize_t pos, Py_ssize_t next) {
        if (static_cast<size_t>(pos) >= cells_.size()) cells_.resize(static_cast<size_t>(pos) + 1 + cells_.size() / 2, -1);
        std::int32_t &cell = cells_[static_cast<size_t>(pos)];
        if (cell >= 0) return cell;
        cell = static_cast<std::int32_t>(next);
        touched_.push_back(pos);
        return -1;
    }

private:
    static int &depth() {
        static int d = 0;
        return d;
    }
    static std::vector<std::int32_t> &shared() {
        static auto *table = new std::vector<std::int32_t>();  // lives as long as the process
        return *table;
    }
    std::vector<std::int32_t> own_;
    std::vector<std::int32_t> &cells_;
    std::vector<Py_ssize_t> touched_;
};

}  // namespace

void count_direct_row() { ++rows_answered; }
unsigned long long direct_rows_answered() { return rows_answered; }

bool sum_terms(const py::object &self, const py::handle &sum, const py::handle &env, SumTerms &out) {
    out.columns.clear();
    out.constant = 0.0;
    if (mode() == Mode::Off || !PyDict_CheckExact(sum.ptr()) || !PyDict_CheckExact(env.ptr()) ||
        PyDict_GET_SIZE(env.ptr()) == 0 || !generator_is_own(self))
        return false;
    try {
        PyObject *iterators = item(sum.ptr(), "iterators"), *body = item(sum.ptr(), "expression");
        PyObject *cond = item(sum.ptr(), "index_constraint");
        if (!iterators || !body) return false;
        const py::handle its(iterators), filter_node(cond ? cond : Py_None);
        std::shared_ptr<SumBody> filter;
        if (!filter_node.is_none() && !(filter = SumBody::plan_filter_kept(self, filter_node))) return false;
        std::shared_ptr<SumBody> direct = SumBody::plan_kept(self, py::handle(body));
        if (!direct) return false;
        // a position outside the columns is left to the evaluator's own reading
        py::object names = qcore::getattr_or(self, "var_names", py::none());
        if (!PyList_CheckExact(names.ptr())) return false;
        const Py_ssize_t width = PyList_GET_SIZE(names.ptr());
        // positions are compared by value: the map a term's column goes to is
        // keyed by name, and each name stands at one position
        SlotTable at;
        double cst = 0.0;
        auto one = [&](const py::handle &binding, int known) {
            if (filter) {
                const int decided = known >= 0 ? known : filter->decide(binding);
                if (decided < 0) throw Declined{};
                if (decided == 0) return;
            }
            Term term;
            if (!direct->eval(binding, term, false)) throw Declined{};
            if (term.has_column) {
                Py_ssize_t pos = term.at;
                if (pos < 0) {
                    if (!term.position || !PyLong_CheckExact(term.position.ptr())) throw Declined{};
                    pos = PyLong_AsSsize_t(term.position.ptr());
                }
                if (pos < 0 || pos >= width) {
                    PyErr_Clear();
                    throw Declined{};
                }
                const double delta = 1.0 * term.coef;
                const Py_ssize_t slot = at.find_or_add(pos, static_cast<Py_ssize_t>(out.columns.size()));
                if (slot < 0) out.columns.emplace_back(pos, 0.0 + delta);
                else out.columns[static_cast<size_t>(slot)].second = out.columns[static_cast<size_t>(slot)].second + delta;
            }
            cst += 1.0 * term.value;
        };
        bool by_rows = false;
        if (filter) by_rows = each_row_binding(self, its, env, filter.get(), one);
        if (!by_rows)
            each_combination(self, its, env, filter_node, [&](const py::handle &b) {
                // a binding of the filter's own index, which has shown the filter true for it
                if (filter && item_hint.holds == filter_node.ptr()) {
                    ++answered_filters;
                    one(b, 1);
                } else {
                    one(b, -1);
                }
            });
        out.constant = cst;
        return true;
    } catch (Declined &) {
    } catch (py::error_already_set &) {
        // the evaluator's path meets the same error and reports it its own way
    }
    out.columns.clear();
    out.constant = 0.0;
    return false;
}

}  // namespace tw::fast
