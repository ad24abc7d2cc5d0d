// CorrespondenceChecker and its three subclasses: one layout, the kind fixed
// by the subclass's constructor; Check runs the core test of that kind.
#include <string>

#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/numtext.h"
#include "registration/registration_methods.h"

namespace ombrix::py {
namespace {

using Checker = PyCorrespondenceChecker;

// Allocates through the given type's own tp_alloc, so subclass instances and copies get the right
// class. The borrow flag is built with placement new because tp_alloc hands back memory on which
// no C++ constructor has run. Kind and threshold are then written straight into the record. When
// allocation fails, null is returned and the error from tp_alloc stays set.
PyObject* new_checker(PyTypeObject* type, CorrespondenceCheckerKind kind, double threshold) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Checker* c = reinterpret_cast<Checker*>(self);
    new (&c->flag) BorrowFlag();
    c->value.kind = kind;
    c->value.threshold = threshold;
    return self;
}

// ---- declarations ----

constexpr auto kChecker = class_without_signature(
    "CorrespondenceChecker",
    {.summary = "Base of the correspondence checkers: cheap tests that the RANSAC registration functions run on "
                "each hypothesis (the few sampled pairs and the transformation estimated from them) to reject it "
                "before the costly evaluation over the whole cloud. Not instantiated itself; pass instances of "
                "its subclasses in the checkers argument."});

// The only checker whose threshold may be omitted. doc_text(kEdgeLength) becomes the class
// docstring, and the declaration also drives argument parsing in checker_new.
constexpr auto kEdgeLength = class_decl(
    "CorrespondenceCheckerBasedOnEdgeLength",
    {optional("similarity_threshold", "0.9", "float",
              "In [0, 1]: for every two sampled pairs, the edge between their source points and the edge between "
              "their target points must each be at least similarity_threshold times as long as the other. 1 "
              "demands equal lengths, 0 accepts everything.")},
    {.summary = "Checks that the sampled source points and their target points form shapes of the same size: a "
                "rigid transformation keeps every distance. Does not look at the transformation.",
     .raises = "TypeError: similarity_threshold is not a number.",
     .example = ">>> registration.CorrespondenceCheckerBasedOnEdgeLength(0.9)"});

// Required threshold, so checker_new always takes it from the caller. The value is stored as
// given, with no unit conversion here.
constexpr auto kDistance = class_decl(
    "CorrespondenceCheckerBasedOnDistance",
    {required("distance_threshold", "float",
              "Largest allowed distance, in the clouds' units, between a transformed source point and its target "
              "point.")},
    {.summary = "Checks that the transformation brings every sampled source point within distance_threshold of "
                "its target point (a NaN distance passes).",
     .raises = "TypeError: distance_threshold is not a number.",
     .example = ">>> registration.CorrespondenceCheckerBasedOnDistance(1.5 * voxel_size)"});

// Required threshold in radians, stored as given. The normal checker is also the fallback kind in
// checker_decl and checker_text.
constexpr auto kNormal = class_decl(
    "CorrespondenceCheckerBasedOnNormal",
    {required("normal_angle_threshold", "float",
              "Largest allowed angle, in radians, between a rotated source normal and its target normal.")},
    {.summary = "Checks that the transformation's rotation turns the normal of every sampled source point to "
                "within normal_angle_threshold of its target point's normal (a NaN angle passes). Passes when "
                "either cloud has no normals.",
     .raises = "TypeError: normal_angle_threshold is not a number.",
     .example = ">>> registration.CorrespondenceCheckerBasedOnNormal(0.52359878)  # 30 degrees"});

// One declaration serves all three subclasses, because Check lives in the base class's method
// table. The raises text covers the failures checker_check can meet: type checks, matrix
// conversion, borrows and pair validation.
constexpr auto kCheck = method(
    "Check",
    {required("source", "geometry.PointCloud", "The source cloud the pairs index."),
     required("target", "geometry.PointCloud", "The target cloud the pairs index."),
     required("corres", "utility.Vector2iVector", "The pairs (source index, target index) to test."),
     required("transformation", "(4, 4) float64 numpy.ndarray",
              "The candidate transform of the source onto the target (its last row is not read).")},
    {.summary = "Runs the checker's test on the pairs under the transformation.",
     .returns = "bool: True when the hypothesis passes.",
     .raises = "TypeError: an argument has the wrong type, or transformation is not a (4, 4) float64 array.\n"
               "ValueError: a pair holds a negative or out-of-range index (\"correspondence k ...\").\n"
               "RuntimeError: an argument is being changed by another thread.",
     .example = ">>> checker.Check(source, target, corres, np.eye(4))\nTrue"});

// Shared by __copy__ and __deepcopy__, since both end in checker_copy_value and fail only when the
// read of self's record is refused.
constexpr const char* kCopyRaises = "RuntimeError: the checker is being changed by another thread.";
constexpr auto kCheckerCopy = method(
    "__copy__", {.summary = "A new checker of the same class with the same threshold (copy.copy).",
                 .returns = "same class as self: the copy.", .raises = kCopyRaises});
// The memo is parsed only so that copy.deepcopy's call is accepted. The record holds just a kind
// and a double, so deep and shallow copies are the same.
constexpr auto kCheckerDeepcopy = method(
    "__deepcopy__", {required("_m", "dict", "The memo of copy.deepcopy (unused).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "same class as self: the copy.",
     .raises = kCopyRaises});

// Constructor: one threshold parameter, optional only for the edge-length checker.
template <CorrespondenceCheckerKind Kind>
constexpr const Decl<1>& checker_decl() {
    // Chosen at compile time, so each checker_new instantiation parses against its own parameter
    // name and optionality. Any kind other than EdgeLength or Distance gets kNormal.
    if constexpr (Kind == CorrespondenceCheckerKind::EdgeLength) return kEdgeLength;
    else if constexpr (Kind == CorrespondenceCheckerKind::Distance) return kDistance;
    else return kNormal;
}

// Shared constructor body, instantiated once per kind. For example,
// CorrespondenceCheckerBasedOnDistance(0.05) yields kind Distance with threshold 0.05.
// CorrespondenceCheckerBasedOnEdgeLength() leaves a[0] empty, so the record default is kept.
template <CorrespondenceCheckerKind Kind>
PyObject* checker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(checker_decl<Kind>(), args, kwargs);
    if (!a) return nullptr;
    // Omitted (edge length only): the core record's default, which the
    // declaration shows (a test compares the two).
    double threshold = CorrespondenceChecker{}.threshold;
    // a[0] is empty only when the optional argument was left out. a.get fails, with the TypeError
    // the declaration lists, when the value is not a number.
    if (a[0] && !a.get(0, &threshold)) return nullptr;
    return new_checker(type, Kind, threshold);
}

// One getter serves all three subclasses under different property names (similarity, distance,
// angle). It reads the threshold through read_record on the checker's record.
PyObject* get_threshold(PyObject* self, void*) {
    return read_record<Checker>(self, [](const CorrespondenceChecker& c) { return PyFloat_FromDouble(c.threshold); });
}

// Derived from the kind rather than stored. Only Distance answers True, since only its test looks
// at transformed source points; the edge-length test ignores the transformation, and the normal
// test uses only its rotation.
PyObject* get_require_alignment(PyObject* self, void*) {
    return read_record<Checker>(self, [](const CorrespondenceChecker& c) {
        return PyBool_FromLong(c.kind == CorrespondenceCheckerKind::Distance);
    });
}

// Builds the repr text from a kind-specific prefix and the threshold formatted by fixed_text with
// 6 as its precision argument.
std::string checker_text(const CorrespondenceChecker& c) {
    const char* prefix;
    switch (c.kind) {
        case CorrespondenceCheckerKind::EdgeLength:
            prefix = "CorrespondenceCheckerBasedOnEdgeLength with similarity_threshold=";
            break;
        case CorrespondenceCheckerKind::Distance:
            prefix = "CorrespondenceCheckerBasedOnDistance with distance_threshold=";
            break;
        // Covers Normal and any other kind value.
        default:
            prefix = "CorrespondenceCheckerBasedOnNormal with normal_threshold=";
            break;
    }
    // The const char* prefix plus the std::string from fixed_text concatenates into a std::string.
    return prefix + fixed_text(c.threshold, 6);
}

// Installed only on the three subclasses; the base type has no repr slot of its own.
PyObject* checker_repr(PyObject* self) {
    return read_record<Checker>(self, [](const CorrespondenceChecker& c) { return str_from(checker_text(c)); });
}

// A new object of self's own class with the same kind and threshold.
PyObject* checker_copy_value(PyObject* self) {
    // The exact type is captured before the read, so copying a Distance checker yields a Distance
    // checker. The new object is allocated while the record is being read.
    PyTypeObject* type = Py_TYPE(self);
    return read_record<Checker>(
        self, [type](const CorrespondenceChecker& c) { return new_checker(type, c.kind, c.threshold); });
}

// Args is used only to reject unexpected arguments; the copy itself is shared with __deepcopy__.
PyObject* checker_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kCheckerCopy, args, nargs, kw)) return nullptr;
    return checker_copy_value(self);
}

// Same as __copy__ once the memo argument has been accepted.
PyObject* checker_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kCheckerDeepcopy, args, nargs, kw)) return nullptr;
    return checker_copy_value(self);
}

// Cheap type checks come first, so a wrong type raises TypeError before any borrow is tried. Then
// come matrix conversion, the cloud borrows and the read borrow on self. Pair validation runs
// last, because check_unchecked is only ever reached with pairs that passed it.
PyObject* checker_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kCheck, args, nargs, kw);
    if (!a) return nullptr;
    if (!check_instance(a[0], point_cloud_type(), "source") || !check_instance(a[1], point_cloud_type(), "target") ||
        !check_instance(a[2], vector2i_vector_type(), "corres"))
        return nullptr;
    // Fails with TypeError unless the argument converts as a (4, 4) float64 array, as the
    // declaration states.
    Mat4 t;
    if (!m4_from_any(a[3], &t)) return nullptr;
    // Hold the borrowed clouds until the function returns, which covers the core check.
    CloudArg source, target;
    CorrespondenceSet corres;
    if (!borrow_cloud(a[0], "source", &source) || !borrow_cloud(a[1], "target", &target) ||
        !corres_from(a[2], "corres", &corres))
        return nullptr;
    Checker* c = reinterpret_cast<Checker*>(self);
    // Read borrow on this checker's record for the rest of the call. When it is refused, null is
    // returned with the error it set.
    ReadBorrow b(c->flag);
    if (!b) return nullptr;
    // Every source index is checked against the source point count and every target index against
    // the target count. The Status message becomes the ValueError text.
    Status valid = validate_correspondences(source.cloud->points.size(), target.cloud->points.size(), corres);
    if (!valid) return raise(PyExc_ValueError, valid.error());
    // The core result becomes a Python bool.
    return PyBool_FromLong(check_unchecked(c->value, *source.cloud, *target.cloud, corres, t));
}

// Check sits on the base, so every subclass inherits it.
PyMethodDef base_methods[] = {
    OMBRIX_DEF(kCheck, checker_check),
    OMBRIX_END,
};

// Copy methods go only on the subclasses, since the base cannot be constructed and so is never
// copied directly.
PyMethodDef subclass_methods[] = {
    OMBRIX_DEF(kCheckerCopy, checker_copy),
    OMBRIX_DEF(kCheckerDeepcopy, checker_deepcopy),
    OMBRIX_END,
};

// Inherited by every subclass, alongside Check.
PyGetSetDef base_getset[] = {
    OMBRIX_PROPERTY("require_pointcloud_alignment_", get_require_alignment, nullptr, "bool",
                    "Whether the test looks at the transformed source points: True for "
                    "CorrespondenceCheckerBasedOnDistance only."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Exposes the threshold under the edge-length constructor's parameter name.
PyGetSetDef edge_getset[] = {
    OMBRIX_PROPERTY("similarity_threshold", get_threshold, nullptr, "float",
                    "The edge-length similarity factor in [0, 1]."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Same getter, named after the distance constructor's parameter.
PyGetSetDef distance_getset[] = {
    OMBRIX_PROPERTY("distance_threshold", get_threshold, nullptr, "float",
                    "The largest allowed distance, in the clouds' units."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Same getter, named after the normal constructor's parameter.
PyGetSetDef normal_getset[] = {
    OMBRIX_PROPERTY("normal_angle_threshold", get_threshold, nullptr, "float",
                    "The largest allowed angle between normals, in radians."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Marked not constructible and given no tp_new, so only the subclasses create instances. basicsize
// is the shared Checker layout that every subclass reuses.
PyTypeObject* build_correspondence_checker_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.CorrespondenceChecker";
    d.subclassable = true;
    d.constructible = false;
    d.doc = doc_text(kChecker);
    d.basicsize = sizeof(Checker);
    d.slots = {
        {Py_tp_methods, base_methods},
        {Py_tp_getset, base_getset},
    };
    return make_type(d);
}

// Fetches the base type first and gives up with null when it could not be built. Subclasses use
// the base's size, add no fields, and cannot themselves be subclassed.
PyTypeObject* build_subclass(const char* name, const char* doc, newfunc tp_new, PyGetSetDef* getset) {
    PyTypeObject* base = correspondence_checker_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = name;
    d.doc = doc;
    d.base = base;
    d.subclassable = false;
    d.basicsize = sizeof(Checker);
    d.slots = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},  // guarded by the callers
        OMBRIX_SLOT(Py_tp_repr, checker_repr),
        {Py_tp_methods, subclass_methods},
        {Py_tp_getset, getset},
    };
    return make_type(d);
}

// Uses the EdgeLength instantiation of checker_new, so the optional threshold and its default
// apply only here.
PyTypeObject* build_correspondence_checker_edge_length_type() {
    return build_subclass("ombrix.cpu.pybind.pipelines.registration.CorrespondenceCheckerBasedOnEdgeLength",
                          doc_text(kEdgeLength),
                          Guard<checker_new<CorrespondenceCheckerKind::EdgeLength>>::call, edge_getset);
}
// Uses the Distance instantiation, with its required threshold.
PyTypeObject* build_correspondence_checker_distance_type() {
    return build_subclass("ombrix.cpu.pybind.pipelines.registration.CorrespondenceCheckerBasedOnDistance",
                          doc_text(kDistance),
                          Guard<checker_new<CorrespondenceCheckerKind::Distance>>::call, distance_getset);
}
// Uses the Normal instantiation, with its required angle threshold.
PyTypeObject* build_correspondence_checker_normal_type() {
    return build_subclass("ombrix.cpu.pybind.pipelines.registration.CorrespondenceCheckerBasedOnNormal",
                          doc_text(kNormal),
                          Guard<checker_new<CorrespondenceCheckerKind::Normal>>::call, normal_getset);
}

}  // namespace

// build_subclass asks for correspondence_checker_type, so the base is built before any subclass
// that needs it.
OMBRIX_TYPE_GETTER(correspondence_checker_type, build_correspondence_checker_type)
OMBRIX_TYPE_GETTER(correspondence_checker_edge_length_type, build_correspondence_checker_edge_length_type)
OMBRIX_TYPE_GETTER(correspondence_checker_distance_type, build_correspondence_checker_distance_type)
OMBRIX_TYPE_GETTER(correspondence_checker_normal_type, build_correspondence_checker_normal_type)

}  // namespace ombrix::py
