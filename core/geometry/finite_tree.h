// A k-d tree over the finite points of a cloud only: points with a NaN or
// infinite coordinate have no measurable neighbourhood and are never anyone's
// neighbour. `ids` maps tree positions back to cloud indices (ascending).
#pragma once
#include <cstddef>
#include <vector>

#include "core/alloc_guard.h"
#include "core/geometry/point_cloud.h"
#include "core/kdtree.h"
#include "core/parallel.h"

namespace ombrix {

struct FiniteTree {
    std::vector<size_t> ids;
    KdTreeFlann tree;

    explicit FiniteTree(const PointCloud& cloud) {
        std::vector<Vec3> pts;
        for (size_t i = 0; i < cloud.points.size(); ++i)
            if (finite_point(cloud.points[i])) {
                ids.push_back(i);
                pts.push_back(cloud.points[i]);
            }
        tree.set_points(pts);
    }
};

// body(t, idx, d2) for every tree position t on the pool, in chunks of 64
// with a Ctrl-C checkpoint per point; idx / d2 are the chunk's own search
// scratch. Each call must write only slot t of its outputs, so the result
// does not depend on the thread count.
template <class Body>
void for_each_finite_point(const FiniteTree& ft, Body&& body) {
    AllocGuard guard;
    parallel_for_chunks(
        ft.ids.size(),
        [&](size_t begin, size_t end) { guard.run([&] {
            std::vector<size_t> idx;
            std::vector<double> d2;
            for (size_t t = begin; t < end; ++t) {
                checkpoint();
                body(t, idx, d2);
            }
        }); },
        64);
    guard.rethrow();
}

}  // namespace ombrix
