/*
 * Picks farthest-point samples. The finite points are first compacted into pts, with ids mapping
 * them back to cloud indices. Each round updates, in parallel, every unchosen point's squared
 * distance to the newest chosen point in fixed blocks, recording each block's farthest point in
 * best. A serial scan over best then picks the overall winner. dist doubles as the chosen marker,
 * so no separate set is kept.
 */
#include "core/geometry/farthest_point_sample.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/parallel.h"

namespace ombrix {

namespace {

// Points per block of the distance update; fixed, so each block's candidate
// and the order of combining them do not depend on the thread count.
constexpr size_t kBlock = 4096;

// A starting dist of -1 loses to any unchosen point, whose dist is >= 0. slot indexes pts, not the
// cloud.
struct Candidate {
    double dist = -1.0;
    size_t slot = 0;
};

}  // namespace

Result<std::vector<size_t>> farthest_point_indices(const PointCloud& cloud, int64_t num_samples) {
    if (num_samples < 0) return fail("num_samples must be non-negative");
    std::vector<Vec3> pts;
    std::vector<size_t> ids;
    for (size_t i = 0; i < cloud.points.size(); ++i) {
        const Vec3& p = cloud.points[i];
        if (finite_point(p)) {
            pts.push_back(p);
            ids.push_back(i);
        }
    }
    const size_t n = pts.size();
    if (static_cast<uint64_t>(num_samples) > n)
        return fail("num_samples (" + std::to_string(num_samples) + ") exceeds the number of finite points (" +
                    std::to_string(n) + ")");
    const size_t m = static_cast<size_t>(num_samples);
    std::vector<size_t> chosen;
    chosen.reserve(m);
    // m == 0 returns before pts[0] is used. Any m > 0 has already passed the check n >= m, so
    // pts[0] exists.
    if (m == 0) return chosen;
    // Squared distance to the nearest chosen point; -1 marks chosen points.
    std::vector<double> dist(n, std::numeric_limits<double>::infinity());
    // Rounds up, so 10000 points make 3 blocks, the last one holding 1808 points.
    const size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<Candidate> best(blocks);
    size_t last = 0;
    dist[0] = -1.0;
    chosen.push_back(ids[0]);
    while (chosen.size() < m) {
        const Vec3 q = pts[last];
        parallel_for(blocks, [&](size_t b) {
            Candidate c;
            const size_t end = std::min(n, (b + 1) * kBlock);
            for (size_t t = b * kBlock; t < end; ++t) {
                if (dist[t] < 0.0) continue;
                const double dx = pts[t][0] - q[0], dy = pts[t][1] - q[1], dz = pts[t][2] - q[2];
                const double d = (dx * dx + dy * dy) + dz * dz;
                if (d < dist[t]) dist[t] = d;
                // The strict > keeps the lowest index among equal distances within a block.
                // Scanning best in block order with > below extends this to the whole cloud.
                if (dist[t] > c.dist) c = {dist[t], t};
            }
            best[b] = c;
        });
        Candidate pick;
        for (const Candidate& c : best)
            if (c.dist > pick.dist) pick = c;
        last = pick.slot;
        // Marking the point -1 excludes it from later rounds and from every block's candidate.
        dist[last] = -1.0;
        chosen.push_back(ids[last]);
    }
    return chosen;
}

}  // namespace ombrix
