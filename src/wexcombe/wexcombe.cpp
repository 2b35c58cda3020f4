// quillon.wexcombe: the command line (its commands arrive with the CLI work).
#include "qcore.hpp"

QUILLON_MODULE(wexcombe) {}
