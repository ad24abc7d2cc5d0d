// registration_icp, evaluate_registration and
// get_information_matrix_from_point_clouds. Arguments are converted and the
// clouds borrowed for reading first; the core work runs without the GIL.
#include <utility>

#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/nogil.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/registration/registration.h"
#include "registration/registration_methods.h"
#include "registration/registration_objects.h"

namespace ombrix::py {
namespace {

// ---- declarations ----

// source, target and max_correspondence_distance: the three leading
// parameters of every function here.
constexpr Param kSource = required("source", "geometry.PointCloud", "The cloud to align (moved by the transform).");
// Declared again in ransac.cpp, which cannot see these: both sets sit in anonymous namespaces.
constexpr Param kTarget = required("target", "geometry.PointCloud", "The cloud to align it to (kept in place).");
constexpr Param kMaxDistance = required(
    "max_correspondence_distance", "float",
    "A transformed source point is matched to its nearest target point only when they are strictly closer than "
    "this, in the clouds' units.");
// Shared by evaluate_registration and the information matrix. registration_icp lists its own
// raises, because its core call also reports the distance and normals errors as RuntimeError.
constexpr const char* kPairRaises =
    "TypeError: source or target is not a PointCloud, max_correspondence_distance is not a number, or a "
    "transformation is not a (4, 4) float64 array.\n"
    "RuntimeError: a cloud is being changed by another thread.\n"
    "KeyboardInterrupt: Ctrl-C during the computation.";

constexpr auto kEvaluateRegistration = function(
    "evaluate_registration",
    {kSource, kTarget, kMaxDistance,
     optional("transformation", "None", "(4, 4) float64 numpy.ndarray or None",
              "The transform of the source onto the target to evaluate; None: the identity.")},
    {.summary = "How well a transformation aligns source to target: every transformed source point is matched to "
                "its nearest target point within max_correspondence_distance. Runs in parallel; the result does "
                "not depend on the thread count.",
     .returns = "RegistrationResult: the transformation, the matched pairs, fitness (matched share of the source "
                "points) and inlier_rmse; fitness and inlier_rmse are 0 without matches or for a distance of 0 "
                "or less.",
     .raises = kPairRaises,
     .example = ">>> registration.evaluate_registration(source, target, 0.02, T).fitness"});

constexpr auto kRegistrationIcp = function(
    "registration_icp",
    {kSource, kTarget, kMaxDistance,
     optional("init", "None", "(4, 4) float64 numpy.ndarray or None",
              "The initial transform of the source onto the target, from a coarse alignment (RANSAC); None: the "
              "identity. ICP only refines: it must start close to the answer."),
     optional("estimation_method", "None", "TransformationEstimation or None",
              "How each iteration fits the update: TransformationEstimationPointToPoint or "
              "TransformationEstimationPointToPlane (the target needs normals); None: point-to-point without "
              "scaling."),
     optional("criteria", "None", "ICPConvergenceCriteria or None",
              "When to stop iterating; None: ICPConvergenceCriteria().")},
    {.summary = "Refines an alignment by Iterative Closest Point: match every transformed source point to its "
                "nearest target point within max_correspondence_distance, fit the transform that best maps the "
                "pairs, repeat until the criteria stop it (an update that is not finite also stops it). Runs in "
                "parallel; the result does not depend on the thread count. An empty source or target gives a "
                "result with the init transform and fitness 0.",
     .returns = "RegistrationResult: the refined transformation, its matched pairs, fitness and inlier_rmse.",
     .raises = "TypeError: an argument has the wrong type (a transform must be a (4, 4) float64 array).\n"
               "RuntimeError: max_correspondence_distance is 0 or less (\"Invalid max_correspondence_distance.\"), "
               "point-to-plane with a target without one normal per point (\"PointToPlaneICP requires target "
               "pointcloud to have normals.\"), or a cloud is being changed by another thread.\n"
               "KeyboardInterrupt: Ctrl-C during the computation.",
     .example = ">>> result = registration.registration_icp(\n"
                "...     source, target, 0.02, init=coarse.transformation,\n"
                "...     estimation_method=registration.TransformationEstimationPointToPlane())\n"
                ">>> result.transformation"});

constexpr auto kInformationMatrix = function(
    "get_information_matrix_from_point_clouds",
    {kSource, kTarget, kMaxDistance,
     required("transformation", "(4, 4) float64 numpy.ndarray", "The transform of the source onto the target.")},
    {.summary = "The 6 x 6 information matrix of an alignment (for pose-graph weighting): the sum, over the pairs "
                "matched under transformation, of J^T J with J the 3 x 6 Jacobian of the matched target point "
                "(x, y, z) with respect to a small rotation and translation, rows (0, z, -y, 1, 0, 0), "
                "(-z, 0, x, 0, 1, 0) and (y, -x, 0, 0, 0, 1).",
     .returns = "numpy.ndarray: (6, 6) float64, symmetric; zeros without matches.",
     .raises = kPairRaises,
     .example = ">>> info = registration.get_information_matrix_from_point_clouds(source, target, 0.02, "
                "result.transformation)"});

// ---- implementations ----

struct PairArgs {
    // Filled in two stages: convert_leading sets max_distance, and borrow_pair later sets the two
    // cloud borrows. A PairArgs leaving scope releases whatever borrows it holds.
    double max_distance = 0.0;
    CloudArg source, target;
};

// Only type-checks the clouds here, without borrowing them. A wrong cloud type is therefore
// reported before a bad distance, and nothing is held if a later argument fails to convert.
template <size_t N>
bool convert_leading(const Args<N>& a, PairArgs* out) {
    if (!check_instance(a[0], point_cloud_type(), "source") || !check_instance(a[1], point_cloud_type(), "target"))
        return false;
    return a.get(2, &out->max_distance);
}

// Borrows source, then target. If the target borrow fails, the source borrow already in `out` is
// released only when the caller's PairArgs goes out of scope.
template <size_t N>
bool borrow_pair(const Args<N>& a, PairArgs* out) {
    return borrow_cloud(a[0], "source", &out->source) && borrow_cloud(a[1], "target", &out->target);
}

// Every argument is converted before any cloud is borrowed. A TypeError in init, estimation_method
// or criteria is raised with no borrow held. A concurrent writer is only detected by borrow_pair,
// just before the GIL is released.
PyObject* registration_icp_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kRegistrationIcp, args, nargs, kw);
    if (!a) return nullptr;
    PairArgs p;
    if (!convert_leading(a, &p)) return nullptr;
    // Stays the identity when init is omitted. m4_from_any overwrites it only for a given
    // argument.
    Mat4 init = mat4_identity();
    if (a.given(3) && !m4_from_any(a[3], &init)) return nullptr;
    TransformationEstimationKind kind;
    // Called even when the argument is absent: estimation_kind_from maps a missing or None value
    // to point-to-point.
    if (!estimation_kind_from(a[4], "estimation_method", &kind)) return nullptr;
    // Default-constructed criteria are used as they are unless a[5] was supplied.
    ICPConvergenceCriteria criteria;
    if (a.given(5) && !icp_criteria_from(a[5], "criteria", &criteria)) return nullptr;
    if (!borrow_pair(a, &p)) return nullptr;

    // The clouds are read through pointers that stay valid because `p` holds read borrows for the
    // whole call. A failed core Result is raised as RuntimeError, the class the docstring gives
    // for the distance and normals messages.
    auto r = without_gil(PyExc_RuntimeError, [&] {
        return registration_icp(*p.source.cloud, *p.target.cloud, p.max_distance, init, kind, criteria);
    });
    // A null return follows the C-API rule that an exception is already set.
    if (!r) return nullptr;
    // The core result is moved into a new RegistrationResult object, not copied.
    return wrap_registration_result(std::move(*r));
}

PyObject* evaluate_registration_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kEvaluateRegistration, args, nargs, kw);
    if (!a) return nullptr;
    PairArgs p;
    if (!convert_leading(a, &p)) return nullptr;
    Mat4 t = mat4_identity();
    if (a.given(3) && !m4_from_any(a[3], &t)) return nullptr;
    if (!borrow_pair(a, &p)) return nullptr;

    // No exception class is passed here, unlike the ICP and RANSAC calls.
    auto r = without_gil([&] { return evaluate_registration(*p.source.cloud, *p.target.cloud, p.max_distance, t); });
    if (!r) return nullptr;
    return wrap_registration_result(std::move(*r));
}

PyObject* information_matrix_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kInformationMatrix, args, nargs, kw);
    if (!a) return nullptr;
    PairArgs p;
    if (!convert_leading(a, &p)) return nullptr;
    // Left uninitialised because transformation is a required argument. m4_from_any either fills
    // it or the function returns before it is read.
    Mat4 t;
    if (!m4_from_any(a[3], &t)) return nullptr;
    if (!borrow_pair(a, &p)) return nullptr;

    auto g = without_gil([&] {
        return get_information_matrix_from_point_clouds(*p.source.cloud, *p.target.cloud, p.max_distance, t);
    });
    if (!g) return nullptr;
    // The 36 doubles become a new (6, 6) float64 array. Since the matrix is symmetric, row-major
    // and column-major readings of the buffer give the same array.
    return array2d_from_doubles(g->data(), 6, 6);
}

}  // namespace

// NULL-terminated by OMBRIX_END. module.cpp adds this table before the RANSAC functions.
PyMethodDef icp_functions[] = {
    OMBRIX_DEF(kEvaluateRegistration, evaluate_registration_fn),
    OMBRIX_DEF(kRegistrationIcp, registration_icp_fn),
    OMBRIX_END,
};

// Separate from icp_functions: the module lists it after the RANSAC functions.
PyMethodDef information_matrix_functions[] = {
    OMBRIX_DEF(kInformationMatrix, information_matrix_fn),
    OMBRIX_END,
};

}  // namespace ombrix::py
