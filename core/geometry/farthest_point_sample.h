// Farthest-point down-sampling: a spread-out subset of a cloud's points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/geometry/point_cloud.h"
#include "core/result.h"

namespace ombrix {

// Indices of num_samples points in the order chosen: first the lowest-index
// finite point, then repeatedly the point whose squared distance to its
// nearest chosen point ((dx^2 + dy^2) + dz^2) is largest, the lowest index
// among equals. Points with a NaN or infinite coordinate are never chosen.
// Fails when num_samples exceeds the number of finite points or is negative.
// The distance updates run on the parallel pool in fixed blocks; the choice
// does not depend on the thread count.
Result<std::vector<size_t>> farthest_point_indices(const PointCloud& cloud, int64_t num_samples);

}  // namespace ombrix
