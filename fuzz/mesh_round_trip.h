// Shared body of the mesh-format fuzz targets: read the input, check that
// every triangle names an existing vertex, then write what was read as text
// and read it back, expecting the same triangles over the same coordinates.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/geometry/mesh.h"
#include "core/io/formats.h"

namespace ombrix::fuzz {

template <class Read, class Write>
int mesh_round_trip(const uint8_t* data, size_t size, Read read, Write write) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto mesh = read(bytes);
    if (!mesh) return 0;
    const TriangleMesh& m = *mesh;
    for (const Vec3i& t : m.triangles)
        for (int k = 0; k < 3; ++k)
            if (t[k] < 0 || static_cast<size_t>(t[k]) >= m.vertices.size()) std::abort();
    if (m.vertices.empty()) return 0;
    io::WriteOptions o;
    o.ascii = true;  // decimal text round-trips every double
    auto image = write(m, o);
    if (!image) std::abort();
    auto again = read(*image);
    if (!again || again->triangles.size() != m.triangles.size()) std::abort();
    for (size_t t = 0; t < m.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const Vec3& a = m.vertices[m.triangles[t][k]];
            const Vec3& b = again->vertices[again->triangles[t][k]];
            for (int c = 0; c < 3; ++c)  // equal bits, or both NaN (text keeps no payload)
                if (std::memcmp(&a[c], &b[c], 8) != 0 && !(std::isnan(a[c]) && std::isnan(b[c]))) std::abort();
        }
    return 0;
}

}  // namespace ombrix::fuzz
