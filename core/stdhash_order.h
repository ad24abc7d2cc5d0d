// The iteration order of a StdUnorderedMap (core/stdhash.h) derived from the
// bucket arithmetic alone, without building the linked map.
//
// For a map filled from empty by inserting distinct entries one by one, the
// list after each rehash, and at the end, follows from two rules applied to a
// sequence of nodes (the list before the rehash, then the nodes inserted
// before the next rehash): buckets appear in reverse order of the moment they
// were first reached, and within a bucket nodes appear in reverse order of
// that sequence. Each level is therefore a counting sort by bucket over flat
// arrays; the growth points come from the map's own rule (stdhash_growth).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix {

// Node numbers (0..n-1, insertion order) in the iteration order of a map
// into which n distinct keys with full hashes hashes[0..n) were inserted in
// that order (find_or_insert / insert_unique on a default-constructed map).
// n must be below 2^32. Contains checkpoints (may throw Interrupted).
std::vector<uint32_t> stdhash_iteration_order(const uint64_t* hashes, size_t n);

// The same order, listing payload[node] instead of the node number (saves the
// caller a lookup per entry when it keeps its entries elsewhere).
std::vector<uint32_t> stdhash_iteration_order(const uint64_t* hashes, const uint32_t* payload, size_t n);

}  // namespace ombrix
