// Search results pinned by digests taken from the plain recursive walk before
// any search-specific fast path existed: k-NN (k = 1, 2, 30, k above the point
// count), hybrid (max_nn 1 and 30) and one-point searches reporting slots, on
// data made to stress the tie order and the pruning: duplicates and points on
// a coarse grid (many equal distances), queries on cell corners and centres,
// NaN and infinite queries, NaN coordinates in the data, far outliers, a tree
// deeper than any fixed stack (exponentially spaced points: depth 241) and 5-D
// points.
// Same digests at 1 and 4 threads.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "check.h"
#include "core/kdtree.h"
#include "core/kdtree_batch.h"
#include "core/parallel.h"

using namespace ombrix;

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
    }
};

static double unit(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

struct Data {
    size_t dim;
    std::vector<double> points;
    std::vector<double> queries;
};

static Data dataset(int kind) {
    std::mt19937_64 g(7 + kind);
    Data d;
    d.dim = kind == 6 ? 5 : 3;
    const size_t n = kind == 5 ? 3000 : kind == 7 ? 9 : 20000;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d.dim; ++j) {
            double v = unit(g);
            if (kind == 1) v = std::round(v * 8) / 8;                       // grid: ties and duplicates
            if (kind == 2 && i % 53 == 0) v = j == 1 ? NAN : v;             // NaN coordinates
            if (kind == 3 && i % 7 == 0) v = 1e7 * (v - 0.5);               // far outliers
            if (kind == 4) v = std::round(v * 30) / 30 * (j == 2 ? 1e-9 : 1);  // flat grid, near-equal sums
            if (kind == 5) v = j == 0 ? std::ldexp(1.0, -static_cast<int>(i % 1000)) : (i / 1000) * 0.25;
            d.points.push_back(v);
        }
    // Queries: every point, then points off the data (cell centres and
    // corners of the grid, outside the bounds, NaN and infinite coordinates).
    d.queries = d.points;
    for (size_t i = 0; i < 3000; ++i)
        for (size_t j = 0; j < d.dim; ++j) {
            double v = unit(g) * 1.4 - 0.2;
            if (i % 4 == 0) v = (std::floor(v * 8) + 0.5) / 8;
            if (i % 4 == 1) v = std::floor(v * 8) / 8;
            if (i % 97 == 0 && j == i % d.dim) v = NAN;
            if (i % 89 == 0 && j == 0) v = INFINITY;
            if (i % 83 == 0 && j == 1) v = -INFINITY;
            d.queries.push_back(v);
        }
    return d;
}

static uint64_t search_digest(const Data& d) {
    const size_t n = d.points.size() / d.dim, m = d.queries.size() / d.dim;
    const auto t = KdTree::build(d.dim, n, d.points);
    CHECK(t.ok());
    if (!t) return 0;
    Fnv f;
    // k above the point count only where the rows stay small.
    std::vector<size_t> ks = {1, 2, 30};
    if (n < 100) ks.push_back(n + 3);
    for (size_t k : ks) {
        std::vector<int64_t> idx(m * k);
        std::vector<double> d2(m * k);
        knn_batch(*t, d.queries.data(), m, k, idx.data(), d2.data());
        f.bytes(idx.data(), idx.size() * sizeof(int64_t));
        f.bytes(d2.data(), d2.size() * sizeof(double));
    }
    const double radii[] = {0.05, 0.3};
    for (double r : radii)
        for (size_t max_nn : {size_t{1}, size_t{30}}) {
            std::vector<int64_t> idx(m * max_nn);
            std::vector<double> d2(m * max_nn);
            hybrid_batch(*t, d.queries.data(), m, r, max_nn, idx.data(), d2.data());
            f.bytes(idx.data(), idx.size() * sizeof(int64_t));
            f.bytes(d2.data(), d2.size() * sizeof(double));
        }
    // One-point searches reporting slots.
    std::vector<uint32_t> slot(30);
    std::vector<double> sd2(30), axis(d.dim);
    for (size_t i = 0; i < m; i += 3) {
        const size_t c1 = t->knn_into(d.queries.data() + i * d.dim, 1, slot.data(), sd2.data(), axis.data(), true);
        f.bytes(slot.data(), c1 * sizeof(uint32_t));
        f.bytes(sd2.data(), c1 * sizeof(double));
        const size_t c2 =
            t->hybrid_into(d.queries.data() + i * d.dim, 0.1, 1, slot.data(), sd2.data(), axis.data(), true);
        f.bytes(slot.data(), c2 * sizeof(uint32_t));
        f.bytes(sd2.data(), c2 * sizeof(double));
    }
    return f.h;
}

CASE("search digests of every dataset, at 1 and at 4 threads") {
    const uint64_t want[] = {
        0x34c3c33ede429663ull, 0x9cac17342672e80aull, 0xf54d5eb20155b543ull, 0x5957eb3783d220c4ull,
        0xbd17137e1fbb3f6eull, 0xb0775a7f26ab516cull, 0xfb5f214a7a35864full, 0xd3680284826e309full,
    };
    for (int threads : {1, 4}) {
        set_num_threads(threads);
        for (int kind = 0; kind < 8; ++kind) {
            const uint64_t got = search_digest(dataset(kind));
            if (got != want[kind])
                std::fprintf(stderr, "kind %d threads %d: digest 0x%016llxull\n", kind, threads,
                             static_cast<unsigned long long>(got));
            CHECK(got == want[kind]);
        }
    }
}

// More k > 1 searches (the counts that normals, FPFH and ICP ask for, a few
// around them and one past the stack-held list of the search), hybrid radii
// on the grid's spacing (points exactly at the radius), zero and infinite
// radii, and slot reports, all in one digest per dataset. Digests from the
// build before the k > 1 search work.
static uint64_t more_digest(const Data& d) {
    const size_t n = d.points.size() / d.dim, m = d.queries.size() / d.dim;
    const auto t = KdTree::build(d.dim, n, d.points);
    CHECK(t.ok());
    if (!t) return 0;
    Fnv f;
    for (size_t k : {size_t{3}, size_t{4}, size_t{7}, size_t{16}, size_t{70}}) {
        std::vector<int64_t> idx(m * k);
        std::vector<double> d2(m * k);
        knn_batch(*t, d.queries.data(), m, k, idx.data(), d2.data());
        f.bytes(idx.data(), idx.size() * sizeof(int64_t));
        f.bytes(d2.data(), d2.size() * sizeof(double));
    }
    const double radii[] = {0.0, 0.125, 0.25, INFINITY};
    for (double r : radii)
        for (size_t max_nn : {size_t{2}, size_t{4}, size_t{30}}) {
            std::vector<int64_t> idx(m * max_nn);
            std::vector<double> d2(m * max_nn);
            hybrid_batch(*t, d.queries.data(), m, r, max_nn, idx.data(), d2.data());
            f.bytes(idx.data(), idx.size() * sizeof(int64_t));
            f.bytes(d2.data(), d2.size() * sizeof(double));
        }
    std::vector<uint32_t> slot(30);
    std::vector<double> sd2(30), axis(d.dim);
    for (size_t i = 0; i < m; i += 2) {
        const double* q = d.queries.data() + i * d.dim;
        const size_t c1 = t->knn_into(q, 4 + i % 27, slot.data(), sd2.data(), axis.data(), true);
        f.bytes(slot.data(), c1 * sizeof(uint32_t));
        f.bytes(sd2.data(), c1 * sizeof(double));
        const size_t c2 = t->hybrid_into(q, 0.125, 30, slot.data(), sd2.data(), axis.data(), true);
        f.bytes(slot.data(), c2 * sizeof(uint32_t));
        f.bytes(sd2.data(), c2 * sizeof(double));
    }
    return f.h;
}

CASE("k > 1 and hybrid digests of every dataset, at 1 and at 4 threads") {
    const uint64_t want[] = {
        0xe41846a303f7bdceull, 0x886391d67afdc981ull, 0xf325c588db0658c5ull, 0x50f80a35d4f465beull,
        0x88e00464eedebdd4ull, 0xb28f2f0a3c6b6b2dull, 0xc2f4fd76437fcb19ull, 0x7f362e483a2e6980ull,
    };
    for (int threads : {1, 4}) {
        set_num_threads(threads);
        for (int kind = 0; kind < 8; ++kind) {
            const uint64_t got = more_digest(dataset(kind));
            if (got != want[kind])
                std::fprintf(stderr, "more kind %d threads %d: digest 0x%016llxull\n", kind, threads,
                             static_cast<unsigned long long>(got));
            CHECK(got == want[kind]);
        }
    }
}

int main() { return run_cases(); }
