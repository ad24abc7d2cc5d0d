// The abstract geometry bases: Geometry (with the geometry-type constants),
// Geometry3D (with the eight rotation-matrix static methods), Geometry2D and
// MeshBase.
#include <string>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/geometry/geometry3d.h"
#include "module/enums.h"

namespace ombrix::py {

namespace {

// ---- declarations ----

constexpr Param kAnglesParam =
    required("rotation", "(3,) array_like of float", "The three angles in radians, in the order of the name's axes.");
// Shared by all eight static methods below, since each returns a 3x3 float64 array made by
// array_from_m3.
constexpr const char* kRotationReturns = "numpy.ndarray: the (3, 3) float64 rotation matrix.";
// Used by the six Euler declarations and the axis-angle one; the quaternion declaration has its
// own text because it takes four numbers and can also raise ValueError.
constexpr const char* kVectorRaises = "TypeError: rotation is not 3 numbers (\"expected 3-vector\").";

// R_a(r[0]) @ R_b(r[1]) @ R_c(r[2]) for the axes a, b, c of the name.
#define OMBRIX_EULER_DECL(id, axes, ex)                                                            \
    constexpr auto id = static_method(                                                                  \
        "get_rotation_matrix_from_" #axes, {kAnglesParam},                                              \
        {.summary = "The rotation R_" #axes "(rotation) = (R_a(r[0]) @ R_b(r[1])) @ R_c(r[2]), where a, b, c " \
                    "are the letters of " #axes " and R_x, R_y, R_z turn counter-clockwise about the axes.",   \
         .returns = kRotationReturns,                                                                   \
         .raises = kVectorRaises,                                                                       \
         .example = ex});
// Each use defines a constexpr declaration whose name is get_rotation_matrix_from_ followed by the
// three letters, which euler<D> later reads back; only the xyz form carries an example, the others
// pass nullptr.
OMBRIX_EULER_DECL(kFromXyz, xyz, ">>> geometry.get_rotation_matrix_from_xyz((0.0, 0.0, numpy.pi / 2)).round(3)\n"
                                 "array([[ 0., -1.,  0.],\n       [ 1.,  0.,  0.],\n       [ 0.,  0.,  1.]])")
OMBRIX_EULER_DECL(kFromYzx, yzx, nullptr)
OMBRIX_EULER_DECL(kFromZxy, zxy, nullptr)
OMBRIX_EULER_DECL(kFromXzy, xzy, nullptr)
OMBRIX_EULER_DECL(kFromZyx, zyx, nullptr)
OMBRIX_EULER_DECL(kFromYxz, yxz, nullptr)
#undef OMBRIX_EULER_DECL

constexpr auto kFromAxisAngle = static_method(
    "get_rotation_matrix_from_axis_angle",
    {required("rotation", "(3,) array_like of float",
              "The axis scaled by the angle in radians (right-hand rule).")},
    {.summary = "The rotation about an axis by an angle (Rodrigues' formula); the identity when |rotation| <= "
                "1e-12 or it holds a NaN.",
     .returns = kRotationReturns,
     .raises = kVectorRaises,
     .example = ">>> geometry.get_rotation_matrix_from_axis_angle((0.0, 0.0, numpy.pi))"});

// Declared apart from the Euler macro because it takes a 4-vector and, unlike the others, can fail
// after the argument has been converted.
constexpr auto kFromQuaternion = static_method(
    "get_rotation_matrix_from_quaternion",
    {required("rotation", "(4,) array_like of float", "The quaternion (w, x, y, z); it is normalised first.")},
    {.summary = "The rotation of a quaternion.",
     .returns = kRotationReturns,
     .raises = "TypeError: rotation is not 4 numbers (\"expected 4-vector\").\n"
               "ValueError: \"quaternion must be finite and have non-zero norm\" (a NaN or infinite component, a zero "
               "norm, or a norm too large for float64).",
     .example = ">>> geometry.get_rotation_matrix_from_quaternion((1.0, 0.0, 0.0, 0.0))"});

// The four class declarations below hold only documentation; their doc_text is passed to the build
// functions further down.
constexpr auto kGeometry = class_without_signature(
    "Geometry", {.summary = "Base of every geometry class; not instantiated itself. Geometry.Type is the "
                            "GeometryType enum, and Geometry.Unspecified, PointCloud, VoxelGrid and TriangleMesh "
                            "are its values."});
constexpr auto kGeometry3D = class_without_signature(
    "Geometry3D", {.summary = "Base of the 3-D geometry classes (PointCloud, TriangleMesh, VoxelGrid, "
                              "AxisAlignedBoundingBox); not instantiated itself. Holds the rotation-matrix helpers "
                              "as static methods."});
constexpr auto kGeometry2D =
    class_without_signature("Geometry2D", {.summary = "Base of 2-D geometry classes; not instantiated itself."});
constexpr auto kMeshBase =
    class_without_signature("MeshBase", {.summary = "Base of the mesh classes (TriangleMesh); not instantiated "
                                                    "itself."});

// ---- implementations ----

template <const auto& D>
PyObject* euler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Parses against the same declaration D that the method table pairs with this instantiation,
    // so argument names and errors match the documented signature.
    Args a(D, args, nargs, kw);
    if (!a) return nullptr;
    Vec3 r;
    // Worked example: for get_rotation_matrix_from_zyx the name is 28 characters long, so the
    // pointer below starts at offset 25 and hands zyx to rotation_from_euler.
    if (!v3_from_any(a[0], &r)) return nullptr;
    // The axis letters are the last three of the name.
    return array_from_m3(rotation_from_euler(D.name + std::char_traits<char>::length(D.name) - 3, r));
}

// Same path as euler, with one fixed declaration and the axis-angle vector passed straight to
// rotation_from_axis_angle.
PyObject* rot_axis_angle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kFromAxisAngle, args, nargs, kw);
    if (!a) return nullptr;
    Vec3 r;
    if (!v3_from_any(a[0], &r)) return nullptr;
    return array_from_m3(rotation_from_axis_angle(r));
}

PyObject* rot_quaternion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kFromQuaternion, args, nargs, kw);
    if (!a) return nullptr;
    Vec4 q;
    // A wrong size or type fails here with the conversion's exception, before any check of the
    // quaternion's values.
    if (!v4_from_any(a[0], &q)) return nullptr;
    Result<Mat3> m = rotation_from_quaternion(q);
    // The error text held by the Result becomes the ValueError message; the Result is dereferenced
    // only on success.
    if (!m) {
        PyErr_SetString(PyExc_ValueError, m.error().c_str());
        return nullptr;
    }
    return array_from_m3(*m);
}

// Attached to Geometry3D through Py_tp_methods; each Euler entry uses the euler template
// instantiated with its own declaration, and OMBRIX_END closes the table.
PyMethodDef geometry3d_methods[] = {
    OMBRIX_DEF(kFromXyz, euler<kFromXyz>),
    OMBRIX_DEF(kFromYzx, euler<kFromYzx>),
    OMBRIX_DEF(kFromZxy, euler<kFromZxy>),
    OMBRIX_DEF(kFromXzy, euler<kFromXzy>),
    OMBRIX_DEF(kFromZyx, euler<kFromZyx>),
    OMBRIX_DEF(kFromYxz, euler<kFromYxz>),
    OMBRIX_DEF(kFromAxisAngle, rot_axis_angle),
    OMBRIX_DEF(kFromQuaternion, rot_quaternion),
    OMBRIX_END,
};

PyTypeObject* build_geometry() {
    // The GeometryType enum type is built first because it becomes Geometry.Type and its values
    // become the class constants.
    PyTypeObject* gt = geometry_type_type();
    if (!gt) return nullptr;
    PyTypeObject* t = plain_type("ombrix.cpu.pybind.geometry.Geometry", doc_text(kGeometry), nullptr, true, false);
    if (!t) return nullptr;
    // Parallel arrays read by the same index, so names[i] gets new_geometry_type(values[i]); for
    // example TriangleMesh gets 6. The loop bound of 4 must match both arrays.
    static const char* const names[] = {"Unspecified", "PointCloud", "VoxelGrid", "TriangleMesh"};
    static const int32_t values[] = {0, 1, 2, 6};
    for (int i = 0; i < 4; ++i) {
        PyObject* m = new_geometry_type(values[i]);
        // m may be null here, hence Py_XDECREF; on failure the half-built type is released too. On
        // success SetAttrString holds its own reference, so m is dropped after it.
        if (!m || PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), names[i], m) < 0) {
            Py_XDECREF(m);
            Py_DECREF(t);
            return nullptr;
        }
        Py_DECREF(m);
    }
    // The attribute holds the enum type object itself, not one of its values.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), "Type", reinterpret_cast<PyObject*>(gt)) < 0) {
        Py_DECREF(t);
        return nullptr;
    }
    return t;
}

// Asking geometry_type() for the base means Geometry exists before this type is made.
PyTypeObject* build_geometry3d() {
    PyTypeObject* base = geometry_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.Geometry3D";
    d.doc = doc_text(kGeometry3D);
    d.base = base;
    d.subclassable = true;
    d.constructible = false;
    // The only shared base that carries methods; its subclasses inherit the rotation helpers.
    d.slots = {{Py_tp_methods, geometry3d_methods}};
    return make_type(d);
}

PyTypeObject* build_geometry2d() {
    // A null base means the getter failed with an exception set, which is passed on as nullptr.
    PyTypeObject* base = geometry_type();
    return base ? plain_type("ombrix.cpu.pybind.geometry.Geometry2D", doc_text(kGeometry2D), base, true, false) : nullptr;
}

PyTypeObject* build_mesh_base() {
    // MeshBase derives from Geometry3D, not from Geometry directly.
    PyTypeObject* base = geometry3d_type();
    return base ? plain_type("ombrix.cpu.pybind.geometry.MeshBase", doc_text(kMeshBase), base, true, false) : nullptr;
}

}  // namespace

// Defines the getters, such as geometry_type and geometry3d_type, that the build functions above
// call to find their bases.
OMBRIX_TYPE_GETTER(geometry_type, build_geometry)
OMBRIX_TYPE_GETTER(geometry3d_type, build_geometry3d)
OMBRIX_TYPE_GETTER(geometry2d_type, build_geometry2d)
OMBRIX_TYPE_GETTER(mesh_base_type, build_mesh_base)

}  // namespace ombrix::py
