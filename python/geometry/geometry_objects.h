// Object layouts of the Python geometry classes that views and other modules
// reach into, and constructors of new Python objects from core records.
#pragma once
#include "binding/types.h"
#include "core/geometry/mesh.h"
#include "core/geometry/point_cloud.h"
#include "module/shared_buffers.h"

namespace ombrix::py {

// The record, and the bookkeeping of the attribute buffers NumPy arrays share.
struct PyPointCloud : Obj<PointCloud> {
    SharedBuffers shared;
};

struct PyTriangleMesh : Obj<TriangleMesh> {
    SharedBuffers shared;
};

// New PointCloud / TriangleMesh objects (the base classes) taking over a record.
PyObject* wrap_point_cloud(PointCloud&& cloud);
PyObject* wrap_triangle_mesh(TriangleMesh&& mesh);

}  // namespace ombrix::py
