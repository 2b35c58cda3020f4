// The generator's progress buffer (see progress.hpp and src/core/run_progress.hpp).
#include "progress.hpp"

namespace tw::progress {

void register_module_functions(py::module_ &m) { qcore::progress::register_function(m, "quillon.tamsworth"); }

}  // namespace tw::progress
