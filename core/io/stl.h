// STL meshes, binary (80-byte header, a triangle count, 50 bytes per facet)
// and ASCII ("solid" ... "facet normal" ... "vertex" x3 ... "endsolid").
// Every facet carries its own three corners: corners with exactly the same
// coordinate bits become one vertex, numbered in order of first appearance.
// Facet normals become the triangle normals.
#pragma once
#include <string>
#include <string_view>

#include "core/geometry/mesh.h"
#include "core/io/formats.h"
#include "core/result.h"

namespace ombrix::io {

Result<TriangleMesh> read_stl_file(std::string_view bytes);
// Binary (float32 coordinates) unless options.ascii (shortest round-trip
// decimal text). Facet normals: the mesh's triangle normals when it has one
// per triangle, else computed from the corners.
Result<std::string> write_stl_mesh(const TriangleMesh& mesh, const WriteOptions& options);
FileGeometry probe_stl(std::string_view bytes);

}  // namespace ombrix::io
