// libFuzzer target: PCD header and body parsing (ascii, binary,
// binary_compressed through the LZF decoder), and a float64 write/read round
// trip of whatever was read in each of the three encodings.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/io/lzf.h"
#include "core/io/pcd.h"

using namespace ombrix;
using namespace ombrix::io;

namespace {

// Equal bits, or both NaN (text keeps no NaN payload).
bool same_values(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        for (int c = 0; c < 3; ++c)
            if (std::memcmp(&a[i][c], &b[i][c], 8) != 0 && !(std::isnan(a[i][c]) && std::isnan(b[i][c])))
                return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The decoder alone, on the raw input, with an output size from its first byte.
    {
        std::vector<unsigned char> out(size ? data[0] * 4u : 0u);
        size_t where = 0;
        (void)lzf_decompress(bytes.substr(size ? 1 : 0), out.data(), out.size(), &where);
        if (where > size) std::abort();
        std::string packed;
        lzf_compress(bytes, packed);
        std::vector<unsigned char> back(size);
        if (!lzf_decompress(packed, back.data(), size, &where) || (size && std::memcmp(back.data(), data, size)))
            std::abort();
    }
    auto h = parse_pcd_header(bytes);
    if (h && h->body_offset > size) std::abort();
    auto cloud = read_pcd_file(bytes);
    if (!cloud || cloud->points.empty()) return 0;
    if (h->points != cloud->points.size()) std::abort();
    for (int mode = 0; mode < 3; ++mode) {
        WriteOptions o;
        o.float64 = true;
        o.ascii = mode == 1;
        o.compressed = mode == 2;
        auto image = write_pcd_cloud(*cloud, o);
        if (!image) std::abort();
        auto again = read_pcd_file(*image);
        if (!again || !same_values(again->points, cloud->points)) std::abort();
        if (cloud->has_normals() && !same_values(again->normals, cloud->normals)) std::abort();
    }
    return 0;
}
