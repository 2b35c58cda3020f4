// The values of a piecewise-linear function read from its numbers, shared by
// the grammar (a function of a plain number, the anchor's checks) and the
// lowering (the segments' lengths and values).
#pragma once

#include <cmath>
#include <vector>

namespace qc::pwl {

// The function's value at z: its primitive from the first breakpoint, shifted
// through the anchor. A jump at b counts from b on (`right`) or past b only (the
// left limit at b).
inline double pwl_value(const std::vector<double> &slopes, const std::vector<double> &points, double x0, double y0,
                 double z, bool right = false) {
    auto primitive = [&](double t, bool at_right) {
        if (points.empty()) return slopes[0] * t;
        if (t <= points[0]) return slopes[0] * (t - points[0]);
        double acc = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            double hi = k + 1 < points.size() ? points[k + 1] : HUGE_VAL;
            if (hi == points[k]) {  // a jump of height slopes[k + 1] at hi
                if (t > hi || (at_right && t == hi)) acc += slopes[k + 1];
                continue;
            }
            if (t <= hi) return acc + slopes[k + 1] * (t - points[k]);
            acc += slopes[k + 1] * (hi - points[k]);
        }
        return acc;
    };
    return y0 + primitive(z, right) - primitive(x0, false);
}

// Whether z stands on a jump of the function.
inline bool on_jump(const std::vector<double> &points, double z) {
    for (size_t k = 1; k < points.size(); ++k)
        if (points[k] == points[k - 1] && points[k] == z) return true;
    return false;
}

inline bool whole(double v) { return std::isfinite(v) && v == std::floor(v); }

}  // namespace qc::pwl
