// Distance from each point of a cloud to its nearest other point.
#pragma once
#include <vector>

#include "core/geometry/point_cloud.h"

namespace ombrix {

// d_i = sqrt(e), e the squared distance of the first entry other than point i
// itself in the two-nearest search of point i among the finite points (so a
// point with a bit-identical twin has 0). A finite point with no other finite
// point has +inf; a point with a NaN or infinite coordinate has NaN. Runs on
// the pool, each point writing its own slot: independent of the thread count.
std::vector<double> nearest_neighbor_distances(const PointCloud& cloud);

}  // namespace ombrix
