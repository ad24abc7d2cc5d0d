#include "core/stdhash_order.h"

#include <algorithm>
#include <memory>

#include "core/big_array.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "core/stdhash.h"

namespace ombrix {
namespace {

constexpr size_t kCheckEvery = 1u << 16;

// One level: the sequence (nodes[i], hashes[i]) in time order, arranged into
// `buckets` buckets. Buckets come in reverse order of their first node in the
// sequence, and the nodes of a bucket in reverse sequence order: a counting
// sort whose bucket ranges are laid out from the last-reached bucket on, each
// filled from its end while the sequence is read forwards.
void arrange(const uint32_t* nodes, const uint64_t* hashes, size_t m, uint64_t buckets, uint32_t* out_nodes,
             uint64_t* out_hashes) {
    const Remainder rem(buckets);
    auto bucket = big_array<uint32_t>(m);
    std::vector<uint32_t> count(buckets, 0);
    std::vector<uint32_t> reached;  // buckets in order of first arrival
    reached.reserve(m < buckets ? m : buckets);
    for (size_t i = 0; i < m; ++i) {
        if ((i & (kCheckEvery - 1)) == 0) checkpoint();
        const uint32_t b = static_cast<uint32_t>(rem.of(hashes[i]));
        bucket[i] = b;
        if (count[b]++ == 0) reached.push_back(b);
    }
    uint32_t end = 0;
    for (size_t r = reached.size(); r-- > 0;) {
        end += count[reached[r]];
        count[reached[r]] = end;
    }
    for (size_t i = 0; i < m; ++i) {
        if ((i & (kCheckEvery - 1)) == 0) checkpoint();
        const uint32_t j = --count[bucket[i]];
        out_nodes[j] = nodes[i];
        if (out_hashes) out_hashes[j] = hashes[i];
    }
}

// The same arrangement for long sequences, without random updates of
// bucket-sized arrays: the sequence is first split (stably) into coarse
// ranges of buckets, small enough that a range's counters stay in cache.
// Each range finds, per bucket, its first arrival time and size; a bucket's
// place in the list is the total size of the buckets that arrived later, a
// suffix sum over arrival times; then each range writes its nodes, latest
// first within a bucket. Ranges are independent (pool threads).
void arrange_large(const uint32_t* nodes, const uint64_t* hashes, size_t m, uint64_t buckets, uint32_t* out_nodes,
                   uint64_t* out_hashes) {
    const Remainder rem(buckets);
    unsigned shift = 0;  // range width 2^shift buckets, about 2048 entries per range
    while ((buckets >> shift) * 2048 > m) ++shift;
    const size_t ranges = static_cast<size_t>(((buckets - 1) >> shift) + 1);
    const size_t width = size_t{1} << shift;
    constexpr size_t kBlock = 1u << 16;
    const size_t blocks = (m + kBlock - 1) / kBlock;

    struct Entry {
        uint64_t hash;
        uint32_t node;
        uint32_t time;  // position in the sequence
        uint32_t bucket;
    };
    auto bucket = big_array<uint32_t>(m);
    std::vector<uint32_t> offsets(blocks * ranges, 0);
    parallel_for(blocks, [&](size_t bl) {
        uint32_t* h = &offsets[bl * ranges];
        const size_t e = std::min(m, (bl + 1) * kBlock);
        for (size_t i = bl * kBlock; i < e; ++i) {
            const uint32_t b = static_cast<uint32_t>(rem.of(hashes[i]));
            bucket[i] = b;
            ++h[b >> shift];
        }
    });
    std::vector<uint32_t> range_begin(ranges + 1);
    uint32_t run = 0;
    for (size_t r = 0; r < ranges; ++r) {
        range_begin[r] = run;
        for (size_t bl = 0; bl < blocks; ++bl) {
            const uint32_t c = offsets[bl * ranges + r];
            offsets[bl * ranges + r] = run;
            run += c;
        }
    }
    range_begin[ranges] = run;
    auto entries = big_array<Entry>(m);
    parallel_for(blocks, [&](size_t bl) {
        uint32_t* off = &offsets[bl * ranges];
        const size_t e = std::min(m, (bl + 1) * kBlock);
        for (size_t i = bl * kBlock; i < e; ++i) {
            const uint32_t b = bucket[i];
            entries[off[b >> shift]++] = Entry{hashes[i], nodes[i], static_cast<uint32_t>(i), b};
        }
    });
    bucket.reset();

    // size_at[t]: size of the bucket first reached at time t (0: none), then
    // turned into the bucket's first list position.
    auto size_at = big_array<uint32_t>(m);
    std::fill(size_at.get(), size_at.get() + m, 0u);
    struct Local {
        std::vector<uint32_t> first, count, next;
        explicit Local(size_t w) : first(w), count(w, 0), next(w) {}
    };
    parallel_for_chunks(ranges, [&](size_t rb, size_t re) {
        Local l(width);
        for (size_t r = rb; r < re; ++r) {
            checkpoint();
            const Entry* e = &entries[range_begin[r]];
            const size_t len = range_begin[r + 1] - range_begin[r];
            const uint32_t base = static_cast<uint32_t>(r << shift);
            for (size_t i = 0; i < len; ++i) {
                const uint32_t lb = e[i].bucket - base;
                if (l.count[lb]++ == 0) l.first[lb] = e[i].time;
            }
            for (size_t i = 0; i < len; ++i) {
                const uint32_t lb = e[i].bucket - base;
                if (l.count[lb] != 0) {
                    size_at[l.first[lb]] = l.count[lb];
                    l.count[lb] = 0;
                }
            }
        }
    });
    uint32_t at = 0;
    for (size_t t = m; t-- > 0;) {
        const uint32_t c = size_at[t];
        size_at[t] = at;
        at += c;
    }
    parallel_for_chunks(ranges, [&](size_t rb, size_t re) {
        Local l(width);
        for (size_t r = rb; r < re; ++r) {
            checkpoint();
            const Entry* e = &entries[range_begin[r]];
            const size_t len = range_begin[r + 1] - range_begin[r];
            const uint32_t base = static_cast<uint32_t>(r << shift);
            for (size_t i = 0; i < len; ++i) {  // first arrivals, each bucket's first position
                const uint32_t lb = e[i].bucket - base;
                if (l.count[lb]++ == 0) l.next[lb] = size_at[e[i].time];
            }
            for (size_t i = len; i-- > 0;) {  // latest first within a bucket
                const uint32_t lb = e[i].bucket - base;
                const uint32_t j = l.next[lb]++;
                out_nodes[j] = e[i].node;
                if (out_hashes) out_hashes[j] = e[i].hash;
                l.count[lb] = 0;
            }
        }
    });
}

}  // namespace

std::vector<uint32_t> stdhash_iteration_order(const uint64_t* hashes, size_t n) {
    return stdhash_iteration_order(hashes, nullptr, n);
}

std::vector<uint32_t> stdhash_iteration_order(const uint64_t* hashes, const uint32_t* payload, size_t n) {
    // Rehash points: the node about to be inserted when the map grows, and
    // the new bucket count.
    struct Level {
        size_t first_new;
        uint64_t buckets;
    };
    std::vector<Level> levels;
    uint64_t next_resize = 0, bucket_count = 1;
    for (uint64_t k = 1; k <= n;) {
        const StdHashGrowth g = stdhash_growth(k, next_resize, bucket_count);
        if (g.rehash_to != 0) {
            levels.push_back({static_cast<size_t>(k - 1), g.rehash_to});
            bucket_count = g.rehash_to;
        }
        next_resize = g.next_resize;
        k = next_resize + 1 > k + 1 ? next_resize + 1 : k + 1;
    }

    // Each level reads its input sequence (the list so far, then the nodes
    // inserted during the level) from one pair of buffers and writes the
    // list into the other, where the next level's new nodes are appended.
    auto in_nodes = big_array<uint32_t>(n), out_nodes = big_array<uint32_t>(n);
    auto in_hashes = big_array<uint64_t>(n), out_hashes = big_array<uint64_t>(n);
    size_t listed = 0;
    for (size_t l = 0; l < levels.size(); ++l) {
        const size_t end = l + 1 < levels.size() ? levels[l + 1].first_new : n;
        for (size_t i = listed; i < end; ++i) {
            in_nodes[i] = payload ? payload[i] : static_cast<uint32_t>(i);
            in_hashes[i] = hashes[i];
        }
        const bool last = l + 1 == levels.size();
        (end >= (1u << 17) ? arrange_large : arrange)(in_nodes.get(), in_hashes.get(), end, levels[l].buckets,
                                                       out_nodes.get(), last ? nullptr : out_hashes.get());
        in_nodes.swap(out_nodes);
        in_hashes.swap(out_hashes);
        listed = end;
    }
    return std::vector<uint32_t>(in_nodes.get(), in_nodes.get() + n);
}

}  // namespace ombrix
