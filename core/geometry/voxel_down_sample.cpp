#include "core/geometry/voxel_down_sample.h"

#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/big_array.h"
#include "core/geometry/geometry3d.h"
#include "core/parallel.h"
#include "core/stdhash.h"
#include "core/stdhash_order.h"

namespace ombrix {

// The same value as saturating floor(q), without a libm call per axis: in
// [-2^31, 2^31) truncation is exact and is corrected down for negative
// non-integers; outside it floor(q) is past the int32 range on the same side.
static inline int32_t floor_index(double q) {
    if (!(q >= -2147483648.0)) return std::isnan(q) ? 0 : INT32_MIN;
    if (!(q < 2147483648.0)) return INT32_MAX;
    int64_t t = static_cast<int64_t>(q);
    if (static_cast<double>(t) > q) --t;
    return static_cast<int32_t>(t);
}

int32_t floor_to_index(double q) { return floor_index(q); }

namespace {

// The output is defined by a prime-bucket map filled in point order: one entry
// per occupied voxel, sums added in point order, entries listed in the map's
// iteration order. The map itself is never built here. Equal voxels are grouped
// by a stable partition on a mixed hash and small per-partition tables (each
// group keeps its points in index order, so every sum is the same sequence of
// additions), voxels are numbered by their first point, and the iteration order
// comes from the bucket arithmetic alone (core/stdhash_order.h).

template <class T>
BigArray<T> uninitialized(size_t n) {
    return big_array<T>(n);
}

inline uint64_t mix64(uint64_t x) {  // murmur3 finaliser: spreads the weak voxel hash over all bits
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// fmin / fmax with NaN ignored; which zero wins a -0/+0 tie does not matter
// here (the voxel index of a coordinate is the same either way).
inline double min_ignoring_nan(double b, double p) { return (p < b || b != b) ? p : b; }
inline double max_ignoring_nan(double b, double p) { return (p > b || b != b) ? p : b; }

inline bool same_key(const Vec3i& a, const Vec3i& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

struct Rec {
    uint64_t hash;
    Vec3i key;
    uint32_t index;
};

// Sums of one voxel, added in point order.
struct Group {
    Vec3 sum;
    int32_t count;
};
struct NormalSum {
    Vec3 sum;
    bool any;
};

// How many entries ahead the passes over scattered slots prefetch.
constexpr size_t kAhead = 16;

// One averaged point (and normal, colour) per voxel, voxel slots in `order`.
PointCloud averages(const std::vector<uint32_t>& order, const Group* groups, const NormalSum* nsum,
                    const Vec3* csum) {
    const size_t voxels = order.size();
    PointCloud out;
    out.points.resize(voxels);
    if (nsum) out.normals.resize(voxels);
    if (csum) out.colors.resize(voxels);
    parallel_for_chunks(voxels, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            if (((j - b) & 4095) == 0) checkpoint();
            // Voxel slots come in hash order, scattered over the sums: fetch ahead.
            if (j + kAhead < e) {
                const uint32_t later = order[j + kAhead];
                __builtin_prefetch(&groups[later]);
                if (nsum) __builtin_prefetch(&nsum[later]);
                if (csum) __builtin_prefetch(&csum[later]);
            }
            const uint32_t s = order[j];
            const Group& gr = groups[s];
            const double c = static_cast<double>(gr.count);
            auto mean = [c](const Vec3& v) { return Vec3{v[0] / c, v[1] / c, v[2] / c}; };
            out.points[j] = mean(gr.sum);
            if (nsum)
                out.normals[j] =
                    stable_normalize(nsum[s].any ? mean(nsum[s].sum) : Vec3{0.0, 0.0, 0.0}, kUnitZFallback);
            if (csum) out.colors[j] = mean(csum[s]);
        }
    }, 4096);
    return out;
}

inline void add_point(Group& g, const Vec3& p) {
    for (int k = 0; k < 3; ++k) g.sum[k] += p[k];
    g.count += 1;
}
inline void add_normal(NormalSum& ns, const Vec3& v) {
    if (!std::isnan(v[0]) && !std::isnan(v[1]) && !std::isnan(v[2])) {
        for (int k = 0; k < 3; ++k) ns.sum[k] += v[k];
        ns.any = true;
    }
}
inline void add_color(Vec3& cs, const Vec3& c) {
    for (int k = 0; k < 3; ++k) cs[k] += c[k];
}

// Clouds with few occupied voxels: one pass in point order over a table that
// stays in cache; voxels are numbered as they are first met. Gives up (false)
// once more than `limit` voxels are found, leaving the work to the
// partitioned pass.
template <class KeyOf>
bool down_sample_directly(const PointCloud& cloud, const KeyOf& key_of, size_t limit, PointCloud& out) {
    const std::vector<Vec3>& pts = cloud.points;
    const size_t n = pts.size();
    const bool with_normals = cloud.normals.size() == n;
    const bool with_colors = cloud.colors.size() == n;
    std::vector<Group> groups;
    std::vector<uint64_t> hashes;
    std::vector<Vec3i> keys;
    std::vector<NormalSum> nsum;
    std::vector<Vec3> csum;
    size_t cap = 1024;
    std::vector<uint32_t> table(cap, 0);  // group + 1, 0 empty
    for (size_t i = 0; i < n; ++i) {
        if ((i & 4095) == 0) checkpoint();
        const Vec3i key = key_of(pts[i]);
        const uint64_t hash = voxel_index_hash(key);
        size_t t = static_cast<size_t>(mix64(hash)) & (cap - 1);
        uint32_t g;
        for (;;) {
            g = table[t];
            if (g == 0) {
                if (groups.size() >= limit) return false;
                groups.push_back(Group{{0.0, 0.0, 0.0}, 0});
                hashes.push_back(hash);
                keys.push_back(key);
                if (with_normals) nsum.push_back(NormalSum{{0.0, 0.0, 0.0}, false});
                if (with_colors) csum.push_back(Vec3{0.0, 0.0, 0.0});
                g = static_cast<uint32_t>(groups.size());
                table[t] = g;
                if (2 * groups.size() > cap) {  // keep the load at most one half
                    cap *= 2;
                    table.assign(cap, 0);
                    for (uint32_t k = 0; k < groups.size(); ++k) {
                        size_t u = static_cast<size_t>(mix64(hashes[k])) & (cap - 1);
                        while (table[u] != 0) u = (u + 1) & (cap - 1);
                        table[u] = k + 1;
                    }
                }
                break;
            }
            if (hashes[g - 1] == hash && same_key(keys[g - 1], key)) break;
            t = (t + 1) & (cap - 1);
        }
        add_point(groups[g - 1], pts[i]);
        if (with_normals) add_normal(nsum[g - 1], cloud.normals[i]);
        if (with_colors) add_color(csum[g - 1], cloud.colors[i]);
    }
    const std::vector<uint32_t> order = stdhash_iteration_order(hashes.data(), groups.size());
    out = averages(order, groups.data(), with_normals ? nsum.data() : nullptr, with_colors ? csum.data() : nullptr);
    return true;
}

struct Plan {
    size_t n, block, blocks;
    unsigned part_bits;
    size_t parts() const { return size_t{1} << part_bits; }
    size_t part_of(uint64_t hash) const { return part_bits ? static_cast<size_t>(mix64(hash) >> (64 - part_bits)) : 0; }
};

constexpr size_t kCheckEvery = 4096;
// Up to this many voxels the direct pass's table and sums stay in cache.
constexpr size_t kDirectVoxels = size_t{1} << 16;

Result<PointCloud> voxel_down_sample_by_map(const PointCloud& cloud, double voxel_size, const Vec3& lo) {
    const std::vector<Vec3>& pts = cloud.points;
    const bool with_normals = cloud.normals.size() == pts.size();
    const bool with_colors = cloud.colors.size() == pts.size();
    StdUnorderedMap<VoxelAccumulator> voxels;
    for (size_t i = 0; i < pts.size(); ++i) {
        if ((i & (kCheckEvery - 1)) == 0) checkpoint();
        const Vec3& p = pts[i];
        const Vec3i key{floor_to_index((p[0] - lo[0]) / voxel_size), floor_to_index((p[1] - lo[1]) / voxel_size),
                        floor_to_index((p[2] - lo[2]) / voxel_size)};
        VoxelAccumulator& a = voxels.value(voxels.find_or_insert(key, [] { return VoxelAccumulator{}; }));
        for (int k = 0; k < 3; ++k) a.point_sum[k] += p[k];
        if (with_normals) {
            const Vec3& n = cloud.normals[i];
            if (!std::isnan(n[0]) && !std::isnan(n[1]) && !std::isnan(n[2])) {
                for (int k = 0; k < 3; ++k) a.normal_sum[k] += n[k];
                a.has_normal = true;
            }
        }
        if (with_colors) {
            const Vec3& c = cloud.colors[i];
            for (int k = 0; k < 3; ++k) a.color_sum[k] += c[k];
            a.has_color = true;
        }
        a.count += 1;
    }
    PointCloud out;
    out.points.reserve(voxels.len());
    if (with_normals) out.normals.reserve(voxels.len());
    if (with_colors) out.colors.reserve(voxels.len());
    voxels.for_each([&](const Vec3i&, const VoxelAccumulator& a) {
        const double c = static_cast<double>(a.count);
        auto mean = [c](const Vec3& s) { return Vec3{s[0] / c, s[1] / c, s[2] / c}; };
        out.points.push_back(a.count >= 1 ? mean(a.point_sum) : Vec3{0.0, 0.0, 0.0});
        if (with_normals)
            out.normals.push_back(
                stable_normalize(a.has_normal ? mean(a.normal_sum) : Vec3{0.0, 0.0, 0.0}, kUnitZFallback));
        if (with_colors) out.colors.push_back(a.has_color ? mean(a.color_sum) : Vec3{0.5, 0.5, 0.5});
    });
    return out;
}

}  // namespace

Result<PointCloud> voxel_down_sample(const PointCloud& cloud, double voxel_size) {
    // A NaN size passes this test; every index then saturates to 0.
    if (voxel_size <= 0.0) return fail("[VoxelDownSample] voxel_size must be positive.");
    const std::vector<Vec3>& pts = cloud.points;
    if (pts.empty()) return PointCloud();
    const size_t n = pts.size();

    Plan plan;
    plan.n = n;
    plan.block = n / 256 > 32768 ? n / 256 + 1 : 32768;  // fixed by n alone (results never depend on it)
    plan.blocks = (n + plan.block - 1) / plan.block;
    plan.part_bits = 0;
    while (plan.part_bits < 14 && (n >> plan.part_bits) > 1024) ++plan.part_bits;

    // Bounds, one block per slot, combined in block order.
    std::vector<Vec3> block_lo(plan.blocks), block_hi(plan.blocks);
    parallel_for(plan.blocks, [&](size_t b) {
        // The min_ignoring_nan chain from NaN, without its branches: from
        // +inf and -inf the plain compare-and-replace skips NaN and keeps the
        // first of equal values just as the chain does; both ends still
        // infinite means the axis had no number (the chain's NaN).
        double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        const size_t e = std::min(n, (b + 1) * plan.block);
        size_t i = b * plan.block;
#if defined(__SSE2__)
        {  // x and y in one register: minpd(v, m) / maxpd(v, m) are v < m ? v : m / v > m ? v : m per lane
            __m128d lo01 = _mm_loadu_pd(lo), hi01 = _mm_loadu_pd(hi);
            double lo2 = lo[2], hi2 = hi[2];
            for (; i < e; ++i) {
                const __m128d v = _mm_loadu_pd(pts[i].data());
                lo01 = _mm_min_pd(v, lo01);
                hi01 = _mm_max_pd(v, hi01);
                const double z = pts[i][2];
                lo2 = z < lo2 ? z : lo2;
                hi2 = z > hi2 ? z : hi2;
            }
            _mm_storeu_pd(lo, lo01);
            _mm_storeu_pd(hi, hi01);
            lo[2] = lo2;
            hi[2] = hi2;
        }
#endif
        for (; i < e; ++i)
            for (int k = 0; k < 3; ++k) {
                const double v = pts[i][k];
                lo[k] = v < lo[k] ? v : lo[k];
                hi[k] = v > hi[k] ? v : hi[k];
            }
        for (int k = 0; k < 3; ++k) {
            const bool none = lo[k] == INFINITY && hi[k] == -INFINITY;
            block_lo[b][k] = none ? NAN : lo[k];
            block_hi[b][k] = none ? NAN : hi[k];
        }
    });
    Vec3 lo = block_lo[0], hi = block_hi[0];
    for (size_t b = 1; b < plan.blocks; ++b)
        for (int k = 0; k < 3; ++k) {
            lo[k] = min_ignoring_nan(lo[k], block_lo[b][k]);
            hi[k] = max_ignoring_nan(hi[k], block_hi[b][k]);
        }
    const double max_extent = std::fmax(std::fmax(hi[0] - lo[0], hi[1] - lo[1]), hi[2] - lo[2]);
    if (max_extent + 1e-9 > 2147483647.0 * voxel_size)
        return fail("[VoxelDownSample] voxel_size is too small relative to the cloud extent.");
    if (n >= 0xffffffffull) return voxel_down_sample_by_map(cloud, voxel_size, lo);

    const bool with_normals = cloud.normals.size() == n;
    const bool with_colors = cloud.colors.size() == n;
    auto key_of = [&](const Vec3& p) {
        return Vec3i{floor_index((p[0] - lo[0]) / voxel_size), floor_index((p[1] - lo[1]) / voxel_size),
                     floor_index((p[2] - lo[2]) / voxel_size)};
    };

    PointCloud direct;
    if (down_sample_directly(cloud, key_of, kDirectVoxels, direct)) return direct;

    // Stable partition of the points by mixed hash: per-block histograms, then
    // each block writes its points (key, hash, index and the values to sum) in
    // index order at its own offsets, so later passes read them sequentially.
    const size_t parts = plan.parts();
    std::vector<uint32_t> offsets(plan.blocks * parts, 0);
    parallel_for(plan.blocks, [&](size_t b) {
        uint32_t* h = &offsets[b * parts];
        const size_t e = std::min(n, (b + 1) * plan.block);
        for (size_t i = b * plan.block; i < e; ++i) {
            if ((i & (kCheckEvery - 1)) == 0) checkpoint();
            ++h[plan.part_of(voxel_index_hash(key_of(pts[i])))];
        }
    });
    std::vector<uint32_t> part_begin(parts + 1);
    uint32_t run = 0;
    for (size_t p = 0; p < parts; ++p) {
        part_begin[p] = run;
        for (size_t b = 0; b < plan.blocks; ++b) {
            const uint32_t c = offsets[b * parts + p];
            offsets[b * parts + p] = run;
            run += c;
        }
    }
    part_begin[parts] = run;
    auto recs = uninitialized<Rec>(n);
    auto rpos = uninitialized<Vec3>(n);
    auto rnrm = with_normals ? uninitialized<Vec3>(n) : nullptr;
    auto rcol = with_colors ? uninitialized<Vec3>(n) : nullptr;
    parallel_for(plan.blocks, [&](size_t b) {
        uint32_t* off = &offsets[b * parts];
        const size_t e = std::min(n, (b + 1) * plan.block);
        for (size_t i = b * plan.block; i < e; ++i) {
            if ((i & (kCheckEvery - 1)) == 0) checkpoint();
            const Vec3i key = key_of(pts[i]);
            const uint64_t hash = voxel_index_hash(key);
            const uint32_t at = off[plan.part_of(hash)]++;
            recs[at] = Rec{hash, key, static_cast<uint32_t>(i)};
            rpos[at] = pts[i];
            if (with_normals) rnrm[at] = cloud.normals[i];
            if (with_colors) rcol[at] = cloud.colors[i];
        }
    });

    // Group each partition in its own table. Group g of partition p lives in
    // slot part_begin[p] + g; its points arrive in index order, so each sum is
    // the map's sequence of additions.
    auto groups = uninitialized<Group>(n);
    auto g_hash = uninitialized<uint64_t>(n);
    auto g_nsum = with_normals ? uninitialized<NormalSum>(n) : nullptr;
    auto g_csum = with_colors ? uninitialized<Vec3>(n) : nullptr;
    std::vector<uint32_t> group_count(parts);
    // first_slot[i]: the slot of the voxel whose first point is i (kNone: i
    // is not a first point).
    constexpr uint32_t kNone = 0xffffffffu;
    auto first_slot = big_array<uint32_t>(n);
    std::fill(first_slot.get(), first_slot.get() + n, kNone);
    parallel_for_chunks(parts, [&](size_t pb, size_t pe) {
        std::vector<uint32_t> table;  // local group + 1, 0 empty; reused across partitions
        std::vector<Vec3i> keys;      // local group's key
        for (size_t p = pb; p < pe; ++p) {
            checkpoint();
            const uint32_t base = part_begin[p], len = part_begin[p + 1] - base;
            size_t cap = 16;
            while (cap < 2 * static_cast<size_t>(len)) cap *= 2;
            table.assign(cap, 0);
            if (keys.size() < len) keys.resize(len);
            uint32_t count = 0;
            for (uint32_t r = 0; r < len; ++r) {
                if ((r & (kCheckEvery - 1)) == kCheckEvery - 1) checkpoint();
                const Rec& rec = recs[base + r];
                size_t t = static_cast<size_t>(mix64(rec.hash)) & (cap - 1);
                uint32_t slot;
                for (;;) {
                    const uint32_t g = table[t];
                    if (g == 0) {
                        keys[count] = rec.key;
                        slot = base + count++;
                        table[t] = count;
                        groups[slot] = Group{{0.0, 0.0, 0.0}, 0};
                        g_hash[slot] = rec.hash;
                        if (with_normals) g_nsum[slot] = NormalSum{{0.0, 0.0, 0.0}, false};
                        if (with_colors) g_csum[slot] = Vec3{0.0, 0.0, 0.0};
                        first_slot[rec.index] = slot;
                        break;
                    }
                    if (g_hash[base + g - 1] == rec.hash && same_key(keys[g - 1], rec.key)) {
                        slot = base + g - 1;
                        break;
                    }
                    t = (t + 1) & (cap - 1);
                }
                add_point(groups[slot], rpos[base + r]);
                if (with_normals) add_normal(g_nsum[slot], rnrm[base + r]);
                if (with_colors) add_color(g_csum[slot], rcol[base + r]);
            }
            group_count[p] = count;
        }
    });
    recs.reset();
    rpos.reset();
    rnrm.reset();
    rcol.reset();

    // Voxels are numbered by their first point (the map's insertion order):
    // the rank of a first point among all first points. Each block counts
    // its first points, then lists their slots and hashes in point order.
    std::vector<uint32_t> block_firsts(plan.blocks);
    parallel_for(plan.blocks, [&](size_t b) {
        uint32_t c = 0;
        const size_t e = std::min(n, (b + 1) * plan.block);
        for (size_t i = b * plan.block; i < e; ++i) c += first_slot[i] != kNone;
        block_firsts[b] = c;
    });
    uint32_t voxels = 0;
    for (size_t b = 0; b < plan.blocks; ++b) {
        const uint32_t c = block_firsts[b];
        block_firsts[b] = voxels;
        voxels += c;
    }
    auto slot_of = uninitialized<uint32_t>(voxels);
    auto voxel_hash = uninitialized<uint64_t>(voxels);
    parallel_for(plan.blocks, [&](size_t b) {
        uint32_t v = block_firsts[b];
        const size_t e = std::min(n, (b + 1) * plan.block);
        for (size_t i = b * plan.block; i < e; ++i) {
            if (((i - b * plan.block) & (kCheckEvery - 1)) == 0) checkpoint();
            if (i + kAhead < e && first_slot[i + kAhead] != kNone) __builtin_prefetch(&g_hash[first_slot[i + kAhead]]);
            const uint32_t s = first_slot[i];
            if (s == kNone) continue;
            slot_of[v] = s;
            voxel_hash[v] = g_hash[s];
            ++v;
        }
    });
    first_slot.reset();

    // Slots in the map's iteration order.
    const std::vector<uint32_t> order = stdhash_iteration_order(voxel_hash.get(), slot_of.get(), voxels);

    return averages(order, groups.get(), with_normals ? g_nsum.get() : nullptr, with_colors ? g_csum.get() : nullptr);
}

}  // namespace ombrix
