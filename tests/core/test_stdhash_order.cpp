// stdhash_iteration_order against the map itself: the same keys inserted into
// a StdUnorderedMap must be visited in exactly the computed order, for sizes
// around every growth point and for key sets that crowd buckets.
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "core/stdhash.h"
#include "core/stdhash_order.h"

using namespace ombrix;

static bool same_order(const std::vector<Vec3i>& keys) {
    StdUnorderedMap<int> m;
    std::vector<Vec3i> distinct;
    std::vector<uint64_t> hashes;
    for (const Vec3i& k : keys)
        if (m.insert_unique(k, 0).second) {
            distinct.push_back(k);
            hashes.push_back(voxel_index_hash(k));
        }
    const std::vector<uint32_t> order = stdhash_iteration_order(hashes.data(), hashes.size());
    const std::vector<size_t> want = m.order();
    if (order.size() != want.size()) return false;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] != want[i]) return false;
    return true;
}

// One engine for the whole file, drawn in case order.
static std::mt19937_64 rng(7);

CASE("every size up to 140 and both sides of later growth points, wide and packed keys") {
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 140; ++n) sizes.push_back(n);
    for (size_t g : {257u, 541u, 1109u, 2357u, 4703u, 9497u, 19183u, 38873u})
        for (size_t d : {0u, 1u, 2u}) sizes.push_back(g - 1 + d);
    for (size_t n : sizes) {
        std::vector<Vec3i> wide(n), dense(n);
        for (size_t i = 0; i < n; ++i) {
            wide[i] = {static_cast<int32_t>(rng()), static_cast<int32_t>(rng()), static_cast<int32_t>(rng())};
            const int32_t c = static_cast<int32_t>(i);
            dense[i] = {c % 7, (c / 7) % 11, c / 77};  // a packed little grid: neighbouring hashes
        }
        CHECK(same_order(wide));
        CHECK(same_order(dense));
    }
}

// Random keys with repeats, a line of keys (hashes in arithmetic steps), and keys with equal hashes modulo
// several bucket counts (multiples along the last axis of 64-bit shifts).
CASE("300000 keys: repeats, a line, equal hashes modulo bucket counts") {
    std::vector<Vec3i> big, line, crowd;
    for (int i = 0; i < 300000; ++i) {
        big.push_back({static_cast<int32_t>(rng() % 200), static_cast<int32_t>(rng() % 200),
                       static_cast<int32_t>(rng() % 20)});
        line.push_back({0, 0, i * 3});
        crowd.push_back({i % 3, 0, static_cast<int32_t>((i / 3) * 2053)});
    }
    CHECK(same_order(big));
    CHECK(same_order(line));
    CHECK(same_order(crowd));
}

int main() { return run_cases(); }
