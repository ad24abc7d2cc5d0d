// voxel_down_sample against the definition it must reproduce bit for bit: a
// prime-bucket map filled in point order (sums added in point order, output
// in the map's iteration order), on inputs on both sides of the size where
// the direct pass hands over to the partitioned one, at 1 and 3 threads.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "check.h"
#include "core/geometry/geometry3d.h"
#include "core/geometry/voxel_down_sample.h"
#include "core/parallel.h"
#include "core/stdhash.h"

using namespace ombrix;

// reference rebuilds the down-sample straight from its definition: each point is keyed by the
// floored offset from the per-axis minimum, sums are added in point order, and the output follows
// the map's own iteration order.
static PointCloud reference(const PointCloud& cloud, double voxel) {
    const auto& pts = cloud.points;
    // lo starts as NaN because fmin returns its other argument when one is NaN, so the first point
    // sets each axis and a NaN coordinate never replaces a number already found.
    Vec3 lo{NAN, NAN, NAN};
    for (const Vec3& p : pts)
        for (int k = 0; k < 3; ++k) lo[k] = std::fmin(lo[k], p[k]);
    // Normals and colours take part only when their arrays have exactly one entry per point;
    // otherwise the output has none of them.
    const bool wn = cloud.normals.size() == pts.size(), wc = cloud.colors.size() == pts.size();
    StdUnorderedMap<VoxelAccumulator> m;
    for (size_t i = 0; i < pts.size(); ++i) {
        const Vec3& p = pts[i];
        // Points with a NaN coordinate are not skipped: they are keyed like any other point and
        // carry their NaN into point_sum.
        const Vec3i key{floor_to_index((p[0] - lo[0]) / voxel), floor_to_index((p[1] - lo[1]) / voxel),
                        floor_to_index((p[2] - lo[2]) / voxel)};
        // find_or_insert builds an empty accumulator only for a key's first point, so every later
        // point with that key adds to the same sums.
        VoxelAccumulator& a = m.value(m.find_or_insert(key, [] { return VoxelAccumulator{}; }));
        for (int k = 0; k < 3; ++k) a.point_sum[k] += p[k];
        if (wn) {
            const Vec3& n = cloud.normals[i];
            // A normal with any NaN component adds nothing and does not set has_normal, yet its
            // point still counts. For example, normals (0,0,2) and a NaN one in the same voxel
            // average to (0,0,1).
            if (!std::isnan(n[0]) && !std::isnan(n[1]) && !std::isnan(n[2])) {
                for (int k = 0; k < 3; ++k) a.normal_sum[k] += n[k];
                a.has_normal = true;
            }
        }
        if (wc)
            for (int k = 0; k < 3; ++k) a.color_sum[k] += cloud.colors[i][k];
        a.count += 1;
    }
    PointCloud out;
    // The map's for_each order is the output order that voxel_down_sample has to match.
    m.for_each([&](const Vec3i&, const VoxelAccumulator& a) {
        const double c = a.count;
        auto mean = [c](const Vec3& s) { return Vec3{s[0] / c, s[1] / c, s[2] / c}; };
        out.points.push_back(mean(a.point_sum));
        // A voxel whose normals were all NaN hands the zero vector to stable_normalize together
        // with kUnitZFallback.
        if (wn) out.normals.push_back(stable_normalize(a.has_normal ? mean(a.normal_sum) : Vec3{0, 0, 0}, kUnitZFallback));
        if (wc) out.colors.push_back(mean(a.color_sum));
    });
    return out;
}

static bool same_bits(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    // memcmp compares bytes, so -0.0 against 0.0 or differing NaN payloads count as a mismatch;
    // the empty test keeps memcmp away from possibly null data pointers.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Vec3)) == 0);
}

CASE("every table row, with and without normals and colours, at 1 and 3 threads, equals the reference") {
    std::mt19937_64 g(5);
    // The top 53 bits scaled by 2^-53 give a double uniform in [0, 1).
    auto unit = [&] { return static_cast<double>(g() >> 11) * 0x1.0p-53; };
    struct Case {
        size_t n;
        double voxel;
        int shape;  // 0 uniform, 1 clustered with duplicates, 2 with NaN points, 3 a line of voxels
    };
    const Case cases[] = {{0, 0.1, 0},      {1, 0.1, 0},      {37, 0.2, 0},     {5000, 0.05, 1},  {65536, 0.1, 3},
                          {65537, 0.1, 3},  {65600, 0.1, 3},  {90000, 0.02, 0}, {120000, 0.03, 2}, {200000, 0.05, 1},
                          {160000, 0.025, 0}};
    for (const Case& c : cases) {
        PointCloud pc;
        for (size_t i = 0; i < c.n; ++i) {
            Vec3 p{unit(), unit(), unit()};
            // Shape 1 snaps x and y to a 1/300 grid and squeezes z into [0, 0.01), so many points
            // repeat and share voxels.
            if (c.shape == 1) p = Vec3{std::round(p[0] * 300) / 300, std::round(p[1] * 300) / 300, p[2] * 0.01};
            if (c.shape == 2 && i % 101 == 0) p[i % 3] = NAN;
            if (c.shape == 3) p = Vec3{0.1 * static_cast<double>(i) + 0.05, 0.0, 0.0};  // exactly one voxel each
            pc.points.push_back(p);
            // Every 13th normal has a NaN y, which exercises the skip in reference.
            pc.normals.push_back(Vec3{unit() - 0.5, i % 13 == 0 ? NAN : unit(), unit()});
            pc.colors.push_back(Vec3{unit(), unit(), unit()});
        }
        for (int variant = 0; variant < 2; ++variant) {
            PointCloud in = pc;
            // Variant 1 drops normals and colours to cover the path where only points are
            // averaged.
            if (variant == 1) {
                in.normals.clear();
                in.colors.clear();
            }
            const PointCloud want = reference(in, c.voxel);
            for (int threads : {1, 3}) {
                // The same reference is expected at 1 and at 3 threads, so the result must not
                // depend on the thread count.
                set_num_threads(threads);
                auto got = voxel_down_sample(in, c.voxel);
                CHECK(got.ok());
                if (!got.ok()) continue;
                // The failure count taken here lets the row description print only when this row's
                // checks failed.
                const int before = check_failures();
                CHECK(same_bits(got.value().points, want.points));
                CHECK(same_bits(got.value().normals, want.normals));
                CHECK(same_bits(got.value().colors, want.colors));
                if (check_failures() != before)
                    std::fprintf(stderr, "  row n %zu voxel %g shape %d, variant %d, %d threads\n", c.n, c.voxel,
                                 c.shape, variant, threads);
            }
        }
    }
}

int main() { return run_cases(); }
