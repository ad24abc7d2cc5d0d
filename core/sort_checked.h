// A sort that notices a stop request (core/interrupt.h) while it runs.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/interrupt.h"

namespace ombrix {

// Sorts v by operator< in blocks with a checkpoint before each, then merges
// neighbouring runs with a checkpoint before each merge. For a strict total
// order (no two elements equivalent, e.g. (key, index) pairs) the result is
// exactly std::sort's.
template <class T>
void sort_with_checkpoints(std::vector<T>& v) {
    constexpr size_t kBlock = size_t(1) << 16;
    const size_t n = v.size();
    for (size_t b = 0; b < n; b += kBlock) {
        checkpoint();
        std::sort(v.begin() + b, v.begin() + std::min(n, b + kBlock));
    }
    for (size_t w = kBlock; w < n; w *= 2)
        for (size_t b = 0; b + w < n; b += 2 * w) {
            checkpoint();
            std::inplace_merge(v.begin() + b, v.begin() + b + w, v.begin() + std::min(n, b + 2 * w));
        }
}

}  // namespace ombrix
