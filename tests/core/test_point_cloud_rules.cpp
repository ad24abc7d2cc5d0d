// The point-cloud modifiers of core/geometry/point_cloud.h: paint clamps,
// normals turn only when there is one per point, an empty cloud stays as it is.
#include <cmath>

#include "check.h"
#include "core/geometry/point_cloud.h"

using namespace ombrix;

static bool same_bits(double a, double b) { return std::signbit(a) == std::signbit(b) && (a == b || (a != a && b != b)); }

static const Mat3 kQuarterTurnZ{0, -1, 0, 1, 0, 0, 0, 0, 1};

CASE("paint clamps each component to [0, 1]; NaN and -0 become +0") {
    PointCloud c;
    c.points = {{1, 0, 0}, {0, 2, 0}};
    paint_uniform_color(c, {1.5, NAN, -0.0});
    CHECK(c.colors.size() == 2);
    for (const Vec3& col : c.colors)
        CHECK(same_bits(col[0], 1.0) && same_bits(col[1], 0.0) && same_bits(col[2], 0.0));
}

CASE("rotate and transform turn the normals only when there is one per point") {
    PointCloud c;
    c.points = {{1, 0, 0}, {0, 2, 0}};
    // A quarter turn about z around (1, 0, 0): (1, 0, 0) stays, (0, 2, 0) -> (-1, -1, 0).
    c.normals = {{1, 0, 0}, {0, 1, 0}};
    rotate(c, kQuarterTurnZ, {1, 0, 0});
    CHECK(c.points[0] == (Vec3{1, 0, 0}) && c.points[1] == (Vec3{-1, -1, 0}));
    CHECK(c.normals[0] == (Vec3{0, 1, 0}) && c.normals[1] == (Vec3{-1, 0, 0}));
    // One normal too few: the normals stay (the points turn: (1, 0, 0) -> (0, 1, 0)).
    c.normals = {{1, 0, 0}};
    rotate(c, kQuarterTurnZ, {0, 0, 0});
    CHECK(c.normals[0] == (Vec3{1, 0, 0}));
    // A translation moves the points; the normals keep their direction, normalised.
    c.normals = {{0, 0, 3}, {0, 0, -1}};
    Mat4 shift = mat4_identity();
    shift[3] = 10;
    transform(c, shift);
    CHECK(c.points[0] == (Vec3{10, 1, 0}) && c.normals[0] == (Vec3{0, 0, 1}) && c.normals[1] == (Vec3{0, 0, -1}));
}

CASE("an empty cloud keeps its stray normals; normalise and clear") {
    PointCloud empty;
    empty.normals = {{0, 0, 2}};
    rotate(empty, kQuarterTurnZ, {0, 0, 0});
    Mat4 shift = mat4_identity();
    shift[3] = 10;
    transform(empty, shift);
    CHECK(empty.normals[0] == (Vec3{0, 0, 2}));
    // normalize_normals: unit z for a NaN normal, zero stays zero.
    empty.normals = {{0, 0, 2}, {NAN, 0, 0}, {0, 0, 0}};
    normalize_normals(empty);
    CHECK(empty.normals[0] == (Vec3{0, 0, 1}) && empty.normals[1] == (Vec3{0, 0, 1}) &&
          empty.normals[2] == (Vec3{0, 0, 0}));
    empty.points = {{1, 2, 3}};
    clear(empty);
    CHECK(empty.points.empty() && empty.normals.empty() && empty.colors.empty());
}

int main() { return run_cases(); }
