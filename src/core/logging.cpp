// Logging through Python's logging module.
#include "qcore.hpp"

namespace qcore {

// ---------------------------------------------------------------------------
// Logging

bool Logger::enabled(int level) const {
    if (!logger_) return false;
    int slot = (level % 10 == 0 && level >= 0 && level <= 50) ? level / 10 : -1;
    if (slot >= 0 && cached_epoch_[slot] == epoch()) return cached_[slot];
    py::object r = logger_.attr("isEnabledFor")(level);
    bool on = truthy(r);
    if (slot >= 0) {
        cached_epoch_[slot] = epoch();
        cached_[slot] = on;
    }
    return on;
}

void Logger::log(int level, const std::string &msg) const {
    if (!logger_) return;
    logger_.attr("log")(level, to_pystr(msg));
}

}  // namespace qcore
