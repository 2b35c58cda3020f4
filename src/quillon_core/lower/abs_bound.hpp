// An upper row for the column z equal to abs(a), a = sum_i c_i x_i + c0 linear
// over decisions: with each x_i bounded on one side (x_i >= l_i, or else
// x_i <= u_i) and r_i that end,
//   z <= |a(r)| + sum_i |c_i| |x_i - r_i|,
// each |x_i - r_i| written as (x_i - l_i) or (u_i - x_i). It holds wherever
// z == |a| (a(x) = a(r) + sum_i c_i (x_i - r_i)), so it changes no model, and
// it lets the generator bound z by whatever bounds the x_i (a budget row over
// non-negative columns bounds |x1 - x2|), where abs's terms alone give z no
// finite range.
#pragma once

#include <memory>
#include <vector>
#include <unordered_map>

#include "lower/columns.hpp"

namespace qc {

class AbsRow {
public:
    // Made from abs's lowered argument; holds no row where the argument is not
    // linear in a form read here (a product of two decisions, a condition).
    AbsRow(Lowering &c, const py::object &arg);
    bool possible() const { return ok_; }
    // `z <= K + spread`, its numbers still pending
    py::dict row(const py::object &zref) const;
    // Reads each column's ends and each factor's sign over every binding of
    // the loops `around` at `at`, and settles the row's numbers: false where
    // some column has no finite end or some factor changes sign.
    bool settle_over(const py::dict &mm, const Place &at, const std::vector<py::dict> &around);

private:
    struct Rec {
        bool column = false;
        bool divisor = false;  // a factor that divides
        // a column: the sign of its slack and its chosen end; a factor: the
        // sign it is multiplied by and the size added (|factor| either way)
        py::dict sign, end;
        double lo = HUGE_VAL, hi = -HUGE_VAL;
    };
    struct Built {
        py::object spread;  // sum |c_i| |x_i - r_i| over the node, none where it reads no column
        py::object at_end;  // the node with every column at its chosen end
    };
    Lowering &c_;
    bool ok_ = true;
    py::object arg_, at_end_, spread_;
    py::dict k_;
    std::vector<Rec> recs_;
    std::unordered_map<PyObject *, size_t> rec_of_;  // a column or factor node, to its record
    std::unordered_map<PyObject *, Built> built_;    // nodes shared in the argument are made once

    bool is_column(const py::handle &n) const;
    Built build(const py::object &n);
    void scan(const py::handle &n, Env &env, Bounder &bd);
    bool settle_reading(const py::dict &mm, const Place &at, const std::vector<py::dict> &around);
};

}  // namespace qc
