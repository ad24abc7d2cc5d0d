// geometry.KDTreeSearchParam{,KNN,Radius,Hybrid} and geometry.KDTreeFlann.
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/guard.h"
#include "binding/nogil.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/numtext.h"
#include "geometry/geometry_objects.h"
#include "geometry/kdtree_objects.h"
#include "registration/registration_objects.h"
#include "utility/vectors.h"

namespace ombrix::py {

namespace {

using Kind = KdTreeSearchParam::Kind;
using PyParam = PyKDTreeSearchParam;
using PyFlann = PyKDTreeFlann;

// ------------------------------------------------------------ declarations

constexpr auto kSearchParam = class_without_signature(
    "KDTreeSearchParam",
    {.summary = "Base of the three neighbourhood requests that searches and the per-point algorithms "
                "(estimate_normals, compute_fpfh_feature, ...) take: KDTreeSearchParamKNN, "
                "KDTreeSearchParamRadius and KDTreeSearchParamHybrid. Not instantiated itself. The class "
                "attributes KNNSearch (0), RadiusSearch (1) and HybridSearch (2) are the values of "
                "get_search_type()."});
// Attached to the base class through param_methods, so all three request subclasses inherit it.
constexpr auto kGetSearchType = method_noargs(
    "get_search_type",
    {.summary = "The kind of request.",
     .returns = "int: KDTreeSearchParam.KNNSearch (0), RadiusSearch (1) or HybridSearch (2).",
     .raises = "RuntimeError: the object is in use by another thread (\"Already mutably borrowed\").",
     .example = ">>> geometry.KDTreeSearchParamRadius(0.1).get_search_type() == "
                "geometry.KDTreeSearchParam.RadiusSearch\nTrue"});

// Shared by the KNN class parameter and the knn argument of the k-nearest searches, so both
// document the same rule.
constexpr const char* kKnnDoc =
    "Number of nearest neighbours to find (the point itself counts when it is in the tree); fewer are found "
    "when the tree holds fewer points. A negative count cannot be searched (KDTreeFlann answers -1).";
// Shared by the radius parameters of the Radius and Hybrid classes and of the radius and hybrid
// searches.
constexpr const char* kRadiusDoc =
    "Search radius, in the points' units: a point counts when its squared distance is below radius * radius.";
constexpr const char* kMaxNnDoc = "Largest number of neighbours to keep, nearest first.";

// knn_new reads knn as a 32-bit signed int, which is why an out-of-range int raises OverflowError.
constexpr auto kSearchParamKnn = class_decl(
    "KDTreeSearchParamKNN", {optional("knn", "30", "int", kKnnDoc)},
    {.summary = "Asks for the knn nearest neighbours of a point, nearest first.",
     .raises = "TypeError: knn is not an int.\nOverflowError: knn is outside the 32-bit signed range.",
     .example = ">>> param = geometry.KDTreeSearchParamKNN(knn=20)\n"
                ">>> pcd.estimate_normals(search_param=param)"});
// The only parameter is required; radius_new reads it as a double.
constexpr auto kSearchParamRadius = class_decl(
    "KDTreeSearchParamRadius", {required("radius", "float", kRadiusDoc)},
    {.summary = "Asks for every point closer than radius, nearest first.",
     .raises = "TypeError: radius is not a number.",
     .example = ">>> param = geometry.KDTreeSearchParamRadius(radius=0.05)"});
// Both parameters are required; hybrid_new reads them in order, radius first, and stops at the
// first failure.
constexpr auto kSearchParamHybrid = class_decl(
    "KDTreeSearchParamHybrid",
    {required("radius", "float", kRadiusDoc), required("max_nn", "int", kMaxNnDoc)},
    {.summary = "Asks for the nearest neighbours closer than radius, at most max_nn of them, nearest first: the "
                "leading entries of a max_nn-nearest search that lie within radius.",
     .raises = "TypeError: radius is not a number or max_nn is not an int.\n"
               "OverflowError: max_nn is outside the 32-bit signed range.",
     .example = ">>> param = geometry.KDTreeSearchParamHybrid(radius=0.1, max_nn=30)"});

// Declaration of the constructor; flann_new builds the tree from data before the Python object
// exists.
constexpr auto kFlann = class_decl(
    "KDTreeFlann",
    {optional("data", "None", "PointCloud, Feature, (dim, n) float64 numpy.ndarray or None",
              "The points to index: a cloud's points (dim 3), a feature's columns, or the columns of a 2-D "
              "float64 array (column j is point j, row i its coordinate i); None or no points: an empty tree.")},
    {.summary = "A static k-d tree over points of any fixed dimension, for nearest-neighbour searches. Indices "
                "are positions in the input order and distances are squared Euclidean distances. Results, the "
                "order of equally distant points included, depend only on the points and the query. The tree "
                "keeps its own copy of the points: changing the source afterwards does not change it. Large "
                "builds run without the GIL and can be interrupted with Ctrl-C.",
     .raises = "TypeError: data is none of the accepted types (\"'str' object cannot be converted to a "
               "2-dimensional float64 array\").\n"
               "RuntimeError: data is in use by another thread.\n"
               "MemoryError: not enough memory for the tree.\n"
               "KeyboardInterrupt: Ctrl-C during a large build.",
     .example = ">>> tree = geometry.KDTreeFlann(pcd)\n"
                ">>> k, idx, d2 = tree.search_knn_vector_3d(pcd.points[0], 5)"});

// Shared by set_geometry, set_feature and set_matrix_data, whose implementations all end in
// built_result.
constexpr const char* kBuildReturns = "bool: True when a tree was built; False when there are no points (the tree "
                                      "is then empty and every search answers -1).";

// Unlike the other two setters, its implementation always drops the GIL, whatever the cloud's
// size.
constexpr auto kSetGeometry = method(
    "set_geometry", {required("geometry", "PointCloud", "The cloud whose points (dim 3) the tree indexes.")},
    {.summary = "Rebuilds the tree over the points of a cloud; the old tree is replaced once the new one is "
                "built. Runs without the GIL.",
     .returns = kBuildReturns,
     .raises = "TypeError: geometry is not a PointCloud.\n"
               "RuntimeError: the tree or the cloud is in use by another thread.\n"
               "MemoryError: not enough memory for the tree (it is left empty).\n"
               "KeyboardInterrupt: Ctrl-C during the build (the old tree is kept).",
     .example = ">>> tree = geometry.KDTreeFlann()\n>>> tree.set_geometry(pcd)\nTrue"});
// The implementation borrows the feature through borrow_feature before it takes the tree's write
// borrow.
constexpr auto kSetFeature = method(
    "set_feature",
    {required("feature", "pipelines.registration.Feature",
              "The feature whose columns (dim = its dimension(), one point per column) the tree indexes.")},
    {.summary = "Rebuilds the tree over the columns of a feature matrix; the old tree is replaced once the new "
                "one is built.",
     .returns = kBuildReturns,
     .raises = "TypeError: feature is not a Feature.\n"
               "RuntimeError: the tree or the feature is in use by another thread.\n"
               "MemoryError: not enough memory for the tree (it is left empty).\n"
               "KeyboardInterrupt: Ctrl-C during a large build (the old tree is kept).",
     .example = ">>> tree.set_feature(fpfh)\nTrue"});
// The array is converted to columns before the tree is borrowed, so a conversion failure leaves
// the tree untouched.
constexpr auto kSetMatrixData = method(
    "set_matrix_data",
    {required("data", "(dim, n) float64 numpy.ndarray",
              "The points as columns: column j is point j, row i its coordinate i (copied; any strides and byte "
              "order).")},
    {.summary = "Rebuilds the tree over the columns of a 2-D float64 array; the old tree is replaced once the new "
                "one is built.",
     .returns = kBuildReturns,
     .raises = "TypeError: data is not a 2-D float64 NumPy array.\n"
               "RuntimeError: the tree is in use by another thread.\n"
               "MemoryError: not enough memory for the tree (it is left empty).\n"
               "KeyboardInterrupt: Ctrl-C during a large build (the old tree is kept).",
     .example = ">>> tree.set_matrix_data(numpy.random.rand(3, 100))\nTrue"});

// The eight single-point searches.
constexpr Param kQuery3d = required("query", "(3,) array_like of float", "The query point (the tree must be 3-D).");
// xd_query enforces every condition this text lists: NumPy array, one dimension, float64,
// C-contiguous.
constexpr Param kQueryXd = required(
    "query", "(dim,) float64 numpy.ndarray",
    "The query point: a 1-D, C-contiguous float64 array as long as the tree's dimension (copied).");
// The three argument declarations reuse the class texts, so searches and request classes describe
// counts and radii alike.
constexpr Param kKnnParam = required("knn", "int", kKnnDoc);
constexpr Param kRadiusParam = required("radius", "float", kRadiusDoc);
constexpr Param kMaxNnParam = required("max_nn", "int", kMaxNnDoc);
// search_param_from reads this argument and accepts any instance of the KDTreeSearchParam base,
// subclasses included.
constexpr Param kSearchParamParam =
    required("search_param", "KDTreeSearchParam",
             "The request: KDTreeSearchParamKNN, KDTreeSearchParamRadius or KDTreeSearchParamHybrid.");

// Matches search_result: k, then the indices as an IntVector and the squared distances as a
// DoubleVector, both empty when k is not positive.
constexpr const char* kSearchReturns =
    "tuple of (int, utility.IntVector, utility.DoubleVector): (k, indices, distances2). k (int) is the number "
    "of points found, or -1 when the search cannot run (no tree, a negative count, a query of another "
    "dimension); indices (utility.IntVector) are their positions in the input order and distances2 "
    "(utility.DoubleVector) their squared distances, nearest first, equal distances in a fixed order. Both are "
    "empty for k = -1.";
// Errors of the 3-D searches, whose query goes through v3_from_any.
constexpr const char* kSearch3dRaises =
    "TypeError: query is not 3 numbers, or a count or radius has the wrong type.\n"
    "OverflowError: a count is outside the 32-bit signed range.\n"
    "RuntimeError: the tree is being rebuilt by another thread (\"Already mutably borrowed\").";
// Errors of the xd searches, whose query goes through xd_query; the contiguity message is the one
// xd_query sets.
constexpr const char* kSearchXdRaises =
    "TypeError: query is not a 1-D float64 array (or not contiguous: \"The given array is not contiguous\"), "
    "or a count or radius has the wrong type.\n"
    "OverflowError: a count is outside the 32-bit signed range.\n"
    "RuntimeError: the tree is being rebuilt by another thread (\"Already mutably borrowed\").";

// Summaries shared between each 3-D search and its xd twin.
constexpr const char* kKnnSummary = "The knn nearest neighbours of a point, nearest first.";
constexpr const char* kRadiusSummary =
    "Every point closer than radius to a point (squared distance below radius * radius), nearest first.";
constexpr const char* kHybridSummary =
    "The nearest neighbours closer than radius, at most max_nn of them, nearest first.";
constexpr const char* kParamSummary =
    "The search that search_param asks for: a k-nearest, radius or hybrid search as the three methods above.";

// Each declaration is also a template argument of flann_search, which parses against it; the 3-D
// and xd forms differ only in the query parameter.
constexpr auto kSearchKnn3d = method(
    "search_knn_vector_3d", {kQuery3d, kKnnParam},
    {.summary = kKnnSummary, .returns = kSearchReturns, .raises = kSearch3dRaises,
     .example = ">>> k, idx, d2 = tree.search_knn_vector_3d([0.0, 0.0, 0.0], 5)"});
constexpr auto kSearchRadius3d = method(
    "search_radius_vector_3d", {kQuery3d, kRadiusParam},
    {.summary = kRadiusSummary, .returns = kSearchReturns, .raises = kSearch3dRaises,
     .example = ">>> k, idx, d2 = tree.search_radius_vector_3d(pcd.points[0], 0.1)"});
constexpr auto kSearchHybrid3d = method(
    "search_hybrid_vector_3d", {kQuery3d, kRadiusParam, kMaxNnParam},
    {.summary = kHybridSummary, .returns = kSearchReturns, .raises = kSearch3dRaises,
     .example = ">>> k, idx, d2 = tree.search_hybrid_vector_3d(pcd.points[0], 0.1, 30)"});
constexpr auto kSearch3d = method(
    "search_vector_3d", {kQuery3d, kSearchParamParam},
    {.summary = kParamSummary, .returns = kSearchReturns,
     .raises = "TypeError: query is not 3 numbers, or search_param is not a KDTreeSearchParam.\n"
               "RuntimeError: the tree or search_param is in use by another thread.",
     .example = ">>> tree.search_vector_3d(pcd.points[0], geometry.KDTreeSearchParamKNN(5))"});
constexpr auto kSearchKnnXd = method(
    "search_knn_vector_xd", {kQueryXd, kKnnParam},
    {.summary = kKnnSummary, .returns = kSearchReturns, .raises = kSearchXdRaises,
     .example = ">>> tree = geometry.KDTreeFlann(numpy.random.rand(8, 1000))\n"
                ">>> k, idx, d2 = tree.search_knn_vector_xd(numpy.zeros(8), 5)"});
constexpr auto kSearchRadiusXd = method(
    "search_radius_vector_xd", {kQueryXd, kRadiusParam},
    {.summary = kRadiusSummary, .returns = kSearchReturns, .raises = kSearchXdRaises});
constexpr auto kSearchHybridXd = method(
    "search_hybrid_vector_xd", {kQueryXd, kRadiusParam, kMaxNnParam},
    {.summary = kHybridSummary, .returns = kSearchReturns, .raises = kSearchXdRaises});
// Last of the eight; the two search_vector forms read a request object instead of separate counts
// and radii.
constexpr auto kSearchXd = method(
    "search_vector_xd", {kQueryXd, kSearchParamParam},
    {.summary = kParamSummary, .returns = kSearchReturns,
     .raises = "TypeError: query is not a contiguous 1-D float64 array, or search_param is not a "
               "KDTreeSearchParam.\n"
               "RuntimeError: the tree or search_param is in use by another thread."});

// ------------------------------------------------------------ search parameters

PyObject* param_get_search_type(PyObject* self, PyObject*) {
    // Returns the integer value of the stored kind, read under the read borrow that read_record
    // takes.
    return read_record<PyParam>(self,
                                [](const KdTreeSearchParam& p) { return PyLong_FromLong(static_cast<long>(p.kind)); });
}

// Builds a record of the requested type, which may be a Python subclass, holding Knn(knn); a
// failed parse or conversion returns nullptr with the exception set.
PyObject* knn_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kSearchParamKnn, args, kwargs);
    int32_t knn;
    if (!a || !a.get(0, &knn)) return nullptr;
    return alloc_obj<PyParam>(type, KdTreeSearchParam::Knn(knn));
}

PyObject* radius_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kSearchParamRadius, args, kwargs);
    double r;
    if (!a || !a.get(0, &r)) return nullptr;
    return alloc_obj<PyParam>(type, KdTreeSearchParam::Radius(r));
}

// The short-circuit order converts radius before max_nn, so a bad radius is the error reported
// when both are wrong.
PyObject* hybrid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kSearchParamHybrid, args, kwargs);
    double r;
    int32_t max_nn;
    if (!a || !a.get(0, &r) || !a.get(1, &max_nn)) return nullptr;
    return alloc_obj<PyParam>(type, KdTreeSearchParam::Hybrid(r, max_nn));
}

// The class name in the text is fixed, so a Python subclass shows the base name; integers use
// std::to_string.
PyObject* knn_repr(PyObject* self) {
    return read_record<PyParam>(self, [](const KdTreeSearchParam& p) {
        return str_from("KDTreeSearchParamKNN(knn=" + std::to_string(p.knn) + ")");
    });
}

// std::to_string would print a double with a fixed six decimals; the radius goes through
// shortest_text instead.
PyObject* radius_repr(PyObject* self) {
    return read_record<PyParam>(self, [](const KdTreeSearchParam& p) {
        return str_from("KDTreeSearchParamRadius(radius=" + shortest_text(p.radius) + ")");
    });
}

PyObject* hybrid_repr(PyObject* self) {
    return read_record<PyParam>(self, [](const KdTreeSearchParam& p) {
        return str_from("KDTreeSearchParamHybrid(radius=" + shortest_text(p.radius) +
                        ", max_nn=" + std::to_string(p.max_nn) + ")");
    });
}

// Read under a read borrow; the int32 count always fits a C long.
PyObject* get_knn(PyObject* self, void*) {
    return read_record<PyParam>(self, [](const KdTreeSearchParam& p) { return PyLong_FromLong(p.knn); });
}

// The value is converted before the write borrow is taken, so a bad value fails without touching
// the object.
int set_knn(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    int32_t k;
    if (!to_int32(value, "knn", &k)) return -1;
    PyParam* o = as<PyParam>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    // The whole record is replaced with a fresh Knn(k); the field is not edited in place.
    o->value = KdTreeSearchParam::Knn(k);
    return 0;
}

PyObject* get_radius(PyObject* self, void*) {
    return read_record<PyParam>(self, [](const KdTreeSearchParam& p) { return PyFloat_FromDouble(p.radius); });
}

// Same pattern as set_knn: convert first, then borrow, then replace the whole record with
// Radius(r).
int set_radius(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    double r;
    if (!to_double(value, "radius", &r)) return -1;
    PyParam* o = as<PyParam>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    o->value = KdTreeSearchParam::Radius(r);
    return 0;
}

// Used only by the Hybrid class, whose properties have no setters.
PyObject* get_max_nn(PyObject* self, void*) {
    return read_record<PyParam>(self, [](const KdTreeSearchParam& p) { return PyLong_FromLong(p.max_nn); });
}

// Placed on the base type, so get_search_type works on every subclass.
PyMethodDef param_methods[] = {
    OMBRIX_DEF(kGetSearchType, param_get_search_type),
    OMBRIX_END,
};

// Docs of the two writable properties; the hybrid properties use their own read-only texts.
constexpr const char* kSettableCount =
    "Number of nearest neighbours asked for; assigning an int replaces it (TypeError otherwise).";
constexpr const char* kSettableRadius =
    "Search radius, in the points' units; assigning a number replaces it (TypeError otherwise).";

// Each getset table ends with an all-null entry that marks its end.
PyGetSetDef knn_getset[] = {
    OMBRIX_PROPERTY("knn", get_knn, set_knn, "int", kSettableCount),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef radius_getset[] = {
    OMBRIX_PROPERTY("radius", get_radius, set_radius, "float", kSettableRadius),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Both properties pass nullptr as setter, so radius and max_nn of a hybrid request cannot be
// assigned.
PyGetSetDef hybrid_getset[] = {
    OMBRIX_PROPERTY("radius", get_radius, nullptr, "float", "Search radius, in the points' units."),
    OMBRIX_PROPERTY("max_nn", get_max_nn, nullptr, "int", "Largest number of neighbours kept."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The base type is not constructible from Python; it supplies deallocation, get_search_type and
// the three kind constants.
PyTypeObject* build_kdtree_search_param_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.KDTreeSearchParam";
    d.doc = doc_text(kSearchParam);
    d.subclassable = true;
    d.constructible = false;
    // Same layout as the subclasses, which all store one PyParam.
    d.basicsize = sizeof(PyParam);
    d.slots = {
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyParam>),
        {Py_tp_methods, param_methods},
    };
    PyTypeObject* t = make_type(d);
    if (!t) return nullptr;
    // Each tag becomes a class attribute holding a Python int; Ref drops its own reference after
    // SetAttrString has taken one.
    static const struct {
        const char* name;
        long value;
    } tags[] = {{"KNNSearch", 0}, {"RadiusSearch", 1}, {"HybridSearch", 2}};
    for (const auto& tag : tags) {
        Ref v(PyLong_FromLong(tag.value));
        if (!v || PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), tag.name, v.get()) < 0) return nullptr;
    }
    return t;
}

// Shared builder of the three request subclasses, which differ only in name, doc, constructor,
// repr and properties.
PyTypeObject* build_param_subclass(const char* name, const char* doc, newfunc tp_new, reprfunc repr,
                                   PyGetSetDef* getset) {
    PyTypeObject* base = kdtree_search_param_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = name;
    d.doc = doc;
    d.base = base;
    // Same basicsize as the base, so an instance of any subclass can be read as a PyParam by the
    // base's methods.
    d.basicsize = sizeof(PyParam);
    d.slots = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},  // guarded by the callers
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyParam>),
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_getset, getset},
    };
    return make_type(d);
}

// The constructor and repr arrive wrapped in Guard<>::call, which the tp_new slot's comment counts
// on.
PyTypeObject* build_kdtree_search_param_knn_type() {
    return build_param_subclass("ombrix.cpu.pybind.geometry.KDTreeSearchParamKNN", doc_text(kSearchParamKnn),
                                Guard<knn_new>::call, Guard<knn_repr>::call, knn_getset);
}
PyTypeObject* build_kdtree_search_param_radius_type() {
    return build_param_subclass("ombrix.cpu.pybind.geometry.KDTreeSearchParamRadius", doc_text(kSearchParamRadius),
                                Guard<radius_new>::call, Guard<radius_repr>::call, radius_getset);
}
PyTypeObject* build_kdtree_search_param_hybrid_type() {
    return build_param_subclass("ombrix.cpu.pybind.geometry.KDTreeSearchParamHybrid", doc_text(kSearchParamHybrid),
                                Guard<hybrid_new>::call, Guard<hybrid_repr>::call, hybrid_getset);
}

// ------------------------------------------------------------ KDTreeFlann

// Runs a tree build of `values` coordinates: a large one without the GIL (it
// polls for Ctrl-C), a small one (well under a millisecond) with it, so a
// small rebuild stays atomic for other Python threads. Either way what the
// build throws is translated by the guard's rules; an empty outcome means a
// Python error is set.
template <class F>
std::optional<bool> build_tree(size_t values, F&& build) noexcept {
    // Worked example: 1 << 16 is 65536 values, so a cloud of 21846 points (65538 values) builds
    // without the GIL and one of 21845 points (65535 values) builds with it.
    if (values >= (size_t(1) << 16)) return without_gil(std::forward<F>(build));
    // On the small path nothing may escape this noexcept function, so every exception is turned
    // into a Python error here.
    try {
        return build();
    } catch (...) {
        set_error_from_current_exception();
        return std::nullopt;
    }
}

// The rebuild `build(tree)` of a tree that is write-borrowed by the caller:
// running out of memory leaves the tree empty (an interrupted build keeps the
// old one, see KdTreeFlann).
template <class F>
auto clearing_on_oom(KdTreeFlann& kd, F&& build) {
    // The returned callable holds kd by reference and owns build; it is mutable so that a build
    // with its own state can be called.
    return [&kd, build = std::forward<F>(build)]() mutable {
        try {
            return build(kd);
        } catch (const std::bad_alloc&) {
            kd.clear();
            throw;
        }
    };
}

// Builds the new tree `kd` from a PointCloud, a Feature or a (dim, n) float64
// array. Returns false with an exception set when `data` is none of these or
// the build failed.
bool build_from(PyObject* data, KdTreeFlann& kd) {
    // The cloud stays read-borrowed for the whole build; each point counts as 3 values against the
    // GIL threshold.
    if (PyObject_TypeCheck(data, point_cloud_type())) {
        PyPointCloud* pc = reinterpret_cast<PyPointCloud*>(data);
        ReadBorrow b(pc->flag);
        if (!b) return false;
        return build_tree(3 * pc->value.points.size(), [&] { return kd.set_points(pc->value.points); }).has_value();
    }
    // On failure borrow_feature has already set the exception; the feature's data is passed as an
    // lvalue, while the array case below moves its data in.
    if (is_feature(data)) {
        FeatureArg f;
        if (!borrow_feature(data, "data", &f)) return false;
        return build_tree(f.feature->data.size(), [&] {
                   return kd.set_matrix_data(f.feature->dim, f.feature->n, f.feature->data);
               }).has_value();
    }
    // Any other object is converted into a local Feature of columns, whose data is then moved into
    // the tree.
    Feature m;
    // The conversion may throw bad_alloc, which is reported as MemoryError before any build
    // starts.
    try {
        if (!feature_columns_from_array(data, &m)) return false;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return build_tree(m.data.size(), [&] { return kd.set_matrix_data(m.dim, m.n, std::move(m.data)); }).has_value();
}

// The tree is built into a local KdTreeFlann and moved into the new object only on success, so a
// failed build allocates no Python object.
PyObject* flann_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kFlann, args, kwargs);
    if (!a) return nullptr;
    KdTreeFlann kd;
    // Without data the tree stays empty.
    if (a.given(0) && !build_from(a[0], kd)) return nullptr;
    return alloc_obj<PyFlann>(type, std::move(kd));
}

// Turns a build outcome into Python: an empty optional means an exception is already set,
// otherwise the result is True or False.
PyObject* built_result(const std::optional<bool>& built) {
    if (!built) return nullptr;
    return PyBool_FromLong(*built);
}

PyObject* flann_set_geometry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kSetGeometry, args, nargs, kw);
    // The type check comes before any borrow, so the cast below only ever sees a PointCloud or a
    // subclass of it.
    if (!a || !check_instance(a[0], point_cloud_type(), "geometry")) return nullptr;
    PyPointCloud* pc = reinterpret_cast<PyPointCloud*>(a[0]);
    PyFlann* o = as<PyFlann>(self);
    // Write borrow on the tree first, then read borrow on the cloud; both are held while the build
    // runs without the GIL, so other threads get borrow errors instead of seeing a half-built
    // tree.
    WriteBorrow wb(o->flag);
    if (!wb) return nullptr;
    ReadBorrow rb(pc->flag);
    if (!rb) return nullptr;
    // Unlike the other setters this always calls without_gil, whatever the point count.
    return built_result(without_gil(
        clearing_on_oom(o->value, [&](KdTreeFlann& kd) { return kd.set_points(pc->value.points); })));
}

PyObject* flann_set_feature(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kSetFeature, args, nargs, kw);
    if (!a) return nullptr;
    FeatureArg f;
    // The feature is borrowed before the tree, so a failure here leaves the tree unborrowed and
    // unchanged.
    if (!borrow_feature(a[0], "feature", &f)) return nullptr;
    PyFlann* o = as<PyFlann>(self);
    WriteBorrow wb(o->flag);
    if (!wb) return nullptr;
    // build_tree picks the GIL path from the feature's value count; running out of memory clears
    // the tree.
    return built_result(build_tree(f.feature->data.size(), clearing_on_oom(o->value, [&](KdTreeFlann& kd) {
                                       return kd.set_matrix_data(f.feature->dim, f.feature->n, f.feature->data);
                                   })));
}

PyObject* flann_set_matrix_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kSetMatrixData, args, nargs, kw);
    if (!a) return nullptr;
    PyFlann* o = as<PyFlann>(self);
    // The array is converted into this local Feature before the write borrow, so no borrow is held
    // during conversion.
    Feature m;
    try {
        if (!feature_columns_from_array(a[0], &m)) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();  // the tree is not touched: it is not borrowed yet
    }
    WriteBorrow wb(o->flag);
    if (!wb) return nullptr;
    // The converted columns are moved into the tree.
    return built_result(build_tree(m.data.size(), clearing_on_oom(o->value, [&](KdTreeFlann& kd) {
                                       return kd.set_matrix_data(m.dim, m.n, std::move(m.data));
                                   })));
}

// Search outputs, reused by every call on the thread.
struct SearchBuffers {
    // Positions in input order, written by the search; search_result narrows them to int32.
    std::vector<size_t> indices;
    // Squared distances, in the same order as indices.
    std::vector<double> dist2;
    // Only the xd searches fill this, with the copied query.
    std::vector<double> query;
};

// thread_local gives each thread its own buffers, so concurrent searches on different threads
// never share outputs, while one thread keeps their capacity between calls.
SearchBuffers& buffers() {
    thread_local SearchBuffers b;
    return b;
}

// (k, IntVector, DoubleVector); both vectors empty when k is -1.
PyObject* search_result(int32_t k, const SearchBuffers& b) {
    // Copies out the first k entries: for k = 3 the indices 0 to 2 and their distances; k of 0 or
    // -1 leaves both vectors empty.
    std::vector<int32_t> idx;
    std::vector<double> d2;
    if (k > 0) {
        idx.resize(size_t(k));
        for (size_t i = 0; i < size_t(k); ++i) idx[i] = static_cast<int32_t>(b.indices[i]);
        d2.assign(b.dist2.begin(), b.dist2.begin() + k);
    }
    // The tuple is filled slot by slot; PyTuple_SET_ITEM steals each reference, so on a later
    // failure Py_DECREF(t) also releases the items already stored.
    PyObject* t = PyTuple_New(3);
    if (!t) return nullptr;
    PyObject* kk = PyLong_FromLong(k);
    if (!kk) {
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, kk);
    PyObject* iv = wrap_int_vector(std::move(idx));
    if (!iv) {
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 1, iv);
    PyObject* dv = wrap_double_vector(std::move(d2));
    if (!dv) {
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 2, dv);
    return t;
}

// The query of the _xd searches: a contiguous 1-D float64 array, copied.
bool xd_query(PyObject* o, std::vector<double>* out) {
    // Rejects non-arrays, any rank but one and any dtype not equivalent to float64, with a
    // TypeError naming the query.
    if (!PyArray_Check(o) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) != 1 ||
        !PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)), NPY_FLOAT64)) {
        raise_arg_type("query", "a 1-dimensional float64 array", o);
        return false;
    }
    // A strided array is refused rather than gathered, since the copy below is a single memcpy.
    if (!PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(o))) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
        return false;
    }
    // The memcpy reads from the array that native_byte_order returns, held by Ref, not from o
    // itself.
    Ref native(native_byte_order(o));
    if (!native) return false;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(native.get());
    const char* p = static_cast<const char*>(PyArray_DATA(a));
    // The query length is the element count; an empty array gives an empty query and no copy.
    out->resize(static_cast<size_t>(PyArray_SIZE(a)));
    if (!out->empty()) std::memcpy(out->data(), p, out->size() * sizeof(double));
    return true;
}

// Selects which search flann_search runs and which arguments it reads after the query.
enum class Op { Knn, Radius, Hybrid, Param };

// One implementation behind the eight search methods: the query kind (3-D or
// xd), the operation and the method's declaration are template parameters, so
// each method parses only its own arguments.
template <bool kXd, Op op, const auto& D>
PyObject* flann_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Parses against D, the declaration of the method this instantiation serves.
    Args a(D, args, nargs, kw);
    if (!a) return nullptr;

    // The thread's buffers receive the xd query copy and the search output.
    SearchBuffers& buf = buffers();
    Vec3 q3;
    const double* q;
    size_t qlen;
    if constexpr (kXd) {
        if (!xd_query(a[0], &buf.query)) return nullptr;
        q = buf.query.data();
        qlen = buf.query.size();
    } else {
        // The 3-D query lives in the local q3 and q points into it, so it stays valid until the
        // call returns.
        if (!v3_from_any(a[0], &q3)) return nullptr;
        q = q3.data();
        qlen = 3;
    }
    // Only the fields the op needs are filled; the Param form copies a whole record from the
    // request object under that object's own read borrow.
    KdTreeSearchParam p;
    if constexpr (op == Op::Knn) {
        if (!a.get(1, &p.knn)) return nullptr;
    } else if constexpr (op == Op::Radius) {
        if (!a.get(1, &p.radius)) return nullptr;
    } else if constexpr (op == Op::Hybrid) {
        if (!a.get(1, &p.radius) || !a.get(2, &p.max_nn)) return nullptr;
    } else {
        if (!search_param_from(a[1], "search_param", &p)) return nullptr;
    }

    PyFlann* o = as<PyFlann>(self);
    int32_t k;
    {
        // The tree's read borrow lasts only for the search; it is released before the Python
        // result is built from the thread-local buffers.
        ReadBorrow b(o->flag);
        if (!b) return nullptr;
        const KdTreeFlann& kd = o->value;
        try {
            // Starts as a failure; each constexpr branch replaces it with the result of its own
            // search.
            Result<int32_t> r = fail("");
            if constexpr (op == Op::Knn)
                r = kd.search_knn(q, qlen, p.knn, buf.indices, buf.dist2);
            else if constexpr (op == Op::Radius)
                r = kd.search_radius(q, qlen, p.radius, buf.indices, buf.dist2);
            else if constexpr (op == Op::Hybrid)
                r = kd.search_hybrid(q, qlen, p.radius, p.max_nn, buf.indices, buf.dist2);
            else
                r = kd.search(q, qlen, p, buf.indices, buf.dist2);
            k = r ? *r : -1;  // a search that cannot run answers -1
        } catch (const std::bad_alloc&) {
            // Returns nullptr with MemoryError set; the read borrow ends as the block is left.
            return PyErr_NoMemory();
        }
    }
    // k of -1 makes both returned vectors empty.
    return search_result(k, buf);
}

// Each search entry instantiates flann_search with its own declaration, so the method's signature
// and its parser always agree.
PyMethodDef flann_methods[] = {
    OMBRIX_DEF(kSearchKnn3d, (flann_search<false, Op::Knn, kSearchKnn3d>)),
    OMBRIX_DEF(kSearchRadius3d, (flann_search<false, Op::Radius, kSearchRadius3d>)),
    OMBRIX_DEF(kSearchHybrid3d, (flann_search<false, Op::Hybrid, kSearchHybrid3d>)),
    OMBRIX_DEF(kSearch3d, (flann_search<false, Op::Param, kSearch3d>)),
    OMBRIX_DEF(kSearchKnnXd, (flann_search<true, Op::Knn, kSearchKnnXd>)),
    OMBRIX_DEF(kSearchRadiusXd, (flann_search<true, Op::Radius, kSearchRadiusXd>)),
    OMBRIX_DEF(kSearchHybridXd, (flann_search<true, Op::Hybrid, kSearchHybridXd>)),
    OMBRIX_DEF(kSearchXd, (flann_search<true, Op::Param, kSearchXd>)),
    OMBRIX_DEF(kSetGeometry, flann_set_geometry),
    OMBRIX_DEF(kSetFeature, flann_set_feature),
    OMBRIX_DEF(kSetMatrixData, flann_set_matrix_data),
    OMBRIX_END,
};

PyTypeObject* build_kdtree_flann_type() {
    // Own members first, then the batch searches of kdtree_batch.cpp.
    static std::vector<PyMethodDef> methods;
    // Filled only on the first build; static storage keeps the merged table alive, since the type
    // holds a pointer into it.
    if (methods.empty()) {
        // Copies the entries of both tables up to their null-named terminators, own members first,
        // then appends one terminator.
        for (PyMethodDef* table : {flann_methods, kdtree_flann_batch_methods})
            for (PyMethodDef* d = table; d->ml_name; ++d) methods.push_back(*d);
        methods.push_back(OMBRIX_END);
    }
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.KDTreeFlann";
    d.doc = doc_text(kFlann);
    d.basicsize = sizeof(PyFlann);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, flann_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyFlann>),
        {Py_tp_methods, methods.data()},
    };
    return make_type(d);
}

}  // namespace

// Getters of the five types; the request subclass builders call the first one to find their base.
OMBRIX_TYPE_GETTER(kdtree_search_param_type, build_kdtree_search_param_type)
OMBRIX_TYPE_GETTER(kdtree_search_param_knn_type, build_kdtree_search_param_knn_type)
OMBRIX_TYPE_GETTER(kdtree_search_param_radius_type, build_kdtree_search_param_radius_type)
OMBRIX_TYPE_GETTER(kdtree_search_param_hybrid_type, build_kdtree_search_param_hybrid_type)
OMBRIX_TYPE_GETTER(kdtree_flann_type, build_kdtree_flann_type)

bool is_search_param(PyObject* o) {
    // A type that cannot be built counts as no match: the error is cleared and false returned, so
    // callers can test objects without an exception.
    PyTypeObject* t = kdtree_search_param_type();
    if (!t) {
        PyErr_Clear();
        return false;
    }
    return PyObject_TypeCheck(o, t);
}

// Unlike is_search_param, a failure here is reported: a wrong type is an error naming param, and a
// failed borrow returns false with its own exception.
bool search_param_from(PyObject* o, const char* param, KdTreeSearchParam* out) {
    PyTypeObject* t = kdtree_search_param_type();
    if (!t || !check_instance(o, t, param)) return false;
    PyParam* p = as<PyParam>(o);
    ReadBorrow b(p->flag);
    if (!b) return false;
    *out = p->value;
    return true;
}

PyObject* wrap_search_param(const KdTreeSearchParam& p) {
    // Any kind other than Knn or Radius gets the hybrid class; the record p is stored in a new
    // object of whichever class is chosen.
    PyTypeObject* t = p.kind == Kind::Knn      ? kdtree_search_param_knn_type()
                      : p.kind == Kind::Radius ? kdtree_search_param_radius_type()
                                               : kdtree_search_param_hybrid_type();
    if (!t) return nullptr;
    return alloc_obj<PyParam>(t, p);
}

}  // namespace ombrix::py
