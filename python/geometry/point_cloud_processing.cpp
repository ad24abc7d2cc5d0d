// PointCloud methods that estimate and orient normals. Each converts its
// arguments, borrows the cloud for writing, sizes the normal array while it
// still holds the GIL (NumPy arrays may share it), and runs the core without
// the GIL; the core's refusals are raised as RuntimeError.
#include <utility>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/nogil.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/geometry/normals.h"
#include "core/geometry/orient_tangent_plane.h"
#include "geometry/geometry_objects.h"
#include "geometry/kdtree_objects.h"

namespace ombrix::py {
namespace {

constexpr const char* kOrientRaises =
    "TypeError: an argument has the wrong type or size.\n"
    "RuntimeError: the cloud has no normals (\"No normals in the PointCloud. Call EstimateNormals() first.\"), "
    "or it is in use by another thread.";

constexpr auto kEstimateNormals = method(
    "estimate_normals",
    {optional("search_param", "None", "KDTreeSearchParam or None",
              "The neighbourhood of each point (the point itself counts): KDTreeSearchParamKNN, "
              "KDTreeSearchParamRadius or KDTreeSearchParamHybrid; None: KDTreeSearchParamKNN(30)."),
     optional("fast_normal_computation", "True", "bool",
              "True: the closed-form 3x3 eigen solver; False: the iterative one.")},
    {.summary = "Gives every point a unit normal: the direction of least variance of its neighbourhood's "
                "covariance. Fewer than three neighbours, or a direction that cannot be determined, give "
                "(0, 0, 1). When the cloud already has one normal per point, each new normal takes the sign that "
                "agrees with the old one; otherwise the signs are arbitrary (orient them afterwards). Runs in "
                "parallel; the result does not depend on the thread count. Ctrl-C interrupts it.",
     .raises = "TypeError: search_param is not a KDTreeSearchParam, or fast_normal_computation is not a bool.\n"
               "RuntimeError: the cloud is in use by another thread.\n"
               "MemoryError: not enough memory for the search structures.\n"
               "KeyboardInterrupt: Ctrl-C during the computation.",
     .example = ">>> pcd.estimate_normals(geometry.KDTreeSearchParamHybrid(radius=0.1, max_nn=30))\n"
                ">>> pcd.has_normals()\nTrue"});

// The three orientation docstrings are part of the interface (tests pin them).
constexpr auto kAlignWithDirection = method(
    "orient_normals_to_align_with_direction",
    {optional("orientation_reference", "None", "(3,) array_like of float or None",
              "Normals are oriented with respect to it; None: (0, 0, 1).")},
    {.exact = "Function to orient the normals of a point cloud.\n"
              "\n"
              "Args:\n"
              "    orientation_reference (numpy.ndarray[numpy.float64[3, 1]],\n"
              "        optional, default=array([0., 0., 1.])): Normals are oriented\n"
              "        with respect to orientation_reference.\n"
              "\n"
              "Returns:\n"
              "    None"});
constexpr auto kTowardsCamera = method(
    "orient_normals_towards_camera_location",
    {optional("camera_location", "None", "(3,) array_like of float or None",
              "Normals are turned towards it; None: (0, 0, 0).")},
    {.exact = "Function to orient the normals of a point cloud.\n"
              "\n"
              "Args:\n"
              "    camera_location (numpy.ndarray[numpy.float64[3, 1]], optional,\n"
              "        default=array([0., 0., 0.])): Normals are oriented with\n"
              "        towards the camera_location.\n"
              "\n"
              "Returns:\n"
              "    None"});
constexpr auto kConsistentTangentPlane = method(
    "orient_normals_consistent_tangent_plane",
    {required("k", "int", "Neighbours per point in the Riemannian graph."),
     optional("lambda", "0.0", "float", "Penalty constant on the distance to the tangent plane."),
     optional("cos_alpha_tol", "1.0", "float", "Threshold of the cone spanned by the reference normal.")},
    {.exact = "Function to consistently orient the normals of a point cloud based\n"
              "on tangent planes.\n"
              "\n"
              "Args:\n"
              "    k (int): Number of k nearest neighbors used in constructing the\n"
              "        Riemannian graph used to propagate normal orientation.\n"
              "    lambda (float, optional, default=0.0): penalty constant on the\n"
              "        distance to the tangent plane.\n"
              "    cos_alpha_tol (float, optional, default=1.0): treshold that\n"
              "        defines the amplitude of the cone spanned by the reference\n"
              "        normal.\n"
              "\n"
              "Returns:\n"
              "    None"});

// Runs `work` (returning Status) without the GIL; a refusal is raised as
// RuntimeError.
template <class F>
PyObject* run_released(F&& work) {
    // A false result from without_gil means the exception is already set, so nullptr is returned.
    // On success the method returns None, as the orientation docstrings state.
    if (!without_gil(PyExc_RuntimeError, std::forward<F>(work))) return nullptr;
    Py_RETURN_NONE;
}

PyObject* estimate_normals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kEstimateNormals, args, nargs, kwnames);
    if (!a) return nullptr;
    // The default neighbourhood is the 30 nearest neighbours, matching the declared default. A
    // given search_param replaces it, and search_param_from raises TypeError for anything that is
    // not a search parameter.
    KdTreeSearchParam param = KdTreeSearchParam::Knn(30);
    if (a.given(0) && !search_param_from(a[0], "search_param", &param)) return nullptr;
    bool fast;
    // fast_normal_computation is converted as a bool. A value of another type fails here, before
    // the cloud is borrowed.
    if (!a.get(1, &fast)) return nullptr;

    PyPointCloud* pc = as<PyPointCloud>(self);
    WriteBorrow borrow(pc->flag);
    if (!borrow) return nullptr;
    const size_t n = pc->value.points.size();
    // The normal array is sized here, while the GIL is held, because NumPy may share it. This
    // happens only when there are points and the count does not already match. An existing
    // one-per-point array is left as it is, so the core can read the old signs. For example, 100
    // points with no normals reserve 100, while 100 points with 100 normals reserve nothing.
    if (n > 0 && pc->value.normals.size() != n) pc->shared.reserve(kPcdNormals, pc->value.normals, n);
    // The write borrow lives until the function returns, so it covers the released section.
    // Another thread gets RuntimeError instead of touching the cloud. The core call cannot refuse,
    // so the lambda always reports success.
    return run_released([&]() -> Status {
        ombrix::estimate_normals(pc->value, param, fast);
        return {};
    });
}

PyObject* orient_normals_to_align_with_direction(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
    Args a(kAlignWithDirection, args, nargs, kwnames);
    if (!a) return nullptr;
    // The default reference is (0, 0, 1), replaced only when orientation_reference is given and
    // converts.
    Vec3 reference = {0.0, 0.0, 1.0};
    if (a.given(0) && !v3_from_any(a[0], &reference)) return nullptr;
    PyPointCloud* pc = as<PyPointCloud>(self);
    WriteBorrow borrow(pc->flag);
    if (!borrow) return nullptr;
    // The core's Status becomes the result. A refusal, such as a cloud without normals, is raised
    // as RuntimeError by run_released.
    return run_released([&] { return ombrix::orient_normals_to_align_with_direction(pc->value, reference); });
}

PyObject* orient_normals_towards_camera_location(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
    Args a(kTowardsCamera, args, nargs, kwnames);
    if (!a) return nullptr;
    Vec3 camera = {0.0, 0.0, 0.0};
    if (a.given(0) && !v3_from_any(a[0], &camera)) return nullptr;
    PyPointCloud* pc = as<PyPointCloud>(self);
    WriteBorrow borrow(pc->flag);
    if (!borrow) return nullptr;
    // The camera location defaults to the origin. As with the other orientations, only a failing
    // core status turns into an exception.
    return run_released([&] { return ombrix::orient_normals_towards_camera_location(pc->value, camera); });
}

PyObject* orient_normals_consistent_tangent_plane(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    Args a(kConsistentTangentPlane, args, nargs, kwnames);
    if (!a) return nullptr;
    uint64_t k = 0;
    double lambda = 0.0, cos_alpha_tol = 1.0;
    // The conversions short-circuit, so the first one that fails stops the rest and its error is
    // the one raised.
    if (!a.get(0, &k) || !a.get(1, &lambda) || !a.get(2, &cos_alpha_tol)) return nullptr;
    PyPointCloud* pc = as<PyPointCloud>(self);
    WriteBorrow borrow(pc->flag);
    if (!borrow) return nullptr;
    return run_released(
        [&] { return ombrix::orient_normals_consistent_tangent_plane(pc->value, k, lambda, cos_alpha_tol); });
}

}  // namespace

// build_point_cloud_type appends this table after the class's own methods. OMBRIX_END marks where
// that merge loop stops.
PyMethodDef point_cloud_processing_methods[] = {
    OMBRIX_DEF(kEstimateNormals, estimate_normals),
    OMBRIX_DEF(kAlignWithDirection, orient_normals_to_align_with_direction),
    OMBRIX_DEF(kTowardsCamera, orient_normals_towards_camera_location),
    OMBRIX_DEF(kConsistentTangentPlane, orient_normals_consistent_tangent_plane),
    OMBRIX_END,
};

}  // namespace ombrix::py
