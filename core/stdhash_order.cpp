#include "core/stdhash_order.h"

#include <memory>

#include "core/interrupt.h"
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
    std::unique_ptr<uint32_t[]> bucket(new uint32_t[m]);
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

}  // namespace

std::vector<uint32_t> stdhash_iteration_order(const uint64_t* hashes, size_t n) {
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
    std::vector<uint32_t> in_nodes(n), out_nodes(n);
    std::vector<uint64_t> in_hashes(n), out_hashes(n);
    size_t listed = 0;
    for (size_t l = 0; l < levels.size(); ++l) {
        const size_t end = l + 1 < levels.size() ? levels[l + 1].first_new : n;
        for (size_t i = listed; i < end; ++i) {
            in_nodes[i] = static_cast<uint32_t>(i);
            in_hashes[i] = hashes[i];
        }
        const bool last = l + 1 == levels.size();
        arrange(in_nodes.data(), in_hashes.data(), end, levels[l].buckets, out_nodes.data(),
                last ? nullptr : out_hashes.data());
        in_nodes.swap(out_nodes);
        in_hashes.swap(out_hashes);
        listed = end;
    }
    return in_nodes;
}

}  // namespace ombrix
