// k-d tree internals and searches against a brute-force scan.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "check.h"
#include "core/kdtree.h"
#include "core/parallel.h"

using namespace ombrix;

// A search count, -1 for a search that cannot run.
static int count(const Result<int32_t>& r) { return r ? *r : -1; }

// Shared by both branches of brute_dist, so every square the tests compare comes from the same
// expression.
static double sq(double x) { return x * x; }

// Squared distance with the library's grouping, written independently.
static double brute_dist(const double* q, const double* p, size_t dim) {
    // For 3 dimensions the sum is (x + y) + z; otherwise four terms are added per group and the
    // tail one at a time. For example, dim 5 makes one group for 0..3 and a tail term for 4, and
    // dim 33 makes eight groups and a tail term for 32. The exact grouping lets the checks demand
    // identical bits instead of a tolerance.
    if (dim == 3) return (sq(q[0] - p[0]) + sq(q[1] - p[1])) + sq(q[2] - p[2]);
    double acc = 0;
    size_t j = 0;
    while (j + 3 < dim) {
        acc += ((sq(q[j] - p[j]) + sq(q[j + 1] - p[j + 1])) + sq(q[j + 2] - p[j + 2])) + sq(q[j + 3] - p[j + 3]);
        j += 4;
    }
    for (; j < dim; ++j) acc += sq(q[j] - p[j]);
    return acc;
}

// Compares representations, not values: it is stricter than == because 0.0 and -0.0 differ under
// it.
static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Leaves cover perm exactly once, in order; every branch's children respect
// its split values; nodes are in pre-order.
static void check_structure(const KdTree& t) {
    // Pops the left child before the right, so the visit order is pre-order. The number of nodes
    // visited so far must equal each node's index.
    const auto& nodes = t.nodes();
    size_t next_slot = 0;
    bool ok = true;
    std::vector<uint32_t> stack{0};
    uint32_t expect_node = 0;
    while (!stack.empty()) {
        uint32_t ni = stack.back();
        stack.pop_back();
        ok = ok && ni == expect_node;
        ++expect_node;
        const auto& n = nodes[ni];
        if (n.is_leaf()) {
            // A leaf's [a, b) slot range must be non-empty, hold at most kLeafSize slots and start
            // where the previous leaf ended.
            ok = ok && n.a == next_slot && n.b > n.a && n.b - n.a <= KdTree::kLeafSize;
            next_slot = n.b;
        } else {
            // In pre-order a branch's left child always sits right after it; b is the right child.
            ok = ok && n.a == ni + 1;
            stack.push_back(n.b);
            stack.push_back(n.a);
        }
    }
    CHECK(ok);
    // The last leaf must end at size() and every node must be visited once, so the leaves tile all
    // slots exactly.
    CHECK(next_slot == t.size());
    CHECK(expect_node == nodes.size());
    // After sorting, the permutation must read 0, 1, 2, … with no gaps or repeats.
    std::vector<uint32_t> p = t.perm();
    std::sort(p.begin(), p.end());
    bool perm_ok = true;
    for (size_t i = 0; i < p.size(); ++i) perm_ok = perm_ok && p[i] == i;
    CHECK(perm_ok);
}

// In grid mode coordinates come from {0, 0.25, 0.5, 0.75, 1}, so many distances tie exactly.
// Otherwise they are uniform in [-1, 1), and queries are scaled by 1.2 to reach outside the data.
static void check_against_brute(size_t dim, size_t n, uint64_t seed, bool grid) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> data(dim * n);
    for (auto& v : data) v = grid ? double(int64_t(rng() % 5)) * 0.25 : u(rng);
    KdTreeFlann kd;
    CHECK(kd.set_matrix_data(dim, n, data));
    check_structure(*kd.tree());
    std::vector<size_t> idx;
    std::vector<double> d2;
    for (int qi = 0; qi < 20; ++qi) {
        std::vector<double> q(dim);
        for (auto& v : q) v = grid ? double(int64_t(rng() % 5)) * 0.25 : u(rng) * 1.2;
        std::vector<double> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = brute_dist(q.data(), data.data() + i * dim, dim);
        std::vector<double> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        for (int k : {1, 7, 30}) {
            int m = count(kd.search_knn(q.data(), dim, k, idx, d2));
            // Expects min(k, n) results.
            size_t want = std::min<size_t>(k, n);
            CHECK(size_t(m) == want && idx.size() == want && d2.size() == want);
            bool ok = true;
            for (size_t i = 0; i < want && i < idx.size(); ++i)
                ok = ok && same_bits(d2[i], sorted[i]) && same_bits(all[idx[i]], d2[i]);
            CHECK(ok);
        }
        // On the grid, r = 0.5 makes r² = 0.25 exactly, so points such as (0.5, 0, …) away lie on
        // the radius. The strict d < r² test excludes them.
        double r = grid ? 0.5 : 0.6;
        int m = count(kd.search_radius(q.data(), dim, r, idx, d2));
        size_t want = size_t(std::count_if(all.begin(), all.end(), [&](double d) { return d < r * r; }));
        CHECK(size_t(m) == want);
        bool ok = idx.size() == want;
        for (size_t i = 0; ok && i < want; ++i) ok = same_bits(d2[i], sorted[i]) && same_bits(all[idx[i]], d2[i]);
        CHECK(ok);
        // Hybrid = the leading knn entries inside the radius.
        std::vector<size_t> hidx, kidx;
        std::vector<double> hd2, kd2;
        int hm = count(kd.search_hybrid(q.data(), dim, r, 10, hidx, hd2));
        int km = count(kd.search_knn(q.data(), dim, 10, kidx, kd2));
        int inside = 0;
        while (inside < km && kd2[inside] < r * r) ++inside;
        CHECK(hm == inside);
        CHECK(std::equal(hidx.begin(), hidx.end(), kidx.begin()));
    }
}

CASE("k-NN, radius and hybrid searches equal brute force in 1 to 5 and 33 dimensions") {
    for (size_t dim : {1u, 2u, 3u, 4u, 5u, 33u}) {
        // Each dimension and mode gets its own seed.
        check_against_brute(dim, 500, dim * 11, false);
        check_against_brute(dim, 300, dim * 13, true);
    }
}

CASE("leaf-size boundary: 15 points make a single leaf, 16 split the root") {
    for (size_t n : {15u, 16u}) {
        std::vector<double> d;
        for (size_t i = 0; i < n; ++i) d.insert(d.end(), {double(i), 0.0, 0.0});
        auto t = KdTree::build(3, n, d);
        CHECK(t.ok());
        CHECK(t->nodes()[0].is_leaf() == (n == 15));
        if (n == 16) {
            // Cell [0, 15] in x: cut at 7.5, 8 points each side; the split values
            // are the refined child boxes (7 and 8).
            CHECK(t->nodes()[0].split_dim == 0);
            CHECK(t->nodes()[0].split_low == 7.0 && t->nodes()[0].split_high == 8.0);
            CHECK(t->nodes().size() == 3);
            // The left leaf holds slots [0, 8).
            CHECK(t->nodes()[1].b == 8);
        }
        // Bounds span x from 0 to n - 1.
        CHECK(t->bounds()[0].low == 0.0 && t->bounds()[0].high == double(n - 1));
    }
}

// Every split falls at n/2; all found at distance 0 in input order (the first-found point wins ties).
CASE("100 identical points") {
    {
        std::vector<Vec3> pts(100, Vec3{1.0, 2.0, 3.0});
        KdTreeFlann kd(pts);
        std::vector<size_t> idx;
        std::vector<double> d2;
        CHECK(count(kd.search_knn(Vec3{1.0, 2.0, 3.0}, 100, idx, d2)) == 100);
        bool zero = std::all_of(d2.begin(), d2.end(), [](double d) { return d == 0.0; });
        CHECK(zero);
        std::vector<size_t> s = idx;
        std::sort(s.begin(), s.end());
        // One hundred sorted, unique entries from 0 to 99 mean each index appears exactly once.
        CHECK(std::unique(s.begin(), s.end()) == s.end() && s.front() == 0 && s.back() == 99);
        const auto& nodes = kd.tree()->nodes();
        // The root splits 100 points into 50 and 50. Fifty is still above the leaf size, so the
        // left child must branch again rather than become one large leaf.
        CHECK(!nodes[0].is_leaf() && nodes[nodes[0].a].is_leaf() == false);
        check_structure(*kd.tree());
    }
}

CASE("facade argument checks") {
    {
        KdTreeFlann kd;
        std::vector<size_t> idx{7};
        std::vector<double> d2{7.0};
        // A search with no tree fails with -1 and leaves the output vectors untouched.
        CHECK(count(kd.search_knn(Vec3{0, 0, 0}, 1, idx, d2)) == -1 && idx.size() == 1);
        CHECK(!kd.set_points(std::vector<Vec3>{}));
        // Zero points are rejected, even with a valid-looking dimension.
        CHECK(!kd.set_matrix_data(33, 0, {}));
        kd.set_points({{0, 0, 0}, {1, 0, 0}, {0, 2, 0}});
        CHECK(count(kd.search_knn(Vec3{0, 0, 0}, -1, idx, d2)) == -1 && idx.size() == 1);
        CHECK(count(kd.search_hybrid(Vec3{0, 0, 0}, 1.0, -1, idx, d2)) == -1);
        double q2[2] = {0, 0};
        // A 2-D query against the 3-D tree fails.
        CHECK(count(kd.search_radius(q2, 2, 1.0, idx, d2)) == -1);
        // k = 0 succeeds with zero results and clears idx.
        CHECK(count(kd.search_knn(Vec3{0, 0, 0}, 0, idx, d2)) == 0 && idx.empty());
        CHECK(count(kd.search_knn(Vec3{0, 0, 0}, 10, idx, d2)) == 3);
        // The points lie at squared distances 0, 1 and 4 from the origin.
        CHECK((idx == std::vector<size_t>{0, 1, 2}) && d2[2] == 4.0);
        // Radius 0 finds nothing because membership uses a strict d² < r².
        CHECK(count(kd.search_radius(Vec3{0, 0, 0}, 0.0, idx, d2)) == 0);
        // A negative radius is squared: 2.25 admits the distances 0 and 1.
        CHECK(count(kd.search_radius(Vec3{0, 0, 0}, -1.5, idx, d2)) == 2);
        CHECK(count(kd.search_hybrid(Vec3{0, 0, 0}, 1.5, 5, idx, d2)) == 2 && idx[1] == 1);
        // With a NaN radius no comparison holds, so the result is 0, not an error.
        CHECK(count(kd.search_hybrid(Vec3{0, 0, 0}, NAN, 5, idx, d2)) == 0);
        CHECK(count(kd.search(Vec3{0, 0, 0}, KdTreeSearchParam::Hybrid(1.5, 5), idx, d2)) == 2);
        CHECK(count(kd.search(Vec3{0, 0, 0}, KdTreeSearchParam::Knn(2), idx, d2)) == 2);
        CHECK(count(kd.search(Vec3{0, 0, 0}, KdTreeSearchParam::Radius(3.0), idx, d2)) == 3);
        double nanq[3] = {NAN, 0, 0};
        // A NaN query succeeds with zero matches.
        CHECK(count(kd.search_knn(nanq, 3, 3, idx, d2)) == 0);
        CHECK(count(kd.search_radius(nanq, 3, 10.0, idx, d2)) == 0);
    }
}

CASE("non-finite coordinates: building and searching terminate") {
    {
        const double inf = std::numeric_limits<double>::infinity();
        std::mt19937_64 rng(3);
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<Vec3> pts;
            for (int i = 0; i < 2000; ++i) {
                double x = double(rng() % 1000);
                // Variant 0 makes every third x NaN, variant 1 makes half of them ±infinity,
                // variant 2 has one NaN and variant 3 is all NaN.
                if (variant == 0 && i % 3 == 0) x = NAN;
                if (variant == 1 && i % 2 == 0) x = (i % 4 == 0) ? inf : -inf;
                if (variant == 2 && i == 0) x = NAN;
                if (variant == 3) x = NAN;
                pts.push_back({x, double(i % 7), 1.0});
            }
            KdTreeFlann kd(pts);
            CHECK(kd.has_tree());
            check_structure(*kd.tree());
            std::vector<size_t> idx;
            std::vector<double> d2;
            for (Vec3 q : {Vec3{1, 2, 1}, Vec3{NAN, 0, 0}, Vec3{inf, 0, 0}, Vec3{-inf, inf, 0}}) {
                // Counts are ignored; only termination and finite reported distances are checked.
                count(kd.search_knn(q, 5, idx, d2));
                count(kd.search_radius(q, 50.0, idx, d2));
                bool finite = std::all_of(d2.begin(), d2.end(), [](double d) { return std::isfinite(d); });
                CHECK(finite);
            }
        }
    }
}

CASE("concurrent searches on one const tree give the sequential results") {
    {
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Vec3> pts(20000);
        for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
        const KdTreeFlann kd(pts);
        std::vector<std::vector<size_t>> seq(pts.size()), par(pts.size());
        std::vector<double> d2;
        for (size_t i = 0; i < 2000; ++i) count(kd.search_radius(pts[i], 0.05, seq[i], d2));
        // Each task writes only par[i] and its own distance buffer, so results can be compared
        // exactly, order included.
        parallel_for(2000, [&](size_t i) {
            std::vector<double> dd;
            count(kd.search_radius(pts[i], 0.05, par[i], dd));
        });
        bool same = true;
        for (size_t i = 0; i < 2000; ++i) same = same && seq[i] == par[i];
        CHECK(same);
    }
}

int main() { return run_cases(); }
