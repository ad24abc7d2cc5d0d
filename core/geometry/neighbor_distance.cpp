/*
 * For each finite point, searches its two nearest neighbours in a FiniteTree and writes the
 * distance to the first one that is not itself at its cloud index. All other entries stay NaN.
 */
#include "core/geometry/neighbor_distance.h"

#include <cmath>
#include <limits>

#include "core/geometry/finite_tree.h"

namespace ombrix {

std::vector<double> nearest_neighbor_distances(const PointCloud& cloud) {
    std::vector<double> out(cloud.points.size(), std::numeric_limits<double>::quiet_NaN());
    const FiniteTree ft(cloud);
    for_each_finite_point(ft, [&](size_t t, std::vector<size_t>& idx, std::vector<double>& d2) {
        (void)ft.tree.search_knn(cloud.points[ft.ids[t]], 2, idx, d2);  // a tree over these points: cannot fail
        double d = std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < idx.size(); ++j)
            if (idx[j] != t) {
                d = std::sqrt(d2[j]);
                break;
            }
        out[ft.ids[t]] = d;
    });
    return out;
}

}  // namespace ombrix
