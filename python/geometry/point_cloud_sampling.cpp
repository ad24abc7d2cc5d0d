// PointCloud members for down-sampling and bounds: voxel_down_sample and
// get_axis_aligned_bounding_box (joined into the class by point_cloud.cpp).
#include <utility>

#include "binding/args.h"
#include "binding/borrow.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/nogil.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/geometry/voxel_down_sample.h"
#include "geometry/geometry_methods.h"
#include "geometry/geometry_objects.h"

namespace ombrix::py {

namespace {

// This is an unchecked cast. self must be laid out as PyPointCloud.
PyPointCloud* pc(PyObject* o) { return reinterpret_cast<PyPointCloud*>(o); }

constexpr auto kVoxelDownSample = method(
    "voxel_down_sample", {required("voxel_size", "float", "Edge length of the cubic voxels, in the cloud's units.")},
    {.summary = "A new cloud with one point per occupied voxel of a grid anchored at the cloud's minimum bound: "
                "the mean of the voxel's points, with the mean normal and colour where the cloud has one per "
                "point. The order of the voxels is fixed, so the result is reproducible bit for bit.",
     .returns = "PointCloud: the down-sampled cloud.",
     .raises = "TypeError: voxel_size is not a number.\n"
               "RuntimeError: voxel_size is not positive (\"[VoxelDownSample] voxel_size must be positive.\"), "
               "or too small for the cloud's extent, or the cloud is in use by another thread.",
     .example = ">>> down = pcd.voxel_down_sample(voxel_size=0.05)"});

PyObject* pc_voxel_down_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kVoxelDownSample, args, nargs, kwnames);
    double voxel_size;
    if (!a || !a.get(0, &voxel_size)) return nullptr;
    // A read borrow is enough because down-sampling only reads the source. It stays held while the
    // core runs without the GIL, so no other thread can modify the cloud meanwhile.
    ReadBorrow b(pc(self)->flag);
    if (!b) return nullptr;
    auto r = without_gil(PyExc_RuntimeError, [&] { return voxel_down_sample(pc(self)->value, voxel_size); });
    // The source is no longer needed once the core returns, so the borrow ends here, before the
    // result is checked and wrapped.
    b.release();
    if (!r) return nullptr;
    // r holds the down-sampled cloud, which is moved into a new base-class PointCloud object.
    return wrap_point_cloud(std::move(*r));
}

}  // namespace

// The bounding box is computed from the points array only; normals and colours play no part.
PyMethodDef point_cloud_sampling_methods[] = {
    OMBRIX_DEF(kVoxelDownSample, pc_voxel_down_sample),
    OMBRIX_DEF(geom::kGetAxisAlignedBoundingBox, (geom::bounding_box<PyPointCloud, &PointCloud::points>)),
    OMBRIX_END,
};

}  // namespace ombrix::py
