// Selecting points of a cloud by index: the gather every cleaning, cropping
// and sampling operation ends with, and the index rules that need no search.
// Normals and colours follow their points when the cloud has one per point
// (has_normals / has_colors); otherwise the result has none.
#pragma once
#include <cstddef>
#include <vector>

#include "core/geometry/bounding_volume.h"
#include "core/geometry/point_cloud.h"
#include "core/result.h"

namespace ombrix {

// The points at `indices`, in that order (repeats repeat). Every index must
// be < the point count (the caller checks).
PointCloud select_points(const PointCloud& cloud, const std::vector<size_t>& indices);

// Ascending indices in [0, n) that are not in `indices` (any order, repeats
// allowed, every entry < n).
std::vector<size_t> complement_indices(const std::vector<size_t>& indices, size_t n);

// Points whose three coordinates are finite; with remove_nan false a NaN
// coordinate does not remove a point, with remove_infinite false an infinite
// one does not. Ascending.
std::vector<size_t> finite_point_indices(const PointCloud& cloud, bool remove_nan, bool remove_infinite);

// The first of every group of points whose coordinates have identical bit
// patterns (so -0 differs from +0, and a NaN equals only the same NaN).
// Ascending.
std::vector<size_t> first_of_duplicates(const PointCloud& cloud);

// Points with min_bound <= p <= max_bound on all three axes (inclusive, no
// tolerance; a NaN coordinate or bound never passes). Ascending.
std::vector<size_t> indices_in_box(const PointCloud& cloud, const AxisAlignedBoundingBox& box);

// 0, k, 2k, ... below the point count (k >= 1).
std::vector<size_t> every_kth_index(size_t n, size_t k);

// floor(n * ratio) distinct indices drawn uniformly from the process-wide
// engine by a partial Fisher-Yates shuffle (draw j uniform in [i, n - 1],
// swap slots i and j, for i = 0, 1, ...), returned ascending. ratio in [0, 1].
Result<std::vector<size_t>> random_indices(size_t n, double ratio);

// Concatenation: the points of a then b. Normals (colours) are kept when each
// operand has one per point or has no points; otherwise the result has none.
PointCloud concatenate(const PointCloud& a, const PointCloud& b);
// Which attributes concatenate(a, b) keeps.
struct KeptAttributes {
    bool normals;
    bool colors;
};
KeptAttributes concatenation_attributes(const PointCloud& a, const PointCloud& b);
// In place: a becomes concatenate(a, b) (b may be a itself).
void append_cloud(PointCloud& a, const PointCloud& b);

}  // namespace ombrix
