/*
 * Builds ascending index lists that pick points out of a cloud by finiteness, exact duplicates,
 * box membership, stride or random sampling. select_points then copies the chosen points together
 * with whichever per-point attributes the source carries. Concatenation first decides which
 * attributes survive, then rebuilds each array so that its length is either the new point count or
 * zero.
 */
#include "core/geometry/point_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/random.h"
#include "core/sort_checked.h"

namespace ombrix {

namespace {

// Every index must be below from.size(). Repeated indices give repeated copies.
std::vector<Vec3> gather(const std::vector<Vec3>& from, const std::vector<size_t>& indices) {
    std::vector<Vec3> out(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) out[i] = from[indices[i]];
    return out;
}

// An attribute survives concatenation when both operands carry it per point
// (an operand without points carries every attribute).
bool carries(const PointCloud& c, const std::vector<Vec3>& attr) {
    return c.points.empty() || attr.size() == c.points.size();
}

struct Bits {
    uint64_t v[3];
    bool operator==(const Bits&) const = default;
    bool operator<(const Bits& o) const {
        return v[0] != o.v[0] ? v[0] < o.v[0] : v[1] != o.v[1] ? v[1] < o.v[1] : v[2] < o.v[2];
    }
};

Bits bits_of(const Vec3& p) {
    Bits b;
    for (int k = 0; k < 3; ++k) std::memcpy(&b.v[k], &p[k], sizeof(double));
    return b;
}

}  // namespace

PointCloud select_points(const PointCloud& cloud, const std::vector<size_t>& indices) {
    PointCloud out;
    out.points = gather(cloud.points, indices);
    // has_normals also requires a nonempty cloud, so an attribute of the wrong length is dropped
    // rather than gathered.
    if (cloud.has_normals()) out.normals = gather(cloud.normals, indices);
    if (cloud.has_colors()) out.colors = gather(cloud.colors, indices);
    return out;
}

std::vector<size_t> complement_indices(const std::vector<size_t>& indices, size_t n) {
    // Indices may repeat or come in any order, but each must be below n.
    std::vector<char> taken(n, 0);
    for (size_t i : indices) taken[i] = 1;
    std::vector<size_t> out;
    // min keeps the subtraction from wrapping when indices holds more entries than n, which can
    // happen with repeats.
    out.reserve(n - std::min(n, indices.size()));
    for (size_t i = 0; i < n; ++i)
        if (!taken[i]) out.push_back(i);
    return out;
}

std::vector<size_t> finite_point_indices(const PointCloud& cloud, bool remove_nan, bool remove_infinite) {
    std::vector<size_t> out;
    out.reserve(cloud.points.size());
    for (size_t i = 0; i < cloud.points.size(); ++i) {
        const Vec3& p = cloud.points[i];
        bool drop = false;
        for (int k = 0; k < 3; ++k) {
            // With both flags false, every index is kept.
            if (remove_nan && std::isnan(p[k])) drop = true;
            if (remove_infinite && std::isinf(p[k])) drop = true;
        }
        if (!drop) out.push_back(i);
    }
    return out;
}

std::vector<size_t> first_of_duplicates(const PointCloud& cloud) {
    const size_t n = cloud.points.size();
    std::vector<std::pair<Bits, size_t>> keyed(n);
    for (size_t i = 0; i < n; ++i) keyed[i] = {bits_of(cloud.points[i]), i};
    // (bits, index) is a total order, so the sort's result is fully determined.
    sort_with_checkpoints(keyed);
    std::vector<char> keep(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (i == 0 || !(keyed[i].first == keyed[i - 1].first)) keep[keyed[i].second] = 1;
    std::vector<size_t> out;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) out.push_back(i);
    return out;
}

std::vector<size_t> indices_in_box(const PointCloud& cloud, const AxisAlignedBoundingBox& box) {
    std::vector<size_t> out;
    const Vec3& lo = box.min_bound;
    const Vec3& hi = box.max_bound;
    for (size_t i = 0; i < cloud.points.size(); ++i) {
        const Vec3& p = cloud.points[i];
        // Both bounds are inclusive. A NaN coordinate fails the tests and is left out, and a box
        // with lo above hi selects nothing.
        if (p[0] >= lo[0] && p[1] >= lo[1] && p[2] >= lo[2] && p[0] <= hi[0] && p[1] <= hi[1] && p[2] <= hi[2])
            out.push_back(i);
    }
    return out;
}

std::vector<size_t> every_kth_index(size_t n, size_t k) {
    std::vector<size_t> out;
    if (k == 0) return out;
    // n / k + 1 covers the rounded-up count: n = 10, k = 3 yields 0, 3, 6, 9, which is four
    // entries against a reserve of four.
    out.reserve(n / k + 1);
    for (size_t i = 0; i < n; i += k) out.push_back(i);
    return out;
}

Result<std::vector<size_t>> random_indices(size_t n, double ratio) {
    // For example, n = 10 and ratio = 0.35 give m = 3. A ratio above 1 is capped at n.
    const size_t m = std::min(n, static_cast<size_t>(std::floor(static_cast<double>(n) * ratio)));
    std::vector<size_t> slots(n);
    for (size_t i = 0; i < n; ++i) slots[i] = i;
    // Partial Fisher–Yates shuffle: slot i swaps with a uniform j in [i, n - 1], so the first m
    // slots form a uniform m-subset. A generator is made per step because the range shrinks.
    for (size_t i = 0; i < m; ++i) {
        auto gen = UniformIntGenerator::create(static_cast<int64_t>(i), static_cast<int64_t>(n) - 1);
        if (!gen) return fail(gen.error());
        const size_t j = static_cast<size_t>(gen->next());
        std::swap(slots[i], slots[j]);
    }
    slots.resize(m);
    // Sorting makes the result ascending, whatever order the draws came in.
    std::sort(slots.begin(), slots.end());
    return slots;
}

PointCloud concatenate(const PointCloud& a, const PointCloud& b) {
    PointCloud out(a);
    append_cloud(out, b);
    return out;
}

KeptAttributes concatenation_attributes(const PointCloud& a, const PointCloud& b) {
    // Two clouds without points keep no attribute at all.
    const bool any = !a.points.empty() || !b.points.empty();
    return {any && carries(a, a.normals) && carries(b, b.normals), any && carries(a, a.colors) && carries(b, b.colors)};
}

void append_cloud(PointCloud& a, const PointCloud& b) {
    const size_t na = a.points.size(), nb = b.points.size();
    const auto [normals, colors] = concatenation_attributes(a, b);
    // Reading b before a grows keeps a += a correct.
    auto join = [&](std::vector<Vec3>& into, const std::vector<Vec3>& from, size_t keep_a, size_t take_b) {
        std::vector<Vec3> tail(from.begin(), from.begin() + take_b);
        into.resize(keep_a);
        into.insert(into.end(), tail.begin(), tail.end());
    };
    // A dropped attribute gets counts of 0 from both sides and ends empty. For example, a with
    // normals joined to b without them leaves a.normals empty.
    join(a.normals, b.normals, normals ? na : 0, normals ? nb : 0);
    join(a.colors, b.colors, colors ? na : 0, colors ? nb : 0);
    join(a.points, b.points, na, nb);
}

}  // namespace ombrix
