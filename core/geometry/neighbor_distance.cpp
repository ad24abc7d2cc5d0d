#include "core/geometry/neighbor_distance.h"

#include <cmath>
#include <limits>

#include "core/alloc_guard.h"
#include "core/geometry/finite_tree.h"
#include "core/parallel.h"

namespace ombrix {

std::vector<double> nearest_neighbor_distances(const PointCloud& cloud) {
    std::vector<double> out(cloud.points.size(), std::numeric_limits<double>::quiet_NaN());
    const FiniteTree ft(cloud);
    const size_t n = ft.ids.size();
    AllocGuard guard;
    parallel_for_chunks(
        n,
        [&](size_t begin, size_t end) { guard.run([&] {
            std::vector<size_t> idx;
            std::vector<double> d2;
            for (size_t t = begin; t < end; ++t) {
                checkpoint();
                (void)ft.tree.search_knn(cloud.points[ft.ids[t]], 2, idx, d2);  // a tree over these points: cannot fail
                double d = std::numeric_limits<double>::infinity();
                for (size_t j = 0; j < idx.size(); ++j)
                    if (idx[j] != t) {
                        d = std::sqrt(d2[j]);
                        break;
                    }
                out[ft.ids[t]] = d;
            }
        }); },
        64);
    guard.rethrow();
    return out;
}

}  // namespace ombrix
