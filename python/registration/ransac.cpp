// pipelines.registration: the two RANSAC entry points.
#include <optional>
#include <utility>

#include "binding/borrow.h"
#include "binding/decl.h"
#include "binding/nogil.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/registration/correspondence.h"
#include "core/registration/ransac.h"
#include "registration/registration_methods.h"
#include "registration/registration_objects.h"
#include "utility/vectors_impl.h"

namespace ombrix::py {

namespace {

// ---- declarations ----

constexpr Param kSource = required("source", "geometry.PointCloud", "The cloud to align (moved by the transform).");
// Repeated from icp.cpp because that file's declarations are in its own anonymous namespace.
// kMaxDistance below has its own RANSAC-specific text.
constexpr Param kTarget = required("target", "geometry.PointCloud", "The cloud to align it to (kept in place).");
// The parameters both entry points share, from max_correspondence_distance on.
constexpr Param kMaxDistance = required(
    "max_correspondence_distance", "float",
    "Inlier distance, in the clouds' units: a transformed source point counts as matched when its nearest target "
    "point is strictly closer than this. 0 or less gives the empty result.");
// An omitted or None value resolves to point-to-point in estimation_kind_from, the same default as
// registration_icp.
constexpr Param kEstimationMethod = optional(
    "estimation_method", "None", "TransformationEstimation or None",
    "How each hypothesis is fitted to its sampled pairs; None: TransformationEstimationPointToPoint() (rigid).");
constexpr Param kRansacN = optional(
    "ransac_n", "3", "int",
    "Pairs sampled per hypothesis; below 3, or more than there are pairs, gives the empty result.");
// The "..." default is display only: an omitted argument reaches extract_checkers as nullptr and
// gives an empty list.
constexpr Param kCheckers = optional(
    "checkers", "...", "sequence of CorrespondenceChecker",
    "Tests that reject a hypothesis before its full evaluation (CorrespondenceCheckerBasedOnEdgeLength, "
    "...Distance, ...Normal), run in order; default: none.");
constexpr Param kCriteria = optional("criteria", "None", "RANSACConvergenceCriteria or None",
                                     "When to stop drawing; None: RANSACConvergenceCriteria().");
// Its positional order (source, target, corres, then the shared five) is what convert_common's
// first index of 3 assumes.
constexpr auto kRansacOnCorrespondence = function(
    "registration_ransac_based_on_correspondence",
    {kSource, kTarget,
     required("corres", "utility.Vector2iVector",
              "Putative pairs (source index, target index), e.g. from correspondences_from_features."),
     kMaxDistance, kEstimationMethod, kRansacN, kCheckers, kCriteria},
    {.summary = "Global registration by RANSAC over putative correspondences: finds the transform of source onto "
                "target that most pairs agree with, without an initial guess. Each iteration samples ransac_n "
                "pairs with the process-wide random engine (utility.random.seed makes runs repeatable), fits a "
                "transformation to them, lets the checkers reject it and otherwise scores it over all source "
                "points; the best by fitness, then inlier_rmse, wins. The result is the same on any number of "
                "threads. Ctrl-C interrupts it.",
     .returns = "RegistrationResult: the best hypothesis (refine it with registration_icp); the empty result "
                "(identity, fitness 0) when no hypothesis matched any point or the parameters cannot be used.",
     .raises = "TypeError: an argument has the wrong type.\n"
               "ValueError: a pair holds a negative or out-of-range index (\"correspondence k ...\").\n"
               "RuntimeError: an argument is being changed by another thread.\n"
               "KeyboardInterrupt: Ctrl-C during the search.",
     .example = ">>> corres = registration.correspondences_from_features(source_fpfh, target_fpfh, True)\n"
                ">>> result = registration.registration_ransac_based_on_correspondence(\n"
                "...     source, target, corres, 0.075, ransac_n=3,\n"
                "...     checkers=[registration.CorrespondenceCheckerBasedOnEdgeLength(0.9)])"});

// The feature matches are built inside the GIL-free call, so mutual_filter at index 4 leaves the
// shared parameters starting at index 5.
constexpr auto kRansacOnFeatures = function(
    "registration_ransac_based_on_feature_matching",
    {kSource, kTarget,
     required("source_feature", "Feature", "Features of the source points (compute_fpfh_feature)."),
     required("target_feature", "Feature", "Features of the target points, same dimension."),
     required("mutual_filter", "bool",
              "Keep only mutual nearest neighbours in feature space, when they are at least a tenth of the source "
              "points (see correspondences_from_features)."),
     kMaxDistance, kEstimationMethod, kRansacN, kCheckers, kCriteria},
    {.summary = "Global registration by RANSAC over feature matches: pairs every source point with the target "
                "point of nearest feature (correspondences_from_features with mutual_consistency_ratio 0.1), then "
                "runs registration_ransac_based_on_correspondence on those pairs.",
     .returns = "RegistrationResult: the best hypothesis (refine it with registration_icp); the empty result "
                "(identity, fitness 0) when no hypothesis matched any point or the parameters cannot be used.",
     .raises = "TypeError: an argument has the wrong type.\n"
               "RuntimeError: an argument is being changed by another thread.\n"
               "KeyboardInterrupt: Ctrl-C during the search.",
     .example = ">>> result = registration.registration_ransac_based_on_feature_matching(\n"
                "...     source, target, source_fpfh, target_fpfh, True, 0.075,\n"
                "...     registration.TransformationEstimationPointToPoint(False), 3,\n"
                "...     [registration.CorrespondenceCheckerBasedOnEdgeLength(0.9),\n"
                "...      registration.CorrespondenceCheckerBasedOnDistance(0.075)],\n"
                "...     registration.RANSACConvergenceCriteria(100000, 0.999))"});

// ---- implementations ----

// The arguments both entry points share, from `estimation_method` on.
struct RansacArgs {
    // Set from a[first]. The core treats 0 or less as giving the empty result rather than as an
    // error.
    double distance = 0.0;
    // Always overwritten by estimation_kind_from, which maps a missing argument to this same
    // value.
    TransformationEstimationKind estimation = TransformationEstimationKind::PointToPoint;
    int32_t ransac_n = 0;  // omitted: the declared default
    // Holds copies of the checkers, so changing a Python checker object during the search does not
    // affect it.
    CorrespondenceCheckerList checkers;
    // Keeps RANSACConvergenceCriteria() defaults unless the criteria argument is given.
    RANSACConvergenceCriteria criteria;
};

// From a[first] on: max_correspondence_distance, estimation_method,
// ransac_n, checkers, criteria.
template <size_t N>
bool convert_common(const Args<N>& a, size_t first, RansacArgs* out) {
    // `first` is 3 for the correspondence entry point (after source, target, corres) and 5 for the
    // feature entry point (after the two features and mutual_filter). Conversion stops at the
    // first argument that fails.
    if (!a.get(first, &out->distance)) return false;
    if (!estimation_kind_from(a[first + 1], "estimation_method", &out->estimation)) return false;
    if (!a.get(first + 2, &out->ransac_n)) return false;
    if (!extract_checkers(a[first + 3], "checkers", &out->checkers)) return false;
    if (a.given(first + 4) && !ransac_criteria_from(a[first + 4], "criteria", &out->criteria)) return false;
    return true;
}

// The `corres` argument: a Vector2iVector, borrowed for reading for the whole
// call (so list edits from other threads fail with "Already borrowed"), and
// copied, so writes through NumPy arrays over its buffer cannot race with the
// GIL-released computation.
struct CorresBorrow {
    // Emplaced by borrow_corres and released when the CorresBorrow leaves scope at the end of the
    // entry point, after the search has returned.
    std::optional<ReadBorrow> borrow;
    CorrespondenceSet pairs;
};

bool borrow_corres(PyObject* o, CorresBorrow* out) {
    if (!check_instance(o, vector2i_vector_type(), "corres")) return false;
    PyVec<Vec2i>* v = reinterpret_cast<PyVec<Vec2i>*>(o);  // never a view: Vector2iVector has no owner
    // Taking the borrow before copying means the copy sees a list that no other thread can be
    // editing at that moment.
    out->borrow.emplace(v->flag);
    // A refused borrow returns false; the flag check supplies the exception.
    if (!*out->borrow) return false;
    out->pairs = v->value;
    return true;
}

// The final step shared by both entry points. It unpacks the RANSAC criteria record into the
// core's separate max_iteration and confidence arguments.
Result<RegistrationResult> run(const PointCloud& source, const PointCloud& target, const CorrespondenceSet& corres,
                               const RansacArgs& c) {
    return registration_ransac_based_on_correspondence(source, target, corres, c.distance, c.estimation, c.ransac_n,
                                                       c.checkers, c.criteria.max_iteration, c.criteria.confidence);
}

// Unlike the ICP bindings, this borrows the clouds and corres before converting the remaining
// arguments. A cloud in use by another thread therefore raises RuntimeError even when a later
// argument has the wrong type.
PyObject* ransac_on_correspondence(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kRansacOnCorrespondence, args, nargs, kw);
    if (!a) return nullptr;
    CloudArg source, target;
    if (!borrow_cloud(a[0], "source", &source) || !borrow_cloud(a[1], "target", &target)) return nullptr;
    CorresBorrow corres;
    if (!borrow_corres(a[2], &corres)) return nullptr;
    RansacArgs c;
    if (!convert_common(a, 3, &c)) return nullptr;
    // Runs on the copied pairs with the GIL released. A failed core Result is raised as
    // ValueError, matching the docstring's "correspondence k ..." index errors.
    auto r = without_gil(PyExc_ValueError, [&] { return run(*source.cloud, *target.cloud, corres.pairs, c); });
    if (!r) return nullptr;
    return wrap_registration_result(std::move(*r));
}

// Same order as the correspondence entry point: borrow the clouds, borrow both features, then
// convert mutual_filter and the shared arguments.
PyObject* ransac_on_features(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kRansacOnFeatures, args, nargs, kw);
    if (!a) return nullptr;
    CloudArg source, target;
    if (!borrow_cloud(a[0], "source", &source) || !borrow_cloud(a[1], "target", &target)) return nullptr;
    FeatureArg sf, tf;
    if (!borrow_feature(a[2], "source_feature", &sf) || !borrow_feature(a[3], "target_feature", &tf)) return nullptr;
    // Uninitialised but always set before use, because mutual_filter is required and a.get either
    // fills it or returns false.
    bool mutual;
    if (!a.get(4, &mutual)) return nullptr;
    RansacArgs c;
    if (!convert_common(a, 5, &c)) return nullptr;
    auto r = without_gil(PyExc_ValueError, [&] {
        // Computed without the GIL from the borrowed features. The ratio 0.1 is the
        // mutual_consistency_ratio the docstring quotes, so mutual filtering applies only when its
        // pairs reach a tenth of the source points.
        const CorrespondenceSet corres = correspondences_from_features(*sf.feature, *tf.feature, mutual, 0.1f);
        return run(*source.cloud, *target.cloud, corres, c);
    });
    if (!r) return nullptr;
    return wrap_registration_result(std::move(*r));
}

}  // namespace

// The table module.cpp adds after icp_functions and before information_matrix_functions.
PyMethodDef ransac_functions[] = {
    OMBRIX_DEF(kRansacOnCorrespondence, ransac_on_correspondence),
    OMBRIX_DEF(kRansacOnFeatures, ransac_on_features),
    OMBRIX_END,
};

}  // namespace ombrix::py
