/*
 * Tests one candidate transformation and correspondence set against a single geometric rule:
 * aligned point distance, relative edge length, or aligned normal angle, chosen by the checker's
 * kind. Each test stops at the first failing correspondence or pair, and its comparisons are
 * written so that a NaN value passes.
 */
#include "core/registration/checker.h"

#include <cmath>

namespace ombrix {
namespace {

// The top-left 3x3 block of the row-major 4x4 matrix, so normals are turned without the
// translation.
Mat3 upper_left(const Mat4& t) { return {t[0], t[1], t[2], t[4], t[5], t[6], t[8], t[9], t[10]}; }

double squared_distance(const Vec3& a, const Vec3& b) {
    double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return (dx * dx + dy * dy) + dz * dz;
}

bool check_distance(double threshold, const PointCloud& source, const PointCloud& target,
                    const CorrespondenceSet& corres, const Mat4& t) {
    // Squared distances are compared with threshold squared, so no square root is taken.
    const double limit = threshold * threshold;
    for (const Vec2i& c : corres) {
        Vec3 aligned = apply3_then_translation(t, source.points[c[0]]);
        const Vec3& q = target.points[c[1]];
        Vec3 e = {q[0] - aligned[0], q[1] - aligned[1], q[2] - aligned[2]};
        double d2 = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2];
        if (d2 > limit) return false;  // NaN does not fail
    }
    return true;
}

bool check_edge_length(double threshold, const PointCloud& source, const PointCloud& target,
                       const CorrespondenceSet& corres) {
    // Every pair is tested, so the cost grows with the square of the count. With s = threshold², a
    // pair fails unless each squared edge is at least s times the other. For example, threshold
    // 0.9 gives s = 0.81, and squared edges 1 and 0.8 fail because 0.81 > 0.8.
    const double s = threshold * threshold;
    for (size_t i = 0; i < corres.size(); ++i) {
        for (size_t j = i + 1; j < corres.size(); ++j) {
            double a = squared_distance(source.points[corres[i][0]], source.points[corres[j][0]]);
            double b = squared_distance(target.points[corres[i][1]], target.points[corres[j][1]]);
            if (s * a > b || b * s > a) return false;
        }
    }
    return true;
}

bool check_normal(double threshold, const PointCloud& source, const PointCloud& target,
                  const CorrespondenceSet& corres, const Mat4& t) {
    if (!source.has_normals() || !target.has_normals()) return true;
    // threshold is an angle given to std::cos. A correspondence fails when the transformed source
    // normal's dot product with the target normal falls below that cosine.
    const double c = std::cos(threshold);
    const Mat3 a = upper_left(t);
    for (const Vec2i& p : corres) {
        Vec3 n = apply3(a, source.normals[p[0]]);
        const Vec3& m = target.normals[p[1]];
        double dot = (n[0] * m[0] + n[1] * m[1]) + n[2] * m[2];
        if (c > dot) return false;  // NaN does not fail
    }
    return true;
}

}  // namespace

bool check_unchecked(const CorrespondenceChecker& checker, const PointCloud& source, const PointCloud& target,
                     const CorrespondenceSet& corres, const Mat4& transformation) {
    switch (checker.kind) {
        case CorrespondenceCheckerKind::Distance:
            return check_distance(checker.threshold, source, target, corres, transformation);
        case CorrespondenceCheckerKind::Normal:
            return check_normal(checker.threshold, source, target, corres, transformation);
        case CorrespondenceCheckerKind::EdgeLength:
        // Any kind not listed above runs the edge-length test.
        default:
            return check_edge_length(checker.threshold, source, target, corres);
    }
}

}  // namespace ombrix
