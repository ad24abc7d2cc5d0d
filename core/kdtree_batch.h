// Batch searches: many query points against one tree, on the parallel pool.
//
// Row i of every result is exactly the single-point search of query i (the
// same KdTree call), so results do not depend on the thread count. Each pool
// thread reuses its own search buffers; a batch allocates per block of
// queries, never per query.
//
// Queries are m rows of `dim` doubles, row-major; dim must equal the tree's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kdtree.h"

namespace ombrix {

// Fixed-width rows (k-nearest and hybrid): `indices` and `dist2` hold m * width
// entries; row i holds its results nearest first, then -1 / +inf padding.
void knn_batch(const KdTree& tree, const double* queries, size_t m, size_t k, int64_t* indices, double* dist2);
void hybrid_batch(const KdTree& tree, const double* queries, size_t m, double radius, size_t max_nn,
                  int64_t* indices, double* dist2);

// Compressed rows: row i is indices[offsets[i], offsets[i + 1]) (and the same
// range of dist2); offsets has m + 1 entries starting at 0.
struct RadiusRows {
    std::vector<int64_t> offsets;
    std::vector<int64_t> indices;
    std::vector<double> dist2;
};

// Radius search of every query; with max_nn > 0 each row keeps only its
// leading max_nn entries (a prefix of the single-point radius result).
RadiusRows radius_batch(const KdTree& tree, const double* queries, size_t m, double radius, size_t max_nn);

}  // namespace ombrix
