// The k-d tree's exact layout (nodes in pre-order with split values, the
// permutation, bounds and the stored points) pinned by digests taken from the
// plain serial build, for several shapes of data, at 1 and 4 threads: a faster
// build must produce the same tree bit for bit.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "check.h"
#include "core/kdtree.h"
#include "core/parallel.h"

using namespace ombrix;

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
    }
    template <class T>
    void value(T v) { bytes(&v, sizeof v); }
};

static uint64_t layout_digest(const KdTree& t) {
    Fnv f;
    for (const KdTree::Node& n : t.nodes()) {
        f.value(n.split_low);
        f.value(n.split_high);
        f.value(n.a);
        f.value(n.b);
        f.value(n.split_dim);
    }
    f.bytes(t.perm().data(), t.perm().size() * sizeof(uint32_t));
    for (const KdTree::Bound& b : t.bounds()) {
        f.value(b.low);
        f.value(b.high);
    }
    for (size_t i = 0; i < t.size(); ++i) f.bytes(t.point_at_slot(i), t.dim() * sizeof(double));
    return f.h;
}

// Uniform doubles from the raw generator output (portable across libraries).
static double unit(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

static std::vector<double> dataset(int kind, size_t dim, size_t n) {
    std::mt19937_64 g(100 + kind);
    std::vector<double> d(dim * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < dim; ++j) {
            double v = unit(g);
            if (kind == 1) v = std::round(v * 16) / 16;                     // many ties and duplicates
            if (kind == 2 && j == 2) v *= 1e-3;                            // a flat slab
            if (kind == 3 && i % 97 == 0) v = j == 0 ? NAN : v;            // NaN coordinates
            if (kind == 4) v = (i % 5 == 0) ? 1e6 * v : v;                 // far outliers
            if (kind == 5) v = (g() % 10 == 0) ? ((g() & 1) ? -0.0 : 0.0) : v - 0.5;  // +0 and -0 among signed values
            if (kind == 6) v = std::round((v - 0.5) * 64) / 64 * ((g() & 1) ? 1.0 : -1.0);  // signed zeros, ties
            if (kind == 7 && i % 1000 == 7) v = (i / 1000 % 3 == j) ? ((i & 8) ? -INFINITY : INFINITY) : v;  // infinities
            d[i * dim + j] = v;
        }
    return d;
}

CASE("node layout digests of every dataset, at 1 and at 4 threads") {
    struct Case {
        int kind;
        size_t dim, n;
        uint64_t want;
    };
    const Case cases[] = {
        {0, 3, 200000, 0xd7914e4de3fa036dull},
        {1, 3, 120000, 0xd67daeac1b14e732ull},
        {2, 3, 90000, 0xcf0b752214eb4ef0ull},
        {3, 3, 70000, 0x35169b3b64fa9892ull},
        {4, 3, 80000, 0x096fd951002c4b44ull},
        {0, 5, 60000, 0xc4d55fe55d67004bull},
        {0, 3, 10, 0x76b1bb8c73d07572ull},
        {5, 3, 100000, 0x5893ddf052ec5153ull},
        {6, 3, 100000, 0x2ecea39c447dd947ull},
        {5, 4, 30000, 0x06b5454adf04f614ull},
        {7, 3, 50000, 0x7ef9d80fe9a6c826ull},
    };
    for (int threads : {1, 4}) {
        set_num_threads(threads);
        for (const Case& c : cases) {
            const auto t = KdTree::build(c.dim, c.n, dataset(c.kind, c.dim, c.n));
            CHECK(t.ok());
            const uint64_t got = t ? layout_digest(*t) : 0;
            if (got != c.want)
                std::fprintf(stderr, "kind %d dim %zu n %zu threads %d: digest 0x%016llxull\n", c.kind, c.dim, c.n,
                             threads, static_cast<unsigned long long>(got));
            CHECK(got == c.want);
        }
    }
}

// Many small trees of tie-heavy data (a few distinct values, +0 and -0,
// dyadic values of both signs), where the partition meets points equal to
// the cut and ranges ending at zeros at almost every branch: one digest over
// all of them, taken from the plain serial build.
CASE("small tie-heavy trees, one digest over 3000 of them") {
    std::mt19937_64 g(42);
    Fnv all;
    for (int c = 0; c < 3000; ++c) {
        const size_t n = 1 + g() % 300;
        const int mode = c % 5;
        std::vector<double> d(3 * n);
        for (double& v : d) {
            switch (mode) {
                case 0: v = static_cast<double>(g() % 3); break;
                case 1:
                    v = static_cast<double>(g() % 5) - 2.0;
                    if (v == 0 && (g() & 1)) v = -0.0;
                    break;
                case 2: v = unit(g); break;
                case 3: v = (g() % 2) ? 1.5 : -0.0; break;
                default: {  // one draw per statement: a fixed order of draws
                    const double m = static_cast<double>(g() % 7);
                    const int e = static_cast<int>(g() % 3);
                    v = std::ldexp(m, -e) * ((g() & 1) ? 1.0 : -1.0);
                }
            }
        }
        const auto t = KdTree::build(3, n, std::move(d));
        CHECK(t.ok());
        if (t) all.value(layout_digest(*t));
    }
    if (all.h != 0xdaf17cb99336b347ull) std::fprintf(stderr, "small trees: digest 0x%016llxull\n", static_cast<unsigned long long>(all.h));
    CHECK(all.h == 0xdaf17cb99336b347ull);
}

int main() { return run_cases(); }
