#include "core/kdtree_batch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/alloc_guard.h"
#include "core/parallel.h"

namespace ombrix {

namespace {

// The single-point search writes into these; they keep their capacity from
// one query to the next on each thread.
struct RowBuffers {
    std::vector<size_t> indices;
    std::vector<double> dist2;
};

RowBuffers& row_buffers() {
    thread_local RowBuffers b;
    return b;
}

// Queries per block of a compressed-row batch: fixed, so the work split (and
// the memory it uses) does not depend on the thread count.
constexpr size_t kBlock = 256;
// Queries per pool chunk for the fixed-width batches.
constexpr size_t kGrain = 64;

void write_row(const RowBuffers& b, size_t count, size_t width, int64_t* idx, double* d2) {
    for (size_t j = 0; j < count; ++j) {
        idx[j] = static_cast<int64_t>(b.indices[j]);
        d2[j] = b.dist2[j];
    }
    std::fill(idx + count, idx + width, int64_t{-1});
    std::fill(d2 + count, d2 + width, std::numeric_limits<double>::infinity());
}

template <class Search>
void fixed_width_batch(size_t m, size_t width, int64_t* indices, double* dist2, Search&& search) {
    if (width == 0) return;
    AllocGuard guard;
    parallel_for_chunks(
        m,
        [&](size_t begin, size_t end) {
            guard.run([&] {
                RowBuffers& b = row_buffers();
                for (size_t i = begin; i < end; ++i) {
                    checkpoint();
                    const size_t count = search(i, b);
                    write_row(b, count, width, indices + i * width, dist2 + i * width);
                }
            });
        },
        kGrain);
    guard.rethrow();
}

}  // namespace

void knn_batch(const KdTree& tree, const double* queries, size_t m, size_t k, int64_t* indices, double* dist2) {
    const size_t dim = tree.dim();
    fixed_width_batch(m, k, indices, dist2, [&](size_t i, RowBuffers& b) {
        return tree.knn_search(queries + i * dim, k, b.indices, b.dist2);
    });
}

void hybrid_batch(const KdTree& tree, const double* queries, size_t m, double radius, size_t max_nn,
                  int64_t* indices, double* dist2) {
    const size_t dim = tree.dim();
    fixed_width_batch(m, max_nn, indices, dist2, [&](size_t i, RowBuffers& b) {
        return tree.hybrid_search(queries + i * dim, radius, max_nn, b.indices, b.dist2);
    });
}

RadiusRows radius_batch(const KdTree& tree, const double* queries, size_t m, double radius, size_t max_nn) {
    const size_t dim = tree.dim();
    const size_t blocks = (m + kBlock - 1) / kBlock;
    struct Block {
        std::vector<int64_t> indices;
        std::vector<double> dist2;
    };
    std::vector<Block> found(blocks);
    RadiusRows out;
    out.offsets.assign(m + 1, 0);
    // Pass 1: each block searches its queries into its own lists and records
    // its row lengths (in offsets[i + 1]).
    AllocGuard guard;
    parallel_for(blocks, [&](size_t bi) {
        guard.run([&] {
            RowBuffers& b = row_buffers();
            Block& blk = found[bi];
            const size_t end = std::min(m, (bi + 1) * kBlock);
            for (size_t i = bi * kBlock; i < end; ++i) {
                size_t count = tree.radius_search(queries + i * dim, radius, b.indices, b.dist2);
                if (max_nn > 0 && count > max_nn) count = max_nn;
                const size_t at = blk.indices.size();
                blk.indices.resize(at + count);
                blk.dist2.insert(blk.dist2.end(), b.dist2.begin(), b.dist2.begin() + count);
                for (size_t j = 0; j < count; ++j) blk.indices[at + j] = static_cast<int64_t>(b.indices[j]);
                out.offsets[i + 1] = static_cast<int64_t>(count);
            }
        });
    });
    guard.rethrow();
    // Pass 2, on the calling thread in row order: lengths become offsets.
    for (size_t i = 0; i < m; ++i) out.offsets[i + 1] += out.offsets[i];
    const size_t total = static_cast<size_t>(out.offsets[m]);
    out.indices.resize(total);
    out.dist2.resize(total);
    // Pass 3: every block copies its lists to its own range.
    parallel_for(blocks, [&](size_t bi) {
        Block& blk = found[bi];
        const size_t at = static_cast<size_t>(out.offsets[bi * kBlock]);
        if (!blk.indices.empty()) {
            std::memcpy(out.indices.data() + at, blk.indices.data(), blk.indices.size() * sizeof(int64_t));
            std::memcpy(out.dist2.data() + at, blk.dist2.data(), blk.dist2.size() * sizeof(double));
        }
        blk = Block();
    });
    return out;
}

}  // namespace ombrix
