/*
 * Runs RANSAC over putative correspondences to find a transform that aligns source to target. Each
 * iteration draws ransac_n distinct pairs, estimates a transform and rejects non-finite or
 * checker-failing results. It then scores the survivors on a subsample of source points by nearest
 * neighbour in a k-d tree built over the target. Promising hypotheses get a full evaluation, and
 * the Search state keeps the best one and lowers the iteration bound from the pairs' inlier ratio
 * and the confidence. run_sequential and run_batched feed Search in iteration order; the batched
 * driver draws samples on the caller, scores them in parallel, and rewinds the random engine when
 * it stops inside a batch.
 */
#include "core/registration/ransac.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "core/parallel.h"
#include "core/random.h"

namespace ombrix {

namespace {

// Moves a source point by T (apply3_then_translation; the last row of T is
// ignored).
struct Aligner {
    Mat4 m;
    explicit Aligner(const Mat4& t) : m(t) {}
    Vec3 operator()(const Vec3& p) const { return apply3_then_translation(m, p); }
};

// True only when every entry, including the last row, is neither NaN nor infinite.
bool all_finite(const Mat4& m) {
    for (double v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// Nearest target point of p: true with its squared distance when found.
inline bool nearest(const KdTreeFlann& tree, const Vec3& p, double* d2out, uint64_t* index) {
    // The buffers are per thread, so parallel callers neither share them nor reallocate them on
    // each query.
    thread_local std::vector<size_t> idx;
    thread_local std::vector<double> d2;
    const Result<int32_t> k = tree.search_knn(p, 1, idx, d2);
    if (!k || *k <= 0) return false;
    *d2out = d2[0];
    *index = idx[0];
    return true;
}

// Per-source-point outcome; the defaults mean no match within the distance limit.
struct Match {
    bool inlier = false;
    int32_t target = 0;
    double d2 = 0.0;
};

// Matches every `stride`-th source point (count `c`) against the target tree,
// then reduces in index order: fitness = inliers / `denominator`,
// RMSE = sqrt(sum / inliers). `parallel` only chooses how the matches are
// computed; the result is the same either way.
RegistrationResult match_and_reduce(const PointCloud& source, const KdTreeFlann& tree, const Mat4& transformation,
                                    double max_distance, size_t stride, size_t count, bool collect, bool parallel) {
    RegistrationResult r;
    r.transformation = transformation;
    // A zero or negative distance returns zero fitness and RMSE with an empty correspondence set.
    if (max_distance <= 0.0) return r;  // NaN passes and matches nothing
    const double limit = max_distance * max_distance;
    const Aligner align(transformation);
    // Each call of `one` writes only its own slot, so workers never write the same element.
    std::vector<Match> m(count);
    auto one = [&](size_t j) {
        double d2;
        uint64_t index;
        if (nearest(tree, align(source.points[j * stride]), &d2, &index) && d2 < limit)
            m[j] = Match{true, static_cast<int32_t>(index), d2};
    };
    if (parallel) parallel_for(count, one, 256);
    else
        for (size_t j = 0; j < count; ++j) one(j);

    double sum = 0.0;
    size_t inliers = 0;
    for (size_t j = 0; j < count; ++j) {
        if (!m[j].inlier) continue;
        sum += m[j].d2;
        ++inliers;
        if (collect) r.correspondence_set.push_back({static_cast<int32_t>(j * stride), m[j].target});
    }
    // Fitness is taken over the points visited, not over all source points. For example, 40
    // inliers out of a count of 100 with a squared-distance sum of 10 give a fitness of 0.4 and an
    // RMSE of sqrt(10/40) = 0.5.
    if (inliers > 0) {
        r.fitness = static_cast<double>(inliers) / static_cast<double>(count);
        r.inlier_rmse = std::sqrt(sum / static_cast<double>(inliers));
    }
    return r;
}

// The full evaluation over all source points.
RegistrationResult evaluate_full(const PointCloud& source, const KdTreeFlann& tree, const Mat4& transformation,
                                 double max_distance, bool collect, bool parallel) {
    // With a stride of 1, every source point is matched and count is the cloud size.
    return match_and_reduce(source, tree, transformation, max_distance, 1, source.points.size(), collect, parallel);
}

RegistrationResult evaluate_sampled(const PointCloud& source, const KdTreeFlann& tree, const Mat4& transformation,
                                    double max_distance, bool parallel) {
    // Same early result as match_and_reduce, returned before the stride is computed.
    if (max_distance <= 0.0) {
        RegistrationResult r;
        r.transformation = transformation;
        return r;
    }
    const size_t n = source.points.size();
    const int32_t m = static_cast<int32_t>(n);
    // The stride keeps roughly 2048 visited points: n = 10000 gives a stride of 4 and
    // ceil(10000/4) = 2500 points, while any n below 4096 gives a stride of 1.
    const size_t stride = static_cast<size_t>(std::max<int32_t>(1, m / 2048));
    const size_t count = n == 0 ? 0 : (n - 1) / stride + 1;
    return match_and_reduce(source, tree, transformation, max_distance, stride, count, false, parallel);
}

// q^k by binary exponentiation.
double power(double base, int32_t exponent) {
    // Squares the base only while exponent bits remain, so the last squaring is skipped. For
    // example, q = 0.5 and k = 3 multiply in 0.5 and then 0.25, giving 0.125.
    double result = 1.0;
    uint32_t e = static_cast<uint32_t>(exponent);
    while (e != 0) {
        if (e & 1u) result *= base;
        e >>= 1;
        if (e != 0) base *= base;
    }
    return result;
}

// Ceiling clamped to the int32 range, with NaN mapped to 0, so the iteration estimate never
// overflows the cast.
int32_t saturating_ceil(double e) {
    double c = std::ceil(e);
    if (std::isnan(c)) return 0;
    if (c >= 2147483647.0) return INT32_MAX;
    if (c <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(c);
}

// References to the inputs, shared read-only by every iteration and worker; k is the sample size
// ransac_n.
struct Problem {
    const PointCloud& source;
    const PointCloud& target;
    const CorrespondenceSet& corres;
    const KdTreeFlann& tree;
    double distance;
    TransformationEstimationKind estimation;
    size_t k;
    const CorrespondenceCheckerList& checkers;
};

// Step 1: k distinct correspondences drawn with `gen`, or an empty sample
// when more than `attempt_limit` draws did not collect them.
void draw_sample(const Problem& pb, const UniformIntGenerator& gen, int64_t attempt_limit, CorrespondenceSet& sample) {
    // gen yields indices into corres. Repeated draws of an equal pair are discarded, but they
    // still count as attempts.
    sample.clear();
    int64_t attempts = 0;
    while (sample.size() < pb.k) {
        const Vec2i c = pb.corres[static_cast<size_t>(gen.next())];
        if (std::find(sample.begin(), sample.end(), c) == sample.end()) sample.push_back(c);
        ++attempts;
        // Giving up leaves an empty sample, which propose rejects; the iteration is still spent.
        if (attempts > attempt_limit && sample.size() < pb.k) {
            sample.clear();
            return;
        }
    }
}

// Steps 2 to 4: the estimate, its finite check, the checkers and the sampled
// fitness. False when the hypothesis is rejected before scoring.
bool propose(const Problem& pb, const CorrespondenceSet& sample, bool parallel, Mat4* t, double* sampled) {
    // Checks run in a fixed order: estimate, then finiteness, then every checker on the sample,
    // then the sampled score. *sampled is written only when all the earlier checks pass.
    if (sample.empty()) return false;
    *t = compute_transformation_unchecked(pb.estimation, pb.source, pb.target, sample);
    if (!all_finite(*t)) return false;
    for (const CorrespondenceChecker& c : pb.checkers)
        if (!check_unchecked(c, pb.source, pb.target, sample, *t)) return false;
    *sampled = evaluate_sampled(pb.source, pb.tree, *t, pb.distance, parallel).fitness;
    return *sampled > 0.0;
}

// Decision state, owned by the calling thread.
struct Search {
    // bound caps the iterations still allowed and is only ever lowered. estimate is the latest
    // iteration count derived from the confidence; both start at max_iteration.
    RegistrationResult best;
    int32_t bound;     // B
    int32_t estimate;  // E
    double log_miss;   // L = log(1 - confidence)

    // Step 5: whether a hypothesis with sampled fitness s deserves a full evaluation.
    bool worth_full(double s) const { return s > 0.0 && !(best.fitness > 0.0 && best.fitness > s + 0.02); }

    // Steps 6 to 8 given the full evaluation (without correspondence set).
    void consider(const Problem& pb, const Mat4& t, const RegistrationResult& full) {
        // A hypothesis wins on a higher fitness, or on equal fitness with a strictly lower RMSE.
        const bool better =
            full.fitness > best.fitness || (full.fitness == best.fitness && best.inlier_rmse > full.inlier_rmse);
        if (!better) return;
        // The full result passed in has no correspondence set, so the winner is evaluated again
        // with collection turned on.
        best = evaluate_full(pb.source, pb.tree, t, pb.distance, true, true);

        // q is the share of putative pairs that the transform brings within distance, and p = q^k
        // is the chance that a k-sample is all inliers. The needed iteration count is e = log(1 −
        // confidence) / log(1 − p). For example, confidence 0.999, q = 0.5 and k = 3 give p =
        // 0.125 and e ≈ 51.7, so the estimate becomes 52.
        const double q = evaluate_inlier_correspondence_ratio(pb.source, pb.target, pb.corres, t, pb.distance);
        const double p = power(q, static_cast<int32_t>(pb.k));
        double e;
        if (p >= 1.0) e = 1.0;
        else if (p <= 0.0 || std::isnan(p)) e = static_cast<double>(estimate);
        else {
            e = log_miss / std::log(1.0 - p);
            // With confidence 1 the logarithm is −∞ and e becomes +∞, so the estimate stays
            // unchanged and the bound never drops.
            if (std::isnan(e) || std::isinf(e) || e < 0.0) e = static_cast<double>(estimate);
        }
        // The estimate moves only when e is below the current bound; the bound then drops to it.
        if (static_cast<double>(bound) > e) estimate = saturating_ceil(e);
        bound = std::min(bound, estimate);
    }
};

void run_sequential(const Problem& pb, const UniformIntGenerator& gen, int64_t attempt_limit, int32_t max_iteration,
                    Search& st) {
    CorrespondenceSet sample;
    // The bound is reread on every iteration, so a shrink inside consider ends the loop early.
    for (int32_t i = 0; i < max_iteration && i < st.bound; ++i) {
        draw_sample(pb, gen, attempt_limit, sample);
        Mat4 t;
        double s;
        if (!propose(pb, sample, true, &t, &s)) continue;
        if (!st.worth_full(s)) continue;
        st.consider(pb, t, evaluate_full(pb.source, pb.tree, t, pb.distance, false, true));
    }
}

// What a worker found for one iteration of a batch.
struct Eval {
    // Rejected: propose failed. SampledOnly: passed, but the worker skipped the full evaluation
    // because of shared_best. Full: full evaluation done.
    enum Kind { Rejected, SampledOnly, Full } kind = Rejected;
    Mat4 t;
    double sampled = 0.0;
    RegistrationResult full;
};

void atomic_max(std::atomic<double>& a, double v) {
    double cur = a.load();
    // On failure compare_exchange_weak reloads cur, so the loop stops once the stored value is at
    // least v or the swap succeeds.
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
}

void run_batched(const Problem& pb, const UniformIntGenerator& gen, int64_t attempt_limit, int32_t max_iteration,
                 Search& st) {
    const int64_t p = std::max(1, num_threads());
    const int64_t largest = std::max<int64_t>(16 * p, 64);
    // Batches start at max(2p, 4) iterations and double up to max(16p, 64); with p = 4 that is 8,
    // 16, 32, 64, 64, and so on.
    int64_t size = std::max<int64_t>(2 * p, 4);
    // Highest full fitness any worker has seen: lets workers skip full
    // evaluations that cannot win; never decides anything.
    std::atomic<double> shared_best{0.0};

    std::vector<CorrespondenceSet> samples;
    std::vector<Eval> evals;
    for (int64_t start = 0; start < st.bound && start < max_iteration;) {
        const int64_t end = std::min<int64_t>(start + size, max_iteration);
        const size_t count = static_cast<size_t>(end - start);
        // Seeding shared_best with the decided best lets workers prune against it from the start
        // of the batch.
        atomic_max(shared_best, st.best.fitness);

        const Mt19937 snapshot = snapshot_engine();
        samples.resize(count);
        // All draws for the batch happen on this thread in iteration order, so the samples match
        // the ones the sequential loop would draw.
        for (size_t j = 0; j < count; ++j) draw_sample(pb, gen, attempt_limit, samples[j]);

        evals.assign(count, Eval{});
        parallel_for(
            count,
            [&](size_t j) {
                Eval& ev = evals[j];
                // Workers score with parallel = false, so each hypothesis is evaluated on the
                // worker's own thread.
                if (!propose(pb, samples[j], false, &ev.t, &ev.sampled)) return;
                const double shared = shared_best.load();
                // Same margin as worth_full, but against shared_best, which is never below the
                // decided best fitness at this point.
                if (shared > 0.0 && shared > ev.sampled + 0.02) {
                    ev.kind = Eval::SampledOnly;
                    return;
                }
                ev.full = evaluate_full(pb.source, pb.tree, ev.t, pb.distance, false, false);
                ev.kind = Eval::Full;
                atomic_max(shared_best, ev.full.fitness);
            },
            1);

        // Decisions are made here, in iteration order, using only st; the workers' results serve
        // as inputs.
        for (size_t j = 0; j < count; ++j) {
            const int64_t i = start + static_cast<int64_t>(j);
            if (i >= st.bound) {
                // Stopped inside the batch: leave the engine where the
                // sequential loop would, after the draws of j iterations.
                restore_engine(snapshot);
                CorrespondenceSet discard;
                for (size_t r = 0; r < j; ++r) draw_sample(pb, gen, attempt_limit, discard);
                return;
            }
            const Eval& ev = evals[j];
            // A hypothesis pruned by a worker but still worth a full evaluation by st's own best
            // is evaluated fully here instead.
            if (ev.kind == Eval::Rejected || !st.worth_full(ev.sampled)) continue;
            if (ev.kind == Eval::Full) st.consider(pb, ev.t, ev.full);
            else st.consider(pb, ev.t, evaluate_full(pb.source, pb.tree, ev.t, pb.distance, false, true));
        }
        start = end;
        // The bound can only shrink inside the loop above, so the batch loop rechecks it before
        // the next batch.
        size = std::min(size * 2, largest);
    }
}

}  // namespace

// Sampled fitness and RMSE of a transform, with the matches computed in parallel; no
// correspondence set is collected.
RegistrationResult get_registration_result_sampled(const PointCloud& source, const KdTreeFlann& target_tree,
                                                   const Mat4& transformation, double max_correspondence_distance) {
    return evaluate_sampled(source, target_tree, transformation, max_correspondence_distance, true);
}

// Counts pairs whose transformed source point lies within the distance of its own paired target
// point, with no nearest-neighbour search. Indices are not checked here.
double evaluate_inlier_correspondence_ratio(const PointCloud& source, const PointCloud& target,
                                            const CorrespondenceSet& corres, const Mat4& transformation,
                                            double max_correspondence_distance) {
    const size_t n = corres.size();
    if (n == 0) return 0.0;
    const int32_t m = static_cast<int32_t>(n);
    // The stride keeps roughly 5000 pairs: n = 12000 gives a stride of 2 and 6000 visited pairs,
    // the denominator below.
    const size_t stride = static_cast<size_t>(std::max<int32_t>(1, m / 5000));
    const double limit = max_correspondence_distance * max_correspondence_distance;
    const Aligner align(transformation);
    int64_t inliers = 0;
    for (size_t i = 0; i < n; i += stride) {
        const Vec2i& c = corres[i];
        const Vec3 p = align(source.points[static_cast<size_t>(c[0])]);
        const Vec3& q = target.points[static_cast<size_t>(c[1])];
        const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
        if ((dx * dx + dy * dy) + dz * dz < limit) ++inliers;
    }
    return static_cast<double>(inliers) / static_cast<double>((n - 1) / stride + 1);
}

Result<RegistrationResult> registration_ransac_based_on_correspondence(
    const PointCloud& source, const PointCloud& target, const CorrespondenceSet& corres,
    double max_correspondence_distance, TransformationEstimationKind estimation, int32_t ransac_n,
    const CorrespondenceCheckerList& checkers, int32_t max_iteration, double confidence, RansacExecution execution) {
    if (Status v = validate_correspondences(source.points.size(), target.points.size(), corres); !v)
        return fail(v.error());
    const size_t n = corres.size();
    // Degenerate parameters or empty clouds return an empty result rather than an error.
    if (ransac_n < 3 || static_cast<uint64_t>(ransac_n) > n || max_correspondence_distance <= 0.0 ||
        source.points.empty() || target.points.empty())
        return RegistrationResult{};

    KdTreeFlann tree;
    tree.set_points(target.points);
    auto gen = UniformIntGenerator::create(0, static_cast<int64_t>(n) - 1);
    if (!gen.ok()) return fail(gen.error());
    // The attempt limit is 32 draws per sampled pair, with a floor of 128; for example, ransac_n =
    // 3 gives 128.
    const int64_t attempt_limit = std::max<int64_t>(32 * static_cast<int64_t>(ransac_n), 128);

    const Problem pb{source, target, corres, tree, max_correspondence_distance, estimation,
                     static_cast<size_t>(ransac_n), checkers};
    // The bound and the estimate both start at max_iteration.
    Search st{RegistrationResult{}, max_iteration, max_iteration, std::log(1.0 - confidence)};
    // Auto picks the batched driver only when more than one thread is available.
    const bool batched = execution == RansacExecution::Batched ||
                         (execution == RansacExecution::Auto && num_threads() > 1);
    if (batched) run_batched(pb, *gen, attempt_limit, max_iteration, st);
    else run_sequential(pb, *gen, attempt_limit, max_iteration, st);

    // A best fitness of zero means no hypothesis matched anything, and an empty result is
    // returned.
    if (st.best.fitness > 0.0) return st.best;
    return RegistrationResult{};
}

}  // namespace ombrix
