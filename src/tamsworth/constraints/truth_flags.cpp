// The truth columns of conditions shared within one build (truth_flags.hpp).
#include "constraints/truth_flags.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tw::handler {

py::object condition_key(const boolenc::LinearForm &form, const std::string &op) {
    std::vector<std::pair<std::string, double>> terms;
    std::vector<py::object> names;
    for (auto &[name, c] : form.terms) {
        if (c == 0.0) continue;
        terms.emplace_back(qcore::repr(name), c);
    }
    std::sort(terms.begin(), terms.end());
    py::list parts;
    parts.append(py::str(op));
    for (auto &[name, c] : terms) {
        parts.append(py::str(name));
        parts.append(py::float_(c));
    }
    parts.append(py::float_(form.constant + 0.0));
    return py::reinterpret_steal<py::object>(qcore::check(PyList_AsTuple(parts.ptr())));
}

std::optional<SharedFlag> shared_flag(const HandlerCtx &ctx, const py::object &key) {
    PyObject *v = PyDict_GetItemWithError(ctx.scope.truth_flags.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) qcore::throw_current();
        return std::nullopt;
    }
    py::list entry = py::reinterpret_borrow<py::list>(v);
    SharedFlag f;
    f.column = entry[0];
    f.holds_if_one = qcore::truthy(entry[1]);
    f.one_if_holds = qcore::truthy(entry[2]);
    f.zero_facts = py::len(entry) > 3 ? py::object(entry[3]) : py::object(py::none());
    return f;
}

void record_shared_flag(const HandlerCtx &ctx, const py::object &key, const SharedFlag &flag) {
    py::list entry;
    entry.append(flag.column);
    entry.append(py::bool_(flag.holds_if_one));
    entry.append(py::bool_(flag.one_if_holds));
    entry.append(flag.zero_facts ? flag.zero_facts : py::object(py::none()));
    qcore::check_int(PyDict_SetItem(ctx.scope.truth_flags.ptr(), key.ptr(), entry.ptr()));
}

void record_zero_fact(const HandlerCtx &ctx, const py::object &key, const boolenc::LinearForm &form, const std::string &op) {
    auto flag = shared_flag(ctx, key);
    if (!flag) return;
    py::list terms;
    for (auto &[name, c] : form.terms)
        if (c != 0.0) terms.append(py::make_tuple(name, c));
    if (!flag->zero_facts || flag->zero_facts.is_none()) flag->zero_facts = py::list();
    py::reinterpret_borrow<py::list>(flag->zero_facts).append(py::make_tuple(terms, form.constant, py::str(op)));
    record_shared_flag(ctx, key, *flag);
}

namespace {

// The largest value of `d` (its terms a positive multiple of `sign` times
// those of g) wherever `sign * g <= 0`; none where the terms are not so.
std::optional<double> largest_under(const std::unordered_map<std::string, double> &g_terms, double g_constant,
                                    double sign, const boolenc::LinearForm &d) {
    double mu = 0.0;
    size_t seen = 0;
    for (auto &[name, c] : d.terms) {
        if (c == 0.0) continue;
        auto at = g_terms.find(qcore::str(name));
        if (at == g_terms.end()) return std::nullopt;
        double scaled = sign * at->second;
        if (seen++ == 0) mu = c / scaled;
        if (!(mu > 0.0) || !std::isfinite(mu) || std::fabs(c - mu * scaled) > 1e-12 * std::fabs(c)) return std::nullopt;
    }
    if (seen == 0 || seen != g_terms.size()) return std::nullopt;
    // sign * terms_g <= -sign * g_constant, so d <= d.constant - mu * sign * g_constant
    return d.constant - mu * sign * g_constant;
}

}  // namespace

bool zero_side_fails(const SharedFlag &flag, const boolenc::LinearForm &d, const std::string &op) {
    if (!flag.zero_facts || flag.zero_facts.is_none() || (op != ">=" && op != ">")) return false;
    double scale = 1.0;
    for (auto &t : d.terms) scale = std::max(scale, std::fabs(t.second));
    // clear of 0 by the solver's feasibility tolerance, scaled as the form is
    double clear = op == ">=" ? 1e-6 * scale : 0.0;
    for (py::handle fact : flag.zero_facts) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(fact);
        std::unordered_map<std::string, double> g_terms;
        for (py::handle term : t[0]) {
            py::tuple nc = py::reinterpret_borrow<py::tuple>(term);
            g_terms[qcore::str(nc[0])] = py::cast<double>(nc[1]);
        }
        double g_constant = py::cast<double>(t[1]);
        std::string gop = qcore::str(t[2]);
        // `g op 0` as `sign * g <= 0` (either sign for "==")
        std::vector<double> signs;
        if (gop == "<=" || gop == "<" || gop == "==") signs.push_back(1.0);
        if (gop == ">=" || gop == ">" || gop == "==") signs.push_back(-1.0);
        for (double sign : signs) {
            auto top = largest_under(g_terms, g_constant, sign, d);
            if (top && std::isfinite(*top) && *top <= -clear) return true;
        }
    }
    return false;
}

}  // namespace tw::handler
