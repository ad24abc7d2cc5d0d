#include "core/kdtree.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/interrupt.h"
#include "core/parallel.h"
#include "core/stdsort.h"

namespace ombrix {

namespace {

using Bound = KdTree::Bound;
using Node = KdTree::Node;

// Trees over data with NaN or infinite coordinates stop splitting at this depth
// (the middle split assumes finite cells); finite data is never limited.
constexpr size_t kMaxDepthNonFinite = 1024;

inline double sq(double x) { return x * x; }

// Smaller / larger of two bounds; a NaN on one side yields the other side.
inline double lower_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}
inline double upper_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

// Per-thread buffers reused by every search on the thread; they carry nothing
// from one query to the next.
struct Scratch {
    std::vector<uint32_t> index;
    std::vector<double> dist;
    std::vector<double> axis;
    std::vector<stdsort::Neighbour> hits;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

template <class T>
T* grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

}  // namespace

// ---------------------------------------------------------------- build

// The builder works on the points stored in slot order (row i holds the
// coordinates of input point perm[i]) and moves a row together with its perm
// entry, so every pass over a range reads memory sequentially; the finished
// array is the tree's pdata. Only where points are stored changes: the splits,
// the partition's swap sequence and the node layout are those of the plain
// index-permuting build.
template <size_t D>
class KdTreeBuilder {
public:
    static constexpr size_t kMaxFusedDims = 8;
    static_assert(D <= kMaxFusedDims, "the fixed-dimension path is the fused one");

    KdTreeBuilder(double* rows, uint32_t* perm, size_t dim, bool finite, std::vector<Node>& nodes)
        : rows_(rows), perm_(perm), dim_(dim), finite_(finite), nodes_(nodes) {}

    // A cell's bounds: on the stack when the dimension is fixed (no heap
    // copy per branch), a vector otherwise.
    using Box = std::conditional_t<(D > 0), std::array<Bound, D>, std::vector<Bound>>;

    // The point ranges of a slot range, when the parent's partition already
    // found them (fixed dimension, finite data): exactly the values
    // fixed_ranges would give. A finite non-zero minimum or maximum has one bit
    // pattern whatever order the points are met in; only a range ending at a
    // zero depends on it (which of +0 and -0 comes first), so such ranges are
    // never passed on.
    struct Ranges {
        static constexpr size_t kD = D ? D : 1;
        double lo[kD], hi[kD];
        bool known = false;
    };

    // D > 0 fixes the dimension at compile time (the common 3-D case), so the
    // per-point loops over coordinates unroll; D == 0 reads it at run time.
    size_t dims() const { return D ? D : dim_; }

    double coord(size_t slot, size_t d) const { return rows_[slot * dims() + d]; }

    void min_max(size_t left, size_t right, size_t d, double& mn, double& mx) const {
        mn = mx = coord(left, d);
        for (size_t i = left + 1; i < right; ++i) {
            const double v = coord(i, d);
            if (v < mn) mn = v;
            if (v > mx) mx = v;
        }
    }

    // Minima and maxima of every coordinate over slots [left, right), with the
    // compare-and-replace rule of the scalar passes (first of equal values
    // kept, NaN never taken), so the values are theirs. The running values
    // live in locals: with the dimension fixed the loop stays in registers
    // instead of storing to memory that may alias the rows on every point.
    void fixed_ranges(size_t left, size_t right, double* lo_out, double* hi_out) const {
        constexpr size_t kD = D ? D : 1;
        double lo[kD], hi[kD];
        for (size_t d = 0; d < kD; ++d) lo[d] = hi[d] = coord(left, d);
        for (size_t i = left + 1; i < right; ++i) {
            const double* row = rows_ + i * kD;
#pragma GCC unroll 8
            for (size_t d = 0; d < kD; ++d) {
                const double v = row[d];
                lo[d] = v < lo[d] ? v : lo[d];
                hi[d] = v > hi[d] ? v : hi[d];
            }
        }
        for (size_t d = 0; d < kD; ++d) {
            lo_out[d] = lo[d];
            hi_out[d] = hi[d];
        }
    }

    // Tight box of the points in slots [left, right).
    void tight_box(size_t left, size_t right, Box& box, const Ranges& known) const {
        if constexpr (D > 0) {
            double lo[D], hi[D];
            if (known.known) {
                for (size_t d = 0; d < D; ++d) box[d] = {known.lo[d], known.hi[d]};
                return;
            }
            fixed_ranges(left, right, lo, hi);
            for (size_t d = 0; d < D; ++d) box[d] = {lo[d], hi[d]};
            return;
        }
        for (size_t d = 0; d < dims(); ++d) box[d].low = box[d].high = coord(left, d);
        for (size_t i = left + 1; i < right; ++i) {
            for (size_t d = 0; d < dims(); ++d) {
                const double v = coord(i, d);
                if (v < box[d].low) box[d].low = v;
                if (v > box[d].high) box[d].high = v;
            }
        }
    }

    // Where a branch over slots [left, right) cuts, and the split position.
    struct Split {
        size_t cut_dim;
        double cut_value;
        size_t idx;
    };
    // `known`: the ranges of [left, right) when already found; `sides`
    // receives those of the two children where the partition finds them.
    Split choose_split(size_t left, size_t right, const Box& box, const Ranges& known, Ranges* sides) {
        const size_t n = right - left;
        // Middle split: among the dimensions whose cell side is within
        // 0.99999 of the widest, cut the one with the largest point spread.
        double max_span = box[0].high - box[0].low;
        for (size_t d = 1; d < dims(); ++d) {
            const double span = box[d].high - box[d].low;
            if (span > max_span) max_span = span;
        }
        // The point ranges of every candidate dimension in one pass (exact
        // minima and maxima, so the same values as one pass per dimension).
        bool candidate[kMaxFusedDims];
        double lo[kMaxFusedDims], hi[kMaxFusedDims];
        const bool fused = dims() <= kMaxFusedDims;
        if (fused) {
            for (size_t d = 0; d < dims(); ++d) {
                candidate[d] = box[d].high - box[d].low > 0.99999 * max_span;
                lo[d] = hi[d] = coord(left, d);
            }
            // With the dimension fixed, every coordinate's range is taken
            // (only candidates' are read below).
            if constexpr (D > 0) {
                if (known.known) {
                    for (size_t d = 0; d < D; ++d) {
                        lo[d] = known.lo[d];
                        hi[d] = known.hi[d];
                    }
                } else {
                    fixed_ranges(left, right, lo, hi);
                }
            } else {
                for (size_t i = left + 1; i < right; ++i) {
                    const double* row = rows_ + i * dims();
                    for (size_t d = 0; d < dims(); ++d) {
                        if (!candidate[d]) continue;
                        const double v = row[d];
                        if (v < lo[d]) lo[d] = v;
                        if (v > hi[d]) hi[d] = v;
                    }
                }
            }
        }
        double max_spread = -1.0;
        size_t cut_dim = 0;
        double mn = 0.0, mx = 0.0;
        for (size_t d = 0; d < dims(); ++d) {
            const double span = box[d].high - box[d].low;
            if (span > 0.99999 * max_span) {
                double dmn, dmx;
                if (fused) {
                    dmn = lo[d];
                    dmx = hi[d];
                } else {
                    min_max(left, right, d, dmn, dmx);
                }
                const double spread = dmx - dmn;
                if (spread > max_spread) {
                    cut_dim = d;
                    max_spread = spread;
                    mn = dmn;
                    mx = dmx;
                }
            }
        }
        const double mid = (box[cut_dim].low + box[cut_dim].high) * 0.5;
        if (max_spread < 0.0) min_max(left, right, cut_dim, mn, mx);  // no candidate (NaN spans)
        double cut_value;
        if (mid < mn)
            cut_value = mn;
        else if (mx < mid)
            cut_value = mx;
        else
            cut_value = mid;

        size_t idx = plane_split(left, n, cut_dim, cut_value, sides);
        // With finite coordinates idx is always in [1, n-1]; a NaN cut or NaN
        // coordinates can put everything on one side, which would never shrink.
        if (!finite_ && (idx == 0 || idx >= n)) idx = n / 2;
        return {cut_dim, cut_value, idx};
    }

    bool is_leaf_range(size_t n, size_t depth) const {
        return n <= KdTree::kLeafSize || (!finite_ && depth >= kMaxDepthNonFinite);
    }

    // Builds the node for slots [left, right) (pre-order, numbered from the
    // end of `nodes`) and refines `box` to its children's.
    uint32_t divide(size_t left, size_t right, Box& box, size_t depth, const Ranges& known) {
        const uint32_t node = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        const size_t n = right - left;
        if (n >= 1024) checkpoint();
        if (is_leaf_range(n, depth)) {
            Node& leaf = nodes_[node];
            leaf.split_dim = KdTree::kLeaf;
            leaf.a = static_cast<uint32_t>(left);
            leaf.b = static_cast<uint32_t>(right);
            tight_box(left, right, box, known);
            return node;
        }
        Ranges sides[2];
        const Split sp = choose_split(left, right, box, known, sides);
        Box left_box(box);
        left_box[sp.cut_dim].high = sp.cut_value;
        const uint32_t first = divide(left, left + sp.idx, left_box, depth + 1, sides[0]);
        Box right_box(box);
        right_box[sp.cut_dim].low = sp.cut_value;
        const uint32_t second = divide(left + sp.idx, right, right_box, depth + 1, sides[1]);
        join(nodes_[node], sp.cut_dim, first, second, left_box, right_box, box);
        return node;
    }

    // A branch from its children's refined boxes; `box` becomes their union.
    void join(Node& br, size_t cut_dim, uint32_t first, uint32_t second, const Box& left_box, const Box& right_box,
              Box& box) const {
        br.split_dim = static_cast<uint32_t>(cut_dim);
        br.split_low = left_box[cut_dim].high;
        br.split_high = right_box[cut_dim].low;
        br.a = first;
        br.b = second;
        for (size_t d = 0; d < dims(); ++d) {
            box[d].low = lower_of(left_box[d].low, right_box[d].low);
            box[d].high = upper_of(left_box[d].high, right_box[d].high);
        }
    }

private:
    void swap_slots(size_t i, size_t j) {
        std::swap(perm_[i], perm_[j]);
        double* a = rows_ + i * dims();
        double* b = rows_ + j * dims();
        for (size_t d = 0; d < dims(); ++d) std::swap(a[d], b[d]);
    }

    // Two-pass partition of slots [left, left + n) around cut_value: first the
    // points strictly below, then those equal; returns the split position.
    size_t plane_split(size_t left, size_t n, size_t cut_dim, double cut_value, Ranges* sides) {
        if constexpr (D > 0) {
            if (finite_) return plane_split_ranging(left, n, cut_dim, cut_value, sides);
        }
        auto v = [&](size_t i) { return rows_[(left + i) * dims() + cut_dim]; };
        size_t lo = 0, hi = n - 1;
        for (;;) {
            while (lo <= hi && v(lo) < cut_value) ++lo;
            while (hi != 0 && lo <= hi && v(hi) >= cut_value) --hi;
            if (lo > hi || hi == 0) break;
            swap_slots(left + lo, left + hi);
            ++lo;
            --hi;
        }
        return equal_pass(left, n, cut_dim, cut_value, lo);
    }

    // Running minima and maxima by the rule of fixed_ranges, from an empty set.
    struct Span {
        static constexpr size_t kD = D ? D : 1;
        double lo[kD], hi[kD];
        Span() {
            for (size_t d = 0; d < kD; ++d) {
                lo[d] = std::numeric_limits<double>::infinity();
                hi[d] = -std::numeric_limits<double>::infinity();
            }
        }
        void take(const double* row) {
#pragma GCC unroll 8
            for (size_t d = 0; d < kD; ++d) {
                const double v = row[d];
                lo[d] = v < lo[d] ? v : lo[d];
                hi[d] = v > hi[d] ? v : hi[d];
            }
        }
        Span with(const Span& o) const {
            Span u;
            for (size_t d = 0; d < kD; ++d) {
                u.lo[d] = o.lo[d] < lo[d] ? o.lo[d] : lo[d];
                u.hi[d] = o.hi[d] > hi[d] ? o.hi[d] : hi[d];
            }
            return u;
        }
        // Passed on only when no end is a zero (see Ranges).
        void pass_on(Ranges& r) const {
            for (size_t d = 0; d < kD; ++d) {
                if (lo[d] == 0.0 || hi[d] == 0.0) return;
                r.lo[d] = lo[d];
                r.hi[d] = hi[d];
            }
            r.known = true;
        }
    };

#if defined(__SSE2__)
    // Span for 3-D rows with x and y in one register: minpd(v, m) and
    // maxpd(v, m) give v < m ? v : m and v > m ? v : m per lane, the same
    // values as the scalar rule.
    struct Span3 {
        __m128d lo01 = _mm_set1_pd(std::numeric_limits<double>::infinity());
        __m128d hi01 = _mm_set1_pd(-std::numeric_limits<double>::infinity());
        double lo2 = std::numeric_limits<double>::infinity();
        double hi2 = -std::numeric_limits<double>::infinity();
        void take(const double* row) {
            const __m128d v = _mm_loadu_pd(row);
            lo01 = _mm_min_pd(v, lo01);
            hi01 = _mm_max_pd(v, hi01);
            const double z = row[2];
            lo2 = z < lo2 ? z : lo2;
            hi2 = z > hi2 ? z : hi2;
        }
        Span span() const {
            Span s;
            _mm_storeu_pd(s.lo, lo01);
            _mm_storeu_pd(s.hi, hi01);
            s.lo[2] = lo2;
            s.hi[2] = hi2;
            return s;
        }
    };
    struct Tracker : std::conditional_t<D == 3, Span3, Span> {
        Span span() const {
            if constexpr (D == 3) return Span3::span();
            else return *this;
        }
    };
#else
    struct Tracker : Span {
        Span span() const { return *this; }
    };
#endif

    // plane_split for finite data of fixed dimension: the same comparisons
    // and swaps, taking the ranges of the points as they settle: below the
    // cut, above it, and (second pass) equal to it and above. When no point
    // equals the cut the second pass would move nothing and give `below`, so
    // it is skipped. The children's ranges are passed on when the split
    // position falls between these groups.
    size_t plane_split_ranging(size_t left, size_t n, size_t cut_dim, double cut_value, Ranges* sides) {
        constexpr size_t kD = D ? D : 1;
        double* const base = rows_ + left * kD;
        auto v = [&](size_t i) { return base[i * kD + cut_dim]; };
        Tracker low_t, high_t;
        size_t lo = 0, hi = n - 1;
        // The scans need no `lo <= hi` test: every slot past hi holds a
        // point at or above the cut (and the largest point is one, the cut
        // being within the points' range), every slot before lo one below
        // it, so each scan stops where the tested one would.
        for (;;) {
            while (v(lo) < cut_value) low_t.take(base + lo++ * kD);
            while (hi != 0 && v(hi) >= cut_value) high_t.take(base + hi-- * kD);
            if (lo > hi || hi == 0) break;
            swap_slots(left + lo, left + hi);
            low_t.take(base + lo * kD);
            high_t.take(base + hi * kD);
            ++lo;
            --hi;
        }
        // [0, lo) is taken in `low`; [lo, n) in `high`, except slot 0 when
        // the high scan stopped there (then lo == 0).
        const size_t below = lo;
        const Span low = low_t.span(), high = high_t.span();
        if (below != 0 && below < n && high.lo[cut_dim] > cut_value) {
            low.pass_on(sides[0]);
            high.pass_on(sides[1]);
            return below;
        }
        Tracker equal_t, above_t;
        hi = n - 1;
        for (;;) {
            while (lo <= hi && v(lo) <= cut_value) equal_t.take(base + lo++ * kD);
            while (hi != 0 && lo <= hi && v(hi) > cut_value) above_t.take(base + hi-- * kD);
            if (lo > hi || hi == 0) break;
            swap_slots(left + lo, left + hi);
            equal_t.take(base + lo * kD);
            above_t.take(base + hi * kD);
            ++lo;
            --hi;
        }
        const bool complete = lo > hi;  // every point of [below, n) taken in `equal` or `above`
        const Span equal = equal_t.span(), above = above_t.span();
        const size_t not_above = lo;
        const size_t idx = below > n / 2 ? below : not_above < n / 2 ? not_above : n / 2;
        if (complete && idx != 0 && idx < n) {
            if (idx == below) {
                low.pass_on(sides[0]);
                equal.with(above).pass_on(sides[1]);
            } else if (idx == not_above) {
                low.with(equal).pass_on(sides[0]);
                above.pass_on(sides[1]);
            }
        }
        return idx;
    }

    // Second pass of plane_split over [below, n): the points equal to the cut
    // go next; returns the split position.
    size_t equal_pass(size_t left, size_t n, size_t cut_dim, double cut_value, size_t below) {
        auto v = [&](size_t i) { return rows_[(left + i) * dims() + cut_dim]; };
        size_t lo = below, hi = n - 1;
        for (;;) {
            while (lo <= hi && v(lo) <= cut_value) ++lo;
            while (hi != 0 && lo <= hi && v(hi) > cut_value) --hi;
            if (lo > hi || hi == 0) break;
            swap_slots(left + lo, left + hi);
            ++lo;
            --hi;
        }
        const size_t not_above = lo;
        if (below > n / 2) return below;
        if (not_above < n / 2) return not_above;
        return n / 2;
    }

    double* rows_;
    uint32_t* perm_;
    size_t dim_;
    bool finite_;
    std::vector<Node>& nodes_;
};

namespace {

// Subtrees of at least this many points are built on two threads: the branch
// is split here, its two children are built into node lists of their own at
// the same time, and the lists are joined in pre-order. The tree is the same
// whatever the thread count.
constexpr size_t kParallelSubtree = 32768;

template <size_t D>
void build_subtree(double* rows, uint32_t* perm, size_t dim, bool finite, size_t left, size_t right,
                   typename KdTreeBuilder<D>::Box& box, size_t depth, const typename KdTreeBuilder<D>::Ranges& known,
                   std::vector<Node>& out) {
    KdTreeBuilder<D> b(rows, perm, dim, finite, out);
    const size_t n = right - left;
    if (n < kParallelSubtree || num_threads() < 2 || b.is_leaf_range(n, depth)) {
        b.divide(left, right, box, depth, known);
        return;
    }
    checkpoint();
    typename KdTreeBuilder<D>::Ranges sides[2];
    const typename KdTreeBuilder<D>::Split sp = b.choose_split(left, right, box, known, sides);
    typename KdTreeBuilder<D>::Box child_box[2] = {box, box};
    child_box[0][sp.cut_dim].high = sp.cut_value;
    child_box[1][sp.cut_dim].low = sp.cut_value;
    std::vector<Node> child[2];
    const size_t lo[2] = {left, left + sp.idx}, hi[2] = {left + sp.idx, right};
    parallel_for(2, [&](size_t c) {
        child[c].reserve(2 * ((hi[c] - lo[c]) / KdTree::kLeafSize) + 1);
        build_subtree<D>(rows, perm, dim, finite, lo[c], hi[c], child_box[c], depth + 1, sides[c], child[c]);
    });
    // Pre-order: this branch, the first subtree, then the second; branch
    // children are renumbered by the position their list lands at.
    const uint32_t self = static_cast<uint32_t>(out.size());
    out.emplace_back();
    uint32_t first = 0;
    for (int c = 0; c < 2; ++c) {
        const uint32_t base = static_cast<uint32_t>(out.size());
        if (c == 0) first = base;
        for (Node nd : child[c]) {
            if (!nd.is_leaf()) {
                nd.a += base;
                nd.b += base;
            }
            out.push_back(nd);
        }
    }
    b.join(out[self], sp.cut_dim, first, static_cast<uint32_t>(first + child[0].size()), child_box[0],
           child_box[1], box);
}

}  // namespace

Result<KdTree> KdTree::build(size_t dim, size_t count, std::vector<double> data) {
    if (dim == 0 || count == 0) return fail("a k-d tree needs points of at least one dimension");
    if (count > 0xfffffffeull) return fail("too many points for a k-d tree");
    if (data.size() != dim * count) return fail("k-d tree data must hold dim * count values");
    KdTree t;
    t.dim_ = dim;
    t.count_ = count;
    t.perm_.resize(count);
    for (size_t i = 0; i < count; ++i) t.perm_[i] = static_cast<uint32_t>(i);
    bool finite = true;
    std::vector<Bound> box(dim);
    if (dim == 3) {
        // One pass with the running values in registers: finiteness, then
        // the box by the same compare-and-replace rule as the general loop.
        double lo[3], hi[3];
        for (size_t d = 0; d < 3; ++d) {
            lo[d] = hi[d] = data[d];
            finite &= std::fabs(data[d]) <= DBL_MAX;
        }
        size_t i = 1;
#if defined(__SSE2__)
        {  // x and y in one register (minpd/maxpd: the same rule per lane)
            __m128d lo01 = _mm_loadu_pd(lo), hi01 = lo01;
            __m128d ok01 = _mm_castsi128_pd(_mm_set1_epi64x(-1));
            const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffll));
            const __m128d largest = _mm_set1_pd(DBL_MAX);
            double lo2 = lo[2], hi2 = hi[2];
            bool ok2 = true;
            for (; i < count; ++i) {
                const double* row = data.data() + 3 * i;
                const __m128d v = _mm_loadu_pd(row);
                lo01 = _mm_min_pd(v, lo01);
                hi01 = _mm_max_pd(v, hi01);
                ok01 = _mm_and_pd(ok01, _mm_cmple_pd(_mm_and_pd(v, magnitude), largest));
                const double z = row[2];
                ok2 &= std::fabs(z) <= DBL_MAX;
                lo2 = z < lo2 ? z : lo2;
                hi2 = z > hi2 ? z : hi2;
            }
            _mm_storeu_pd(lo, lo01);
            _mm_storeu_pd(hi, hi01);
            lo[2] = lo2;
            hi[2] = hi2;
            finite &= ok2 && _mm_movemask_pd(ok01) == 3;
        }
#endif
        for (; i < count; ++i) {
            const double* row = data.data() + 3 * i;
            for (size_t d = 0; d < 3; ++d) {
                const double v = row[d];
                finite &= std::fabs(v) <= DBL_MAX;
                lo[d] = v < lo[d] ? v : lo[d];
                hi[d] = v > hi[d] ? v : hi[d];
            }
        }
        for (size_t d = 0; d < 3; ++d) box[d] = {lo[d], hi[d]};
    } else {
        for (double v : data) finite = finite && std::isfinite(v);
        for (size_t d = 0; d < dim; ++d) box[d].low = box[d].high = data[d];
        for (size_t i = 1; i < count; ++i) {
            for (size_t d = 0; d < dim; ++d) {
                const double v = data[i * dim + d];
                if (v < box[d].low) box[d].low = v;
                if (v > box[d].high) box[d].high = v;
            }
        }
    }
    t.nodes_.reserve(2 * (count / KdTree::kLeafSize) + 1);
    // The rows are permuted in place: afterwards they are the points in slot order.
    if (dim == 3) {
        // The root's box is its point ranges, taken in slot order by the
        // rule of fixed_ranges.
        KdTreeBuilder<3>::Box box3;
        KdTreeBuilder<3>::Ranges root;
        for (size_t d = 0; d < 3; ++d) {
            box3[d] = box[d];
            root.lo[d] = box[d].low;
            root.hi[d] = box[d].high;
        }
        root.known = finite;
        build_subtree<3>(data.data(), t.perm_.data(), dim, finite, 0, count, box3, 0, root, t.nodes_);
        for (size_t d = 0; d < 3; ++d) box[d] = box3[d];
    } else {
        build_subtree<0>(data.data(), t.perm_.data(), dim, finite, 0, count, box, 0, KdTreeBuilder<0>::Ranges{},
                         t.nodes_);
    }
    t.bounds_ = std::move(box);
    t.pdata_ = std::move(data);
    return t;
}

// ---------------------------------------------------------------- search

namespace {

// Capacity-k list, nearest first; a new point goes after every stored point at
// the same distance, and a point at exactly the k-th distance is not admitted.
struct KnnSet {
    uint32_t* index;
    double* dist;
    size_t cap;
    size_t count = 0;

    // `bound`: only points nearer than this are admitted (DBL_MAX: any finite
    // distance). A hybrid search starts from its squared radius, which admits
    // exactly the points below the radius that the unbounded search would keep,
    // in the same order: a point at or past the radius only ever sits behind
    // them, and a branch it prunes holds no point below the radius.
    KnnSet(uint32_t* i, double* d, size_t k, double bound = DBL_MAX) : index(i), dist(d), cap(k) {
        dist[cap - 1] = bound;
    }
    double worst() const { return dist[cap - 1]; }
    void add(uint32_t idx, double d) {
        // A full list drops its last entry, unless the new point does not
        // come before it; then the new point moves in from the free slot's end.
        double* const ds = dist;
        uint32_t* const ix = index;
        size_t g;
        if (count < cap) {
            g = count++;
        } else {
            if (!(ds[cap - 1] > d)) return;
            g = cap - 1;
        }
        while (g > 0 && ds[g - 1] > d) {
            ds[g] = ds[g - 1];
            ix[g] = ix[g - 1];
            --g;
        }
        ds[g] = d;
        ix[g] = idx;
    }
};

// KnnSet of capacity one, kept in registers: a point replaces the stored one
// only when strictly nearer, so the first met among equal distances stays.
struct NearestSet {
    uint32_t index = 0;
    double dist;
    size_t count = 0;
    explicit NearestSet(double bound) : dist(bound) {}
    double worst() const { return dist; }
    void add(uint32_t idx, double d) {
        if (d < dist) {
            index = idx;
            dist = d;
            count = 1;
        }
    }
};

struct RadiusSet {
    std::vector<stdsort::Neighbour>& hits;
    double r2;
    double worst() const { return r2; }
    void add(uint32_t idx, double d) { hits.push_back({idx, d}); }
};

}  // namespace

struct KdTreeSearch {
    // Squared distance in the library's fixed grouping.
    static inline double metric3(const double* q, const double* p) {
        const double d0 = sq(q[0] - p[0]);
        const double d1 = sq(q[1] - p[1]);
        const double d2 = sq(q[2] - p[2]);
        return (d0 + d1) + d2;
    }
    static inline double metric_n(const double* q, const double* p, size_t dim) {
        double acc = 0.0;
        size_t j = 0;
        for (; j + 3 < dim; j += 4) {
            const double a = sq(q[j] - p[j]);
            const double b = sq(q[j + 1] - p[j + 1]);
            const double c = sq(q[j + 2] - p[j + 2]);
            const double d = sq(q[j + 3] - p[j + 3]);
            acc += ((a + b) + c) + d;
        }
        for (; j < dim; ++j) acc += sq(q[j] - p[j]);
        return acc;
    }

    template <bool kDim3, class Set>
    struct Walker {
        const Node* nodes;
        const double* pdata;
        const uint32_t* perm;  // nullptr: report slots instead of point indices
        size_t dim;
        const double* q;
        double* axis;
        Set& set;

        void level(uint32_t ni, double min_dist) {
            const Node& nd = nodes[ni];
            if (nd.is_leaf()) {
                const double worst = set.worst();
#if defined(__SSE2__)
                if constexpr (kDim3) {
                    // Two points at a time: the same subtractions, squares and
                    // grouping per lane (IEEE, no contraction), so the same bits.
                    const __m128d qx = _mm_set1_pd(q[0]), qy = _mm_set1_pd(q[1]), qz = _mm_set1_pd(q[2]);
                    uint32_t i = nd.a;
                    for (; i + 1 < nd.b; i += 2) {
                        const double* p = pdata + size_t(i) * 3;
                        const __m128d a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2), c = _mm_loadu_pd(p + 4);
                        const __m128d dx = _mm_sub_pd(qx, _mm_shuffle_pd(a, b, 2));
                        const __m128d dy = _mm_sub_pd(qy, _mm_shuffle_pd(a, c, 1));
                        const __m128d dz = _mm_sub_pd(qz, _mm_shuffle_pd(b, c, 2));
                        const __m128d d =
                            _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
                        double two[2];
                        _mm_storeu_pd(two, d);
                        if (two[0] < worst) set.add(perm ? perm[i] : i, two[0]);
                        if (two[1] < worst) set.add(perm ? perm[i + 1] : i + 1, two[1]);
                    }
                    if (i < nd.b) {
                        const double d = metric3(q, pdata + size_t(i) * 3);
                        if (d < worst) set.add(perm ? perm[i] : i, d);
                    }
                    return;
                }
#endif
                for (uint32_t i = nd.a; i < nd.b; ++i) {
                    const double d = kDim3 ? metric3(q, pdata + size_t(i) * 3) : metric_n(q, pdata + size_t(i) * dim, dim);
                    if (d < worst) set.add(perm ? perm[i] : i, d);
                }
                return;
            }
            const uint32_t sd = nd.split_dim;
            const double v = q[sd];
            const double diff1 = v - nd.split_low;
            const double diff2 = v - nd.split_high;
            uint32_t best, other;
            double cut;
            if ((diff1 + diff2) < 0) {
                best = nd.a;
                other = nd.b;
                cut = sq(diff2);
            } else {
                best = nd.b;
                other = nd.a;
                cut = sq(diff1);
            }
            level(best, min_dist);
            const double saved = axis[sd];
            const double next = (min_dist + cut) - saved;
            axis[sd] = cut;
            if (set.worst() >= next) level(other, next);
            axis[sd] = saved;
        }
    };

    static double initial_distances(const KdTree& t, const double* q, double* axis) {
        double sum = 0.0;
        for (size_t i = 0; i < t.dim_; ++i) {
            axis[i] = 0.0;
            if (q[i] < t.bounds_[i].low) {
                axis[i] = sq(q[i] - t.bounds_[i].low);
                sum += axis[i];
            }
            if (q[i] > t.bounds_[i].high) {
                axis[i] = sq(q[i] - t.bounds_[i].high);
                sum += axis[i];
            }
        }
        return sum;
    }

    // The one nearest point of a 3-D tree: the recursive walk's visits and
    // pruning tests, in the same order, on the same values, with explicit
    // stacks. A branch records itself and the bound the recursion would test
    // its far child against, and descends into the near child; after a leaf
    // the recorded branches are tested innermost first, as the recursion
    // returns. Entering a far child (rare once a near point is found)
    // recomputes its side and axis distance from the branch, and records the
    // axis distance to put back when its subtree is done, as the recursion
    // does on return. The candidate stays in registers. False (set untouched)
    // when the tree is deeper than the stacks: the caller then runs the
    // recursive walk.
    static bool nearest3(const KdTree& t, const double* q, const uint32_t* perm, NearestSet& set) {
        constexpr size_t kStack = 96;
        double bound[kStack];      // far child's bound, per recorded branch
        uint32_t branch[kStack];   // the recorded branch
        uint32_t restore_at[kStack], restore_dim[kStack];
        double restore_value[kStack];
        size_t sp = 0, nr = 0, floor = 0;
        const Node* nodes = t.nodes_.data();
        const double* pdata = t.pdata_.data();
        // initial_distances with the dimension fixed (no call, no loop).
        double axis[3] = {0.0, 0.0, 0.0};
        double min_dist = 0.0;
        const Bound* box = t.bounds_.data();
        for (int d = 0; d < 3; ++d) {
            if (q[d] < box[d].low) {
                axis[d] = sq(q[d] - box[d].low);
                min_dist += axis[d];
            }
            if (q[d] > box[d].high) {
                axis[d] = sq(q[d] - box[d].high);
                min_dist += axis[d];
            }
        }
        double best = set.dist;
        uint32_t best_i = 0;
        bool found = false;
        uint32_t ni = 0;
        for (;;) {
            const Node* nd = nodes + ni;
            while (!nd->is_leaf()) {
                const uint32_t sd = nd->split_dim;
                const double v = q[sd];
                const double diff1 = v - nd->split_low;
                const double diff2 = v - nd->split_high;
                if (sp == kStack) return false;
                branch[sp] = ni;
                if ((diff1 + diff2) < 0) {
                    bound[sp++] = (min_dist + sq(diff2)) - axis[sd];
                    ni = nd->a;
                } else {
                    bound[sp++] = (min_dist + sq(diff1)) - axis[sd];
                    ni = nd->b;
                }
                nd = nodes + ni;
            }
            // Strictly nearer replaces: the first of equal distances stays.
            uint32_t i = nd->a;
            const uint32_t end = nd->b;
#if defined(__SSE2__)
            // Two points at a time, as in the recursive leaf scan (same bits).
            const __m128d qx = _mm_set1_pd(q[0]), qy = _mm_set1_pd(q[1]), qz = _mm_set1_pd(q[2]);
            for (; i + 1 < end; i += 2) {
                const double* pp = pdata + size_t(i) * 3;
                const __m128d a = _mm_loadu_pd(pp), b = _mm_loadu_pd(pp + 2), c = _mm_loadu_pd(pp + 4);
                const __m128d dx = _mm_sub_pd(qx, _mm_shuffle_pd(a, b, 2));
                const __m128d dy = _mm_sub_pd(qy, _mm_shuffle_pd(a, c, 1));
                const __m128d dz = _mm_sub_pd(qz, _mm_shuffle_pd(b, c, 2));
                const __m128d d = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
                const double d0 = _mm_cvtsd_f64(d), d1 = _mm_cvtsd_f64(_mm_unpackhi_pd(d, d));
                if (d0 < best) {
                    best = d0;
                    best_i = i;
                    found = true;
                }
                if (d1 < best) {
                    best = d1;
                    best_i = i + 1;
                    found = true;
                }
            }
#endif
            for (; i < end; ++i) {
                const double d = metric3(q, pdata + size_t(i) * 3);
                if (d < best) {
                    best = d;
                    best_i = i;
                    found = true;
                }
            }
            for (;;) {
                while (sp > floor && !(best >= bound[sp - 1])) --sp;
                if (sp > floor) break;
                if (nr == 0) {
                    if (found) {
                        set.dist = best;
                        set.index = perm ? perm[best_i] : best_i;
                        set.count = 1;
                    }
                    return true;
                }
                // A far child's subtree is done: its axis distance goes back.
                --nr;
                axis[restore_dim[nr]] = restore_value[nr];
                floor = nr ? restore_at[nr - 1] : 0;
            }
            // Enter the far child of the recorded branch on top.
            --sp;
            const Node& br = nodes[branch[sp]];
            const uint32_t sd = br.split_dim;
            const double v = q[sd];
            const double diff1 = v - br.split_low;
            const double diff2 = v - br.split_high;
            const bool low = (diff1 + diff2) < 0;
            if (nr == kStack) return false;
            restore_at[nr] = static_cast<uint32_t>(sp);
            restore_dim[nr] = sd;
            restore_value[nr++] = axis[sd];
            floor = sp;
            axis[sd] = low ? sq(diff2) : sq(diff1);
            min_dist = bound[sp];
            ni = low ? br.b : br.a;
        }
    }

    template <class Set>
    static void run(const KdTree& t, const double* q, Set& set, double* axis, bool slots = false) {
        const uint32_t* perm = slots ? nullptr : t.perm_.data();
        const double min_dist = initial_distances(t, q, axis);
        if (t.dim_ == 3) {
            Walker<true, Set> w{t.nodes_.data(), t.pdata_.data(), perm, 3, q, axis, set};
            w.level(0, min_dist);
        } else {
            Walker<false, Set> w{t.nodes_.data(), t.pdata_.data(), perm, t.dim_, q, axis, set};
            w.level(0, min_dist);
        }
    }
};

size_t KdTree::nearest_into(const double* query, double bound, uint32_t* indices, double* dist2, double* axis,
                            bool slots) const {
    NearestSet set(bound);
    if (dim_ != 3 || !KdTreeSearch::nearest3(*this, query, slots ? nullptr : perm_.data(), set))
        KdTreeSearch::run(*this, query, set, axis, slots);
    if (set.count) {
        indices[0] = set.index;
        dist2[0] = set.dist;
    }
    return set.count;
}

size_t KdTree::knn_into(const double* query, size_t k, uint32_t* indices, double* dist2, double* axis,
                        bool slots) const {
    if (k == 0) return 0;
    if (k == 1) return nearest_into(query, DBL_MAX, indices, dist2, axis, slots);
    // A capacity above the point count admits exactly the same points.
    KnnSet set(indices, dist2, std::min(k, count_));
    KdTreeSearch::run(*this, query, set, axis, slots);
    return set.count;
}

size_t KdTree::hybrid_into(const double* query, double radius, size_t max_nn, uint32_t* indices, double* dist2,
                           double* axis, bool slots) const {
    if (max_nn == 0) return 0;
    if (max_nn == 1) return nearest_into(query, radius * radius, indices, dist2, axis, slots);
    KnnSet set(indices, dist2, std::min(max_nn, count_), radius * radius);
    KdTreeSearch::run(*this, query, set, axis, slots);
    return set.count;
}

size_t KdTree::knn_search(const double* query, size_t k, std::vector<size_t>& indices,
                          std::vector<double>& dist2) const {
    indices.clear();
    dist2.clear();
    if (k == 0) return 0;
    const size_t cap = std::min(k, count_);
    Scratch& s = scratch();
    const size_t m = knn_into(query, k, grow(s.index, cap), grow(s.dist, cap), grow(s.axis, dim_));
    indices.assign(s.index.begin(), s.index.begin() + m);
    dist2.assign(s.dist.begin(), s.dist.begin() + m);
    return m;
}

size_t KdTree::radius_search(const double* query, double radius, std::vector<size_t>& indices,
                             std::vector<double>& dist2) const {
    indices.clear();
    dist2.clear();
    Scratch& s = scratch();
    std::vector<stdsort::Neighbour> hits = std::move(s.hits);
    hits.clear();
    RadiusSet set{hits, radius * radius};
    KdTreeSearch::run(*this, query, set, grow(s.axis, dim_));
    stdsort::sort_neighbours(hits);
    indices.resize(hits.size());
    dist2.resize(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        indices[i] = hits[i].index;
        dist2[i] = hits[i].dist2;
    }
    const size_t m = hits.size();
    s.hits = std::move(hits);
    return m;
}

size_t KdTree::hybrid_search(const double* query, double radius, size_t max_nn, std::vector<size_t>& indices,
                             std::vector<double>& dist2) const {
    indices.clear();
    dist2.clear();
    if (max_nn == 0) return 0;
    const size_t cap = std::min(max_nn, count_);
    Scratch& s = scratch();
    const size_t m = hybrid_into(query, radius, max_nn, grow(s.index, cap), grow(s.dist, cap), grow(s.axis, dim_));
    indices.assign(s.index.begin(), s.index.begin() + m);
    dist2.assign(s.dist.begin(), s.dist.begin() + m);
    return m;
}

// ---------------------------------------------------------------- facade

// The old tree is replaced only once the new one is built: an interrupted
// build leaves it as it was. A failed build leaves no tree.
bool KdTreeFlann::adopt(Result<KdTree> built) {
    if (built)
        tree_ = std::move(*built);
    else
        tree_.reset();
    return tree_.has_value();
}

bool KdTreeFlann::set_points(const Vec3* points, size_t n) {
    if (n == 0) {
        tree_.reset();
        return false;
    }
    std::vector<double> data(3 * n);
    for (size_t i = 0; i < n; ++i) {
        data[3 * i] = points[i][0];
        data[3 * i + 1] = points[i][1];
        data[3 * i + 2] = points[i][2];
    }
    return adopt(KdTree::build(3, n, std::move(data)));
}

bool KdTreeFlann::set_matrix_data(size_t dim, size_t n, std::vector<double> data) {
    if (dim == 0 || n == 0) {
        tree_.reset();
        return false;
    }
    return adopt(KdTree::build(dim, n, std::move(data)));
}

namespace {
Failure cannot_search(const std::optional<KdTree>& tree) {
    return fail(tree ? "the query length or a count does not fit the tree" : "no tree to search");
}
}  // namespace

Result<int32_t> KdTreeFlann::search_knn(const double* query, size_t query_len, int32_t knn,
                                        std::vector<size_t>& indices, std::vector<double>& dist2) const {
    if (!tree_ || knn < 0 || query_len != tree_->dim()) return cannot_search(tree_);
    return static_cast<int32_t>(tree_->knn_search(query, static_cast<size_t>(knn), indices, dist2));
}

Result<int32_t> KdTreeFlann::search_radius(const double* query, size_t query_len, double radius,
                                           std::vector<size_t>& indices, std::vector<double>& dist2) const {
    if (!tree_ || query_len != tree_->dim()) return cannot_search(tree_);
    return static_cast<int32_t>(tree_->radius_search(query, radius, indices, dist2));
}

Result<int32_t> KdTreeFlann::search_hybrid(const double* query, size_t query_len, double radius, int32_t max_nn,
                                           std::vector<size_t>& indices, std::vector<double>& dist2) const {
    if (!tree_ || max_nn < 0 || query_len != tree_->dim()) return cannot_search(tree_);
    return static_cast<int32_t>(tree_->hybrid_search(query, radius, static_cast<size_t>(max_nn), indices, dist2));
}

Result<int32_t> KdTreeFlann::search(const double* query, size_t query_len, const KdTreeSearchParam& param,
                                    std::vector<size_t>& indices, std::vector<double>& dist2) const {
    switch (param.kind) {
        case KdTreeSearchParam::Kind::Knn:
            return search_knn(query, query_len, param.knn, indices, dist2);
        case KdTreeSearchParam::Kind::Radius:
            return search_radius(query, query_len, param.radius, indices, dist2);
        case KdTreeSearchParam::Kind::Hybrid:
            return search_hybrid(query, query_len, param.radius, param.max_nn, indices, dist2);
    }
    return fail("unknown search kind");
}

}  // namespace ombrix
