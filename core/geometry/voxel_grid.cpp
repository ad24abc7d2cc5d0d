/*
 * Builds and queries a sparse voxel grid: a map from integer keys to voxels, where key k covers
 * origin + k * voxel_size up to one voxel further on each axis. Creation checks the bounds,
 * gathers the occupied keys of the points inside them, then copies each key into the grid as a
 * voxel. Translation and scaling change only origin and voxel_size, never the keys, and a rotation
 * or transform is accepted only when it leaves the keys valid.
 */
#include "core/geometry/voxel_grid.h"

#include <cmath>

#include "core/geometry/geometry3d.h"
#include "core/geometry/voxel_down_sample.h"
#include "core/interrupt.h"

namespace ombrix {

namespace {

// Finite and within 1e-12 of `want`.
bool near(double v, double want) { return std::isfinite(v) && std::fabs(v - want) <= 1e-12; }

// No per-voxel data is needed while gathering, so the map serves as a set of keys.
struct Occupied {};

}  // namespace

// Takes the smallest key on each axis separately, so this corner need not be a voxel; an empty
// grid gives origin.
Vec3 VoxelGrid::min_bound() const {
    if (voxels.is_empty()) return origin;
    Vec3i m = voxels.key(voxels.head());
    voxels.for_each([&](const Vec3i& k, const Voxel&) {
        for (int a = 0; a < 3; ++a)
            if (k[a] < m[a]) m[a] = k[a];
    });
    return {voxel_size * static_cast<double>(m[0]) + origin[0], voxel_size * static_cast<double>(m[1]) + origin[1],
            voxel_size * static_cast<double>(m[2]) + origin[2]};
}

Vec3 VoxelGrid::max_bound() const {
    if (voxels.is_empty()) return origin;
    Vec3i m = voxels.key(voxels.head());
    voxels.for_each([&](const Vec3i& k, const Voxel&) {
        for (int a = 0; a < 3; ++a)
            if (k[a] > m[a]) m[a] = k[a];
    });
    // Adds one to the largest key to reach the far face: key 2, voxel_size 0.5 and origin 0 give
    // 1.5.
    return {voxel_size * (static_cast<double>(m[0]) + 1.0) + origin[0],
            voxel_size * (static_cast<double>(m[1]) + 1.0) + origin[1],
            voxel_size * (static_cast<double>(m[2]) + 1.0) + origin[2]};
}

// Mean of the voxel centres, not the midpoint of the bounds.
Vec3 VoxelGrid::center() const {
    if (voxels.is_empty()) return {0.0, 0.0, 0.0};
    Vec3 sum{0.0, 0.0, 0.0};
    voxels.for_each([&](const Vec3i& k, const Voxel&) {
        for (int a = 0; a < 3; ++a) sum[a] += (static_cast<double>(k[a]) * voxel_size + origin[a]) + 0.5 * voxel_size;
    });
    const double n = static_cast<double>(voxels.len());
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

AxisAlignedBoundingBox VoxelGrid::axis_aligned_bounding_box() const {
    return AxisAlignedBoundingBox::from_bounds(min_bound(), max_bound());
}

void VoxelGrid::translate(const Vec3& t, bool relative) {
    if (relative) {
        for (int a = 0; a < 3; ++a) origin[a] += t[a];
    } else {
        origin = t;
    }
}

// Keys stay while origin and voxel_size scale about c, so every voxel scales by s: origin 1, c 0
// and s 2 give origin 2 and twice the size.
void VoxelGrid::scale(double s, const Vec3& c) {
    for (int a = 0; a < 3; ++a) origin[a] = (origin[a] - c[a]) * s + c[a];
    voxel_size *= s;
}

// Only a matrix within 1e-12 of identity passes, and then nothing changes.
Status VoxelGrid::rotate(const Mat3& r) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!near(r[i * 3 + j], i == j ? 1.0 : 0.0))
                return fail("VoxelGrid rotation is unsupported; revoxelize the geometry instead");
    return {};
}

Status VoxelGrid::transform(const Mat4& t) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double v = t[i * 4 + j];
            // The first three rows of the last column need only be finite; every other entry must
            // be within 1e-12 of identity.
            const bool ok = (j == 3 && i < 3) ? std::isfinite(v) : near(v, i == j ? 1.0 : 0.0);
            if (!ok) return fail("VoxelGrid only supports identity or pure translation transforms");
        }
    // Rows summed left to right, translation last (a single IEEE addition is
    // commutative, so t + sum and sum + t are the same bits).
    origin = apply4_rows_left_to_right(t, origin);
    return {};
}

Result<VoxelGrid> create_voxel_grid_within_bounds(const std::vector<Vec3>& points, double voxel_size,
                                                  const Vec3& min_bound, const Vec3& max_bound) {
    // A NaN size passes here and fails the extent test.
    if (voxel_size <= 0.0) return fail("voxel_size must be positive.");
    // A NaN in either bound makes the extent NaN and is refused with it.
    double extent = max_bound[0] - min_bound[0];
    // Largest extent over the axes; once an extent is NaN it stays, since e > NaN is false.
    for (int a = 1; a < 3; ++a) {
        const double e = max_bound[a] - min_bound[a];
        if (std::isnan(e) || e > extent) extent = e;
    }
    // Negated so a NaN is refused too; extent 10 with voxel_size 1e-9 gives 1e10 and is refused.
    if (!(extent / voxel_size <= 2147483647.0))
        return fail("voxel_size is potentially too small for the given bounds, may lead to integer overflow in indices.");

    StdUnorderedMap<Occupied> occupied;
    for (size_t i = 0; i < points.size(); ++i) {
        if ((i & 0xfff) == 0) checkpoint();
        const Vec3& p = points[i];
        bool inside = true;
        // Half-open: a point on max_bound, or with a NaN coordinate, is left out.
        for (int a = 0; a < 3; ++a) inside = inside && min_bound[a] <= p[a] && p[a] < max_bound[a];
        if (!inside) continue;
        const Vec3i key{floor_to_index((p[0] - min_bound[0]) / voxel_size),
                        floor_to_index((p[1] - min_bound[1]) / voxel_size),
                        floor_to_index((p[2] - min_bound[2]) / voxel_size)};
        occupied.find_or_insert(key, [] { return Occupied{}; });
    }

    VoxelGrid grid;
    grid.voxels = StdUnorderedMap<Voxel>::with_bucket_hint(occupied.len());
    size_t done = 0;
    occupied.for_each([&](const Vec3i& k, const Occupied&) {
        if ((done++ & 0xfff) == 0) checkpoint();
        // Every voxel gets colour 0.5 in all channels, in the key set's iteration order.
        grid.voxels.insert_unique(k, Voxel{k, {0.5, 0.5, 0.5}});
    });
    grid.voxel_size = voxel_size;
    grid.origin = min_bound;
    return grid;
}

Result<VoxelGrid> create_voxel_grid(const std::vector<Vec3>& points, double voxel_size) {
    if (points.empty()) return VoxelGrid();
    if (voxel_size <= 0.0) return fail("voxel_size must be positive for VoxelGrid creation.");
    const Vec3 lo = min_bound_of(points);
    const Vec3 hi = max_bound_of(points);
    // Half a voxel of padding keeps the largest point below the exclusive max bound: x in [0, 1]
    // with voxel_size 1 gives bounds [-0.5, 1.5] and keys 0 and 1.
    const double h = voxel_size * 0.5;
    return create_voxel_grid_within_bounds(points, voxel_size, {lo[0] - h, lo[1] - h, lo[2] - h},
                                           {h + hi[0], h + hi[1], h + hi[2]});
}

}  // namespace ombrix
