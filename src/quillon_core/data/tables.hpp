// Tables of data over the bindings of loop indices (tables.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "data/data_eval.hpp"

namespace qc {

// The nested lists (first dimension outermost) of `entry` at every binding of
// the indices `names` over `dims`, one name per dimension.
// Refuses by name (a SemanticError of no line, for the caller to place) a
// table over `dims` with more points than a model can be built with.
void refuse_huge_table(const std::vector<Dom> &dims);
py::object table_over(const std::vector<Dom> &dims, const std::vector<std::string> &names,
                      const std::function<py::object(Env &)> &entry);

}  // namespace qc
