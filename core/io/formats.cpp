/*
 * Holds the table of the six formats and maps a path or an explicit name to its row.
 * format_from_filename turns "auto" into a lower-cased extension, and find_format scans the rows
 * in table order, comparing the key with each row's name for an explicit format or with its
 * extensions otherwise; the first match wins. A nullptr reader, writer or probe in a row tells the
 * callers in io.cpp that the format cannot hold that geometry or needs no probing.
 */
#include "core/io/formats.h"

#include "core/io/obj.h"
#include "core/io/off.h"
#include "core/io/pcd.h"
#include "core/io/ply.h"
#include "core/io/stl.h"
#include "core/io/xyz.h"

namespace ombrix::io {

namespace {

// Each extension list is its own array so that a row's span can refer to it; each one here holds a
// single lower-case extension without the dot.
constexpr std::string_view kXyzExt[] = {"xyz"};
constexpr std::string_view kPlyExt[] = {"ply"};
constexpr std::string_view kPcdExt[] = {"pcd"};
constexpr std::string_view kObjExt[] = {"obj"};
constexpr std::string_view kStlExt[] = {"stl"};
constexpr std::string_view kOffExt[] = {"off"};

// Points with optional normals and colours; kMesh adds triangles, while the XYZ row holds points
// only and the STL row points and triangles only.
constexpr uint32_t kCloud = kHoldsPoints | kHoldsNormals | kHoldsColors;
constexpr uint32_t kMesh = kCloud | kHoldsTriangles;

// name, extensions, holds, read cloud, read mesh, write cloud, write mesh, probe
const FileFormat kFormats[] = {
    {"xyz", kXyzExt, kHoldsPoints, read_xyz_file, nullptr, write_xyz_cloud, nullptr, nullptr},
    {"ply", kPlyExt, kMesh, read_point_cloud_from_ply_file, read_triangle_mesh_from_ply_file, write_ply_cloud,
     write_ply_mesh, probe_ply},
    {"pcd", kPcdExt, kCloud, read_pcd_file, nullptr, write_pcd_cloud, nullptr, probe_pcd},
    {"obj", kObjExt, kMesh, nullptr, read_obj_file, nullptr, write_obj_mesh, probe_obj},
    {"stl", kStlExt, kHoldsPoints | kHoldsTriangles, nullptr, read_stl_file, nullptr, write_stl_mesh, probe_stl},
    {"off", kOffExt, kMesh, nullptr, read_off_file, nullptr, write_off_mesh, probe_off},
};

}  // namespace

std::span<const FileFormat> file_formats() { return kFormats; }

std::string format_from_filename(std::string_view filename, std::string_view format) {
    // Any other string, including "AUTO" or "", comes back unchanged and is then matched against
    // the names case-sensitively.
    if (format != "auto") return std::string(format);
    size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return std::string();
    // The text after the last dot of the whole path: "scans/Room.PLY" gives "ply", while
    // "a.b/file" gives "b/file", which matches no extension.
    std::string ext(filename.substr(dot + 1));
    // Lower-casing only ASCII letters is enough: the result is only ever
    // compared with the format names, and no other character lower-cases
    // to a letter of those names.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

const FileFormat* find_format(std::string_view path, std::string_view format) {
    // An explicit format is matched only against names and "auto" only against extensions, so
    // format "PLY" finds nothing.
    const bool by_extension = format == "auto";
    const std::string key = format_from_filename(path, format);
    for (const FileFormat& f : kFormats) {
        if (!by_extension) {
            if (f.name == key) return &f;
            continue;
        }
        for (std::string_view e : f.extensions)
            if (e == key) return &f;
    }
    return nullptr;
}

}  // namespace ombrix::io
