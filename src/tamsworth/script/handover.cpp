// The hand-over of a generated model to a solver in the same process (the
// closing block for the solver `gurobi` is gurobi_block.cpp's).
//
// generate_code writes every number of the model into the script as a
// literal. A caller that wants the answer, not the text, would pay for
// compiling those literals (most of the time and memory of a large model). So
// the phases note here what they wrote: the rows of the sparse section, the
// objective's constant, the sense and where the closing block begins; and
// `_solver_inputs` hands these over as NumPy arrays (the sparse matrices as
// typed buffers) with the closing block's text, which the caller runs against
// them. The values are the ones the script's literals denote.
#include "script/handover.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "encode/bool_encode.hpp"
#include "pycache.hpp"
#include "tolerances.hpp"

namespace tw::handover {
namespace {

// `limit` (1e20) or more in magnitude (an integer too large for a float counts)
bool beyond(PyObject *v, double limit = kSolverInfinity) {
    double d;
    if (PyFloat_CheckExact(v)) d = PyFloat_AS_DOUBLE(v);
    else if (PyLong_Check(v)) {
        d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    } else if (PyFloat_Check(v)) d = PyFloat_AS_DOUBLE(v);
    else return false;  // no number the guard's arrays would read as one that large
    return std::fabs(d) >= limit;
}

bool any_beyond(const py::handle &seq, double limit = kSolverInfinity) {
    if (!PyList_CheckExact(seq.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i)
        if (beyond(PyList_GET_ITEM(seq.ptr(), i), limit)) return true;
    return false;
}

// A side of a bound (a number, None or an infinity for no bound) of 1e20 or more in magnitude
bool any_bound_beyond(const py::handle &bounds) {
    if (!PyList_CheckExact(bounds.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bounds.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(bounds.ptr(), i);
        if (!(PyList_CheckExact(pair) || PyTuple_CheckExact(pair))) continue;
        for (Py_ssize_t side = 0; side < PySequence_Fast_GET_SIZE(pair) && side < 2; ++side) {
            PyObject *v = PySequence_Fast_GET_ITEM(pair, side);
            if (PyFloat_Check(v) && std::isinf(PyFloat_AS_DOUBLE(v))) continue;  // no bound
            if (beyond(v)) return true;
        }
    }
    return false;
}

struct RowsRecord {
    bool present = false;
    std::vector<Py_ssize_t> rows, cols;
    py::object data, b;  // the coefficient and right-hand side lists
    Py_ssize_t n_cols = 0;
};

struct Record {
    RowsRecord eq, ub;
    bool has_offset = false;
    double offset = 0.0;
    bool closed = false;  // generate_code wrote its closing block
    std::string sense, results_var;
    Py_ssize_t start = 0, end = 0;
    Py_ssize_t solve_start = -1;  // where the logic lines end (-1: not recorded)
    bool short_circuit = false, with_integrality = false;
    bool bounds_rewritten = false;  // the logic lines replace `bounds` by lists they change
    bool values_only = false;       // generate_code is making the values alone (no script text)
    bool made_values_only = false;  // the last generation made no script text
    Py_ssize_t declared = -1;       // the columns the declarations made (-1: not recorded)
    // the rows each top-level constraint left
    std::vector<Py_ssize_t> ub_ends, eq_ends;
    std::vector<Py_ssize_t> flipped;  // inequality rows shown negated (stored so), with a value of 1e20 or more
    py::object lines, c, var_names, bounds, integrality;
};

// One record per generator, kept in the generator's cache store (dropped with it).
Record &record_of(const py::handle &self) {
    auto &cache = tw::cache::cache_of<Record>(self, 1);
    if (Record *r = cache.find(Py_None)) return *r;
    return cache.insert(py::none(), Record());
}

Record *existing_record(const py::handle &self) { return tw::cache::cache_of<Record>(self, 1).find(Py_None); }

}  // namespace

void record_rows(const py::handle &self, bool equality, const std::vector<Py_ssize_t> &rows,
                 const std::vector<Py_ssize_t> &cols, const py::list &data, const py::list &b, Py_ssize_t n_cols) {
    Record &r = record_of(self);
    RowsRecord &k = equality ? r.eq : r.ub;
    k.present = true;
    k.rows = rows;
    k.cols = cols;
    k.data = data;
    k.b = b;
    k.n_cols = n_cols;
    r.closed = false;
}

void record_row_origins(const py::handle &self, std::vector<Py_ssize_t> ub_ends, std::vector<Py_ssize_t> eq_ends,
                        std::vector<Py_ssize_t> flipped) {
    Record &r = record_of(self);
    r.ub_ends = std::move(ub_ends);
    r.eq_ends = std::move(eq_ends);
    r.flipped = std::move(flipped);
}

void begin(const py::handle &self) {
    if (Record *r = existing_record(self)) {
        r->closed = false;
        r->declared = -1;
        r->ub_ends.clear();
        r->eq_ends.clear();
        r->flipped.clear();
        r->made_values_only = r->values_only;
    }
}

bool script_text(const py::handle &self) {
    Record *r = existing_record(self);
    return !(r && r->values_only);
}

void write_script_text(const py::handle &self) {
    if (Record *r = existing_record(self)) r->values_only = false;
}

void record_offset(const py::handle &self, double offset) {
    Record &r = record_of(self);
    r.has_offset = true;
    r.offset = offset;
    r.closed = false;
}

void record_closing(const py::handle &self, const std::string &sense, Py_ssize_t start, bool short_circuit,
                    const std::string &results_var, bool with_integrality) {
    Record &r = record_of(self);
    r.sense = sense;
    r.start = start;
    r.short_circuit = short_circuit;
    r.results_var = results_var;
    r.with_integrality = with_integrality;
    r.lines = self.attr(tw::detail::iname("scipy_code_lines"));
    r.c = self.attr(tw::detail::iname("c"));
    r.var_names = self.attr(tw::detail::iname("var_names"));
    r.bounds = self.attr(tw::detail::iname("bounds"));
    r.integrality = self.attr(tw::detail::iname("integrality"));
    r.end = -1;  // set by the caller once the block is written (mark_closed)
    r.solve_start = -1;
    r.bounds_rewritten = false;
    r.closed = true;
}

void record_declared(const py::handle &self, Py_ssize_t n) { record_of(self).declared = n; }

void record_solve_start(const py::handle &self, Py_ssize_t at) { record_of(self).solve_start = at; }

void record_bounds_rewritten(const py::handle &self) { record_of(self).bounds_rewritten = true; }

const char *const kBrokenRowsMessage =
    "f'the solver\\'s point breaks {_rows_bad} row(s) or bound(s) of the model (largest violation {_worst:.6g}); "
    "give the variables of big-M rows finite bounds'";
const char *const kAtLimitMessage =
    "', '.join(big_m_names.get(_j, 'variable ' + repr(var_names[_j])) for _j in _far) + ' has no finite bound, and "
    "the objective improves toward the "
    "limit its big-M rows assumed: the model may be unbounded; give it finite bounds'";

std::vector<std::string> far_probe_lines(const std::vector<std::string> &solve) {
    std::vector<std::string> out = {
        // the columns made for a function of decisions, named by what the user wrote
        "try:",
        "    big_m_names",
        "except NameError:",
        "    big_m_names = {}",
        "try:",
        "    big_m_half",
        "except NameError:",
        "    big_m_half = [(_j, None if _lo_lim is None else _lo_lim / 2, None if _up_lim is None else _up_lim / 2) "
        "for _j, _lo_lim, _up_lim in big_m_limits]",
        "_half_of = {}",
        "for _j, _lo_lim, _up_lim in big_m_half:",
        "    _half_of[(_j, 0)], _half_of[(_j, 1)] = _lo_lim, _up_lim",
        "_far = []",
        "for _j, _lo_lim, _up_lim in big_m_limits:",
        "    for _side, _lim in ((0, _lo_lim), (1, _up_lim)):",
        "        if _lim is None or _j in _far:",
        "            continue",
        "        _vals = []",
        "        for _at in (_lim, _half_of.get((_j, _side))):",
        "            _v_far = None",
        "            if _at is not None:",
        // a unit interval at the limit (toward the centre), which holds
        // integers whatever the limit and the rows coupling the column
        "                _bounds_far = _bounds_arr.copy()",
        "                _bounds_far[_j] = [float(_at), float(_at) + 1.0] if _side == 0 else [float(_at) - 1.0, float(_at)]",
        "                _bounds_far = _inward(_bounds_far, _int_cols)",
    };
    for (const std::string &l : solve) out.push_back("                " + l);
    for (const std::string &l : {
             std::string("            _vals.append(_v_far)"),
             // better at the limit than halfway in: the optimum moves outward with the limit
             std::string("        if _vals[0] is not None and (_vals[1] is None or _vals[0] < _vals[1] - ") + kScriptFeasTol +
                 " * (1.0 + abs(_vals[1]))):",
             std::string("            _far.append(_j)"),
         })
        out.push_back(l);
    return out;
}

std::vector<std::string> reported_lines(const std::string &R, const std::vector<std::string> &far_solve) {
    std::vector<std::string> out = {
        "print(f'Objective value: {objective_value}')",
        R + "['solution'] = solution",
        R + "['objective_value'] = objective_value",
        "if _rows_bad:",
        "    status_str = 'ERROR'",
        "    " + R + "['objective_value'] = None",
        "    " + R + "['message'] = " + kBrokenRowsMessage,
        // The limits the big-M rows assumed: an objective that improves toward
        // one of them keeps improving beyond it (the model may be unbounded).
        "elif big_m_limits:",
    };
    for (const std::string &l : far_probe_lines(far_solve)) out.push_back("    " + l);
    for (const std::string &l : {
             std::string("    if _far:"),
             std::string("        status_str = 'ERROR'"),
             "        " + R + "['objective_value'] = None",
             "        " + R + "['message'] = " + kAtLimitMessage,
             R + "['status'] = status_str",
         })
        out.push_back(l);
    return out;
}

std::vector<std::string> failed_lines(const std::string &R, const std::string &message) {
    return {
        "print('Optimization failed: ' + " + message + ")",
        R + "['status'] = status_str",
        R + "['message'] = " + message,
        // a failed solve over columns whose big-M rows assumed a limit names them
        "if status_str == 'ERROR' and big_m_limits:",
        "    try:",
        "        big_m_names",
        "    except NameError:",
        "        big_m_names = {}",
        "    " + R + "['message'] = " + message +
            " + '; ' + ', '.join(big_m_names.get(_j, 'variable ' + repr(var_names[_j])) for _j, _lo_lim, _up_lim in "
            "big_m_limits) + ' has no finite bound where its big-M rows assumed one: the model may be unbounded; give "
            "it finite bounds'",
        R + "['objective_value'] = None",
    };
}

std::vector<std::string> end_lines(const std::string &R) {
    return {
        "results_container['scipy_output'] = " + R,
        "if __name__ == '__main__' and " + R + ".get('status') == 'ERROR':",
        "    raise SystemExit('Error: ' + str(" + R + ".get('message') or 'the solver reported ERROR'))",
    };
}

const char *const kCrossedMessage =
    "'The problem is infeasible: integer column ' + ', '.join(repr(_n) for _n in _crossed) + ' has no integer "
    "value between its bounds.'";

std::vector<std::string> integer_bound_lines() {
    return {
        // HiGHS has reported a feasible, not optimal, point as the optimum of a
        // model with a fractional bound on an integer column; rounded, the bound
        // means the same. A bound within 1e-9 (relative) of an integer is that
        // integer (data such as 0.1 * 30)
        "def _inward(_arr, _mask):",
        "    _arr = np.array(_arr, dtype=float).reshape(-1, 2)",
        "    if _mask.any():",
        "        _lo, _up = _arr[_mask, 0], _arr[_mask, 1]",
        std::string("        _arr[_mask, 0] = np.ceil(_lo - ") + kScriptBoundIntegralTol + " * np.maximum(1.0, np.abs(_lo)))",
        std::string("        _arr[_mask, 1] = np.floor(_up + ") + kScriptBoundIntegralTol + " * np.maximum(1.0, np.abs(_up)))",
        "    return _arr",
        "_int_cols = np.zeros(len(_bounds_arr), dtype=bool)",
        "if integrality is not None and len(integrality) == len(_bounds_arr):",
        "    _int_cols = np.isin(np.asarray(integrality, dtype=float), (1.0, 3.0))",
        "_bounds_arr = _inward(_bounds_arr, _int_cols)",
        "with np.errstate(invalid='ignore'):",
        "    _crossed = [var_names[_j] for _j in np.flatnonzero(_int_cols & (_bounds_arr[:, 0] > _bounds_arr[:, 1]))]",
    };
}

namespace {

// A limit as the script and its messages write it ("1e15").
std::string limit_text(double limit) {
    return limit < kSolverInfinity ? "1e" + std::to_string(static_cast<int>(std::lround(std::log10(limit))))
                                   : std::string(kScriptSolverInfinity);
}

// Why an objective coefficient of `limit` or more is refused.
std::string cost_reason(double limit) {
    return limit < kSolverInfinity ? " or more in magnitude, more than HiGHS takes in the objective (its simplex fails "
                                     "there): scale the objective down"
                                   : " or more in magnitude, which the solver reads as infinite";
}

}  // namespace

std::vector<std::string> magnitude_lines(double cost_limit) {
    const std::string cost_big = limit_text(cost_limit);
    return {
        // HiGHS (like other solvers) reads a value of 1e20 or more in magnitude
        // as infinite: a bound or right-hand side that large is one, said in a
        // warning; a coefficient that large means nothing there (`_beyond`)
        "_beyond = None",
        "_c_big = np.flatnonzero(np.abs(np.asarray(c, dtype=float)) >= " + cost_big + ")",
        "if len(_c_big):",
        "    _beyond = f'the objective coefficient {float(c[_c_big[0]]) * (-1.0 if sense == \"maximize\" else 1.0):g} of variable {var_names[_c_big[0]]!r} is " + cost_big + cost_reason(cost_limit) + "'",
        "for _A_big, _b_big, _kind in ((A_ub, b_ub, 'inequality'), (A_eq, b_eq, 'equality')):",
        "    if _A_big is None or _b_big is None or len(_b_big) == 0:",
        "        continue",
        "    _A_big = csr_matrix(_A_big)",
        std::string("    _k_big = np.flatnonzero(np.abs(np.asarray(_A_big.data)) >= ") + kScriptSolverInfinity + ")",
        "    if len(_k_big) and _beyond is None:",
        "        _row = int(np.searchsorted(np.asarray(_A_big.indptr), _k_big[0], side='right')) - 1",
        "        _beyond = f'the coefficient {float(_A_big.data[_k_big[0]]):g} of variable {var_names[int(_A_big.indices[_k_big[0]])]!r} in {_kind} row {_row} is 1e20 or more in magnitude, which the solver reads as infinite'",
        std::string("    for _row in np.flatnonzero(np.abs(np.asarray(_b_big, dtype=float)) >= ") + kScriptSolverInfinity +
            ")[:5]:",
        "        warnings.warn(f'the right-hand side {float(_b_big[_row]):g} of {_kind} row {int(_row)} is 1e20 or more in magnitude: the solver takes it as infinite')",
        "with np.errstate(invalid='ignore'):",
        std::string("    for _j, _side in zip(*np.nonzero(np.isfinite(_bounds_arr) & (np.abs(_bounds_arr) >= ") +
            kScriptSolverInfinity + "))):",
        "        warnings.warn(f'the {(\"lower\", \"upper\")[_side]} bound {_bounds_arr[_j, _side]:g} of variable {var_names[_j]!r} is 1e20 or more in magnitude: the solver takes it as no bound')",
    };
}

namespace {

std::string int_list_text(const std::vector<Py_ssize_t> &v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

// The columns a message of the guard may name: those with a coefficient of
// the limit or more in a row or the objective, or a bound of 1e20 or more.
std::vector<Py_ssize_t> columns_beyond(const Record &r, double row_limit, double cost_limit) {
    std::vector<Py_ssize_t> out;
    for (const RowsRecord *k : {&r.ub, &r.eq}) {
        if (!k->present || !PyList_CheckExact(k->data.ptr())) continue;
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(k->data.ptr()) && t < static_cast<Py_ssize_t>(k->cols.size()); ++t)
            if (beyond(PyList_GET_ITEM(k->data.ptr(), t), row_limit)) out.push_back(k->cols[t]);
    }
    if (PyList_CheckExact(r.c.ptr()))
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(r.c.ptr()); ++j)
            if (beyond(PyList_GET_ITEM(r.c.ptr(), j), cost_limit)) out.push_back(j);
    if (PyList_CheckExact(r.bounds.ptr()))
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(r.bounds.ptr()); ++j) {
            py::list one;
            one.append(PyList_GET_ITEM(r.bounds.ptr(), j));
            if (any_bound_beyond(one)) out.push_back(j);
        }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// How the guard's messages name those columns: a column the front end made
// for a max, min, abs or piecewise function by what the user wrote; one the
// encodings made (past the declared ones) as such; any other by its name.
std::string column_words_text(const py::handle &self, const Record &r, double row_limit, double cost_limit) {
    std::string out = "{";
    bool first = true;
    const Py_ssize_t n = PyList_CheckExact(r.var_names.ptr()) ? PyList_GET_SIZE(r.var_names.ptr()) : 0;
    for (Py_ssize_t j : columns_beyond(r, row_limit, cost_limit)) {
        if (j < 0 || j >= n) continue;
        py::handle name = PyList_GET_ITEM(r.var_names.ptr(), j);
        std::string shown = tw::boolenc::shown_column(self, name);
        std::string words;
        if (shown != "variable '" + qcore::str(name) + "'") words = shown;
        else if (r.declared >= 0 && j >= r.declared) words = "a helper column of the encoding of this constraint";
        else continue;
        out += (first ? "" : ", ") + std::to_string(j) + ": " + qcore::script_literal(py::str(words));
        first = false;
    }
    return out + "}";
}

}  // namespace

std::vector<std::string> magnitude_lines_for(const py::handle &self, double row_limit, double cost_limit) {
    Record *r = existing_record(self);
    py::object places = qcore::getattr_or(self, "_model_places", py::none());
    if (!r || !PyTuple_CheckExact(places.ptr()) || PyTuple_GET_SIZE(places.ptr()) != 2 ||
        !PyList_CheckExact(PyTuple_GET_ITEM(places.ptr(), 1)))
        return magnitude_lines(cost_limit);
    if (!(any_beyond(r->ub.b) || any_beyond(r->eq.b) || any_beyond(r->ub.data, row_limit) ||
          any_beyond(r->eq.data, row_limit) ||
          any_beyond(r->c, cost_limit) || any_bound_beyond(r->bounds)))
        return magnitude_lines(cost_limit);
    py::list constraint_at = py::reinterpret_borrow<py::list>(PyTuple_GET_ITEM(places.ptr(), 1));
    // each top-level constraint's place, as many as the constraint phase saw
    py::list row_places;
    for (size_t k = 0; k < r->ub_ends.size(); ++k)
        row_places.append(k < py::len(constraint_at) ? constraint_at[k] : py::object(py::none()));
    const std::string big = kScriptSolverInfinity;
    // the limit as written in the script and its messages ("1e15")
    const std::string row_big =
        row_limit < kSolverInfinity ? "1e" + std::to_string(static_cast<int>(std::lround(std::log10(row_limit)))) : big;
    return {
        // HiGHS (like other solvers) reads a value of 1e20 or more in magnitude
        // as infinite: a bound or right-hand side that large is one, said in a
        // warning; a coefficient that large means nothing there (`_beyond`).
        // Each message names the model's text the value came from: the
        // constraint that made a row (the rows each top-level constraint
        // left, `_row_ends`) or stated a bound.
        "_beyond = None",
        "_row_ends = (" + int_list_text(r->ub_ends) + ", " + int_list_text(r->eq_ends) + ")",
        "_row_places = " + qcore::script_literal(row_places),
        // the inequality rows stored negated (`>=`): their values are shown as written
        "_flipped = set(" + int_list_text(r->flipped) + ")",
        "_column_words = " + column_words_text(self, *r, row_limit, cost_limit),
        "def _col_words(_j):",
        "    return _column_words.get(int(_j), f'variable {var_names[int(_j)]!r}')",
        "def _row_at(_kind, _row):",
        "    _k = int(np.searchsorted(np.asarray(_row_ends[_kind == 'equality'], dtype=np.int64), _row, side='right'))",
        "    return _row_places[_k] if _k < len(_row_places) else None",
        // a bound's place: the constraint of a row over its column alone
        // that states it (the bounds are drawn from such rows, a
        // declaration's range among them)
        "def _bound_at(_j, _side, _v):",
        "    _at = None",
        "    for _A_one, _b_one, _kind in ((A_ub, b_ub, 'inequality'), (A_eq, b_eq, 'equality')):",
        "        if _at is not None or _A_one is None or _b_one is None or len(_b_one) == 0:",
        "            continue",
        "        _A_one = csr_matrix(_A_one)",
        "        _ptr = np.asarray(_A_one.indptr)",
        "        _one = np.flatnonzero(np.diff(_ptr) == 1)",
        "        _k_one = _ptr[_one]",
        "        with np.errstate(all='ignore'):",
        "            _ratio = np.asarray(_b_one, dtype=float)[_one] / np.asarray(_A_one.data, dtype=float)[_k_one]",
        "        _hit = _one[(np.asarray(_A_one.indices)[_k_one] == _j) & (np.abs(_ratio - _v) <= 1e-9 * abs(_v))]",
        "        if len(_hit):",
        "            _at = _row_at(_kind, int(_hit[0]))",
        "    return _at",
        "_c_big = np.flatnonzero(np.abs(np.asarray(c, dtype=float)) >= " + limit_text(cost_limit) + ")",
        "if len(_c_big):",
        "    _beyond = f'the objective coefficient {float(c[_c_big[0]]) * (-1.0 if sense == \"maximize\" else 1.0):g} of {_col_words(_c_big[0])} is " + limit_text(cost_limit) + cost_reason(cost_limit) + "'",
        // the place and words of a row's right-hand side and of a bound
        "def _rhs_words(_kind, _row, _v):",
        "    _at = _row_at(_kind, _row)",
        "    if _at is None:",
        "        return f'the right-hand side {_v:g} of {_kind} row {_row} is 1e20 or more in magnitude'",
        "    _v = -_v if _kind == 'inequality' and _row in _flipped else _v",
        "    return _at + f': the right-hand side {_v:g} of this constraint is 1e20 or more in magnitude'",
        "def _bound_words(_j, _side, _v):",
        "    _at = _bound_at(_j, _side, _v)",
        "    return ('' if _at is None else _at + ': ') + f'the {(\"lower\", \"upper\")[_side]} bound {_v:g} of {_col_words(_j)} is 1e20 or more in magnitude'",
        // taken as infinite, a value that loosens (a row's upper side, a
        // bound away from the column's range) only drops a limit, said in a
        // warning; one that would close the range (an equality, a `<=` side
        // of -1e20 or less, a lower bound of 1e20 or more) has no such reading:
        // an error, as a coefficient that large
        "_cannot = ', which the solver reads as infinite: it cannot take the model as written; scale it'",
        "_said = 0",
        "for _A_big, _b_big, _kind in ((A_ub, b_ub, 'inequality'), (A_eq, b_eq, 'equality')):",
        "    if _A_big is None or _b_big is None or len(_b_big) == 0:",
        "        continue",
        "    _A_big = csr_matrix(_A_big)",
        "    _k_big = np.flatnonzero(np.abs(np.asarray(_A_big.data)) >= " + row_big + ")",
        "    if len(_k_big) and _beyond is None:",
        "        _row = int(np.searchsorted(np.asarray(_A_big.indptr), _k_big[0], side='right')) - 1",
        "        _at = _row_at(_kind, _row)",
        // below 1e20, a value HiGHS refuses in a row (from 1e15)
        "        _why = ' is 1e20 or more in magnitude, which the solver reads as infinite' if abs(float(_A_big.data[_k_big[0]])) >= " + big + " else ' is " + row_big + " or more in magnitude, more than HiGHS takes in a row'",
        "        _v = float(_A_big.data[_k_big[0]])",
        "        _v = -_v if _at is not None and _kind == 'inequality' and _row in _flipped else _v",
        "        _beyond = ('' if _at is None else _at + ': ') + f'the coefficient {_v:g} of {_col_words(_A_big.indices[_k_big[0]])} in ' + (f'{_kind} row {_row}' if _at is None else 'this constraint') + _why",
        "    _b_arr = np.asarray(_b_big, dtype=float)",
        "    _rows_big = np.flatnonzero(np.abs(_b_arr) >= " + big + ")",
        "    _loose = (_b_arr[_rows_big] > 0) if _kind == 'inequality' else np.zeros(len(_rows_big), dtype=bool)",
        "    if not _loose.all() and _beyond is None:",
        "        _row = int(_rows_big[~_loose][0])",
        "        _beyond = _rhs_words(_kind, _row, float(_b_arr[_row])) + _cannot",
        "    for _row in _rows_big[_loose]:",
        "        _said += 1",
        "        if _said <= 5:",
        "            warnings.warn(_rhs_words(_kind, int(_row), float(_b_arr[_row])) + ': the solver takes it as infinite')",
        "with np.errstate(invalid='ignore'):",
        "    _sides_big = list(zip(*np.nonzero(np.isfinite(_bounds_arr) & (np.abs(_bounds_arr) >= " + big + "))))",
        "for _j, _side in _sides_big:",
        "    _j, _side = int(_j), int(_side)",
        "    _v = float(_bounds_arr[_j, _side])",
        "    if (_v > 0) != (_side == 1):",
        "        if _beyond is None:",
        "            _beyond = _bound_words(_j, _side, _v) + _cannot",
        "        continue",
        "    _said += 1",
        "    if _said <= 5:",
        "        warnings.warn(_bound_words(_j, _side, _v) + ': the solver takes it as no bound')",
        "if _said > 5:",
        "    warnings.warn(f'{_said - 5} more right-hand sides or bounds are 1e20 or more in magnitude: the solver takes them as infinite')",
    };
}

std::vector<std::string> settle_lines() {
    return {
        // HiGHS's presolve has failed ("Solve error") on models it answers
        // without, and its MIP presolve has called feasible big-M models
        // infeasible: such verdicts are asked again with presolve off
        "if res.status == 4 or (res.status == 2 and solver_options):",
        "    _res_np = _solve(c, _bounds_arr, dict(solver_options, presolve=False))",
        "    if _res_np.status != res.status:",
        "        res = _res_np",
        // HiGHS (SciPy's) has ended a MIP with "Solve error" where its own last
        // check found a row violated by its primal tolerance, at some integrality
        // tolerances and not at others: asked again at tighter ones (each keeps a
        // big-M row's slack smaller still; the point is checked after)
        "if res.status == 4 and 'mip_feasibility_tolerance' in solver_options and 'unbounded or infeasible' not in str(res.message).lower():",
        "    _tol_mip = float(solver_options['mip_feasibility_tolerance'])",
        std::string("    while res.status == 4 and _tol_mip > ") + qcore::float_repr(kMipFeasTolFloor) + ":",
        std::string("        _tol_mip = max(") + qcore::float_repr(kMipFeasTolFloor) + ", _tol_mip / 2)",
        "        res = _solve(c, _bounds_arr, dict(solver_options, mip_feasibility_tolerance=_tol_mip))",
        // "unbounded or infeasible": any point of the rows and bounds (a zero
        // objective) makes it unbounded, none makes it infeasible
        "if res.status == 4 and 'unbounded or infeasible' in str(res.message).lower():",
        "    _res_feas = _solve(np.zeros(len(c)), _bounds_arr, dict(solver_options, presolve=False))",
        "    if _res_feas.status == 2:",
        "        res = _Verdict(status=2, success=False, nit=res.nit, x=None, fun=None, message='The problem is infeasible.')",
        "    elif _res_feas.status == 0:",
        "        res = _Verdict(status=3, success=False, nit=res.nit, x=None, fun=None, message='The problem is unbounded.')",
    };
}

std::vector<std::string> objective_lines() {
    return {
        "if sense == 'maximize':",
        "    objective_value = -objective_value",
        "objective_value += objective_offset",
        // integral coefficients and constant over integer columns: the value is
        // an integer, reported as one (151.0, not 150.99999999999997); a
        // coefficient a few units in the last place from an integer (data
        // such as 0.1 * 30) counts as that integer
        "_c_chk = np.append(np.asarray(c, dtype=float), float(objective_offset))",
        "if (np.isfinite(objective_value) and abs(objective_value) < 2.0 ** 52 and len(_c_chk) == len(_int_mask) + 1",
        "        and bool(np.all(_int_mask[_c_chk[:-1] != 0]))",
        std::string("        and bool(np.all(np.abs(_c_chk - np.round(_c_chk)) <= ") + kScriptCostIntegralTol +
            " * np.maximum(1.0, np.abs(_c_chk))))):",
        "    objective_value = float(round(objective_value))",
        "objective_value = float(objective_value) + 0.0",
    };
}

std::vector<std::string> point_check_lines(const std::string &point, const std::string &limits,
                                           const std::vector<std::string> &polish) {
    std::vector<std::string> out = {
        "_x_chk = np.array(" + point + ", dtype=float)",
        "_int_mask = np.zeros(len(_x_chk), dtype=bool)",
        "if integrality is not None and len(integrality) == len(_x_chk):",
        "    _int_mask = np.asarray(integrality, dtype=float) > 0",
        "_x_chk[_int_mask] = np.round(_x_chk[_int_mask])",
        // a MIP solver may stop with the continuous columns short of their best
        // for its integer values: they are re-optimised (an LP, the integer
        // columns fixed), and a better point replaces the solver's
        "if _int_mask.any() and not _int_mask.all():",
        "    _fixed_bnds = np.array(" + limits + ", dtype=float).reshape(-1, 2)",
        "    _fixed_bnds[_int_mask, 0] = _x_chk[_int_mask]",
        "    _fixed_bnds[_int_mask, 1] = _x_chk[_int_mask]",
    };
    for (const std::string &l : polish) out.push_back("    " + l);
    for (const std::string &l : {
             std::string("    if _x_lp is not None:"),
             std::string("        _c_lp = np.asarray(c, dtype=float)"),
             std::string("        _x_try = np.where(_int_mask, _x_chk, np.asarray(_x_lp, dtype=float))"),
             std::string("        if float(_c_lp @ _x_try) < float(_c_lp @ _x_chk) - ") + kScriptPolishGain +
                 " * (1.0 + abs(float(_c_lp @ _x_chk))):",
             std::string("            _x_chk = _x_try"),
             std::string("_x_chk += 0.0"),  // no -0.0 in a solution
         })
        out.push_back(l);
    std::vector<std::string> rest = {
        "_cont_abs = np.where(_int_mask, 0.0, np.abs(_x_chk))",
        "_int_abs = np.where(_int_mask, np.abs(_x_chk), 0.0)",
        "_rows_bad = 0",
        "_worst = 0.0",
        "for _A_chk, _b_chk, _eq_chk in ((A_ub, b_ub, False), (A_eq, b_eq, True)):",
        "    if _A_chk is None or _b_chk is None or len(_b_chk) == 0:",
        "        continue",
        "    _A_chk = csr_matrix(_A_chk)",
        "    _gap = _A_chk @ _x_chk - np.asarray(_b_chk, dtype=float)",
        "    if _eq_chk:",
        "        _gap = np.abs(_gap)",
        // the feasibility tolerance scaled by the row's continuous terms (the rounded integer terms are exact)
        std::string("    _tol = ") + kScriptFeasTol + " * (1.0 + abs(_A_chk) @ _cont_abs) + " + kScriptIntTol +
            " * (abs(_A_chk) @ _int_abs)",
        "    _bad = _gap > _tol",
        "    if _bad.any():",
        "        _rows_bad += int(np.count_nonzero(_bad))",
        "        _worst = max(_worst, float(_gap[_bad].max()))",
        // the bounds as one array (None as NaN, which no test below passes), each side checked at once
        "_lims = " + limits,
        "for _lim, _low in ((_lims[:, 0], True), (_lims[:, 1], False)):",
        "    with np.errstate(invalid='ignore'):",
        "        _gap = (_lim - _x_chk[:len(_lim)]) if _low else (_x_chk[:len(_lim)] - _lim)",
        std::string("        _bad = np.isfinite(_lim) & (_gap > ") + kScriptFeasTol + " * (1.0 + np.abs(_lim)))",
        "    if _bad.any():",
        "        _rows_bad += int(np.count_nonzero(_bad))",
        "        _worst = max(_worst, float(_gap[_bad].max()))",
    };
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// Module functions

Record &closed_record(const py::handle &gen) {
    Record *r = existing_record(gen);
    py::object lines = qcore::getattr_or(gen, "scipy_code_lines", py::none());
    if (!r || !r->closed || r->end < 0 || r->lines.ptr() != lines.ptr() || !PyList_CheckExact(lines.ptr()) ||
        PyList_GET_SIZE(lines.ptr()) != r->end)
        qcore::raise(PyExc_RuntimeError,
                     "no generated script to hand over: call generate_code() on this generator first "
                     "(and change none of its lines after)");
    return *r;
}

std::string solver_of(const py::handle &o) {
    if (!qcore::is_str(o)) qcore::raise(PyExc_TypeError, "solver must be a str");
    std::string s = qcore::str(o);
    const auto &keys = solver_keys();
    if (std::find(keys.begin(), keys.end(), s) == keys.end())
        qcore::raise(PyExc_ValueError, "unknown solver " + qcore::repr(o));
    return s;
}

py::object joined_lines(const py::handle &lines, Py_ssize_t from, Py_ssize_t to) {
    py::object part = qcore::steal(PyList_GetSlice(lines.ptr(), from, to));
    return qcore::steal(PyUnicode_Join(py::str("\n").ptr(), part.ptr()));
}

// The closing block's text for `solver` (a model without columns has no solver).
// The gurobi block follows the logic lines (assumed limits, tolerances) its check reads.
py::object block_text(const py::handle &gen, const Record &r, const std::string &solver) {
    if (solver == "gurobi" && !r.short_circuit) {
        std::string block = gurobi_block(r.results_var, r.with_integrality, magnitude_lines_for(gen));
        if (r.solve_start > r.start) {
            std::string head = qcore::str(joined_lines(r.lines, r.start, r.solve_start));
            block = head + "\n" + block;
        }
        return qcore::to_pystr(block);
    }
    return joined_lines(r.lines, r.start, r.end);
}

// _solver_script(generator, solver): the script generate_code made, with the
// closing block for `solver`.
py::object solver_script(qcore::Args &a) {
    Record &r = closed_record(a[0]);
    if (r.made_values_only)
        qcore::raise(PyExc_RuntimeError,
                     "the generator made the model's values alone, not its script: call generate_code() for the script");
    std::string solver = solver_of(a[1]);
    py::object head = joined_lines(r.lines, 0, r.start);
    py::object block = block_text(a[0], r, solver);
    if (r.start == 0) return block;
    py::object sep = py::str("\n");
    return qcore::steal(PyUnicode_Concat(qcore::steal(PyUnicode_Concat(head.ptr(), sep.ptr())).ptr(), block.ptr()));
}

py::array_t<double> float_array(const py::handle &seq) {
    py::object fast = qcore::steal(PySequence_Fast(seq.ptr(), "expected a sequence of numbers"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    py::array_t<double> out(n);
    double *p = out.mutable_data();
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = items[i];
        p[i] = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : tw::to_double(v);
    }
    return out;
}

// The bounds as the closing block reads them, `np.array(bounds, dtype=float)`
// (None as NaN), made here from the list; None where an entry is not a pair
// of numbers or None, or a number has no float value (the block's own
// conversion then meets the same entry).
py::object bounds_array(const py::handle &bounds) {
    if (!PyList_CheckExact(bounds.ptr())) return py::none();
    const Py_ssize_t n = PyList_GET_SIZE(bounds.ptr());
    py::array_t<double> out({n, Py_ssize_t(2)});
    double *p = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(bounds.ptr(), i);
        if (!(PyList_CheckExact(pair) || PyTuple_CheckExact(pair)) || PySequence_Fast_GET_SIZE(pair) != 2)
            return py::none();
        for (Py_ssize_t side = 0; side < 2; ++side) {
            PyObject *v = PySequence_Fast_GET_ITEM(pair, side);
            double d;
            if (v == Py_None) d = std::numeric_limits<double>::quiet_NaN();
            else if (PyFloat_CheckExact(v)) d = PyFloat_AS_DOUBLE(v);
            else if (PyLong_CheckExact(v)) {
                d = PyLong_AsDouble(v);
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return py::none();
                }
            } else {
                return py::none();
            }
            p[2 * i + side] = d;
        }
    }
    return out;
}

template <class I>
py::tuple csr_parts(const RowsRecord &k) {
    Py_ssize_t m = py::len(k.b), nnz = static_cast<Py_ssize_t>(k.cols.size());
    py::array_t<I> indptr(m + 1), indices(nnz);
    I *ip = indptr.mutable_data(), *ix = indices.mutable_data();
    for (Py_ssize_t r = 0; r <= m; ++r) ip[r] = 0;
    for (Py_ssize_t t = 0; t < nnz; ++t) {
        Py_ssize_t row = k.rows[t];
        if (row < 0 || row >= m) qcore::raise(PyExc_RuntimeError, "a row index of the sparse section is out of range");
        ++ip[row + 1];
        ix[t] = static_cast<I>(k.cols[t]);
    }
    for (Py_ssize_t r = 0; r < m; ++r) ip[r + 1] += ip[r];
    // the rows are written in row order; anything else would not be CSR as it stands
    for (Py_ssize_t t = 1; t < nnz; ++t)
        if (k.rows[t] < k.rows[t - 1]) qcore::raise(PyExc_RuntimeError, "the sparse section is not in row order");
    return py::make_tuple(float_array(k.data), indices, indptr, py::make_tuple(m, k.n_cols));
}

// A matrix's parts (data, indices, indptr, shape), or None where the script
// has none (no rows of that kind).
py::object matrix_parts(const RowsRecord &k) {
    if (!k.present || py::len(k.b) == 0) return py::none();
    const Py_ssize_t limit = std::numeric_limits<std::int32_t>::max();
    if (static_cast<Py_ssize_t>(k.cols.size()) < limit && k.n_cols < limit) return csr_parts<std::int32_t>(k);
    return csr_parts<std::int64_t>(k);
}

// _solver_inputs(generator, solver="scipy") -> dict
py::object solver_inputs(qcore::Args &a) {
    Record &r = closed_record(a[0]);
    std::string solver = solver_of(a[1]);
    py::dict out;
    out["block"] = block_text(a[0], r, solver);
    out["results_var"] = qcore::to_pystr(r.results_var);
    out["short_circuit"] = py::bool_(r.short_circuit);
    out["declared_columns"] = r.declared < 0 ? py::object(py::none()) : py::object(py::int_(r.declared));
    if (r.short_circuit) return out;
    // the rows each top-level constraint of the AST left, (inequality, equality)
    py::list ub_ends, eq_ends;
    for (Py_ssize_t n : r.ub_ends) ub_ends.append(py::int_(n));
    for (Py_ssize_t n : r.eq_ends) eq_ends.append(py::int_(n));
    out["row_origins"] = py::make_tuple(ub_ends, eq_ends);
    if (!r.has_offset || !r.eq.present || !r.ub.present)
        qcore::raise(PyExc_RuntimeError, "the generator's phases left no record of the script's data");
    out["sense"] = qcore::to_pystr(r.sense);
    out["objective_offset"] = py::float_(r.offset);
    out["c"] = float_array(r.c);
    out["var_names"] = r.var_names;
    py::object as_array = solver == "scipy" && !r.bounds_rewritten ? bounds_array(r.bounds) : py::none();
    // where the block only converts them (no logic line changes an entry),
    // the bounds are handed over as that conversion's array
    out["bounds"] = as_array.is_none() ? r.bounds : as_array;
    out["integrality"] = r.integrality;
    out["b_ub"] = r.ub.b;
    out["b_eq"] = r.eq.b;
    out["A_ub"] = matrix_parts(r.ub);
    out["A_eq"] = matrix_parts(r.eq);
    return out;
}

}  // namespace

void mark_closed(const py::handle &self) {
    Record *r = existing_record(self);
    if (!r || !r->closed) return;
    py::object lines = self.attr(tw::detail::iname("scipy_code_lines"));
    r->end = r->lines.ptr() == lines.ptr() ? py::len(lines) : -1;
}

const std::vector<std::string> &solver_keys() {
    // The solvers a closing block is written for, the default first: "scipy"
    // is HiGHS (the script's own block: linprog in an exported script, highspy
    // in process), "gurobi" the block of gurobi_block. The library's and the
    // command line's solver tables (quillon._solve.SOLVERS) and the front end
    // read this list as the module's SOLVER_KEYS.
    static const std::vector<std::string> keys = {"scipy", "gurobi"};
    return keys;
}

namespace {

// _generate_values(generator): what generate_code does for a solve in process,
// without the script text before the closing block; returns None. The values
// and the closing block are handed over by _solver_inputs as after
// generate_code. A generator whose methods are not all its own writes its
// whole script as generate_code does.
py::object generate_values(qcore::Args &a) {
    py::object gen = a[0];
    struct Mode {
        py::handle gen;
        explicit Mode(const py::handle &g) : gen(g) { record_of(gen).values_only = true; }
        ~Mode() {
            if (Record *r = existing_record(gen)) r->values_only = false;
        }
    } mode(gen);
    tw::call(gen, tw::method::generate_code);
    return py::none();
}

}  // namespace

void register_module_functions(py::module_ &m) {
    py::tuple keys(solver_keys().size());
    for (size_t i = 0; i < solver_keys().size(); ++i) keys[i] = py::str(solver_keys()[i]);
    m.attr("SOLVER_KEYS") = keys;
    m.attr(detail::iname("_generate_values")) = qcore::make_function(
        "_generate_values(generator)", generate_values, "quillon.tamsworth", "",
        "What generate_code() makes on `generator` for a solve in process (the values _solver_inputs hands over "
        "and the closing block), without the script text before the closing block; returns None.");
    m.attr(detail::iname("_solver_script")) = qcore::make_function(
        "_solver_script(generator, solver)", solver_script, "quillon.tamsworth", "",
        "The script generate_code() made on `generator`, with the closing block for `solver` (one of SOLVER_KEYS).");
    m.attr(detail::iname("_solver_inputs")) = qcore::make_function(
        "_solver_inputs(generator, solver='scipy')", solver_inputs, "quillon.tamsworth", "",
        "What the script generate_code() made on `generator` solves, as values (the constraint matrices as "
        "(data, indices, indptr, shape) NumPy parts), with the closing block's text for `solver`.");
}

}  // namespace tw::handover
