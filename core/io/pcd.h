// PCD, the point-cloud format of the common C++ point-cloud tools: a text
// header (VERSION 0.5-0.7, FIELDS, SIZE, TYPE, COUNT, WIDTH, HEIGHT,
// VIEWPOINT, POINTS, DATA) and an ascii, binary or binary_compressed body.
// Fields x y z, normal_x normal_y normal_z and rgb / rgba (0x00RRGGBB packed
// in 4 bytes, float or unsigned) are read; any other field is skipped by size.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/geometry/point_cloud.h"
#include "core/io/formats.h"
#include "core/result.h"

namespace ombrix::io {

struct PcdField {
    std::string name;
    char type = 'F';     // 'F' float, 'I' signed, 'U' unsigned
    uint32_t size = 4;   // bytes per value
    uint32_t count = 1;  // values per point
};

enum class PcdData { Ascii, Binary, BinaryCompressed };

struct PcdHeader {
    std::vector<PcdField> fields;
    uint64_t width = 0, height = 0, points = 0;
    PcdData data = PcdData::Ascii;
    size_t body_offset = 0;  // first byte after the DATA line
    uint64_t point_size = 0;  // bytes of one point in a binary body
};

Result<PcdHeader> parse_pcd_header(std::string_view bytes);

// Organised clouds (HEIGHT > 1) come row after row, their NaN points kept.
Result<PointCloud> read_pcd_file(std::string_view bytes);

// Fields x y z (+ normal_x.. when there is one normal per point, + rgb when
// there is one colour per point). Coordinates and normals are stored as
// float32 (the format's custom) unless options.float64; DATA ascii when
// options.ascii, binary_compressed when options.compressed, else binary.
Result<std::string> write_pcd_cloud(const PointCloud& cloud, const WriteOptions& options);

FileGeometry probe_pcd(std::string_view bytes);

}  // namespace ombrix::io
