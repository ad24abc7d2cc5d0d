// The table of file formats: one row per format, naming what the format can
// hold and the functions that read and write it. The io module functions,
// ombrix.load/save and the command-line tool all find formats here; adding a
// format is one reader/writer file pair and one row.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/geometry/mesh.h"
#include "core/geometry/point_cloud.h"
#include "core/result.h"

namespace ombrix::io {

enum class FileGeometry : int32_t {
    ContentsUnknown = 0,
    ContainsPoints = 1,
    ContainsLines = 2,
    ContainsTriangles = 4,
};

// What a format can hold (bit flags of FileFormat::holds).
enum Holds : uint32_t {
    kHoldsPoints = 1,
    kHoldsNormals = 2,
    kHoldsColors = 4,
    kHoldsTriangles = 8,
};

// Choices a writer may honour; each format says which ones it reads.
struct WriteOptions {
    bool ascii = false;       // text encoding where the format has one (PLY, PCD, STL)
    bool compressed = false;  // PCD: binary_compressed
    bool normals = true;      // meshes: vertex normals when there is one per vertex
    bool colors = true;       // meshes: vertex colours when there is one per vertex
    bool float64 = false;     // PCD: coordinates and normals as TYPE F SIZE 8 (exact round trip)
};

// Readers take the whole file and give the geometry or the reason it cannot
// be read; writers give the whole file image or the reason there is none.
using CloudReader = Result<PointCloud> (*)(std::string_view bytes);
using MeshReader = Result<TriangleMesh> (*)(std::string_view bytes);
using CloudWriter = Result<std::string> (*)(const PointCloud& cloud, const WriteOptions& options);
using MeshWriter = Result<std::string> (*)(const TriangleMesh& mesh, const WriteOptions& options);
// What read_file_geometry_type answers from the file's bytes.
using GeometryProbe = FileGeometry (*)(std::string_view bytes);

struct FileFormat {
    std::string_view name;                   // the explicit format name ("pcd")
    std::span<const std::string_view> extensions;  // lower-case, without the dot
    uint32_t holds;                          // Holds flags
    CloudReader read_cloud;                  // nullptr: not a point-cloud format for io.read_point_cloud
    MeshReader read_mesh;                    // nullptr: no faces (ombrix.load reads a cloud)
    CloudWriter write_cloud;
    MeshWriter write_mesh;
    GeometryProbe probe;                     // nullptr: CONTAINS_POINTS without opening the file
};

std::span<const FileFormat> file_formats();

// `format` unless it is exactly "auto"; then the lower-cased text after the
// last "." of the whole path ("" when there is none).
std::string format_from_filename(std::string_view filename, std::string_view format);

// The row for a format name, or for the extension of `path` when `format` is
// "auto"; nullptr when none matches (names are case-sensitive).
const FileFormat* find_format(std::string_view path, std::string_view format);

}  // namespace ombrix::io
