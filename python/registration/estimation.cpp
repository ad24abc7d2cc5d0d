// TransformationEstimation and its two subclasses: one layout holding the
// estimation kind. The base class carries compute_rmse and
// compute_transformation; the subclasses set the kind on construction.
#include <string>

#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "module/classes.h"
#include "registration/registration_methods.h"

namespace ombrix::py {
namespace {

using Estimation = PyTransformationEstimation;

// Allocates through the given type's tp_alloc so copies keep the caller's class. The flag is built
// with placement new because the allocated memory has not run a C++ constructor. The whole record
// is the kind.
PyObject* new_estimation(PyTypeObject* type, TransformationEstimationKind kind) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Estimation* e = reinterpret_cast<Estimation*>(self);
    new (&e->flag) BorrowFlag();
    e->value = kind;
    return self;
}

// ---- declarations ----

constexpr auto kEstimation = class_without_signature(
    "TransformationEstimation",
    {.summary = "Base of the transformation estimation methods: how a transform is fitted to matched pairs "
                "(source index, target index), used by registration_icp and the RANSAC functions through their "
                "estimation_method argument. Not instantiated itself; use TransformationEstimationPointToPoint or "
                "TransformationEstimationPointToPlane."});

// with_scaling does not become a field; it selects PointToPoint or PointToPointWithScaling as the
// stored kind.
constexpr auto kPointToPoint = class_decl(
    "TransformationEstimationPointToPoint",
    {optional("with_scaling", "False", "bool",
              "Also fit one uniform scale factor (a similarity transform) instead of a rigid one.")},
    {.summary = "Fits the transform minimising the sum of squared distances between the transformed source "
                "points and their target points, in closed form (Umeyama's method).",
     .raises = "TypeError: with_scaling is not a bool.",
     .example = ">>> registration.registration_icp(source, target, 0.05, estimation_method="
                "registration.TransformationEstimationPointToPoint(with_scaling=True))"});

// No parameters. point_to_plane_new still runs Args so that stray arguments are rejected.
constexpr auto kPointToPlane = class_decl(
    "TransformationEstimationPointToPlane",
    {.summary = "Fits the rigid transform minimising the sum of squared distances from the transformed source "
                "points to the tangent planes of their target points (one linearised Gauss-Newton step). The "
                "target cloud needs one normal per point.",
     .example = ">>> target.estimate_normals()\n"
                ">>> registration.registration_icp(source, target, 0.05, estimation_method="
                "registration.TransformationEstimationPointToPlane())"});

// The three parameters are shared by compute_rmse and compute_transformation, which both go
// through begin_call.
constexpr Param kSourceParam = required("source", "geometry.PointCloud", "The cloud the source indices refer to.");
constexpr Param kTargetParam = required("target", "geometry.PointCloud",
                                        "The cloud the target indices refer to (with normals for point-to-plane).");
constexpr Param kCorresParam = required("corres", "utility.Vector2iVector",
                                        "The matched pairs (source index, target index).");
// Shared raises text, matching the failures begin_call can produce.
constexpr const char* kCallRaises =
    "TypeError: source or target is not a PointCloud, or corres is not a Vector2iVector.\n"
    "ValueError: a pair holds a negative or out-of-range index (\"correspondence k ...\").\n"
    "RuntimeError: an argument is being changed by another thread.";

// The result is computed from the kind read at call time, so an object whose with_scaling was
// changed uses the new setting.
constexpr auto kComputeRmse = method(
    "compute_rmse", {kSourceParam, kTargetParam, kCorresParam},
    {.summary = "The root mean square error of the pairs with the source points as they are (not transformed): "
                "point-to-point distances, or point-to-plane distances for TransformationEstimationPointToPlane. "
                "0.0 for no pairs, and for point-to-plane when the target has no normal per point.",
     .returns = "float: the RMSE, in the clouds' units.",
     .raises = kCallRaises,
     .example = ">>> registration.TransformationEstimationPointToPoint().compute_rmse(source, target, corres)"});

// The result is a new (4, 4) array built by array_from_m4 from the core matrix.
constexpr auto kComputeTransformation = method(
    "compute_transformation", {kSourceParam, kTargetParam, kCorresParam},
    {.summary = "The transform that best maps the source points of the pairs onto their target points, by this "
                "estimation method. The identity for no pairs, for point-to-plane when the target has no normal "
                "per point, and when the fit cannot be formed (NaN or infinite coordinates).",
     .returns = "numpy.ndarray: (4, 4) float64 transform.",
     .raises = kCallRaises,
     .example = ">>> T = registration.TransformationEstimationPointToPoint().compute_transformation(source, "
                "target, corres)"});

// Both copy methods fail only when read_kind is refused.
constexpr const char* kCopyRaises = "RuntimeError: the object is being changed by another thread.";
constexpr auto kEstimationCopy = method(
    "__copy__", {.summary = "A new estimation object of the same class and settings (copy.copy).",
                 .returns = "same class as self: the copy.", .raises = kCopyRaises});
// The memo is accepted but not used, since the record is a single enum value.
constexpr auto kEstimationDeepcopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "same class as self: the copy.",
     .raises = kCopyRaises});

// For example, with_scaling=True stores PointToPointWithScaling, while omitting it or passing
// False stores PointToPoint.
PyObject* point_to_point_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kPointToPoint, args, kwargs);
    if (!a) return nullptr;
    // Omitted: the core's default kind (point-to-point without scaling), which
    // the declaration shows (a test compares the two).
    bool scaling = false;
    // a.get fails with TypeError when the value is not a bool.
    if (a[0] && !a.get(0, &scaling)) return nullptr;
    return new_estimation(type, scaling ? TransformationEstimationKind::PointToPointWithScaling
                                        : TransformationEstimationKind::PointToPoint);
}

// Args fails on any argument, since the declaration lists none.
PyObject* point_to_plane_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!Args(kPointToPlane, args, kwargs)) return nullptr;
    return new_estimation(type, TransformationEstimationKind::PointToPlane);
}

// Copies the kind out under a read borrow held only for that copy. Returns false with the error
// already set when the flag refuses the read.
bool read_kind(PyObject* self, TransformationEstimationKind* out) {
    Estimation* e = reinterpret_cast<Estimation*>(self);
    ReadBorrow b(e->flag);
    if (!b) return false;
    *out = e->value;
    return true;
}

// Shared front half of compute_rmse / compute_transformation: argument
// checks, borrows and validation of the pairs (ValueError on a bad pair).
struct EstimationCall {
    // A snapshot of the kind taken once at the start of the call, so the computation uses one
    // consistent setting.
    TransformationEstimationKind kind;
    // Hold the borrowed clouds for as long as the EstimationCall lives, which is until the calling
    // method returns.
    CloudArg source, target;
    // Filled by corres_from and checked by begin_call before any core function sees it.
    CorrespondenceSet corres;
};

// Type checks run first, then the kind is read, then the clouds are borrowed and the pairs
// converted, and validation comes last. A false return always has a Python error set, and the
// caller returns null.
bool begin_call(const Decl<3>& decl, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                EstimationCall* call) {
    Args a(decl, args, nargs, kw);
    if (!a) return false;
    if (!check_instance(a[0], point_cloud_type(), "source") || !check_instance(a[1], point_cloud_type(), "target") ||
        !check_instance(a[2], vector2i_vector_type(), "corres"))
        return false;
    if (!read_kind(self, &call->kind)) return false;
    if (!borrow_cloud(a[0], "source", &call->source) || !borrow_cloud(a[1], "target", &call->target) ||
        !corres_from(a[2], "corres", &call->corres))
        return false;
    // Each index is checked against its own cloud's point count, because the core functions used
    // next are the unchecked variants.
    Status valid = validate_correspondences(call->source.cloud->points.size(), call->target.cloud->points.size(),
                                            call->corres);
    if (!valid) {
        // Raised here directly, unlike checker_check, which uses raise(); the message is the
        // Status text.
        PyErr_SetString(PyExc_ValueError, valid.error().c_str());
        return false;
    }
    return true;
}

// Everything but the core call is done by begin_call; the returned double becomes a Python float.
PyObject* compute_rmse_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    EstimationCall c;
    if (!begin_call(kComputeRmse, self, args, nargs, kw, &c)) return nullptr;
    return PyFloat_FromDouble(compute_rmse_unchecked(c.kind, *c.source.cloud, *c.target.cloud, c.corres));
}

// Same front half, with the core matrix converted to a NumPy array.
PyObject* compute_transformation_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    EstimationCall c;
    if (!begin_call(kComputeTransformation, self, args, nargs, kw, &c)) return nullptr;
    return array_from_m4(compute_transformation_unchecked(c.kind, *c.source.cloud, *c.target.cloud, c.corres));
}

// Copies the kind first, then allocates the copy outside any borrow, with self's exact type.
PyObject* copy_value(PyObject* self) {
    TransformationEstimationKind kind;
    if (!read_kind(self, &kind)) return nullptr;
    return new_estimation(Py_TYPE(self), kind);
}

// Args only rejects unexpected arguments before the shared copy.
PyObject* estimation_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kEstimationCopy, args, nargs, kw)) return nullptr;
    return copy_value(self);
}

// Same as __copy__ once the memo has been accepted.
PyObject* estimation_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kEstimationDeepcopy, args, nargs, kw)) return nullptr;
    return copy_value(self);
}

// True only for PointToPointWithScaling. Installed only on the point-to-point class, so a
// point-to-plane object has no such property.
PyObject* get_with_scaling(PyObject* self, void*) {
    TransformationEstimationKind kind;
    if (!read_kind(self, &kind)) return nullptr;
    return PyBool_FromLong(kind == TransformationEstimationKind::PointToPointWithScaling);
}

// A null value means deletion, which is refused. The bool is converted before the write borrow is
// taken, so a bad type fails without touching the flag. Assigning True switches the stored kind to
// PointToPointWithScaling.
int set_with_scaling(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    bool scaling;
    if (!to_bool(value, "with_scaling", &scaling)) return -1;
    Estimation* e = reinterpret_cast<Estimation*>(self);
    WriteBorrow b(e->flag);
    if (!b) return -1;
    e->value = scaling ? TransformationEstimationKind::PointToPointWithScaling : TransformationEstimationKind::PointToPoint;
    return 0;
}

// Reads the kind under a borrow so the text matches the current with_scaling setting.
PyObject* point_to_point_repr(PyObject* self) {
    TransformationEstimationKind kind;
    if (!read_kind(self, &kind)) return nullptr;
    return PyUnicode_FromString(kind == TransformationEstimationKind::PointToPointWithScaling
                                    ? "TransformationEstimationPointToPoint(with_scaling=True)"
                                    : "TransformationEstimationPointToPoint(with_scaling=False)");
}

// A fixed text that does not read the record.
PyObject* point_to_plane_repr(PyObject* self) {
    return PyUnicode_FromString("TransformationEstimationPointToPlane");
}

// On the base class so that both subclasses inherit the two compute methods.
PyMethodDef base_methods[] = {
    OMBRIX_DEF(kComputeRmse, compute_rmse_method),
    OMBRIX_DEF(kComputeTransformation, compute_transformation_method),
    OMBRIX_END,
};

// Shared by both subclasses and not put on the base, which cannot be constructed.
PyMethodDef subclass_methods[] = {
    OMBRIX_DEF(kEstimationCopy, estimation_copy),
    OMBRIX_DEF(kEstimationDeepcopy, estimation_deepcopy),
    OMBRIX_END,
};

// Getter and setter both act on the kind stored in the record.
PyGetSetDef point_to_point_getset[] = {
    OMBRIX_PROPERTY("with_scaling", get_with_scaling, set_with_scaling, "bool",
                    "Whether a uniform scale is fitted too; assign a bool to change it."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Not constructible and without tp_new, so instances come only from the two subclasses, which
// share this size.
PyTypeObject* build_transformation_estimation_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.TransformationEstimation";
    d.subclassable = true;
    d.constructible = false;
    d.doc = doc_text(kEstimation);
    d.basicsize = sizeof(Estimation);
    d.slots = {{Py_tp_methods, base_methods}};
    return make_type(d);
}

// The base is fetched first, and null is returned when it could not be built.
PyTypeObject* build_transformation_estimation_point_to_point_type() {
    PyTypeObject* base = transformation_estimation_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.TransformationEstimationPointToPoint";
    d.doc = doc_text(kPointToPoint);
    d.base = base;
    d.basicsize = sizeof(Estimation);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, point_to_point_new),
        OMBRIX_SLOT(Py_tp_repr, point_to_point_repr),
        {Py_tp_methods, subclass_methods},
        {Py_tp_getset, point_to_point_getset},
    };
    return make_type(d);
}

// Has no getset table, because point-to-plane has no setting.
PyTypeObject* build_transformation_estimation_point_to_plane_type() {
    PyTypeObject* base = transformation_estimation_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.TransformationEstimationPointToPlane";
    d.doc = doc_text(kPointToPlane);
    d.base = base;
    d.basicsize = sizeof(Estimation);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, point_to_plane_new),
        OMBRIX_SLOT(Py_tp_repr, point_to_plane_repr),
        {Py_tp_methods, subclass_methods},
    };
    return make_type(d);
}

}  // namespace

// The subclass builders call transformation_estimation_type, so the base exists before either
// subclass is built.
OMBRIX_TYPE_GETTER(transformation_estimation_type, build_transformation_estimation_type)
OMBRIX_TYPE_GETTER(transformation_estimation_point_to_point_type, build_transformation_estimation_point_to_point_type)
OMBRIX_TYPE_GETTER(transformation_estimation_point_to_plane_type, build_transformation_estimation_point_to_plane_type)

}  // namespace ombrix::py
