// Small fixed-size vectors and matrices stored as plain arrays. Matrices are
// row-major. Products that the library applies to data are written out with
// their fixed evaluation order (see apply3 and the 4x4 helpers below); nothing
// here vectorises or reassociates, and the build disables FMA contraction.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>

namespace ombrix {

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;
using Vec4 = std::array<double, 4>;
using Vec2i = std::array<int32_t, 2>;
using Vec3i = std::array<int32_t, 3>;
using Vec4i = std::array<int32_t, 4>;
using Mat3 = std::array<double, 9>;   // row-major: m[r * 3 + c]
using Mat4 = std::array<double, 16>;  // row-major: m[r * 4 + c]

static_assert(sizeof(Vec3) == 24 && sizeof(Vec3i) == 12 && sizeof(Mat4) == 128);

// All three coordinates finite (no NaN, no infinity).
inline bool finite_point(const Vec3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

inline constexpr Mat3 mat3_identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }
inline constexpr Mat4 mat4_identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// M·d in the library's fixed order: rows 0 and 1 sum left to right, row 2
// groups its last two products first.
inline Vec3 apply3(const Mat3& m, const Vec3& d) {
    Vec3 e;
    e[0] = (m[0] * d[0] + m[1] * d[1]) + m[2] * d[2];
    e[1] = (m[3] * d[0] + m[4] * d[1]) + m[5] * d[2];
    e[2] = m[6] * d[0] + (m[7] * d[1] + m[8] * d[2]);
    return e;
}

// Ordinary 3x3 product a·b, each entry summed left to right.
inline Mat3 mul3(const Mat3& a, const Mat3& b) {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = (a[i * 3 + 0] * b[0 * 3 + j] + a[i * 3 + 1] * b[1 * 3 + j]) + a[i * 3 + 2] * b[2 * 3 + j];
    return r;
}

inline Mat3 transpose3(const Mat3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }

// ---- 4x4 transforms ----
// Every place that applies or composes a 4x4 transform goes through one of
// these; the name says the grouping, and two sites share a helper only when
// their operations are the same, so each result keeps its bits.

// p' = R·p + t: the upper-left block R in apply3's order (row 2 groups its
// last two products first), then the translation column added last. Row 3 is
// not used. (ICP matching, RANSAC scoring, the distance checker.)
inline Vec3 apply3_then_translation(const Mat4& t, const Vec3& p) {
    return {((t[0] * p[0] + t[1] * p[1]) + t[2] * p[2]) + t[3], ((t[4] * p[0] + t[5] * p[1]) + t[6] * p[2]) + t[7],
            (t[8] * p[0] + (t[9] * p[1] + t[10] * p[2])) + t[11]};
}

// Rows 0-2 of T·(x, y, z, 1), each summed left to right:
// ((m0·x + m1·y) + m2·z) + m3. (Geometry transforms, the voxel grid origin.)
inline Vec3 apply4_rows_left_to_right(const Mat4& t, const Vec3& p) {
    Vec3 q;
    for (int i = 0; i < 3; ++i) q[i] = ((t[i * 4 + 0] * p[0] + t[i * 4 + 1] * p[1]) + t[i * 4 + 2] * p[2]) + t[i * 4 + 3];
    return q;
}

// Row 3 of T·(x, y, z, 1) summed the same way: the homogeneous w.
inline double apply4_w_left_to_right(const Mat4& t, const Vec3& p) {
    return ((t[12] * p[0] + t[13] * p[1]) + t[14] * p[2]) + t[15];
}

// U·T (T first, then U), every entry summed left to right:
// ((u0·t0j + u1·t1j) + u2·t2j) + u3·t3j. (ICP: update · current.)
inline Mat4 compose4_left_to_right(const Mat4& u, const Mat4& t) {
    Mat4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] = ((u[i * 4 + 0] * t[0 * 4 + j] + u[i * 4 + 1] * t[1 * 4 + j]) + u[i * 4 + 2] * t[2 * 4 + j]) +
                           u[i * 4 + 3] * t[3 * 4 + j];
    return r;
}

}  // namespace ombrix
