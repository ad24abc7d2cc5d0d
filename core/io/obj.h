// Wavefront OBJ meshes: "v x y z [r g b]", "vn", and "f" polygons whose
// corners are "v", "v/t", "v//n" or "v/t/n" (negative numbers count back from
// the last vertex). Polygons are triangulated as the PLY reader does; a
// corner's normal becomes its vertex's normal. Other statements are ignored.
#pragma once
#include <string>
#include <string_view>

#include "core/geometry/mesh.h"
#include "core/io/formats.h"
#include "core/result.h"

namespace ombrix::io {

Result<TriangleMesh> read_obj_file(std::string_view bytes);
// "v" lines (with colours when options.colors and one per vertex), "vn"
// lines when options.normals and one per vertex, then "f" lines.
Result<std::string> write_obj_mesh(const TriangleMesh& mesh, const WriteOptions& options);
FileGeometry probe_obj(std::string_view bytes);

}  // namespace ombrix::io
