// The generator's progress, written into the buffer that
// `quillon.tamsworth._progress_into(buffer)` gives (its layout and the
// writes: src/core/run_progress.hpp): the phase, the constraint being made and
// the rows made so far.
#pragma once

#include <cstdint>

#include "run_progress.hpp"
#include "tamsworth.hpp"

namespace tw::progress {

using qcore::progress::Phase;
using qcore::progress::None;
using qcore::progress::FrontEnd;
using qcore::progress::Generating;
using qcore::progress::Constraints;
using qcore::progress::HandOver;
using qcore::progress::slots;
using qcore::progress::written;

inline void phase(Phase p) {
    if (std::int64_t *s = slots()) {
        s[1] = p;
        ++s[0];
        written();
    }
}

inline void constraint(std::int64_t k, std::int64_t n, std::int64_t rows) {
    if (std::int64_t *s = slots()) {
        s[1] = Constraints;
        s[2] = k;
        s[3] = n;
        s[4] = rows;
        ++s[0];
        written();
    }
}

inline void rows(std::int64_t made) {
    if (std::int64_t *s = slots()) {
        s[4] = made;
        ++s[0];
        written();
    }
}

// Registers _progress_into on the module.
void register_module_functions(py::module_ &m);

}  // namespace tw::progress
