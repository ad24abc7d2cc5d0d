// PointCloud record: three parallel arrays of 3-D vectors, and the cloud's
// modifiers (the mesh versions are in mesh.h). Normals and colours count only
// when their length equals the number of points.
#pragma once
#include <vector>

#include "core/linalg.h"

namespace ombrix {

struct PointCloud {
    std::vector<Vec3> points;
    std::vector<Vec3> normals;
    std::vector<Vec3> colors;

    bool has_points() const { return !points.empty(); }
    bool has_normals() const { return !points.empty() && normals.size() == points.size(); }
    bool has_colors() const { return !points.empty() && colors.size() == points.size(); }
};

// Empties the three arrays (buffers are kept).
void clear(PointCloud& cloud);

// Stable normalisation with the unit-z fallback of every normal.
void normalize_normals(PointCloud& cloud);

// Each component clamped to [0, 1] (NaN and -0 both give +0), then exactly
// point-count copies of it. (The mesh version does not clamp.)
void paint_uniform_color(PointCloud& cloud, const Vec3& color);

// The shared transform rules (geometry3d.h) applied to a cloud: points move;
// normals turn with them when there is one per point. An empty cloud is left
// as it is (rotate and transform do not touch its normals).
void translate(PointCloud& cloud, const Vec3& translation, bool relative);
void scale(PointCloud& cloud, double scale, const Vec3& center);
void rotate(PointCloud& cloud, const Mat3& r, const Vec3& center);
void transform(PointCloud& cloud, const Mat4& t);

}  // namespace ombrix
