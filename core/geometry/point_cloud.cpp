/*
 * Implements the cloud modifiers, mostly by handing the point array to the shared point and vector
 * routines. Normals are changed only when there is exactly one per point.
 */
#include "core/geometry/point_cloud.h"

#include "core/geometry/geometry3d.h"

namespace ombrix {

void clear(PointCloud& c) {
    c.points.clear();
    c.normals.clear();
    c.colors.clear();
}

void normalize_normals(PointCloud& c) {
    for (Vec3& n : c.normals) n = stable_normalize(n, kUnitZFallback);
}

namespace {
// min(max(c, 0), 1), with NaN and -0 both giving +0.
double clamp01(double c) {
    // NaN fails every comparison and -0.0 > 0.0 is false, so the negated test sends both to +0.
    if (!(c > 0.0)) return 0.0;
    return c > 1.0 ? 1.0 : c;
}
}  // namespace

void paint_uniform_color(PointCloud& c, const Vec3& color) {
    const Vec3 clamped{clamp01(color[0]), clamp01(color[1]), clamp01(color[2])};
    // assign replaces any earlier colours, so an empty cloud ends with no colours.
    c.colors.assign(c.points.size(), clamped);
}

void translate(PointCloud& c, const Vec3& t, bool relative) { translate_points(c.points, t, relative); }

void scale(PointCloud& c, double s, const Vec3& center) { scale_points(c.points, s, center); }

void rotate(PointCloud& c, const Mat3& r, const Vec3& center) {
    if (c.points.empty()) return;
    rotate_points(c.points, r, center);
    // The normals get only r and no center, since they are directions.
    if (c.normals.size() == c.points.size()) rotate_vectors(c.normals, r);
}

void transform(PointCloud& c, const Mat4& t) {
    if (c.points.empty()) return;
    transform_points(c.points, t);
    if (c.normals.size() == c.points.size()) transform_normals(c.normals, t);
}

}  // namespace ombrix
