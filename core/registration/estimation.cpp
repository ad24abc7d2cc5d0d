/*
 * Estimates a rigid or similarity transform that moves source points onto target points from index
 * pairs, and measures the pairs' residual. Point-to-point gathers the centroids and the
 * cross-covariance of the pairs, then finish_umeyama turns their SVD into rotation, scale and
 * translation. Point-to-plane builds one six-entry Jacobian row per pair, sums JᵀJ and Jᵀr in pair
 * order through add_rows, and solve_jacobian_system turns the solved small-angle step into a
 * matrix. The unchecked functions index the clouds without bounds checks, so
 * compute_transformation and compute_rmse run validate_correspondences first and stop on its
 * error.
 */
#include "core/registration/estimation.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ombrix {
namespace {

// Normals are usable only when the cloud has points and exactly one normal per point; an empty
// cloud counts as unusable.
bool usable_normals(std::span<const Vec3> points, std::span<const Vec3> normals) {
    return !points.empty() && normals.size() == points.size();
}

// Determinant of a row-major 3×3 matrix, expanded along its first row.
double det3(const Mat3& m) {
    return (m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6])) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Hamilton product a ⊗ b of quaternions written (w, x, y, z).
Vec4 quat_mul(const Vec4& a, const Vec4& b) {
    return {
        a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
        a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
        a[0] * b[2] + a[2] * b[0] + a[3] * b[1] - a[1] * b[3],
        a[0] * b[3] + a[3] * b[0] + a[1] * b[2] - a[2] * b[1],
    };
}

// Point-to-plane rows below this many pairs are built on the calling thread;
// the result is the same either way.
constexpr size_t kRowGrain = 2048;

// One linearised point-to-plane residual: j holds the derivatives with respect to the three small
// rotation angles, then the three translations, and r holds the residual before the step.
struct PlaneRow {
    double j[6];
    double r;
};

// Rows formed and summed per block of this many on one thread (in L1).
constexpr size_t kRowBlock = 256;

// Adds rows[0, n) in order to the lower triangle of jtj (and to some entries
// above it, which the caller overwrites) and to jtr. Every entry is its own
// running sum over the rows in order, as in the plain loop
//   jtj[a*6+b] += j[a]*j[b];  jtr[a] += j[a]*r;
// the SSE2 form keeps two entries per register (lane-wise the same operations)
// and makes two passes over the rows so that all running sums of a pass stay
// in registers.
void add_rows(const PlaneRow* rows, size_t n, Mat6& jtj, Vec6& jtr) {
#if defined(__SSE2__)
    {
        // Pass 1: rows a = 0..3 of jtj (pairs of columns from 0) and jtr.
        __m128d a0 = _mm_loadu_pd(&jtj[0]);                                      // (0,0) (0,1)
        __m128d a1 = _mm_loadu_pd(&jtj[6]);                                      // (1,0) (1,1)
        // Entry (2,3) and, in pass 2, entry (4,5) lie above the diagonal; they are summed anyway
        // so that each register covers two adjacent columns.
        __m128d a20 = _mm_loadu_pd(&jtj[12]), a22 = _mm_loadu_pd(&jtj[14]);      // (2,0..3)
        __m128d a30 = _mm_loadu_pd(&jtj[18]), a32 = _mm_loadu_pd(&jtj[20]);      // (3,0..3)
        __m128d r0 = _mm_loadu_pd(&jtr[0]), r2 = _mm_loadu_pd(&jtr[2]), r4 = _mm_loadu_pd(&jtr[4]);
        for (size_t i = 0; i < n; ++i) {
            const double* j = rows[i].j;
            const __m128d j01 = _mm_loadu_pd(j), j23 = _mm_loadu_pd(j + 2), j45 = _mm_loadu_pd(j + 4);
            const __m128d rr = _mm_set1_pd(rows[i].r);
            const __m128d b0 = _mm_set1_pd(j[0]), b1 = _mm_set1_pd(j[1]), b2 = _mm_set1_pd(j[2]),
                          b3 = _mm_set1_pd(j[3]);
            // Broadcasting j[a] and multiplying by the pair (j[0], j[1]) adds j[a]·j[0] and
            // j[a]·j[1] to row a in one operation.
            a0 = _mm_add_pd(a0, _mm_mul_pd(b0, j01));
            a1 = _mm_add_pd(a1, _mm_mul_pd(b1, j01));
            a20 = _mm_add_pd(a20, _mm_mul_pd(b2, j01));
            a22 = _mm_add_pd(a22, _mm_mul_pd(b2, j23));
            a30 = _mm_add_pd(a30, _mm_mul_pd(b3, j01));
            a32 = _mm_add_pd(a32, _mm_mul_pd(b3, j23));
            // jtr is finished in pass 1, so pass 2 loads no residuals.
            r0 = _mm_add_pd(r0, _mm_mul_pd(j01, rr));
            r2 = _mm_add_pd(r2, _mm_mul_pd(j23, rr));
            r4 = _mm_add_pd(r4, _mm_mul_pd(j45, rr));
        }
        _mm_storeu_pd(&jtj[0], a0);
        _mm_storeu_pd(&jtj[6], a1);
        _mm_storeu_pd(&jtj[12], a20);
        _mm_storeu_pd(&jtj[14], a22);
        _mm_storeu_pd(&jtj[18], a30);
        _mm_storeu_pd(&jtj[20], a32);
        _mm_storeu_pd(&jtr[0], r0);
        _mm_storeu_pd(&jtr[2], r2);
        _mm_storeu_pd(&jtr[4], r4);
    }
    {
        // Pass 2: rows a = 4, 5 of jtj, columns 0..5.
        __m128d a40 = _mm_loadu_pd(&jtj[24]), a42 = _mm_loadu_pd(&jtj[26]), a44 = _mm_loadu_pd(&jtj[28]);
        __m128d a50 = _mm_loadu_pd(&jtj[30]), a52 = _mm_loadu_pd(&jtj[32]), a54 = _mm_loadu_pd(&jtj[34]);
        for (size_t i = 0; i < n; ++i) {
            const double* j = rows[i].j;
            const __m128d j01 = _mm_loadu_pd(j), j23 = _mm_loadu_pd(j + 2), j45 = _mm_loadu_pd(j + 4);
            const __m128d b4 = _mm_set1_pd(j[4]), b5 = _mm_set1_pd(j[5]);
            a40 = _mm_add_pd(a40, _mm_mul_pd(b4, j01));
            a42 = _mm_add_pd(a42, _mm_mul_pd(b4, j23));
            a44 = _mm_add_pd(a44, _mm_mul_pd(b4, j45));
            a50 = _mm_add_pd(a50, _mm_mul_pd(b5, j01));
            a52 = _mm_add_pd(a52, _mm_mul_pd(b5, j23));
            a54 = _mm_add_pd(a54, _mm_mul_pd(b5, j45));
        }
        _mm_storeu_pd(&jtj[24], a40);
        _mm_storeu_pd(&jtj[26], a42);
        _mm_storeu_pd(&jtj[28], a44);
        _mm_storeu_pd(&jtj[30], a50);
        _mm_storeu_pd(&jtj[32], a52);
        _mm_storeu_pd(&jtj[34], a54);
    }
#else
    // The portable loop touches only b ≤ a, so the upper triangle keeps whatever the caller had
    // there.
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 6; ++a) {
            for (int b = 0; b <= a; ++b) jtj[a * 6 + b] += rows[i].j[a] * rows[i].j[b];
            jtr[a] += rows[i].j[a] * rows[i].r;
        }
#endif
}

}  // namespace

// Reports the first bad pair it meets, in pair order, and succeeds for an empty set.
Status validate_correspondences(size_t source_count, size_t target_count, const CorrespondenceSet& corres) {
    for (size_t k = 0; k < corres.size(); ++k) {
        int32_t s = corres[k][0], t = corres[k][1];
        std::string pos = "correspondence " + std::to_string(k);
        // Signs are tested before the unsigned casts below, so a negative index gets its own
        // message rather than an out-of-bounds one.
        if (s < 0) return fail(pos + " has negative source index " + std::to_string(s));
        if (t < 0) return fail(pos + " has negative target index " + std::to_string(t));
        if (static_cast<uint64_t>(s) >= source_count)
            return fail(pos + " source index " + std::to_string(s) + " is out of bounds for " +
                        std::to_string(source_count) + " points");
        if (static_cast<uint64_t>(t) >= target_count)
            return fail(pos + " target index " + std::to_string(t) + " is out of bounds for " +
                        std::to_string(target_count) + " points");
    }
    return {};
}

// sigma is the mean cross-covariance with target rows and source columns; ms and mt are the source
// and target means. The result maps ms to mt and applies c·R to offsets from ms.
Mat4 finish_umeyama(const Mat3& sigma, const Vec3& ms, const Vec3& mt, bool with_scaling, double variance_source) {
    const Result<Svd3> factored = jacobi_svd3(sigma);
    // A failed SVD yields the identity rather than an error.
    if (!factored) return mat4_identity();
    const Svd3& svd = *factored;
    const Mat3& u = svd.u;
    const Mat3& v = svd.v;
    const Vec3& s = svd.sigma;

    // d = −1 when U·Vᵀ is a reflection; flipping the last singular direction then forces det R =
    // +1.
    double d = det3(mul3(u, transpose3(v))) < 0.0 ? -1.0 : 1.0;

    // R = U·diag(1, 1, d)·Vᵀ; row 2 sums in the opposite order.
    Mat3 r;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = (u[i * 3 + 0] * v[j * 3 + 0] + u[i * 3 + 1] * v[j * 3 + 1]) + (u[i * 3 + 2] * d) * v[j * 3 + 2];
    for (int j = 0; j < 3; ++j)
        r[6 + j] = ((u[8] * d) * v[j * 3 + 2] + u[7] * v[j * 3 + 1]) + u[6] * v[j * 3 + 0];

    // c = trace(Σ·diag(1,1,d)) / variance. For example, singular values (2, 1, 1) with d = 1 and a
    // variance of 2 give c = 2.
    double c = 1.0;
    if (with_scaling) c = ((s[0] + s[1]) + d * s[2]) / variance_source;
    // A variance that is zero, negative or NaN leaves the scale at 1 even when scaling was asked
    // for.
    if (!(variance_source > 0.0)) c = 1.0;

    Mat4 t = mat4_identity();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i * 4 + j] = r[i * 3 + j] * c;
    // The translation is mt − c·R·ms, with the rotated and scaled mean subtracted from the target
    // mean row by row.
    for (int i = 0; i < 2; ++i)
        t[i * 4 + 3] = mt[i] - ((t[i * 4 + 0] * ms[0] + t[i * 4 + 1] * ms[1]) + t[i * 4 + 2] * ms[2]);
    t[11] = mt[2] - ((t[10] * ms[2] + t[9] * ms[1]) + t[8] * ms[0]);
    return t;
}

// Solves JᵀJ·x = −Jᵀr by an LDLᵀ factorisation, which minimises the sum of (r + J·x)² over the
// rows. x holds the rotation angles about x, y and z, then the translation.
Mat4 solve_jacobian_system(const Mat6& jtj, const Vec6& jtr) {
    Vec6 b;
    for (int i = 0; i < 6; ++i) b[i] = -jtr[i];
    Vec6 x = ldlt6_solve(ldlt6_factor(jtj), b);

    // Unit quaternion for a turn of angle about a single axis (0 = x, 1 = y, 2 = z).
    auto half_angle = [](double angle, int axis) {
        double h = angle * 0.5;
        Vec4 q = {std::cos(h), 0.0, 0.0, 0.0};
        q[1 + axis] = std::sin(h);
        return q;
    };
    // The product qz ⊗ qy ⊗ qx composes the rotation as Rz·Ry·Rx, so x is applied first.
    Vec4 q = quat_mul(quat_mul(half_angle(x[2], 2), half_angle(x[1], 1)), half_angle(x[0], 0));
    double w = q[0], qx = q[1], qy = q[2], qz = q[3];
    // Standard unit-quaternion to rotation matrix conversion; X, Y and Z are the doubled vector
    // parts.
    double X = 2.0 * qx, Y = 2.0 * qy, Z = 2.0 * qz;
    Mat4 t = mat4_identity();
    t[0] = 1.0 - (Y * qy + Z * qz);
    t[1] = X * qy - Z * w;
    t[2] = X * qz + Y * w;
    t[4] = X * qy + Z * w;
    t[5] = 1.0 - (X * qx + Z * qz);
    t[6] = Y * qz - X * w;
    t[8] = X * qz - Y * w;
    t[9] = Y * qz + X * w;
    t[10] = 1.0 - (X * qx + Y * qy);
    // The translation is taken directly from the linear solution, with no correction for the
    // rotation.
    t[3] = x[3];
    t[7] = x[4];
    t[11] = x[5];
    return t;
}

// Gathers the centroids, the cross-covariance and the source variance over the pairs, then calls
// finish_umeyama. A repeated pair is weighted as many times as it occurs.
Mat4 compute_transformation_point_to_point_unchecked(std::span<const Vec3> source, std::span<const Vec3> target,
                                                     const CorrespondenceSet& corres, bool with_scaling) {
    const size_t n = corres.size();
    // With no pairs there are no means to form, so the identity is returned.
    if (n == 0) return mat4_identity();
    double inv = 1.0 / static_cast<double>(n);

    Vec3 ss = {0.0, 0.0, 0.0}, st = {0.0, 0.0, 0.0};
    for (const Vec2i& c : corres) {
        const Vec3& p = source[c[0]];
        const Vec3& q = target[c[1]];
        for (int k = 0; k < 3; ++k) {
            ss[k] += p[k];
            st[k] += q[k];
        }
    }
    // Two pairs, source (0,0,0) and (2,0,0) with targets (1,0,0) and (3,0,0), give ms = (1,0,0)
    // and mt = (2,0,0); below, sigma[0] = 1 and var = 1.
    Vec3 ms, mt;
    for (int k = 0; k < 3; ++k) {
        ms[k] = ss[k] * inv;
        mt[k] = st[k] * inv;
    }

    Mat3 sigma = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    double var = 0.0;
#if defined(__SSE2__)
    // Each sigma entry is its own running sum sigma[i*3+j] += dt[i]*ds[j] in
    // pair order; two entries per register (lane-wise the same operations).
    {
        // Lane layout: s01, s34 and s67 hold sigma row i, columns 0 and 1, for i = 0, 1, 2. s25
        // holds column 2 of rows 0 and 1, and s8 holds entry (2,2).
        __m128d s01 = _mm_setzero_pd(), s34 = _mm_setzero_pd(), s67 = _mm_setzero_pd();  // (i, 0) (i, 1)
        __m128d s25 = _mm_setzero_pd();                                                    // (0, 2) (1, 2)
        double s8 = 0.0;
        // _mm_set_pd takes the high lane first, so lane 0 holds component 0, matching the
        // unaligned loads of p and q.
        const __m128d m01 = _mm_set_pd(ms[1], ms[0]), t01 = _mm_set_pd(mt[1], mt[0]);
        for (const Vec2i& c : corres) {
            const Vec3& p = source[c[0]];
            const Vec3& q = target[c[1]];
            const __m128d ds01 = _mm_sub_pd(_mm_loadu_pd(p.data()), m01);
            const __m128d dt01 = _mm_sub_pd(_mm_loadu_pd(q.data()), t01);
            const double ds2 = p[2] - ms[2], dt2 = q[2] - mt[2];
            // unpacklo and unpackhi copy dt[0] or dt[1] into both lanes, giving dt[i]·(ds[0],
            // ds[1]) for one row.
            s01 = _mm_add_pd(s01, _mm_mul_pd(_mm_unpacklo_pd(dt01, dt01), ds01));
            s34 = _mm_add_pd(s34, _mm_mul_pd(_mm_unpackhi_pd(dt01, dt01), ds01));
            s67 = _mm_add_pd(s67, _mm_mul_pd(_mm_set1_pd(dt2), ds01));
            s25 = _mm_add_pd(s25, _mm_mul_pd(dt01, _mm_set1_pd(ds2)));
            s8 += dt2 * ds2;
            // Lane 0 and lane 1 of ds01 are pulled back out to add the squared source offset to
            // var.
            const double ds0 = _mm_cvtsd_f64(ds01), ds1 = _mm_cvtsd_f64(_mm_unpackhi_pd(ds01, ds01));
            var += (ds0 * ds0 + ds1 * ds1) + ds2 * ds2;
        }
        _mm_storeu_pd(&sigma[0], s01);
        _mm_storeu_pd(&sigma[3], s34);
        _mm_storeu_pd(&sigma[6], s67);
        sigma[2] = _mm_cvtsd_f64(s25);
        sigma[5] = _mm_cvtsd_f64(_mm_unpackhi_pd(s25, s25));
        sigma[8] = s8;
    }
#else
    for (const Vec2i& c : corres) {
        const Vec3& p = source[c[0]];
        const Vec3& q = target[c[1]];
        Vec3 ds = {p[0] - ms[0], p[1] - ms[1], p[2] - ms[2]};
        Vec3 dt = {q[0] - mt[0], q[1] - mt[1], q[2] - mt[2]};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) sigma[i * 3 + j] += dt[i] * ds[j];
        var += (ds[0] * ds[0] + ds[1] * ds[1]) + ds[2] * ds[2];
    }
#endif
    // The sums become means here, which is the scale finish_umeyama expects for sigma and the
    // variance.
    for (double& e : sigma) e = e * inv;
    return finish_umeyama(sigma, ms, mt, with_scaling, var * inv);
}

// Minimises the squared distances of the source points to the target tangent planes, linearised
// about the current pose. The identity is returned when there are no pairs or when the target
// normals are unusable.
Mat4 compute_transformation_point_to_plane_unchecked(std::span<const Vec3> source, std::span<const Vec3> target,
                                                     std::span<const Vec3> target_normals,
                                                     const CorrespondenceSet& corres) {
    if (corres.empty() || !usable_normals(target, target_normals)) return mat4_identity();

    // A small rotation ω moves s by ω×s, and (ω×s)·n = ω·(s×n), so the rotation part of the row is
    // s×n and the translation part is n. r is the signed distance of s from the target plane.
    auto row_of = [&](size_t i, PlaneRow& row) {
        const Vec3& s = source[corres[i][0]];
        const Vec3& q = target[corres[i][1]];
        const Vec3& n = target_normals[corres[i][1]];
        row.j[0] = s[1] * n[2] - s[2] * n[1];
        row.j[1] = s[2] * n[0] - s[0] * n[2];
        row.j[2] = s[0] * n[1] - s[1] * n[0];
        row.j[3] = n[0];
        row.j[4] = n[1];
        row.j[5] = n[2];
        row.r = ((s[0] - q[0]) * n[0] + (s[1] - q[1]) * n[1]) + (s[2] - q[2]) * n[2];
    };
    // Only the lower triangle is read by the solver; J_a·J_b = J_b·J_a exactly.
    Mat6 jtj{};
    Vec6 jtr{};
    // Small sets, or a single thread, form rows into a stack block and sum each block at once, so
    // no n-sized buffer is allocated.
    if (num_threads() == 1 || corres.size() <= kRowGrain) {
        // One thread: rows are formed and summed a block at a time (the same
        // rows in the same order as the stored ones below).
        PlaneRow block[kRowBlock];
        for (size_t begin = 0; begin < corres.size(); begin += kRowBlock) {
            checkpoint();
            const size_t m = std::min(kRowBlock, corres.size() - begin);
            for (size_t i = 0; i < m; ++i) row_of(begin + i, block[i]);
            add_rows(block, m, jtj, jtr);
        }
    } else {
        // Rows are formed in parallel, each into its own slot, then summed on this thread in index
        // order with the same block size. The floating-point additions therefore happen in the
        // same order as in the branch above.
        std::vector<PlaneRow> rows(corres.size());
        parallel_for_chunks(
            corres.size(),
            [&](size_t begin, size_t end) {
                checkpoint();
                for (size_t i = begin; i < end; ++i) row_of(i, rows[i]);
            },
            kRowGrain);
        for (size_t begin = 0; begin < rows.size(); begin += kRowBlock)
            add_rows(rows.data() + begin, std::min(kRowBlock, rows.size() - begin), jtj, jtr);
    }
    // Mirrors the lower triangle upward, overwriting the entries above the diagonal that add_rows
    // may have filled.
    for (int a = 0; a < 6; ++a)
        for (int b = a + 1; b < 6; ++b) jtj[a * 6 + b] = jtj[b * 6 + a];
    return solve_jacobian_system(jtj, jtr);
}

// Any kind other than PointToPlane or PointToPointWithScaling, including an unlisted value, falls
// to point-to-point without scaling.
Mat4 compute_transformation_unchecked(TransformationEstimationKind kind, const PointCloud& source,
                                      const PointCloud& target, const CorrespondenceSet& corres) {
    switch (kind) {
        case TransformationEstimationKind::PointToPlane:
            return compute_transformation_point_to_plane_unchecked(source.points, target.points, target.normals,
                                                                   corres);
        case TransformationEstimationKind::PointToPointWithScaling:
            return compute_transformation_point_to_point_unchecked(source.points, target.points, corres, true);
        case TransformationEstimationKind::PointToPoint:
        default:
            return compute_transformation_point_to_point_unchecked(source.points, target.points, corres, false);
    }
}

// Root mean square of each pair's residual as the points stand, with no transformation applied.
// For point-to-plane the residual is the distance along the target normal; otherwise it is the
// Euclidean distance. For example, residuals of 3 and 4 give sqrt((9+16)/2) ≈ 3.54.
double compute_rmse_unchecked(TransformationEstimationKind kind, std::span<const Vec3> source,
                              std::span<const Vec3> target, std::span<const Vec3> target_normals,
                              const CorrespondenceSet& corres) {
    // No pairs gives 0 rather than a division by zero.
    if (corres.empty()) return 0.0;
    double sum = 0.0;
    if (kind == TransformationEstimationKind::PointToPlane) {
        // Unusable normals also give 0, the same value as an exact fit.
        if (!usable_normals(target, target_normals)) return 0.0;
        for (const Vec2i& c : corres) {
            const Vec3& s = source[c[0]];
            const Vec3& q = target[c[1]];
            const Vec3& n = target_normals[c[1]];
            double r = ((s[0] - q[0]) * n[0] + (s[1] - q[1]) * n[1]) + (s[2] - q[2]) * n[2];
            sum += r * r;
        }
    } else {
        for (const Vec2i& c : corres) {
            const Vec3& s = source[c[0]];
            const Vec3& q = target[c[1]];
            double dx = s[0] - q[0], dy = s[1] - q[1], dz = s[2] - q[2];
            sum += (dx * dx + dy * dy) + dz * dz;
        }
    }
    return std::sqrt(sum / static_cast<double>(corres.size()));
}

double compute_rmse_unchecked(TransformationEstimationKind kind, const PointCloud& source, const PointCloud& target,
                              const CorrespondenceSet& corres) {
    return compute_rmse_unchecked(kind, source.points, target.points, target.normals, corres);
}

// Invalid indices come back as the validation error; only validated sets reach the unchecked
// estimator.
Result<Mat4> compute_transformation(TransformationEstimationKind kind, const PointCloud& source,
                                    const PointCloud& target, const CorrespondenceSet& corres) {
    Status st = validate_correspondences(source.points.size(), target.points.size(), corres);
    if (!st) return fail(st.error());
    return compute_transformation_unchecked(kind, source, target, corres);
}

Result<double> compute_rmse(TransformationEstimationKind kind, const PointCloud& source, const PointCloud& target,
                            const CorrespondenceSet& corres) {
    Status st = validate_correspondences(source.points.size(), target.points.size(), corres);
    if (!st) return fail(st.error());
    return compute_rmse_unchecked(kind, source, target, corres);
}

}  // namespace ombrix
