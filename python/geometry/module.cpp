// The geometry module: its classes and the rotation helpers, in registration order.
#include "binding/module.h"
#include "binding/ref.h"
#include "module/classes.h"

namespace ombrix::py {

// Registers the fifteen geometry classes on m, then exposes the eight rotation helpers as module
// attributes. It returns false as soon as any step fails, so later steps never run on a half-built
// module.
bool fill_geometry(PyObject* m) {
    if (!add_types(m, {geometry_type_type, geometry_type, geometry3d_type, geometry2d_type, point_cloud_type,
                       axis_aligned_bounding_box_type, kdtree_search_param_type, kdtree_search_param_knn_type,
                       kdtree_search_param_radius_type, kdtree_search_param_hybrid_type, kdtree_flann_type,
                       mesh_base_type, triangle_mesh_type, voxel_type, voxel_grid_type}))
        return false;
    // The module functions are the very static methods of Geometry3D.
    static const char* const rot[] = {"get_rotation_matrix_from_xyz",        "get_rotation_matrix_from_yzx",
                                      "get_rotation_matrix_from_zxy",        "get_rotation_matrix_from_xzy",
                                      "get_rotation_matrix_from_zyx",        "get_rotation_matrix_from_yxz",
                                      "get_rotation_matrix_from_axis_angle", "get_rotation_matrix_from_quaternion"};
    // Each helper is looked up by name on Geometry3D. The module function is therefore the same
    // object as the static method, not a second wrapper.
    for (const char* name : rot) {
        // The lookup runs after add_types, which has already built Geometry3D. fn holds the new
        // reference returned by the lookup.
        Ref fn(PyObject_GetAttrString(reinterpret_cast<PyObject*>(geometry3d_type()), name));
        if (!add(m, name, fn.get())) return false;
    }
    return true;
}

}  // namespace ombrix::py
