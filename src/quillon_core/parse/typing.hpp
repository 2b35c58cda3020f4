// What the semantic pass records of an expression, combined over operands:
// whether it reads decisions, the loop indices it reads, and numeric types.
#pragma once

#include <algorithm>

#include "parse/model.hpp"

namespace qc {

// Adds the loop indices of `from` to `into`, kept sorted and unique.
inline void merge_free(std::vector<int> &into, const std::vector<int> &from) {
    for (int f : from)
        if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(f);
    std::sort(into.begin(), into.end());
}

// What an expression over both operands depends on.
inline Ex combine(const Ex &a, const Ex &b) {
    Ex r;
    r.var = a.var || b.var;
    r.free = a.free;
    merge_free(r.free, b.free);
    r.internal = a.internal || b.internal;
    r.texty = a.texty || b.texty;
    r.line = a.line;
    r.col = a.col;
    return r;
}

// A number, a truth value read as 0/1, or a literal of no declared type.
inline bool numeric(const Ty &t) { return t.scalar() && (t.base == Base::Int || t.base == Base::Float || t.base == Base::Bool || t.base == Base::None); }


}  // namespace qc
