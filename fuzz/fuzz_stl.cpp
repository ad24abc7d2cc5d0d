// libFuzzer target: the STL mesh reader, and a write/read round trip of
// whatever was read (every triangle index in range, vertices kept).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/io/stl.h"

using namespace ombrix;
using namespace ombrix::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto mesh = read_stl_file(bytes);
    if (!mesh) return 0;
    const TriangleMesh& m = *mesh;
    for (const Vec3i& t : m.triangles)
        for (int k = 0; k < 3; ++k)
            if (t[k] < 0 || static_cast<size_t>(t[k]) >= m.vertices.size()) std::abort();
    if (m.vertices.empty()) return 0;
    WriteOptions o;
    o.ascii = true;  // decimal text round-trips every double
    auto image = write_stl_mesh(m, o);
    if (!image) std::abort();
    auto again = read_stl_file(*image);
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
