// Shared transform rules: projective points, normal transform, stable normalisation.
#include <cmath>
#include <limits>
#include <vector>

#include "check.h"
#include "core/geometry/geometry3d.h"

using namespace ombrix;

// Exact comparison, so -0 equals 0 and a NaN component never matches.
static bool same(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

static const double qnan = std::numeric_limits<double>::quiet_NaN();

CASE("stable normalisation: scale-free, zero stays zero, NaN falls back") {
    Vec3 n = stable_normalize({3e-200, 4e-200, 0}, kUnitZFallback);
    // Squaring 3e-200 underflows to zero in double. The exact 0.6 expects normalisation to survive
    // that without a naive sum of squares.
    CHECK(n[0] == 0.6 && std::fabs(n[1] - 0.8) < 1e-16 && n[2] == 0);
    n = stable_normalize({3e200, 4e200, 0}, kUnitZFallback);
    CHECK(std::fabs(n[0] - 0.6) < 1e-15 && std::fabs(n[1] - 0.8) < 1e-15);
    // Zero input comes back as zero rather than as the fallback.
    CHECK(same(stable_normalize({0, 0, 0}, kUnitZFallback), {0, 0, 0}));
    // One NaN component is enough to return the fallback unchanged.
    CHECK(same(stable_normalize({qnan, 1, 0}, kUnitZFallback), kUnitZFallback));
    CHECK(same(stable_normalize({qnan, qnan, qnan}, kZeroFallback), kZeroFallback));
    CHECK(same(stable_normalize({0, 0, -2}, kUnitZFallback), {0, 0, -1}));
    // inf/inf is NaN, so s is NaN and the vector is left as it is.
    CHECK(same(stable_normalize({INFINITY, 0, 0}, kZeroFallback), {INFINITY, 0, 0}));
}

CASE("projective transform: a zero last row gives NaN, w divides") {
    std::vector<Vec3> pts{{1, 2, 3}, {0, 0, 0}};
    Mat4 t = mat4_identity();
    // With the last entry zeroed, w is 0 for every point. Each component, even for the origin, is
    // expected to be NaN rather than ±infinity.
    t[15] = 0;
    transform_points(pts, t);
    for (const Vec3& p : pts) CHECK(std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]));
    // w scaling divides.
    pts = {{2, 4, 6}};
    t = mat4_identity();
    // w = 2 halves every coordinate: (2, 4, 6) becomes (1, 2, 3).
    t[15] = 2;
    transform_points(pts, t);
    CHECK(same(pts[0], {1, 2, 3}));
}

CASE("normals: a singular block only renormalises, a non-uniform scale uses the inverse transpose") {
    std::vector<Vec3> normals{{0, 0, 5}, {qnan, 0, 0}};
    Mat4 t = mat4_identity();
    // Zeroing t[0] makes the 3×3 block singular. (0, 0, 5) is only renormalised to (0, 0, 1), and
    // the NaN normal becomes zero.
    t[0] = 0;
    transform_normals(normals, t);
    CHECK(same(normals[0], {0, 0, 1}));
    CHECK(same(normals[1], {0, 0, 0}));
    // Non-uniform scale: normals use the inverse transpose.
    normals = {{1, 1, 0}};
    t = mat4_identity();
    // Scaling x by 2 gives inverse transpose diag(0.5, 1, 1). (1, 1, 0) maps to (0.5, 1, 0), which
    // normalises to (1, 2)/√5.
    t[0] = 2;
    transform_normals(normals, t);
    CHECK(std::fabs(normals[0][0] - 1 / std::sqrt(5.0)) < 1e-15 && std::fabs(normals[0][1] - 2 / std::sqrt(5.0)) < 1e-15);
}

CASE("translate to a centroid; bounds skip NaN components; empty sets") {
    std::vector<Vec3> pts = {{0, 0, 0}, {2, 4, 6}};
    // The mean (1, 2, 3) is moved onto (10, 10, 10).
    translate_points(pts, {10, 10, 10}, false);
    CHECK(same(mean_of(pts), {10, 10, 10}));
    // Bounds ignore NaN components; empty sets are NaN.
    Vec3 lo = min_bound_of({{qnan, 1, 2}, {3, qnan, -1}});
    // Per component, NaN entries are skipped: x = 3, y = 1, z = min(2, -1) = -1.
    CHECK(same(lo, {3, 1, -1}));
    CHECK(std::isnan(min_bound_of({})[0]) && std::isnan(max_bound_of({})[2]));
    CHECK(same(mean_of({}), {0, 0, 0}));
}

int main() { return run_cases(); }
