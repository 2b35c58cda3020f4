// The data section of the script ("# Data from .dat file").

#include "data/data_phase.hpp"

namespace tw::data_phase {

using qcore::contains;
using qcore::getitem;

void DataPhase::data_section() const {
    if (length(data_dict) == 0) {
        emit("");
        return;
    }
    emit("# Data from .dat file");
    const py::object &map = section_decl_map;
    py::set tuple_array_names, no_index_names;
    for_each(decls(), [&](const py::object &d) {
        py::object t = node_type(d);
        bool arr = is_text(t, "tuple_array") || is_text(t, "tuple_array_external");
        if (arr) tuple_array_names.add(getitem(d, "name"));
        if (arr || is_text(t, "set_of_tuples") || is_text(t, "set_of_tuples_external")) {
            py::object n = qcore::get(d, "name");
            if (PyObject_Hash(n.ptr()) == -1) PyErr_Clear();
            else no_index_names.add(n);
        }
    });
    for_each(data_dict.attr(tw::detail::iname("items"))(), [&](const py::object &kv) {
        py::object name = item_at(kv, 0), value = item_at(kv, 1);
        if (contains(emitted_inline_tuple_params, name)) return;
        check_length(map, name, value);
        check_list_sizes(map, name, value);
        if (contains(tuple_array_names, name)) return;
        if (qcore::is_dict(value) && is_text(qcore::get(value, "type"), "range_data")) return;
        bool bound = bind(name, [&] { return qcore::script_literal(value); });
        if (bound && qcore::is_list(value) && length(value) > 0 && !contains(no_index_names, name) &&
            all_str_or_int(value))
            bind_index(name, value);
    });
    emit("");
}

}  // namespace tw::data_phase
