/*
 * Computes the kept index lists for the two outlier filters. Each builds a FiniteTree over the
 * cloud and runs one search per tree position t through for_each_finite_point, writing only slot t
 * of a per-position vector. A serial pass then picks the kept positions and maps them back to
 * cloud indices through ft.ids. Search results are tree positions, so the self test compares
 * against t rather than the cloud index.
 */
#include "core/geometry/outlier_removal.h"

#include <cmath>
#include <cstdint>

#include "core/geometry/finite_tree.h"

namespace ombrix {

Result<std::vector<size_t>> statistical_inliers(const PointCloud& cloud, int64_t nb_neighbors, double std_ratio) {
    if (nb_neighbors < 1) return fail("nb_neighbors must be at least 1");
    if (!(std_ratio >= 0.0)) return fail("std_ratio must be a non-negative number");
    // This bound keeps nb_neighbors + 1 inside int32_t at the cast below: nb_neighbors = INT32_MAX
    // - 1 gives k = INT32_MAX.
    if (nb_neighbors > INT32_MAX - 1) return fail("nb_neighbors is too large");
    const FiniteTree ft(cloud);
    const size_t n = ft.ids.size();
    // Returning here also keeps the division by n below away from zero.
    if (n == 0) return std::vector<size_t>{};
    const int32_t k = static_cast<int32_t>(nb_neighbors + 1);
    std::vector<double> mean_dist(n, 0.0);
    for_each_finite_point(ft, [&](size_t t, std::vector<size_t>& idx, std::vector<double>& d2) {
        (void)ft.tree.search_knn(cloud.points[ft.ids[t]], k, idx, d2);  // a tree over these points: cannot fail
        // Leave out the point's own entry, else the farthest one.
        size_t skip = idx.size() - 1;
        // On an empty result skip wraps to SIZE_MAX, no loop runs and m stays 0. With idx = {t, 4,
        // 9}, skip becomes 0 and only 4 and 9 are averaged.
        for (size_t j = 0; j < idx.size(); ++j)
            if (idx[j] == t) {
                skip = j;
                break;
            }
        double sum = 0.0;
        size_t m = 0;
        for (size_t j = 0; j < idx.size(); ++j) {
            if (j == skip) continue;
            sum += std::sqrt(d2[j]);
            ++m;
        }
        mean_dist[t] = m > 0 ? sum / static_cast<double>(m) : 0.0;
    });
    double sum = 0.0;
    for (double d : mean_dist) sum += d;
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (double d : mean_dist) {
        const double e = d - mean;
        sq += e * e;
    }
    // With a single finite point, n - 1 would be 0, so the deviation is taken as 0.
    const double std_dev = n > 1 ? std::sqrt(sq / static_cast<double>(n - 1)) : 0.0;
    const double limit = mean + std_ratio * std_dev;
    std::vector<size_t> kept;
    for (size_t t = 0; t < n; ++t)
        if (mean_dist[t] <= limit) kept.push_back(ft.ids[t]);
    return kept;
}

Result<std::vector<size_t>> radius_inliers(const PointCloud& cloud, int64_t nb_points, double radius) {
    if (nb_points < 0) return fail("nb_points must be non-negative");
    if (!(radius >= 0.0)) return fail("radius must be a non-negative number");
    const FiniteTree ft(cloud);
    const size_t n = ft.ids.size();
    std::vector<char> keep(n, 0);
    for_each_finite_point(ft, [&](size_t t, std::vector<size_t>& idx, std::vector<double>& d2) {
        (void)ft.tree.search_radius(cloud.points[ft.ids[t]], radius, idx, d2);  // cannot fail, as above
        size_t others = 0;
        // Results equal to t are not counted, so a point never counts as its own neighbour.
        for (size_t j : idx) others += j != t;
        // nb_points = 0 keeps every finite point, even one with no neighbour.
        keep[t] = static_cast<int64_t>(others) >= nb_points;
    });
    std::vector<size_t> kept;
    for (size_t t = 0; t < n; ++t)
        if (keep[t]) kept.push_back(ft.ids[t]);
    return kept;
}

}  // namespace ombrix
