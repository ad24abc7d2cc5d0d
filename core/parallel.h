// The process-wide data-parallel pool.
//
// Rules that keep results independent of the thread count and schedule:
// each iteration writes only its own slot; sums, counts and lists are formed
// afterwards by the caller in index order. The calling thread works on its own
// loop, so nested or concurrent loops from several threads never deadlock.
// A child forked after the pool was used builds a fresh pool on first use.
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

#include "core/interrupt.h"

namespace ombrix {

// Number of threads a loop may use: the last set_num_threads value; before
// any, OMBRIX_NUM_THREADS when set to a positive integer, else the CPUs in the
// process's affinity mask.
int num_threads();

// Sets the thread count of loops started from now on (clamped to [1, 1024]).
// Loops already running keep theirs; the pool grows its workers when a loop
// first needs more, and spare workers stay idle, so resizing never waits.
void set_num_threads(int n);

// Runs body(begin, end) over disjoint chunks covering [0, n). Chunks are at
// least `grain` long (except the last). An exception thrown by a chunk
// (Interrupted from a checkpoint, bad_alloc) stops the remaining chunks and
// is rethrown here once all running chunks have finished.
void parallel_for_chunks(size_t n, const std::function<void(size_t, size_t)>& body, size_t grain = 1);

// Runs fn(i) for every i in [0, n), with a checkpoint before each iteration.
template <class F>
void parallel_for(size_t n, F&& fn, size_t grain = 1) {
    parallel_for_chunks(
        n, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                checkpoint();
                fn(i);
            }
        },
        grain);
}

// Map-and-collect: out[i] = fn(i), in index order.
template <class T, class F>
std::vector<T> parallel_map(size_t n, F&& fn, size_t grain = 1) {
    std::vector<T> out(n);
    parallel_for(n, [&](size_t i) { out[i] = fn(i); }, grain);
    return out;
}

}  // namespace ombrix
