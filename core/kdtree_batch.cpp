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
constexpr size_t kGrain = 1024;
// How many queries ahead a batch prefetches the rows of.
constexpr size_t kAhead = 8;

// 10 bits moved to every third bit, by table (one load per coordinate).
struct Spread10 {
    uint32_t bits[1024];
    constexpr Spread10() : bits() {
        for (uint32_t c = 0; c < 1024; ++c) {
            uint32_t v = c;
            v = (v | (v << 16)) & 0x030000FFu;
            v = (v | (v << 8)) & 0x0300F00Fu;
            v = (v | (v << 4)) & 0x030C30C3u;
            v = (v | (v << 2)) & 0x09249249u;
            bits[c] = v;
        }
    }
};
constexpr Spread10 kSpread10;

// Order in which a batch visits its queries: along a Morton curve over the
// tree's bounds (3-D trees, large batches), so consecutive searches walk the
// same branches and leaves while they are still in cache. Each row is still
// written at its own query's place, so the order changes no result.
std::vector<uint32_t> visit_order(const KdTree& tree, const double* queries, size_t m) {
    std::vector<uint32_t> order;
    if (tree.dim() != 3 || m < 4096 || m > 0xffffffffull) return order;
    double lo[3], scale[3];
    for (int d = 0; d < 3; ++d) {
        lo[d] = tree.bounds()[d].low;
        const double span = tree.bounds()[d].high - lo[d];
        scale[d] = span > 0 ? 1023.0 / span : 0.0;
    }
    const uint32_t* spread = kSpread10.bits;
    std::vector<uint64_t> keys(m), tmp(m);
    parallel_for_chunks(m, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            uint32_t code = 0;
            for (int d = 0; d < 3; ++d) {
                const double t = (queries[i * 3 + d] - lo[d]) * scale[d];
                const uint32_t c = t >= 0.0 ? (t < 1023.0 ? static_cast<uint32_t>(t) : 1023u) : 0u;  // NaN: 0
                code |= spread[c] << d;
            }
            keys[i] = (uint64_t{code} << 32) | i;
        }
    }, 16384);
    // Least-significant-digit radix sort on the 30 code bits, 10 at a time.
    // The three digits' counts come from one pass (a pass does not change
    // how many keys hold each digit).
    checkpoint();
    std::vector<uint32_t> counts(3 * 1025, 0);
    for (size_t i = 0; i < m; ++i) {
        const uint64_t k = keys[i];
        ++counts[((k >> 32) & 1023) + 1];
        ++counts[1025 + ((k >> 42) & 1023) + 1];
        ++counts[2050 + ((k >> 52) & 1023) + 1];
    }
    for (int pass = 0; pass < 3; ++pass) {
        checkpoint();
        const int shift = 32 + 10 * pass;
        uint32_t* count = counts.data() + 1025 * pass;
        for (int c = 0; c < 1024; ++c) count[c + 1] += count[c];
        for (size_t i = 0; i < m; ++i) tmp[count[(keys[i] >> shift) & 1023]++] = keys[i];
        keys.swap(tmp);
    }
    order.resize(m);
    for (size_t i = 0; i < m; ++i) order[i] = static_cast<uint32_t>(keys[i]);
    return order;
}

// Runs search(q, idx, d2, axis) -> count for every query in visit order and
// writes row i (results, then -1 / +inf padding) at row i of the output.
template <class Search>
void fixed_width_batch(const KdTree& tree, const double* queries, size_t m, size_t width, int64_t* indices,
                       double* dist2, Search&& search) {
    if (width == 0 || m == 0) return;
    const size_t dim = tree.dim();
    const size_t cap = std::min(width, tree.size());
    const std::vector<uint32_t> order = visit_order(tree, queries, m);
    AllocGuard guard;
    parallel_for_chunks(
        m,
        [&](size_t begin, size_t end) {
            guard.run([&] {
                std::vector<uint32_t> idx(cap);
                std::vector<double> d2(cap), axis(dim);
                for (size_t j = begin; j < end; ++j) {
                    if (((j - begin) & 255) == 0) checkpoint();
                    const size_t i = order.empty() ? j : order[j];
                    // Rows are met in visit order, scattered over the input
                    // and output: fetch a later query's rows ahead.
                    if (!order.empty() && j + kAhead < end) {
                        const size_t ahead = order[j + kAhead];
                        __builtin_prefetch(queries + ahead * dim);
                        __builtin_prefetch(indices + ahead * width, 1);
                        __builtin_prefetch(dist2 + ahead * width, 1);
                    }
                    const size_t count = search(queries + i * dim, idx.data(), d2.data(), axis.data());
                    int64_t* ri = indices + i * width;
                    double* rd = dist2 + i * width;
                    for (size_t c = 0; c < count; ++c) {
                        ri[c] = idx[c];
                        rd[c] = d2[c];
                    }
                    std::fill(ri + count, ri + width, int64_t{-1});
                    std::fill(rd + count, rd + width, std::numeric_limits<double>::infinity());
                }
            });
        },
        kGrain);
    guard.rethrow();
}

}  // namespace

void knn_batch(const KdTree& tree, const double* queries, size_t m, size_t k, int64_t* indices, double* dist2) {
    fixed_width_batch(tree, queries, m, k, indices, dist2, [&](const double* q, uint32_t* i, double* d, double* a) {
        return tree.knn_into(q, k, i, d, a);
    });
}

void hybrid_batch(const KdTree& tree, const double* queries, size_t m, double radius, size_t max_nn,
                  int64_t* indices, double* dist2) {
    fixed_width_batch(tree, queries, m, max_nn, indices, dist2,
                      [&](const double* q, uint32_t* i, double* d, double* a) {
                          return tree.hybrid_into(q, radius, max_nn, i, d, a);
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
