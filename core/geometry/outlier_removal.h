// Outlier filters over a cloud's points. Both look at neighbours through the
// library's k-d tree, one task per point on the parallel pool (each writes its
// own slot), and decide on the calling thread in index order, so the kept
// indices do not depend on the thread count. Points with a NaN or infinite
// coordinate are always removed (they have no measurable neighbourhood) and
// are never anyone's neighbour.
#pragma once
#include <cstddef>
#include <vector>

#include "core/geometry/point_cloud.h"
#include "core/result.h"

namespace ombrix {

// Statistical test on d_i, the mean Euclidean distance from point i to its
// nb_neighbors nearest other points: d_i = (sqrt(e_1) + ... + sqrt(e_m)) / m,
// summed nearest first, where e_j are the squared distances of the k-nearest
// search for nb_neighbors + 1 points with point i's own entry left out (if i
// is not among the results, the farthest entry is left out instead) and m is
// the number left (m < nb_neighbors only in a cloud of fewer finite points;
// a finite point with m = 0 has d_i = 0). Over the N finite points:
// mean = (d_0 + d_1 + ...) / N in index order, std = sqrt(sum (d_i - mean)^2
// / (N - 1)) (sample deviation; 0 when N = 1), and point i is kept when
// d_i <= mean + std_ratio * std. Ascending kept indices.
// Fails (messages for ValueError) when nb_neighbors < 1 or std_ratio is
// negative or NaN.
Result<std::vector<size_t>> statistical_inliers(const PointCloud& cloud, int64_t nb_neighbors, double std_ratio);

// Point i is kept when at least nb_points other points lie at a distance
// strictly below radius (the radius search's rule). Ascending kept indices.
// Fails when nb_points < 0 or radius is negative or NaN.
Result<std::vector<size_t>> radius_inliers(const PointCloud& cloud, int64_t nb_points, double radius);

}  // namespace ombrix
