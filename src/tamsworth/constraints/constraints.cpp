// The constraint phase: the build scope with its sparse row lists, the row
// rule, the constraint handler's entry, the auxiliary binary columns, the
// script's sparse section and the rewriting of the earlier column lines.
//
// Rows are kept sparse from the start (triplets per kind); the A_eq/A_ub
// attributes are dense views of them whose rows are made when read.
#include "tolerances.hpp"
#include "constraints/constraints.hpp"
#include "pycache.hpp"
#include "origin.hpp"

#include "encode/bool_encode.hpp"
#include "script/columns.hpp"
#include "script/handover.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tw::build {

// ---------------------------------------------------------------------------
// Row rule

py::object &Row::slot(Py_ssize_t pos) {
    if (pos < 0 || pos >= width_) qcore::raise(PyExc_IndexError, "list index out of range");
    auto it = where_.find(pos);
    if (it != where_.end()) return entries_[it->second].second;
    where_.emplace(pos, entries_.size());
    entries_.emplace_back(pos, py::float_(0.0));
    return entries_.back().second;
}

void Row::accumulate(Py_ssize_t pos, const py::handle &coef) {
    py::object &e = slot(pos);
    if (PyFloat_CheckExact(e.ptr()) && PyFloat_CheckExact(coef.ptr()))
        e = py::float_(PyFloat_AS_DOUBLE(e.ptr()) + PyFloat_AS_DOUBLE(coef.ptr()));
    else
        e = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Add(e.ptr(), coef.ptr())));
}

void Row::assign(Py_ssize_t pos, const py::handle &coef) { slot(pos) = py::reinterpret_borrow<py::object>(coef); }

std::vector<std::pair<Py_ssize_t, py::object>> Row::sorted() const {
    auto out = entries_;
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

namespace {

Py_ssize_t as_position(const py::handle &idx) {
    Py_ssize_t p = PyNumber_AsSsize_t(idx.ptr(), PyExc_IndexError);
    if (p == -1 && PyErr_Occurred()) qcore::throw_current();
    return p;
}

// |e| > kZeroTol, by Python's comparison for values that are not floats
bool above_tolerance(const py::handle &e) {
    if (PyFloat_CheckExact(e.ptr())) return std::fabs(PyFloat_AS_DOUBLE(e.ptr())) > kZeroTol;
    py::object a = py::reinterpret_steal<py::object>(qcore::check(PyNumber_Absolute(e.ptr())));
    py::float_ tol(kZeroTol);
    return qcore::check_int(PyObject_RichCompareBool(a.ptr(), tol.ptr(), Py_GT)) == 1;
}

}  // namespace

Row BuildScope::new_row() const { return Row(py::len(self.attr(tw::detail::iname("var_names")))); }

void BuildScope::fill_from_map(Row &row, const py::handle &coef_dict) const {
    py::object var_indices = self.attr(tw::detail::iname("var_indices"));
    std::vector<std::pair<Py_ssize_t, py::object>> terms;
    for (auto item : coef_dict.attr(tw::detail::iname("items"))()) {
        auto [name, coef] = lin::unpack2(item);
        terms.emplace_back(as_position(lin::column_position(self, var_indices, name, true)), coef);
    }
    for (auto &t : terms) row.accumulate(t.first, t.second);
}

Py_ssize_t BuildScope::column(const py::handle &name) const {
    return as_position(qcore::getitem(self.attr(tw::detail::iname("var_indices")), name));
}

void BuildScope::append_row(RowKind kind, const Row &row, const py::handle &rhs) {
    SparseRows &s = rows(kind);
    auto sorted = row.sorted();
    // a NaN entry would fail the tolerance test and vanish: the row would then
    // say something else than the model; an infinity has no meaning to the solver
    for (auto &[pos, e] : sorted)
        if (PyFloat_Check(e.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(e.ptr())))
            raise_semantic("Constraint row has a coefficient that is not a finite number (" +
                           qcore::str(e) + ") on column '" +
                           qcore::str(qcore::getitem(self.attr(tw::detail::iname("var_names")), py::int_(pos))) + "'");
    if (PyFloat_Check(rhs.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(rhs.ptr())))
        raise_semantic("Constraint row has a right-hand side that is not a finite number (" + qcore::str(rhs) + ")");
    for (auto &[pos, e] : sorted) {
        if (!above_tolerance(e)) continue;
        s.rows.push_back(s.row_idx);
        s.cols.push_back(pos);
        s.data.append(e);
    }
    s.b.append(rhs);
    ++s.row_idx;
}

void BuildScope::append_entries(RowKind kind, const std::vector<std::pair<Py_ssize_t, double>> &sorted, double rhs) {
    SparseRows &s = rows(kind);
    for (auto &[pos, e] : sorted) {
        if (!(std::fabs(e) > kZeroTol)) continue;
        s.rows.push_back(s.row_idx);
        s.cols.push_back(pos);
        s.data.append(py::float_(e));
    }
    s.b.append(py::float_(rhs));
    ++s.row_idx;
}

// ---------------------------------------------------------------------------
// Auxiliary binary columns

py::str new_aux(BuildScope &scope) {
    cols::ColumnLists lists = cols::ColumnLists::of_generator(scope.self);
    py::str name = cols::next_aux_name(lists.var_indices, py::len(lists.aux));
    cols::append_column(lists, name, cols::ColumnSpec::binary());
    return name;
}

// ---------------------------------------------------------------------------
// Handler body

py::object refuse_every_constraint(const py::object &, BuildScope &, const py::object &constr, const py::object &) {
    py::object type = qcore::is_dict(constr) ? qcore::get(constr, "type") : py::object(py::none());
    std::string kind = qcore::str(type);
    if (kind != "constraint" && kind != "implication_constraint" && kind != "forall_constraint")
        log_debug([&] { return "Unsupported constraint type: " + kind; });
    raise_semantic("Cannot encode constraint of type '" + kind + "'");
}

namespace {

HandlerBody &body_slot() {
    static HandlerBody body = &refuse_every_constraint;
    return body;
}

}  // namespace

void install_handler_body(HandlerBody body) { body_slot() = body; }

namespace {

const char *const kBuildLocals = "SciPyCSCCodeGenerator._build_constraints.<locals>.";

// handle_constraint(constr, env, constr_name_prefix=None): binds the call and
// hands constr and env, as passed, to the handler body.
py::object make_handle_constraint(const std::shared_ptr<BuildScope> &scope) {
    auto self_fn = std::make_shared<PyObject *>(nullptr);
    py::object fn = qcore::make_function(
        "handle_constraint(constr, env, constr_name_prefix=None)",
        [scope, self_fn](qcore::Args &a) -> py::object {
            // the function object is alive while it runs
            py::object fn_obj = py::reinterpret_borrow<py::object>(*self_fn);
            return body_slot()(fn_obj, *scope, a[0], a[1]);
        },
        "quillon.tamsworth", kBuildLocals);
    *self_fn = fn.ptr();
    return fn;
}

std::string int_list(const std::vector<Py_ssize_t> &v) {
    std::string out(v.size() * 22 + 2, '\0');  // ", " and at most 20 characters per number
    char *p = out.data();
    *p++ = '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) *p++ = ',', *p++ = ' ';
        p = std::to_chars(p, out.data() + out.size(), v[i]).ptr;
    }
    *p++ = ']';
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}


PyObject *g_final_lines_owner = nullptr;  // the generator whose generate_code writes the column lines at its end

// The c line as the objective phase wrote it: the line object and the
// coefficient objects it was written from (held, so none is reused).
struct CLineMemo {
    py::object line;
    py::tuple items;
};

// Whether `line` is still the c line written from the items `c` holds now.
bool c_line_current(const py::object &self, const py::handle &line, const py::handle &c) {
    if (!PyList_CheckExact(c.ptr())) return false;
    CLineMemo *m = tw::cache::cache_of<CLineMemo>(self, 2).find(c.ptr());
    if (!m || m->line.ptr() != line.ptr() || PyTuple_GET_SIZE(m->items.ptr()) != PyList_GET_SIZE(c.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c.ptr()); ++i)
        if (PyList_GET_ITEM(c.ptr(), i) != PyTuple_GET_ITEM(m->items.ptr(), i)) return false;
    return true;
}

}  // namespace

FinalLinesLater::FinalLinesLater(const py::handle &self, bool active) : previous_(g_final_lines_owner) {
    if (active) g_final_lines_owner = self.ptr();
}
FinalLinesLater::~FinalLinesLater() { g_final_lines_owner = previous_; }
bool final_lines_later(const py::handle &self) { return self.ptr() == g_final_lines_owner; }

void remember_c_line(const py::object &self, const py::handle &c) {
    py::object lines = self.attr(tw::detail::iname("scipy_code_lines"));
    if (!PyList_CheckExact(lines.ptr()) || PyList_GET_SIZE(lines.ptr()) == 0 || !PyList_CheckExact(c.ptr())) return;
    py::object last = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lines.ptr(), PyList_GET_SIZE(lines.ptr()) - 1));
    py::tuple items = py::reinterpret_steal<py::tuple>(qcore::check(PyList_AsTuple(c.ptr())));
    tw::cache::cache_of<CLineMemo>(self, 2).insert(c, CLineMemo{last, items});
}

// Rewrites the var_names, bounds, integrality and c lines written so far.
void rewrite_column_lines(const py::object &self) {
    py::object lines = self.attr(tw::detail::iname("scipy_code_lines"));
    // the driver writes var_names, bounds and integrality again at the end, from the same lists
    const bool final_later = final_lines_later(self);
    std::optional<std::string> bounds_py;
    Py_ssize_t n = py::len(lines);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = qcore::getitem(lines, py::int_(i));
        if (!qcore::is_str(item)) continue;
        // only the start of a line is read (a column line holds one item per column)
        auto starts_with = [&](const char *prefix) {
            Py_ssize_t r = PyUnicode_Tailmatch(item.ptr(), tw::detail::iname(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) qcore::throw_current();
            return r == 1;
        };
        std::string next;
        if (final_later && (starts_with("var_names = ") || starts_with("bounds = ") || starts_with("integrality = ")))
            continue;
        if (starts_with("var_names = ")) {
            next = "var_names = " + qcore::script_literal(self.attr(tw::detail::iname("var_names")));
        } else if (starts_with("bounds = ")) {
            if (!bounds_py) bounds_py = cols::bounds_text(self.attr(tw::detail::iname("bounds")));
            next = "bounds = " + *bounds_py;
        } else if (starts_with("integrality = ")) {
            next = "integrality = " + cols::integrality_text(self.attr(tw::detail::iname("integrality")));
        } else if (starts_with("c = ") && qcore::hasattr(self, "c")) {
            py::object c = self.attr(tw::detail::iname("c"));
            const bool current = c_line_current(self, item, c);
            tw::cache::cache_of<CLineMemo>(self, 2).erase(c.ptr());  // read once
            if (current && py::len(self.attr(tw::detail::iname("var_names"))) == PyList_GET_SIZE(c.ptr()))
                continue;  // written from these very coefficients
            Py_ssize_t want = py::len(self.attr(tw::detail::iname("var_names"))), have = py::len(c);
            if (have < want) {
                for (Py_ssize_t k = have; k < want; ++k) c.attr(tw::detail::iname("append"))(py::float_(0.0));
            } else if (have > want) {
                self.attr(tw::detail::iname("c")) = py::reinterpret_steal<py::object>(qcore::check(PySequence_GetSlice(c.ptr(), 0, want)));
            }
            next = "c = " + qcore::script_literal(self.attr(tw::detail::iname("c")));
        } else {
            continue;
        }
        qcore::check_int(PyObject_SetItem(lines.ptr(), py::int_(i).ptr(), qcore::to_pystr(next).ptr()));
    }
}

namespace {

// The constraint phase.
py::object build_constraints(qcore::Args &a) {
    py::object self = a[0];
    call(self, "_add_code_line", "# Constraints (sparse)");
    log_debug([] { return std::string("[SciPyCSCCodeGenerator] Entering _build_constraints"); });
    auto symbolic = qcore::TempAttr::set_value(self, "_allow_symbolic_bool", py::bool_(true), py::bool_(false));
    auto scope = std::make_shared<BuildScope>();
    {
        scope->self = self;
        if (!qcore::hasattr(self, "_collected_lbs")) {
            self.attr(tw::detail::iname("_collected_lbs")) = py::dict();
            self.attr(tw::detail::iname("_collected_ubs")) = py::dict();
        }
        self.attr(tw::detail::iname("aux_created")) = py::list();
        boolenc::start_build(self);
        scope->subtree_var_cache = self.attr(tw::detail::iname("_bool_subtree_cache"));
        scope->comparison_truth_cache = self.attr(tw::detail::iname("_comparison_truth_cache"));
        py::object handle_constraint = make_handle_constraint(scope);
        Py_ssize_t k = 0;
        for (auto constr : qcore::getitem(self.attr(tw::detail::iname("ast")), "constraints"))
            for_model_node("constraints", k++, [&] { handle_constraint(constr, py::arg("env") = py::dict()); });
        // an evaluator-made xor flag that a row refers to is tied to its operands
        boolenc::link_pending_xor_flags(*scope);
    }
    symbolic.restore();

    Py_ssize_t n_vars = py::len(self.attr(tw::detail::iname("var_names")));
    self.attr(tw::detail::iname("A_eq")) = dense_view(scope->eq, n_vars);
    self.attr(tw::detail::iname("b_eq")) = scope->eq.b;
    self.attr(tw::detail::iname("A_ub")) = dense_view(scope->ub, n_vars);
    self.attr(tw::detail::iname("b_ub")) = scope->ub.b;

    auto emit = [&](const std::string &line) { call(self, "_add_code_line", line); };
    const SparseRows &eq = scope->eq, &ub = scope->ub;
    emit("from scipy.sparse import csr_matrix");
    emit("A_eq_rows = " + int_list(eq.rows));
    emit("A_eq_cols = " + int_list(eq.cols));
    emit("A_eq_data = " + qcore::script_literal(eq.data));
    emit("b_eq = " + qcore::script_literal(eq.b));
    emit("A_ub_rows = " + int_list(ub.rows));
    emit("A_ub_cols = " + int_list(ub.cols));
    emit("A_ub_data = " + qcore::script_literal(ub.data));
    emit("b_ub = " + qcore::script_literal(ub.b));
    std::string n = std::to_string(n_vars);
    emit("A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(" + std::to_string(py::len(eq.b)) + ", " + n +
         ")) if len(b_eq) > 0 else None");
    emit("A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(" + std::to_string(py::len(ub.b)) + ", " + n +
         ")) if len(b_ub) > 0 else None");
    handover::record_rows(self, true, eq.rows, eq.cols, eq.data, eq.b, n_vars);
    handover::record_rows(self, false, ub.rows, ub.cols, ub.data, ub.b, n_vars);
    rewrite_column_lines(self);
    return py::none();
}

// A new auxiliary binary column under a caller-chosen base name.
py::object ensure_aux_binary(qcore::Args &a) {
    py::object self = a[0], base_name = a[1];
    cols::ColumnLists lists = cols::ColumnLists::of_generator(self);
    // the probe resumes where the last one for this base stopped (hints kept on the generator)
    py::object hints = qcore::getattr_or(self, "_aux_name_hints", py::none());
    if (!qcore::is_dict(hints)) {
        hints = py::dict();
        self.attr("_aux_name_hints") = hints;
    }
    py::object last = qcore::get(hints, base_name);
    long k = qcore::is_int(last) && !qcore::is_bool(last) ? py::cast<long>(last) : 0;
    py::object name = cols::unique_name(lists.var_indices, base_name, &k);
    qcore::check_int(PyObject_SetItem(hints.ptr(), base_name.ptr(), py::int_(k).ptr()));
    cols::append_column(lists, name, cols::ColumnSpec::binary());
    return name;
}

}  // namespace
}  // namespace tw::build

void tw::register_constraints(tw::Methods &m) {
    m.add(tw::Cls::Generator, 2, tw::build::ensure_aux_binary,
          "_ensure_aux_binary(self, base_name: str) -> str");
    m.add(tw::Cls::Generator, 1, tw::build::build_constraints,
          "_build_constraints(self)");
}
