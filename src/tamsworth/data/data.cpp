// The data phase of the generator: checks the data dictionary against the
// model's parameter, set, range, tuple-set and tuple-array declarations,
// normalises it in place (flat key/value lists to dictionaries, 2-D data to
// dictionaries of rows) and writes the data section of the script.
//
// Steps, in order (one DataPhase object per call of
// _generate_data_declarations):
//   1. scalar-per-key rule for 1-D keyed parameter data
//   2. flat key/value lists to dictionaries, else length/rectangularity checks
//   3. 2-D normalisation: set x range (bounds on the dimension), then set x set
//   4. set x range list data with bounds found by name (dimension, inline
//      range declaration, range data)
//   5. declaration step: tuple types, sets of tuples, typed sets, tuple
//      arrays, inline indexed parameters (lines emitted and stored back)
//   6. the data section proper ("# Data from .dat file")
//
// The steps live in data_checks.cpp (1, 2 and the size checks),
// data_normalise.cpp (3, 4), data_declare.cpp (5) and data_section.cpp (6);
// data_phase.hpp holds the phase object and the helpers they share.
//
// Every value reaches the script through qcore::script_literal, so it reads
// back as the same value. A name the script itself uses, or one that is not a
// Python identifier, is never bound: a comment line says so instead.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tamsworth.hpp"

#include "data/data_phase.hpp"

namespace {

using namespace tw::data_phase;

py::object generate_data_declarations(qcore::Args &a) {
    DataPhase phase(a[0], a[1]);
    phase.run();
    return py::none();
}

// name -> declaration for every parameter declaration (the last of a name wins).
py::object get_param_decl_map(qcore::Args &a) {
    py::object self = a[0];
    py::dict out;
    for_each(qcore::get(self.attr(tw::detail::iname("ast")), "declarations", py::list()), [&](const py::object &d) {
        if (is_param_kind(node_type(d))) setitem(out, getitem(d, "name"), d);
    });
    return py::object(std::move(out));
}

// ['a', 1, 'b', 2.5] -> {'a': 1, 'b': 2.5}; None for anything else.
py::object convert_flat_kv_to_dict(qcore::Args &a) {
    py::object data = a[1];
    if (!qcore::is_list(data)) return py::none();
    py::list lst = py::reinterpret_borrow<py::list>(data);
    size_t n = lst.size();
    if (n == 0 || n % 2) return py::none();
    for (size_t i = 0; i < n; i += 2)
        if (!qcore::is_str(lst[i]) || !qcore::is_number(lst[i + 1])) return py::none();
    py::dict out;
    for (size_t i = 0; i < n; i += 2) setitem(out, lst[i], lst[i + 1]);
    return py::object(std::move(out));
}

}  // namespace

bool tw::is_kv_list(const py::handle &value) { return tw::data_phase::is_kv_list(value); }

void tw::register_data(tw::Methods &m) {
    m.add(tw::Cls::Generator, 1, get_param_decl_map,
          "_get_param_decl_map(self)");
    m.add(tw::Cls::Generator, 2, convert_flat_kv_to_dict,
          "_convert_flat_kv_to_dict(self, param_data)");
    m.add(tw::Cls::Generator, 2, generate_data_declarations,
          "_generate_data_declarations(self, data_dict)");
}
