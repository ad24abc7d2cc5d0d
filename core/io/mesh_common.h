// Pieces the mesh formats share: merging corners by the exact bits of their
// coordinates, polygon lists triangulated as the PLY reader does, and the
// index check of the writers.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/geometry/mesh.h"
#include "core/io/ply.h"
#include "core/result.h"

namespace ombrix::io {

// Gives each distinct key (a fixed-size array of words) an index in order of
// first appearance. Open addressing over a power-of-two table kept at most half full.
template <class Key>
class ExactMerge {
public:
    explicit ExactMerge(size_t expected) {
        size_t cap = 16;
        while (cap < 2 * expected) cap *= 2;
        slots_.assign(cap, UINT32_MAX);
        keys.reserve(expected);
    }
    uint32_t insert(const Key& k) {
        if (2 * (keys.size() + 1) > slots_.size()) grow();
        size_t mask = slots_.size() - 1, i = hash(k) & mask;
        for (;; i = (i + 1) & mask) {
            const uint32_t s = slots_[i];
            if (s == UINT32_MAX) {
                slots_[i] = static_cast<uint32_t>(keys.size());
                keys.push_back(k);
                return slots_[i];
            }
            if (std::memcmp(&keys[s], &k, sizeof(Key)) == 0) return s;
        }
    }
    std::vector<Key> keys;

private:
    static size_t hash(const Key& k) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (auto w : k) {
            h ^= static_cast<uint64_t>(w);
            h *= 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        return static_cast<size_t>(h);
    }
    void grow() {
        std::vector<uint32_t> old(slots_.size() * 2, UINT32_MAX);
        slots_.swap(old);
        const size_t mask = slots_.size() - 1;
        for (uint32_t id = 0; id < keys.size(); ++id) {
            size_t i = hash(keys[id]) & mask;
            while (slots_[i] != UINT32_MAX) i = (i + 1) & mask;
            slots_[i] = id;
        }
    }
    std::vector<uint32_t> slots_;
};

// Polygons kept flat: all corners, where each polygon ends, and a label for
// reasons (a line number, or a face number).
struct PolygonList {
    std::vector<uint32_t> corners;
    std::vector<size_t> ends;
    std::vector<uint64_t> labels;
    void add(const uint32_t* c, size_t m, uint64_t label) {
        corners.insert(corners.end(), c, c + m);
        ends.push_back(corners.size());
        labels.push_back(label);
    }
};

// Triangulates every polygon in order into mesh.triangles; `what` names the
// label ("line", "face") in the reason, `base` the first vertex number of the
// format (OBJ counts from 1).
inline Status triangulate_polygons(const PolygonList& polys, TriangleMesh& mesh, size_t file_size, const char* what,
                                   uint64_t base) {
    uint64_t budget = (uint64_t{1} << 27) + 128 * static_cast<uint64_t>(file_size);
    size_t start = 0;
    mesh.triangles.reserve(polys.ends.size());
    for (size_t p = 0; p < polys.ends.size(); ++p) {
        const size_t end = polys.ends[p], m = end - start;
        const std::string where = std::string(what) + " " + std::to_string(polys.labels[p]) + ": ";
        if (m < 3) return fail(where + "a face needs at least 3 corners, this one has " + std::to_string(m));
        for (size_t k = start; k < end; ++k)
            if (polys.corners[k] >= mesh.vertices.size())
                return fail(where + "vertex " + std::to_string(polys.corners[k] + base) + " does not exist (" +
                            std::to_string(mesh.vertices.size()) + " vertices)");
        if (!triangulate_polygon(polys.corners.data() + start, m, mesh.vertices, mesh.triangles, budget))
            return fail(where + "the polygon cannot be split into triangles (its corners are collinear or it "
                                "folds over itself)");
        start = end;
    }
    return {};
}

// Writers refuse triangles that name missing vertices.
inline Status check_triangles(const TriangleMesh& mesh) {
    const size_t n = mesh.vertices.size();
    for (size_t t = 0; t < mesh.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k)
            if (mesh.triangles[t][k] < 0 || static_cast<size_t>(mesh.triangles[t][k]) >= n)
                return fail("triangle " + std::to_string(t) + " refers to vertex " + std::to_string(mesh.triangles[t][k]) +
                            " of " + std::to_string(n));
    return {};
}

}  // namespace ombrix::io
