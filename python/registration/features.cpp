// pipelines.registration: compute_fpfh_feature and correspondences_from_features.
#include <utility>

#include "binding/borrow.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/nogil.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/registration/correspondence.h"
#include "core/registration/feature.h"
#include "geometry/kdtree_objects.h"
#include "registration/registration_methods.h"
#include "registration/registration_objects.h"
#include "utility/vectors.h"

namespace ombrix::py {

namespace {

// The raises text lists a ValueError for a cloud without normals; compute_fpfh_feature_fn reports
// core failures under that exception type.
constexpr auto kComputeFpfh = function(
    "compute_fpfh_feature",
    {required("input", "geometry.PointCloud", "The cloud, with one normal per point (estimate_normals)."),
     required("search_param", "geometry.KDTreeSearchParam",
              "The neighbourhood of each point: KDTreeSearchParamKNN, KDTreeSearchParamRadius or "
              "KDTreeSearchParamHybrid (radius in the cloud's units; typically about five voxel sizes).")},
    {.summary = "The Fast Point Feature Histogram of every point: 33 values, three 11-bin histograms of the "
                "angles (in the Darboux frame) between the point, its normal and each neighbour with its normal, "
                "plus the neighbours' own histograms weighted by the inverse square of their distance. Points with "
                "similar surroundings get similar features, whatever the cloud's pose. "
                "Runs in parallel; the result does not depend on the thread count. Ctrl-C interrupts it.",
     .returns = "Feature: a 33 x n feature, column j for point j.",
     .raises = "TypeError: input is not a PointCloud, or search_param is not a KDTreeSearchParam.\n"
               "ValueError: the cloud is empty or has no normal per point (\"Failed because input point cloud has "
               "no normal.\").\n"
               "RuntimeError: the cloud is being changed by another thread.\n"
               "KeyboardInterrupt: Ctrl-C during the computation.",
     .example = ">>> pcd.estimate_normals(geometry.KDTreeSearchParamHybrid(radius=0.1, max_nn=30))\n"
                ">>> fpfh = registration.compute_fpfh_feature(\n"
                "...     pcd, geometry.KDTreeSearchParamHybrid(radius=0.25, max_nn=100))\n"
                ">>> fpfh.dimension()\n"
                "33"});

// The ratio is taken as a double and narrowed to float before the core call, hence the single
// precision the text mentions.
constexpr auto kCorrespondencesFromFeatures = function(
    "correspondences_from_features",
    {required("source_features", "Feature", "Features of the source points (dim x n_source)."),
     required("target_features", "Feature", "Features of the target points (same dim, dim x n_target)."),
     optional("mutual_filter", "False", "bool",
              "Keep only mutual nearest neighbours (the source point is also the target point's nearest), when "
              "there are enough of them (see mutual_consistency_ratio)."),
     optional("mutual_consistency_ratio", "0.1", "float",
              "With mutual_filter: the mutual pairs are returned only when they number at least this fraction of "
              "the source points (computed in single precision); otherwise every pair is.")},
    {.summary = "Putative correspondences: every source point paired with the target point whose feature is "
                "nearest to its own (Euclidean distance in feature space).",
     .returns = "utility.Vector2iVector: pairs (source index, target index) in ascending source order; empty when "
                "either feature is empty or their dimensions differ.",
     .raises = "TypeError: a feature is not a Feature, or a flag or ratio has the wrong type.\n"
               "RuntimeError: a feature is being changed by another thread.\n"
               "KeyboardInterrupt: Ctrl-C during the search.",
     .example = ">>> corres = registration.correspondences_from_features(source_fpfh, target_fpfh, True)"});

// Borrows the cloud, converts search_param, then runs the core without the GIL, with the cloud
// borrow still held. An empty result means the Python error has already been set. The Feature is
// moved into its wrapper.
PyObject* compute_fpfh_feature_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kComputeFpfh, args, nargs, kw);
    if (!a) return nullptr;
    CloudArg cloud;
    if (!borrow_cloud(a[0], "input", &cloud)) return nullptr;
    KdTreeSearchParam param;
    if (!search_param_from(a[1], "search_param", &param)) return nullptr;
    // Passing PyExc_ValueError makes core failures such as missing normals surface as ValueError.
    auto r = without_gil(PyExc_ValueError, [&] { return compute_fpfh_feature(*cloud.cloud, param); });
    if (!r) return nullptr;
    return wrap_feature(std::move(*r));
}

// Borrows both features and converts the flag and the ratio before releasing the GIL, so every
// Python-level conversion finishes first.
PyObject* correspondences_from_features_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kCorrespondencesFromFeatures, args, nargs, kw);
    if (!a) return nullptr;
    FeatureArg source, target;
    if (!borrow_feature(a[0], "source_features", &source)) return nullptr;
    if (!borrow_feature(a[1], "target_features", &target)) return nullptr;
    bool mutual;
    double ratio;
    // Either conversion failing returns null with the TypeError already set.
    if (!a.get(2, &mutual) || !a.get(3, &ratio)) return nullptr;
    // No exception type is passed here, so only the interruption listed in the declaration is
    // expected to make pairs empty.
    auto pairs = without_gil([&] {
        return correspondences_from_features(*source.feature, *target.feature, mutual, static_cast<float>(ratio));
    });
    if (!pairs) return nullptr;
    return wrap_vector2i(std::move(*pairs));
}

}  // namespace

// The module's function table for these two entry points, ending with OMBRIX_END.
PyMethodDef feature_functions[] = {
    OMBRIX_DEF(kComputeFpfh, compute_fpfh_feature_fn),
    OMBRIX_DEF(kCorrespondencesFromFeatures, correspondences_from_features_fn),
    OMBRIX_END,
};

}  // namespace ombrix::py
