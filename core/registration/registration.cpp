#include "core/registration/registration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/parallel.h"

namespace ombrix {
namespace {

// Nearest target point of one moved source point; index < 0 means no match.
struct Match {
    int64_t index;
    double d2;
};

// Per-point searches are cheap; chunks of this size keep the pool overhead small.
constexpr size_t kMatchGrain = 256;

// Below this many points the target tree stays in cache whatever the query
// order, and sorting the queries is not worth its cost.
constexpr size_t kOrderThreshold = 16384;

// Spreads the low 21 bits of v so that bit k lands on bit 3k.
uint64_t spread_bits(uint64_t v) {
    v &= 0x1fffff;
    v = (v | (v << 32)) & 0x1f00000000ffffull;
    v = (v | (v << 16)) & 0x1f0000ff0000ffull;
    v = (v | (v << 8)) & 0x100f00f00f00f00full;
    v = (v | (v << 4)) & 0x10c30c30c30c30c3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

// The source points in the order the matching visits them: `points[k]` is
// source point `order[k]` (or point k when `order` is empty). Visiting in a
// spatial order and reading the points sequentially keeps both the tree and
// the source in cache; each result still lands in its own index's slot.
struct Visit {
    std::span<const uint32_t> order;
    std::span<const Vec3> points;
    std::vector<Vec3> gathered;  // storage behind `points` when reordered

    Visit(std::span<const Vec3> source, std::span<const uint32_t> ord) : order(ord), points(source) {
        if (order.empty()) return;
        gathered.resize(order.size());
        parallel_for(order.size(), [&](size_t k) { gathered[k] = source[order[k]]; }, 4096);
        points = gathered;
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;
};

// What ICP keeps of each point's last tree search, to skip the searches
// whose answer is known. A point searched at `query` had the `count`
// candidates among its nearest target points, and every other target point
// lies at least `others` (a distance, not squared) from `query`. Moved by
// delta since then, its nearest is still the candidate nearest to it when
// that one is nearer than the other candidates and than others - delta
// (triangle inequality), all with rounding margins, and below the limit:
// then it is the unique nearest, the point the search returns, and its
// squared distance is computed as the search computes it.
constexpr size_t kCandidates = 3;
struct Remembered {
    Vec3 query;
    uint32_t candidate[kCandidates];
    uint32_t count;  // 0: nothing known, search
    double others;
};

// Relative margin of the certificate, far above the few ulps by which the
// search's computed distances and box bounds can differ from exact values.
constexpr double kMargin = 1e-9;

// Squared distance as the tree's leaf scan computes it.
inline double dist2_as_search(const Vec3& q, const Vec3& p) {
    const double d0 = (q[0] - p[0]) * (q[0] - p[0]);
    const double d1 = (q[1] - p[1]) * (q[1] - p[1]);
    const double d2 = (q[2] - p[2]) * (q[2] - p[2]);
    return (d0 + d1) + d2;
}

// The matching of a range of visit positions. Everything the loop reads is
// copied into locals first, so that the stores of moved points and matches
// need not reload it.
struct MatchRange {
    Mat4 t;
    const Vec3* points;
    const uint32_t* order;  // nullptr: visit position = index
    Vec3* moved;            // nullptr: not wanted
    Match* out;
    const KdTree* tree;
    const Vec3* target;
    Remembered* memory;  // nullptr: no certificates
    double max_distance;
    double limit2;

    // The remembered nearest, when the certificate holds.
    static bool certified(const Remembered& r, const Vec3& p, const Vec3* target, double limit2, Match& m) {
        double best = INFINITY, second = INFINITY;
        uint32_t best_j = 0;
        for (uint32_t c = 0; c < r.count; ++c) {
            const double d2 = dist2_as_search(p, target[r.candidate[c]]);
            if (d2 < best) {
                second = best;
                best = d2;
                best_j = r.candidate[c];
            } else if (d2 < second) {
                second = d2;
            }
        }
        if (!(best < limit2 * (1.0 - kMargin) && second > best * (1.0 + kMargin) + 1e-300)) return false;
        const double moved_by = std::sqrt(dist2_as_search(p, r.query)) * (1.0 + kMargin);
        // Differences of large coordinates carry an absolute error of a few ulps of
        // the coordinates themselves (scans in map coordinates: 5e6 m with mm
        // spacing), which a relative margin on small distances does not cover.
        const double magnitude = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2]), std::fabs(r.query[0]),
                                           std::fabs(r.query[1]), std::fabs(r.query[2])}) + r.others;
        const double slack = 1e-13 * magnitude + 1e-150;
        if (!(std::sqrt(best) * (1.0 + kMargin) + slack < (r.others - moved_by) * (1.0 - kMargin) - slack))
            return false;
        m = Match{best_j, best};
        return true;
    }

    void run(size_t begin, size_t end) const {
        const Mat4 tt = t;
        const Vec3* const pts = points;
        const uint32_t* const ord = order;
        Vec3* const mv = moved;
        Match* const res = out;
        const KdTree* const kt = tree;
        const Vec3* const tgt = target;
        Remembered* const mem = memory;
        const double dmax = max_distance, lim2 = limit2;
        for (size_t k = begin; k < end; ++k) {
            if (((k - begin) & 255) == 0) checkpoint();
            const size_t i = ord ? ord[k] : k;
            const Vec3 p = apply3_then_translation(tt, pts[k]);
            if (mv) mv[i] = p;
            Match m{-1, 0.0};
            if (mem && mem[k].count > 0 && certified(mem[k], p, tgt, lim2, m)) {
                res[i] = m;
                continue;
            }
            if (mem) {
                constexpr size_t kAsk = kCandidates + 1;
                uint32_t found[kAsk];
                double d2[kAsk], axis[3];
                const size_t got = kt->hybrid_into(p.data(), dmax, kAsk, found, d2, axis);
                Remembered& r = mem[k];
                r.query = p;
                r.count = static_cast<uint32_t>(std::min(got, kCandidates));
                for (uint32_t c = 0; c < r.count; ++c) r.candidate[c] = found[c];
                r.others = (got == kAsk ? std::sqrt(d2[kAsk - 1]) : dmax) * (1.0 - kMargin);
                // A first point nearer than the second by the margin is the unique
                // nearest: what the one-point search returns. A near tie goes to
                // that search.
                if (got == 0 || got == 1 || d2[1] > d2[0] * (1.0 + kMargin) + 1e-300) {
                    if (got > 0) m = Match{static_cast<int64_t>(found[0]), d2[0]};
                    res[i] = m;
                    continue;
                }
            }
            // The nearest point below the distance limit: a one-point search
            // bounded by the limit from the start finds the same point as the
            // unbounded search followed by the test, and prunes far branches.
            uint32_t index;
            double d2, axis[3];
            if (kt && kt->hybrid_into(p.data(), dmax, 1, &index, &d2, axis) > 0) {
                m.index = static_cast<int64_t>(index);
                m.d2 = d2;
            }
            res[i] = m;
        }
    }
};

// Matches the source points moved by t. When `moved` is given it receives the
// moved points in index order (ICP estimates its next step from them).
RegistrationResult match(std::span<const Vec3> source, const Visit& visit, const KdTreeFlann& tree, const Mat4& t,
                         double max_distance, bool collect, std::vector<Vec3>* moved,
                         std::span<const Vec3> target = {}, std::vector<Remembered>* memory = nullptr) {
    RegistrationResult result;
    result.transformation = t;
    const size_t n = source.size();
    if (max_distance <= 0.0) {
        if (moved) {
            moved->resize(n);
            parallel_for(n, [&](size_t i) { (*moved)[i] = apply3_then_translation(t, source[i]); }, 4096);
        }
        return result;
    }
    std::vector<Match> matches(n);
    const bool reordered = !visit.order.empty();
    const KdTree* kt = tree.tree();
    // Each point is moved once: the moved point is both the query and, in
    // index order, ICP's input to its next step.
    if (moved) moved->resize(n);
    Vec3* const moved_out = moved ? moved->data() : nullptr;
    // With a memory, each search asks for one more point than it keeps: that
    // one's distance bounds every point not kept.
    const bool remember = memory && kt && target.size() == kt->size();
    if (remember && memory->size() != n) memory->assign(n, Remembered{});
    Remembered* const mem = remember ? memory->data() : nullptr;
    MatchRange job;
    job.t = t;
    job.points = visit.points.data();
    job.order = reordered ? visit.order.data() : nullptr;
    job.moved = moved_out;
    job.out = matches.data();
    job.tree = kt;
    job.target = target.data();
    job.memory = mem;
    job.max_distance = max_distance;
    job.limit2 = max_distance * max_distance;
    parallel_for_chunks(n, [&job](size_t begin, size_t end) { job.run(begin, end); }, kMatchGrain);

    if (collect) result.correspondence_set.reserve(n);
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (matches[i].index < 0) continue;
        sum += matches[i].d2;
        ++count;
        if (collect) result.correspondence_set.push_back({static_cast<int32_t>(i), static_cast<int32_t>(matches[i].index)});
    }
    if (count > 0) {
        result.fitness = static_cast<double>(count) / static_cast<double>(n);
        result.inlier_rmse = std::sqrt(sum / static_cast<double>(count));
    }
    return result;
}

bool all_finite(const Mat4& m) {
    for (double e : m)
        if (!std::isfinite(e)) return false;
    return true;
}

}  // namespace

RegistrationResult get_registration_result_and_correspondences(std::span<const Vec3> source,
                                                               const KdTreeFlann& target_tree,
                                                               const Mat4& transformation,
                                                               double max_correspondence_distance, bool collect) {
    Visit visit(source, {});
    return match(source, visit, target_tree, transformation, max_correspondence_distance, collect, nullptr);
}

RegistrationResult get_registration_result_and_correspondences(std::span<const Vec3> source,
                                                               const KdTreeFlann& target_tree,
                                                               const Mat4& transformation,
                                                               double max_correspondence_distance, bool collect,
                                                               std::span<const uint32_t> order) {
    Visit visit(source, order);
    return match(source, visit, target_tree, transformation, max_correspondence_distance, collect, nullptr);
}

std::vector<uint32_t> spatial_order(std::span<const Vec3> points) {
    const size_t n = points.size();
    if (n < kOrderThreshold || n > UINT32_MAX) return {};
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const Vec3& p : points)
        for (int k = 0; k < 3; ++k)
            if (std::isfinite(p[k])) {
                lo[k] = std::fmin(lo[k], p[k]);
                hi[k] = std::fmax(hi[k], p[k]);
            }
    double extent = 0.0;
    for (int k = 0; k < 3; ++k)
        if (hi[k] > lo[k]) extent = std::fmax(extent, hi[k] - lo[k]);
    if (!(extent > 0.0) || !std::isfinite(extent)) return {};
    const double scale = 2097151.0 / extent;  // 21 bits per axis
    std::vector<std::pair<uint64_t, uint32_t>> keyed(n);
    parallel_for(
        n,
        [&](size_t i) {
            uint64_t code = 0;
            for (int k = 0; k < 3; ++k) {
                double q = (points[i][k] - lo[k]) * scale;
                uint64_t c = q >= 0.0 && q <= 2097151.0 ? static_cast<uint64_t>(q) : 0;  // NaN and inf go first
                code |= spread_bits(c) << k;
            }
            keyed[i] = {code, static_cast<uint32_t>(i)};
        },
        4096);
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = keyed[k].second;
    return order;
}

Result<RegistrationResult> registration_icp(const PointCloud& source, const PointCloud& target,
                                            double max_correspondence_distance, const Mat4& init,
                                            TransformationEstimationKind estimation,
                                            const ICPConvergenceCriteria& criteria) {
    if (max_correspondence_distance <= 0.0) return fail("Invalid max_correspondence_distance.");
    if (source.points.empty() || target.points.empty()) {
        RegistrationResult r;
        r.transformation = init;
        return r;
    }
    const bool plane = estimation == TransformationEstimationKind::PointToPlane;
    if (plane && target.normals.size() != target.points.size())
        return fail("PointToPlaneICP requires target pointcloud to have normals.");

    KdTreeFlann tree;
    tree.set_points(target.points);
    std::vector<Vec3> moved;
    // Moving the source rigidly keeps neighbours together, so one order serves every iteration.
    const std::vector<uint32_t> order = spatial_order(source.points);
    const Visit visit(source.points, order);
    // Remembered matches hold only over a tree of finite points: NaN or
    // infinite coordinates in its splits make the search's answer differ from
    // the exact nearest point that the certificate proves.
    const bool finite_target = std::all_of(target.points.begin(), target.points.end(), finite_point);
    std::vector<Remembered> memory;
    std::vector<Remembered>* const remembered = finite_target ? &memory : nullptr;
    RegistrationResult result =
        match(source.points, visit, tree, init, max_correspondence_distance, true, &moved, target.points, remembered);
    for (int32_t it = 0; it < criteria.max_iteration; ++it) {
        // `moved` holds the source under result.transformation.
        Mat4 update =
            plane ? compute_transformation_point_to_plane_unchecked(moved, target.points, target.normals,
                                                                    result.correspondence_set)
                  : compute_transformation_point_to_point_unchecked(
                        moved, target.points, result.correspondence_set,
                        estimation == TransformationEstimationKind::PointToPointWithScaling);
        if (!all_finite(update)) break;
        Mat4 next = compose4_left_to_right(update, result.transformation);
        double prev_fitness = result.fitness, prev_rmse = result.inlier_rmse;
        result = match(source.points, visit, tree, next, max_correspondence_distance, true, &moved, target.points,
                       remembered);
        if (std::fabs(prev_fitness - result.fitness) < criteria.relative_fitness &&
            std::fabs(prev_rmse - result.inlier_rmse) < criteria.relative_rmse)
            break;
    }
    return result;
}

RegistrationResult evaluate_registration(const PointCloud& source, const PointCloud& target,
                                         double max_correspondence_distance, const Mat4& transformation) {
    KdTreeFlann tree;
    tree.set_points(target.points);
    const std::vector<uint32_t> order = spatial_order(source.points);
    const Visit visit(source.points, order);
    return match(source.points, visit, tree, transformation, max_correspondence_distance, true, nullptr);
}

Mat6 get_information_matrix_from_point_clouds(const PointCloud& source, const PointCloud& target,
                                              double max_correspondence_distance, const Mat4& transformation) {
    KdTreeFlann tree;
    tree.set_points(target.points);
    const std::vector<uint32_t> order = spatial_order(source.points);
    const Visit visit(source.points, order);
    RegistrationResult r = match(source.points, visit, tree, transformation, max_correspondence_distance, true, nullptr);
    Mat6 g{};
    for (const Vec2i& c : r.correspondence_set) {
        const Vec3& q = target.points[c[1]];
        const double x = q[0], y = q[1], z = q[2];
        const double rows[3][6] = {
            {0.0, z, -y, 1.0, 0.0, 0.0},
            {-z, 0.0, x, 0.0, 1.0, 0.0},
            {y, -x, 0.0, 0.0, 0.0, 1.0},
        };
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 6; ++b) {
                double v = g[a * 6 + b];
                for (const auto& row : rows) v += row[a] * row[b];
                g[a * 6 + b] = v;
            }
    }
    return g;
}

}  // namespace ombrix
