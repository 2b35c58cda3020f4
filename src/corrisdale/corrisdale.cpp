// quillon.corrisdale: the base class of the code generators.
#include "qcore.hpp"

namespace {

// Sets the attribute defaults every generator shares; each container is new.
py::object base_init(qcore::Args &a) {
    py::object self = a[0], ast = a[1], data_dict = a[2];
    self.attr("ast") = ast;
    self.attr("data_dict") = qcore::truthy(data_dict) ? data_dict : py::object(py::dict());
    self.attr("scipy_code_lines") = py::list();
    self.attr("indent_level") = py::int_(0);
    self.attr("var_names") = py::list();
    self.attr("var_indices") = py::dict();
    self.attr("bounds") = py::list();
    self.attr("c") = py::list();
    self.attr("A_eq") = py::list();
    self.attr("b_eq") = py::list();
    self.attr("A_ub") = py::list();
    self.attr("b_ub") = py::list();
    self.attr("results_varname") = py::str("results");
    self.attr("integrality") = py::list();
    self.attr("tuple_types") = py::dict();
    return py::none();
}

py::object base_generate_code(qcore::Args &) {
    qcore::raise(PyExc_NotImplementedError, "Subclasses must implement generate_code()");
}

}  // namespace

QUILLON_MODULE(corrisdale) {
    py::object cls = qcore::ClassBuilder("SciPyCodeGeneratorBase", "quillon.corrisdale")
                         .doc("\n    Abstract base class for SciPy code generators.\n"
                              "    Subclasses must implement the required methods.\n    ")
                         .method("__init__(self, ast, data_dict=None)", base_init)
                         .method("generate_code(self)", base_generate_code)
                         .build();
    m.attr("SciPyCodeGeneratorBase") = cls;
}
