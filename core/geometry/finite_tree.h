// A k-d tree over the finite points of a cloud only: points with a NaN or
// infinite coordinate have no measurable neighbourhood and are never anyone's
// neighbour. `ids` maps tree positions back to cloud indices (ascending).
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/geometry/point_cloud.h"
#include "core/kdtree.h"

namespace ombrix {

inline bool finite_point(const Vec3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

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

}  // namespace ombrix
