// OFF meshes (Geomview): a keyword line OFF, NOFF, COFF or CNOFF, the counts
// "vertices faces edges", one vertex per line (x y z, then nx ny nz with N,
// then r g b [a] with C: integers 0-255 or decimals 0-1), then one face per
// line ("k i1 ... ik", 0-based, any trailing face colour ignored). Comments
// run from "#" to the end of the line. Polygons are triangulated as the PLY
// reader does.
#pragma once
#include <string>
#include <string_view>

#include "core/geometry/mesh.h"
#include "core/io/formats.h"
#include "core/result.h"

namespace ombrix::io {

Result<TriangleMesh> read_off_file(std::string_view bytes);
// OFF, or NOFF / COFF / CNOFF when normals (options.normals) or colours
// (options.colors, written as decimals with alpha 1) go with the vertices.
Result<std::string> write_off_mesh(const TriangleMesh& mesh, const WriteOptions& options);
FileGeometry probe_off(std::string_view bytes);

}  // namespace ombrix::io
