// Members the geometry classes bind alike (PointCloud, TriangleMesh,
// AxisAlignedBoundingBox, VoxelGrid, and Voxel for copying). A class
// instantiates these templates with its object layout O (Obj<T>: PyObject_HEAD,
// BorrowFlag `flag`, record `value`) and its own record operations; the
// templates own the argument parsing, the conversion of every argument before
// the object is borrowed, the borrow itself and the result (`self` for
// modifiers). Operations are called through std::invoke, so a free function
// taking the record first and a member function pointer serve alike.
//
// The shared members' declarations are below (kTranslate, kCopy, ...). The
// *_def entries take a class's own declaration for its documentation; the
// parser always reads the shared one, so a class's declaration may change the
// prose but never the parameters.
#pragma once
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "geometry/bounding_box.h"
#include "core/geometry/geometry3d.h"
#include "core/linalg.h"
#include "core/result.h"
#include "module/enums.h"
#include "module/shared_buffers.h"
#include "utility/vectors.h"

namespace ombrix::py::geom {

// ---- declarations of the shared members ----

constexpr const char* kBorrowRaises =
    "RuntimeError: the geometry is in use by another thread (\"Already borrowed\" / \"Already mutably "
    "borrowed\").";
constexpr const char* kModifyRaises =
    "TypeError: an argument has the wrong type or size.\n"
    "RuntimeError: the geometry is in use by another thread (\"Already borrowed\" / \"Already mutably "
    "borrowed\").";

constexpr Param kTranslationParam =
    required("translation", "(3,) array_like of float", "The offset, or with relative=False the new centre.");
constexpr Param kRelativeParam =
    optional("relative", "True", "bool", "True: move by translation; False: move so that the centre lands on it.");
constexpr Param kScaleParam = required("scale", "float", "The factor (negative mirrors through center).");
constexpr Param kScaleCenterParam = required("center", "(3,) array_like of float", "The fixed point of the scaling.");
constexpr Param kRotationParam = required("r", "(3, 3) float64 numpy.ndarray", "The rotation matrix (not checked).");
constexpr Param kRotationCenterParam =
    optional("center", "None", "(3,) array_like of float or None", "The fixed point; None: the geometry's centre.");
constexpr Param kTransformationParam =
    required("transformation", "(4, 4) float64 numpy.ndarray", "The homogeneous transform, applied as T @ [p, 1].");

constexpr auto kTranslate = method(
    "translate", {kTranslationParam, kRelativeParam},
    {.summary = "Moves the geometry in place: every point p becomes p + translation, or with relative=False "
                "p + (translation - centre).",
     .returns = "same class: self.", .raises = kModifyRaises,
     .example = ">>> geom.translate((1.0, 0.0, 0.0))"});
constexpr auto kScale = method(
    "scale", {kScaleParam, kScaleCenterParam},
    {.summary = "Scales the geometry in place about center: every point p becomes (p - center) * scale + center.",
     .returns = "same class: self.", .raises = kModifyRaises,
     .example = ">>> geom.scale(2.0, geom.get_center())"});
constexpr auto kRotate = method(
    "rotate", {kRotationParam, kRotationCenterParam},
    {.summary = "Rotates the geometry in place about center: every point p becomes r @ (p - center) + center.",
     .returns = "same class: self.", .raises = kModifyRaises,
     .example = ">>> geom.rotate(geometry.get_rotation_matrix_from_xyz((0.0, 0.0, 1.57)))"});
constexpr auto kTransform = method(
    "transform", {kTransformationParam},
    {.summary = "Applies a 4x4 transform in place.",
     .returns = "same class: self.", .raises = kModifyRaises,
     .example = ">>> geom.transform(numpy.eye(4))"});
constexpr auto kCopy = method_noargs(
    "__copy__", {.summary = "A copy of the geometry, independent of it (copy.copy).",
                 .returns = "base class: the copy (a subclass's extra attributes are not copied).",
                 .raises = kBorrowRaises});
constexpr auto kDeepcopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused: the geometry holds no objects).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "base class: the copy.", .raises = kBorrowRaises});
constexpr auto kDimension =
    method_noargs("dimension", {.summary = "The dimension of the geometry's space.", .returns = "int: 3."});
constexpr auto kGetGeometryType = method_noargs(
    "get_geometry_type", {.summary = "The kind of geometry, as a Geometry.Type value.",
                          .returns = "Geometry.Type: PointCloud, TriangleMesh, VoxelGrid or "
                                     "AxisAlignedBoundingBox."});
constexpr auto kGetMinBound = method_noargs(
    "get_min_bound", {.summary = "The component-wise minimum of the points, NaN coordinates ignored.",
                      .returns = "numpy.ndarray: shape (3,) float64; NaN on an axis with no number (no points)."});
constexpr auto kGetMaxBound = method_noargs(
    "get_max_bound", {.summary = "The component-wise maximum of the points, NaN coordinates ignored.",
                      .returns = "numpy.ndarray: shape (3,) float64; NaN on an axis with no number (no points)."});
constexpr auto kGetCenter = method_noargs(
    "get_center", {.summary = "The mean of the points, summed in index order.",
                   .returns = "numpy.ndarray: shape (3,) float64; (0, 0, 0) for no points."});
constexpr auto kGetAxisAlignedBoundingBox = method_noargs(
    "get_axis_aligned_bounding_box",
    {.summary = "The box spanned by get_min_bound() and get_max_bound().",
     .returns = "AxisAlignedBoundingBox: a new box (white)."});

template <class O>
using RecordOf = std::remove_cv_t<decltype(O::value)>;

inline PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// ---- objects with shared attribute buffers (PointCloud, TriangleMesh) ----

// A new instance of `type` (nullptr: the getter failed, an exception is set)
// taking over `value`.
template <class O>
PyObject* alloc_shared(PyTypeObject* type, RecordOf<O>&& value) {
    if (!type) return nullptr;
    PyObject* self = alloc_obj<O>(type, std::move(value));
    if (!self) return nullptr;
    new (&as<O>(self)->shared) SharedBuffers();
    return self;
}

template <class O>
void dealloc_shared(PyObject* self) {
    as<O>(self)->shared.~SharedBuffers();
    dealloc_obj<O>(self);
}

// tp_new of `Name(other=None)`: an empty record, or a copy of `other`, which
// must be an instance of Cls() (subclasses count), read under a borrow.
// `cls` is the class's declaration (one parameter, other=None).
template <class O, PyTypeObject* (*Cls)()>
PyObject* new_from_other(const Decl<1>& cls, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(cls, args, kwargs);
    if (!a) return nullptr;
    if (missing_or_none(a[0])) return alloc_shared<O>(type, RecordOf<O>());
    if (!check_instance(a[0], Cls(), "other")) return nullptr;
    O* other = as<O>(a[0]);
    ReadBorrow b(other->flag);
    if (!b) return nullptr;
    return alloc_shared<O>(type, RecordOf<O>(other->value));
}

// ---- write-borrow runner (reads: read_record in binding/types.h) ----

// Runs fn(record&) under a write borrow and returns self. fn returns nothing,
// or a Status whose failure is raised as RuntimeError with its message (the
// record is then left as fn left it).
template <class O, class F>
PyObject* modify(PyObject* self, F&& fn) {
    O* o = as<O>(self);
    WriteBorrow b(o->flag);
    if (!b) return nullptr;
    if constexpr (std::is_void_v<std::invoke_result_t<F&, RecordOf<O>&>>) {
        fn(o->value);
    } else {
        Status s = fn(o->value);
        if (!s) return raise(PyExc_RuntimeError, s.error());
    }
    return return_self(self);
}

// ---- argument parsers of the four transform signatures ----
// Each parses and converts every argument (in parameter order) and returns
// false with the exception set on failure; nothing is borrowed.

struct TranslateArgs {
    Vec3 translation;
    bool relative = true;
};
struct ScaleArgs {
    double scale;
    Vec3 center;
};
struct RotateArgs {
    Mat3 r;
    Vec3 center{};
    bool has_center = false;  // given and not None
};

// translate(translation, relative=True)
bool parse_translate(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, TranslateArgs* out);
// scale(scale, center)
bool parse_scale(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ScaleArgs* out);
// rotate(r, center=None)
bool parse_rotate(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, RotateArgs* out);
// transform(transformation)
bool parse_transform(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Mat4* out);
// __deepcopy__(_memo): the memo is accepted and not used.
bool parse_memo(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- modifiers; each returns self ----

// Op(record&, translation, relative)
template <class O, auto Op>
PyObject* translate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    TranslateArgs a;
    if (!parse_translate(args, nargs, kwnames, &a)) return nullptr;
    return modify<O>(self, [&](RecordOf<O>& r) { return std::invoke(Op, r, a.translation, a.relative); });
}

// Op(record&, scale, center)
template <class O, auto Op>
PyObject* scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ScaleArgs a;
    if (!parse_scale(args, nargs, kwnames, &a)) return nullptr;
    return modify<O>(self, [&](RecordOf<O>& r) { return std::invoke(Op, r, a.scale, a.center); });
}

// Op(record&, r, const Vec3* center): center is nullptr when not given, for
// the operation to choose its own.
template <class O, auto Op>
PyObject* rotate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    RotateArgs a;
    if (!parse_rotate(args, nargs, kwnames, &a)) return nullptr;
    const Vec3* center = a.has_center ? &a.center : nullptr;
    return modify<O>(self, [&](RecordOf<O>& r) { return std::invoke(Op, r, a.r, center); });
}

// Op(record&, transformation)
template <class O, auto Op>
PyObject* transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Mat4 t;
    if (!parse_transform(args, nargs, kwnames, &t)) return nullptr;
    return modify<O>(self, [&](RecordOf<O>& r) { return std::invoke(Op, r, t); });
}

// A member without arguments: Op(record&).
template <class O, auto Op>
PyObject* modifier(PyObject* self, PyObject*) {
    return modify<O>(self, [](RecordOf<O>& r) { return std::invoke(Op, r); });
}

// ---- copying ----

// A new object of the base class (Wrap) holding a copy of the record, taken
// under a read borrow that is released before the new object is made.
template <class O, auto Wrap>
PyObject* copy(PyObject* self, PyObject*) {
    O* o = as<O>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    RecordOf<O> c(o->value);
    b.release();
    return Wrap(std::move(c));
}

template <class O, auto Wrap>
PyObject* deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_memo(args, nargs, kwnames)) return nullptr;
    return copy<O, Wrap>(self, nullptr);
}

// ---- queries, each under a read borrow ----

template <class O>
PyObject* dimension(PyObject* self, PyObject*) {
    return read_record<O>(self, [](const RecordOf<O>&) { return PyLong_FromLong(3); });
}

template <class O, int kGeometryType>
PyObject* geometry_type(PyObject* self, PyObject*) {
    return read_record<O>(self, [](const RecordOf<O>&) { return new_geometry_type(kGeometryType); });
}

// A 3-vector of the record as a NumPy array: Get is a Vec3 field, a member
// function or a function of the record.
template <class O, auto Get>
PyObject* v3_query(PyObject* self, PyObject*) {
    return read_record<O>(self, [](const RecordOf<O>& r) { return array_from_v3(std::invoke(Get, r)); });
}

// Bounds of a geometry made of a point array (the field Points): minimum and
// maximum ignore NaN components, the centre is the mean, the box spans the two
// bounds.
template <class O, auto Points>
PyObject* min_bound(PyObject* self, PyObject*) {
    return read_record<O>(self, [](const RecordOf<O>& r) { return array_from_v3(min_bound_of(r.*Points)); });
}
template <class O, auto Points>
PyObject* max_bound(PyObject* self, PyObject*) {
    return read_record<O>(self, [](const RecordOf<O>& r) { return array_from_v3(max_bound_of(r.*Points)); });
}
template <class O, auto Points>
PyObject* center(PyObject* self, PyObject*) {
    return read_record<O>(self, [](const RecordOf<O>& r) { return array_from_v3(mean_of(r.*Points)); });
}
template <class O, auto Points>
PyObject* bounding_box(PyObject* self, PyObject*) {
    return read_record<O>(self, [](const RecordOf<O>& r) {
        return wrap_axis_aligned_bounding_box(
            AxisAlignedBoundingBox::from_bounds(min_bound_of(r.*Points), max_bound_of(r.*Points)));
    });
}

// ---- properties ----

// A Vec3 field: read as a NumPy array; written from any 3-vector, converted
// before the write borrow.
template <class O, auto Field>
PyObject* get_v3_field(PyObject* self, void*) {
    return read_record<O>(self, [](const RecordOf<O>& r) { return array_from_v3(r.*Field); });
}
template <class O, auto Field>
int set_v3_field(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    Vec3 v;
    if (!v3_from_any(value, &v)) return -1;
    O* o = as<O>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    o->value.*Field = v;
    return 0;
}
// `doc` says what the vector is (its type is always a (3,) float64 array).
template <class O, auto Field>
PyGetSetDef v3_field_property(const char* name, const char* doc = nullptr) {
    return {name, get_v3_field<O, Field>, set_v3_field<O, Field>,
            doc ? property_doc("numpy.ndarray", doc, true) : nullptr, nullptr};
}

// A geometry attribute (the field Attr, ViewTarget kTarget) seen through a
// view. Assignment copies the value's elements in (see assign_into, which
// takes the write borrow itself after reading the value).
template <int kTarget>
PyObject* get_view(PyObject* self, void*) {
    return make_view(self, kTarget);
}
template <class O, auto Attr, int kTarget>
int set_view(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    O* o = as<O>(self);
    return assign_into(value, o->flag, o->value.*Attr, o->shared, kTarget) ? 0 : -1;
}
// `type` names the view's class, `doc` says what the elements are.
template <class O, auto Attr, int kTarget>
PyGetSetDef view_property(const char* name, const char* type, const char* doc) {
    return OMBRIX_PROPERTY(name, get_view<kTarget>, (set_view<O, Attr, kTarget>), type, doc);
}

// ---- method-table entries of the shared members ----
// Each takes the class's own declaration for the documentation (same name and
// parameters as the shared one, which the parser reads).

template <class O, auto Wrap, size_t N = 0>
PyMethodDef copy_def(const Decl<N>& d = kCopy) {
    return OMBRIX_DEF(d, (copy<O, Wrap>));
}
template <class O, auto Wrap, size_t N = 1>
PyMethodDef deepcopy_def(const Decl<N>& d = kDeepcopy) {
    return OMBRIX_DEF(d, (deepcopy<O, Wrap>));
}
template <class O>
PyMethodDef dimension_def() {
    return OMBRIX_DEF(kDimension, dimension<O>);
}
template <class O, int kGeometryType>
PyMethodDef geometry_type_def() {
    return OMBRIX_DEF(kGetGeometryType, (geometry_type<O, kGeometryType>));
}
template <class O, auto Op, size_t N = 2>
PyMethodDef translate_def(const Decl<N>& d = kTranslate) {
    return OMBRIX_DEF(d, (translate<O, Op>));
}
template <class O, auto Op, size_t N = 2>
PyMethodDef scale_def(const Decl<N>& d = kScale) {
    return OMBRIX_DEF(d, (scale<O, Op>));
}
template <class O, auto Op, size_t N = 2>
PyMethodDef rotate_def(const Decl<N>& d = kRotate) {
    return OMBRIX_DEF(d, (rotate<O, Op>));
}
template <class O, auto Op, size_t N = 1>
PyMethodDef transform_def(const Decl<N>& d = kTransform) {
    return OMBRIX_DEF(d, (transform<O, Op>));
}

}  // namespace ombrix::py::geom
