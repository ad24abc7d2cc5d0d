#include "core/geometry/normals.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/eigen_solvers.h"
#include "core/parallel.h"

namespace ombrix {
namespace {

// Covariance of the neighbours from raw moments: one pass of plain running
// sums in neighbour order, each divided by the count, minus the mean products.
// at(j) gives the coordinates of neighbour j.
template <class PointAt>
SymMat3 moment_covariance(size_t m, PointAt at) {
    double sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, sxy = 0, syz = 0, sxz = 0, szz = 0;
    for (size_t j = 0; j < m; ++j) {
        const double* p = at(j);
        const double x = p[0], y = p[1], z = p[2];
        sx += x;
        sy += y;
        sz += z;
        sxx += x * x;
        syy += y * y;
        sxy += y * x;
        syz += y * z;
        sxz += z * x;
        szz += z * z;
    }
    const double dm = static_cast<double>(m);
    const double mx = sx / dm, my = sy / dm, mz = sz / dm;
    SymMat3 c;
    c.xx = sxx / dm - mx * mx;
    c.yy = syy / dm - my * my;
    c.zz = szz / dm - mz * mz;
    c.xy = sxy / dm - my * mx;
    c.yz = syz / dm - my * mz;
    c.xz = sxz / dm - mz * mx;
    return c;
}

SymMat3 neighbourhood_covariance(const std::vector<Vec3>& points, const std::vector<size_t>& idx, size_t m) {
    return moment_covariance(m, [&](size_t j) { return points[idx[j]].data(); });
}

// The same sums over neighbours given as tree slots.
SymMat3 slot_covariance(const KdTree& t, const uint32_t* slots, size_t m) {
    return moment_covariance(m, [&](size_t j) { return t.point_at_slot(slots[j]); });
}

}  // namespace

void estimate_normals(PointCloud& cloud, const KdTreeSearchParam& param, bool fast_normal_computation) {
    const size_t n = cloud.points.size();
    if (n == 0) return;
    // The new normals go to a separate array and replace the cloud's only at
    // the end, so an interrupted estimate leaves the cloud as it was. The old
    // normal i (when present) only orients the new one.
    const bool had_normals = cloud.normals.size() == n;
    std::vector<Vec3> normals(n);

    KdTreeFlann tree(cloud.points);
    const std::vector<Vec3>& points = cloud.points;
    // Visit the points in the tree's leaf order: consecutive queries are then
    // spatial neighbours and find their neighbours' coordinates in cache. Each
    // point still writes only its own slot, so the order does not matter.
    const uint32_t* order = tree.has_tree() ? tree.tree()->perm().data() : nullptr;

    // k-NN and hybrid searches report tree slots, whose coordinates (exact
    // copies of the points) are read from the tree's own storage.
    const KdTree* t = tree.tree();
    const bool by_slot = t && (param.kind == KdTreeSearchParam::Kind::Knn ||
                               param.kind == KdTreeSearchParam::Kind::Hybrid);
    parallel_for_chunks(
        n,
        [&](size_t begin, size_t end) {
            std::vector<size_t> idx;  // reused across the chunk
            std::vector<double> dist;
            std::vector<uint32_t> slot_idx;
            std::vector<double> slot_d2;
            double axis[3];
            for (size_t slot = begin; slot < end; ++slot) {
                checkpoint();
                const size_t i = order ? order[slot] : slot;
                int32_t m;
                SymMat3 cov;
                if (by_slot) {
                    const bool knn = param.kind == KdTreeSearchParam::Kind::Knn;
                    const int32_t want = knn ? param.knn : param.max_nn;
                    if (want < 0) {
                        m = -1;
                    } else {
                        const size_t cap = std::min<size_t>(static_cast<size_t>(want), t->size());
                        if (slot_idx.size() < cap) {
                            slot_idx.resize(cap);
                            slot_d2.resize(cap);
                        }
                        const size_t got =
                            knn ? t->knn_into(points[i].data(), static_cast<size_t>(want), slot_idx.data(),
                                              slot_d2.data(), axis, true)
                                : t->hybrid_into(points[i].data(), param.radius, static_cast<size_t>(want),
                                                 slot_idx.data(), slot_d2.data(), axis, true);
                        m = static_cast<int32_t>(got);
                        if (m >= 3) cov = slot_covariance(*t, slot_idx.data(), got);
                    }
                } else {
                    const Result<int32_t> found = tree.search(points[i], param, idx, dist);
                    m = found ? *found : -1;
                    if (m >= 3) cov = neighbourhood_covariance(points, idx, static_cast<size_t>(m));
                }
                if (m < 3) {
                    normals[i] = {0.0, 0.0, 1.0};
                    continue;
                }
                Vec3 v = fast_normal_computation ? smallest_eigenvector_closed_form(cov)
                                                 : smallest_eigenvector_iterative(cov);
                if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]) ||
                    std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]) < 1e-9)
                    v = {0.0, 0.0, 1.0};
                if (had_normals) {
                    const Vec3& o = cloud.normals[i];
                    if ((v[0] * o[0] + v[1] * o[1]) + v[2] * o[2] < 0.0) v = {-v[0], -v[1], -v[2]};
                }
                normals[i] = v;
            }
        },
        32);
    // Same storage when the caller reserved it (NumPy views stay valid).
    cloud.normals.assign(normals.begin(), normals.end());
}

}  // namespace ombrix
