// geometry.AxisAlignedBoundingBox: two corners and a colour. Arguments are
// converted before the box is borrowed, so a failed conversion changes nothing.
#include "geometry/bounding_box.h"

#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "module/classes.h"
#include "geometry/geometry_methods.h"
#include "utility/vectors.h"
#include "utility/vectors_impl.h"

namespace ombrix::py {

namespace {

using Box = AxisAlignedBoundingBox;
using PyBox = PyAxisAlignedBoundingBox;

// Unchecked cast. Every caller uses it on self or on an object that has just passed the box type
// check.
PyBox* bx(PyObject* o) { return reinterpret_cast<PyBox*>(o); }

// ---- declarations ----

constexpr auto kBox = class_decl(
    "AxisAlignedBoundingBox",
    {optional("min_bound", "None", "(3,) array_like of float, AxisAlignedBoundingBox or None",
              "The minimum corner; an AxisAlignedBoundingBox instead makes a copy of it; None: the box "
              "(0, 0, 0)-(0, 0, 0)."),
     optional("max_bound", "None", "(3,) array_like of float or None",
              "The maximum corner (needed with a min_bound corner).")},
    {.summary = "A box with faces parallel to the axes: two corners and a colour (white). Corners given in the "
                "wrong order on some axis are reordered on every axis (NaN ignored); otherwise they are kept as "
                "given.",
     .raises = "TypeError: a corner is not 3 numbers, or min_bound is a corner without max_bound.\n"
               "RuntimeError: the box to copy is in use by another thread.",
     .example = ">>> box = geometry.AxisAlignedBoundingBox((0, 0, 0), (1, 2, 3))\n"
                ">>> box.get_extent()\narray([1., 2., 3.])"});

// Shared by create_from_points and get_point_indices_within_bounding_box, which both take one
// Vector3dVector and raise the same errors.
constexpr Param kPointsParam = required("points", "utility.Vector3dVector", "The points (a container or a view).");
constexpr const char* kPointsRaises =
    "TypeError: points is not a Vector3dVector.\n"
    "RuntimeError: points or the box is in use by another thread.";

// A static method: it is called on the class and builds a new box instead of changing self.
constexpr auto kCreateFromPoints = static_method(
    "create_from_points", {kPointsParam},
    {.summary = "The smallest box holding the points (NaN coordinates ignored); (0, 0, 0)-(0, 0, 0) for none.",
     .returns = "AxisAlignedBoundingBox: a new box.", .raises = kPointsRaises,
     .example = ">>> geometry.AxisAlignedBoundingBox.create_from_points(pcd.points)"});
constexpr auto kIndicesWithin = method(
    "get_point_indices_within_bounding_box", {kPointsParam},
    {.summary = "The indices of the points inside the box grown by 1e-9 on every side.",
     .returns = "list of int: ascending indices.", .raises = kPointsRaises});
constexpr auto kBoxClear =
    method_noargs("clear", {.summary = "Resets the box to (0, 0, 0)-(0, 0, 0) and its colour to white.",
                            .returns = "AxisAlignedBoundingBox: self."});
constexpr auto kBoxIsEmpty = method_noargs(
    "is_empty", {.summary = "Whether the box is inverted on some axis or its volume is at most 1e-12 (a NaN "
                            "volume is not empty).",
                 .returns = "bool: True when empty."});
constexpr auto kBoxMinBound =
    method_noargs("get_min_bound", {.summary = "The minimum corner.", .returns = "numpy.ndarray: shape (3,) float64."});
constexpr auto kBoxMaxBound =
    method_noargs("get_max_bound", {.summary = "The maximum corner.", .returns = "numpy.ndarray: shape (3,) float64."});
constexpr auto kBoxCenter = method_noargs(
    "get_center", {.summary = "The middle of the two corners; (0, 0, 0) for an empty box (see is_empty).",
                   .returns = "numpy.ndarray: shape (3,) float64."});
constexpr auto kBoxExtent = method_noargs(
    "get_extent", {.summary = "max_bound - min_bound.", .returns = "numpy.ndarray: shape (3,) float64."});
constexpr auto kBoxHalfExtent = method_noargs(
    "get_half_extent", {.summary = "(max_bound - min_bound) / 2.", .returns = "numpy.ndarray: shape (3,) float64."});
constexpr auto kBoxMaxExtent = method_noargs(
    "get_max_extent", {.summary = "The largest component of get_extent() (NaN ignored).", .returns = "float: it."});
constexpr auto kBoxVolume = method_noargs(
    "volume", {.summary = "The product of the extents; 0 for a box inverted on some axis.",
               .returns = "float: the volume."});
constexpr auto kBoxPoints = method_noargs(
    "get_box_points", {.summary = "The eight corners: min_bound, then min_bound plus the x, y, z, xy, yz, xz and "
                                  "xyz extents (eight copies of min_bound for an inverted box).",
                       .returns = "utility.Vector3dVector: the 8 corners."});
constexpr auto kBoxPrintInfo = method_noargs(
    "get_print_info", {.summary = "The corners as text with four decimals, "
                                  "\"AxisAlignedBoundingBox: min: (x, y, z), max: (x, y, z)\".",
                       .returns = "str: the text."});
constexpr auto kBoxOwnBox = method_noargs(
    "get_axis_aligned_bounding_box", {.summary = "A copy of the box.", .returns = "AxisAlignedBoundingBox: the copy."});
constexpr auto kBoxTranslate = method(
    "translate", {geom::kTranslationParam, geom::kRelativeParam},
    {.summary = "Moves both corners by translation, or with relative=False so that get_center() lands on it.",
     .returns = "AxisAlignedBoundingBox: self.", .raises = geom::kModifyRaises});
constexpr auto kBoxScale = method(
    "scale", {geom::kScaleParam, geom::kScaleCenterParam},
    {.summary = "Scales both corners about center (c -> (c - center) * scale + center); a negative scale swaps "
                "them, so the box stays ordered.",
     .returns = "AxisAlignedBoundingBox: self.", .raises = geom::kModifyRaises});
// The rotation parameters are still declared and parsed, so a malformed call fails on its
// arguments before the refusal.
constexpr auto kBoxRotate = method(
    "rotate", {geom::kRotationParam, geom::kRotationCenterParam},
    {.summary = "Refused: a rotated box is not axis-aligned.",
     .raises = "RuntimeError: always (\"Cannot rotate AABB. Convert to OrientedBoundingBox first.\")."});
// _t is parsed by box_transform's Args but is never converted or read.
constexpr auto kBoxTransform = method(
    "transform", {required("_t", "(4, 4) float64 numpy.ndarray", "The transform (not read).")},
    {.summary = "Refused: a general transform does not keep the box axis-aligned; use translate or scale.",
     .raises = "RuntimeError: always (\"Cannot apply general transform. ...\")."});
constexpr auto kBoxCopy = method_noargs(
    "__copy__", {.summary = "A copy of the box (copy.copy).", .returns = "AxisAlignedBoundingBox: the copy.",
                 .raises = geom::kBorrowRaises});
// _memo is only accepted to fit copy.deepcopy's calling convention. The record is copied by value,
// so a deep copy and a shallow copy come out the same.
constexpr auto kBoxDeepcopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "AxisAlignedBoundingBox: the copy.",
     .raises = geom::kBorrowRaises});

// There are three ways to construct a box. Nothing or None gives a default box, another box is
// copied, and two corners go through Box::from_bounds.
PyObject* box_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kBox, args, kwargs);
    if (!a) return nullptr;
    // A missing or None min_bound gives a default-constructed record whatever max_bound holds.
    if (missing_or_none(a[0])) return alloc_obj<PyBox>(type);
    if (PyObject_TypeCheck(a[0], axis_aligned_bounding_box_type())) {
        // The source is copied under a read borrow, so a write in progress on another thread makes
        // construction fail with RuntimeError instead of copying a half-written box.
        ReadBorrow b(bx(a[0])->flag);
        if (!b) return nullptr;
        Box copy = bx(a[0])->value;
        // The borrow only needs to cover the copy, so it ends before the new object is allocated
        // from the local copy.
        b.release();
        return alloc_obj<PyBox>(type, copy);
    }
    if (missing_or_none(a[1])) {
        // A lone min_bound is only valid as a box, and a[0] is known not to be one here.
        // check_instance therefore sets its TypeError, and the function returns nullptr.
        check_instance(a[0], axis_aligned_bounding_box_type(), "min_bound");
        return nullptr;
    }
    Vec3 lo, hi;
    // Both corners are converted before anything is allocated, so a bad max_bound leaves no object
    // behind.
    if (!v3_from_any(a[0], &lo) || !v3_from_any(a[1], &hi)) return nullptr;
    return alloc_obj<PyBox>(type, Box::from_bounds(lo, hi));
}

PyObject* box_repr(PyObject* self) {
    // repr also reads under a borrow, so printing a box while it is being written raises
    // RuntimeError.
    return read_record<PyBox>(self, [](const Box& b) { return str_from(b.repr()); });
}

// ---- properties ----

PyGetSetDef box_getset[] = {
    geom::v3_field_property<PyBox, &Box::min_bound>("min_bound", "(3,) float64, the minimum corner (a copy; "
                                                                 "assign a 3-vector to change it, stored as given)."),
    geom::v3_field_property<PyBox, &Box::max_bound>("max_bound", "(3,) float64, the maximum corner (a copy; "
                                                                 "assign a 3-vector to change it, stored as given)."),
    geom::v3_field_property<PyBox, &Box::color>("color", "(3,) float64 RGB in [0, 1], the display colour (a copy; "
                                                         "assign a 3-vector to change it)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- reading a Vector3dVector argument ----

// Calls fn(const Vec3*, size_t) over the elements of `points`, which must be a
// Vector3dVector (owning or a view), borrowed for reading meanwhile.
template <class F>
bool read_points(PyObject* points, F fn) {
    // The type check comes first, so any other type gets a TypeError naming points before resolve
    // is tried.
    if (!check_instance(points, vector3d_vector_type(), "points")) return false;
    Store<Vec3> st;
    // resolve serves both owning containers and views; st.vec gives the elements and st.flag the
    // borrow flag that guards them.
    if (!resolve<Vec3>(points, &st)) return false;
    ReadBorrow b(*st.flag);
    if (!b) return false;
    // fn runs while the read borrow is held and must not keep the pointer after it returns.
    fn(static_cast<const Vec3*>(st.vec->data()), st.vec->size());
    return true;
}

PyObject* box_create_from_points(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kCreateFromPoints, args, nargs, kwnames);
    if (!a) return nullptr;
    Box box;
    // The lambda only stores the result. Wrapping happens after read_points returns, once the
    // borrow on the points has ended.
    if (!read_points(a[0], [&](const Vec3* p, size_t n) { box = Box::from_points(p, n); })) return nullptr;
    return wrap_axis_aligned_bounding_box(box);
}

PyObject* box_indices_within(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kIndicesWithin, args, nargs, kwnames);
    if (!a) return nullptr;
    // self stays read-borrowed for the whole call, so the box reference below cannot change while
    // the points are scanned.
    ReadBorrow b(bx(self)->flag);
    if (!b) return nullptr;
    const Box& box = bx(self)->value;
    std::vector<size_t> idx;
    if (!read_points(a[0], [&](const Vec3* p, size_t n) { idx = box.indices_within(p, n); })) return nullptr;
    // The list is sized up front and filled with PyList_SET_ITEM, which takes over each new int.
    Ref list(PyList_New(static_cast<Py_ssize_t>(idx.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < idx.size(); ++i) {
        PyObject* v = PyLong_FromSize_t(idx[i]);
        if (!v) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list.release();
}

// ---- queries ----

PyObject* box_is_empty(PyObject* self, PyObject*) {
    // Every query goes through read_record, which read-borrows self and raises RuntimeError while
    // a write is in progress.
    return read_record<PyBox>(self, [](const Box& b) { return PyBool_FromLong(b.is_empty()); });
}
PyObject* box_max_extent(PyObject* self, PyObject*) {
    return read_record<PyBox>(self, [](const Box& b) { return PyFloat_FromDouble(b.max_extent()); });
}
PyObject* box_volume(PyObject* self, PyObject*) {
    return read_record<PyBox>(self, [](const Box& b) { return PyFloat_FromDouble(b.volume()); });
}
PyObject* box_box_points(PyObject* self, PyObject*) {
    return read_record<PyBox>(self, [](const Box& b) { return wrap_vector3d(b.box_points()); });
}
PyObject* box_print_info(PyObject* self, PyObject*) {
    return read_record<PyBox>(self, [](const Box& b) { return str_from(b.print_info()); });
}

// ---- modifiers ----

// Rotation and general transforms are refused: the box must stay axis-aligned.
// The arguments are parsed (not converted) first.
PyObject* box_rotate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Args is built only to validate the call, so a malformed call raises its own error instead of
    // this RuntimeError.
    if (!Args(kBoxRotate, args, nargs, kwnames)) return nullptr;
    return raise(PyExc_RuntimeError,
                 "[AxisAlignedBoundingBox::Rotate] Cannot rotate AABB. Convert to OrientedBoundingBox first.");
}

PyObject* box_transform(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!Args(kBoxTransform, args, nargs, kwnames)) return nullptr;
    return raise(PyExc_RuntimeError,
                 "[AxisAlignedBoundingBox::Transform] Cannot apply general transform. Convert to "
                 "OrientedBoundingBox first or use Translate/Scale.");
}

// self += other. Declines (NotImplemented, so Python raises its TypeError)
// when `other` is not a box or cannot be borrowed, as in b += b.
PyObject* box_inplace_add(PyObject* self, PyObject* other) {
    PyTypeObject* t = axis_aligned_bounding_box_type();
    // NotImplemented lets Python fall back to its other operators and raise TypeError when none
    // applies.
    if (!PyObject_TypeCheck(self, t) || !PyObject_TypeCheck(other, t)) Py_RETURN_NOTIMPLEMENTED;
    // self is write-borrowed first; if another borrow of self is held, WriteBorrow's RuntimeError
    // is returned as is.
    WriteBorrow w(bx(self)->flag);
    if (!w) return nullptr;
    // For b += b, this read borrow of the same flag fails against the write borrow just taken.
    // That error is cleared and NotImplemented is returned instead.
    ReadBorrow r(bx(other)->flag);
    if (!r) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    bx(self)->value.merge(bx(other)->value);
    // An in-place operator returns its result as a new reference; here the result is self.
    return geom::return_self(self);
}

// Each entry comes from OMBRIX_DEF or a geom helper. make_type checks that each one is guarded and
// refuses to build the type otherwise.
PyMethodDef box_methods[] = {
    OMBRIX_DEF(kBoxClear, (geom::modifier<PyBox, &Box::clear>)),
    OMBRIX_DEF(kBoxIsEmpty, box_is_empty),
    geom::dimension_def<PyBox>(),
    geom::geometry_type_def<PyBox, 12>(),
    OMBRIX_DEF(kBoxMinBound, (geom::v3_query<PyBox, &Box::min_bound>)),
    OMBRIX_DEF(kBoxMaxBound, (geom::v3_query<PyBox, &Box::max_bound>)),
    OMBRIX_DEF(kBoxCenter, (geom::v3_query<PyBox, &Box::center>)),
    OMBRIX_DEF(kBoxExtent, (geom::v3_query<PyBox, &Box::extent>)),
    OMBRIX_DEF(kBoxHalfExtent, (geom::v3_query<PyBox, &Box::half_extent>)),
    OMBRIX_DEF(kBoxMaxExtent, box_max_extent),
    OMBRIX_DEF(kBoxVolume, box_volume),
    OMBRIX_DEF(kBoxPoints, box_box_points),
    OMBRIX_DEF(kIndicesWithin, box_indices_within),
    OMBRIX_DEF(kBoxPrintInfo, box_print_info),
    OMBRIX_DEF(kBoxOwnBox, (geom::copy<PyBox, wrap_axis_aligned_bounding_box>)),
    geom::translate_def<PyBox, &Box::translate>(kBoxTranslate),
    geom::scale_def<PyBox, &Box::scale>(kBoxScale),
    OMBRIX_DEF(kBoxRotate, box_rotate),
    OMBRIX_DEF(kBoxTransform, box_transform),
    geom::copy_def<PyBox, wrap_axis_aligned_bounding_box>(kBoxCopy),
    geom::deepcopy_def<PyBox, wrap_axis_aligned_bounding_box>(kBoxDeepcopy),
    OMBRIX_DEF(kCreateFromPoints, box_create_from_points),
    OMBRIX_END,
};

PyTypeObject* build_axis_aligned_bounding_box_type() {
    // The Geometry3D base is built first. If it fails, this build returns nullptr with the base's
    // error still set.
    PyTypeObject* base = geometry3d_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.AxisAlignedBoundingBox";
    d.doc = doc_text(kBox);
    d.base = base;
    d.subclassable = false;
    // PyBox adds the borrow flag and the record after PyObject_HEAD, so the base's size would be
    // too small.
    d.basicsize = sizeof(PyBox);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, box_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyBox>),
        OMBRIX_SLOT(Py_tp_repr, box_repr),
        {Py_tp_methods, box_methods},
        {Py_tp_getset, box_getset},
        OMBRIX_SLOT(Py_nb_inplace_add, box_inplace_add),
    };
    // make_type wraps box_getset's accessors in the guard through a new table, leaving box_getset
    // itself unchanged.
    return make_type(d);
}

}  // namespace

// The type is built on the first call and cached; a failed build returns nullptr and is tried
// again on the next call.
OMBRIX_TYPE_GETTER(axis_aligned_bounding_box_type, build_axis_aligned_bounding_box_type)

PyObject* wrap_axis_aligned_bounding_box(const AxisAlignedBoundingBox& box) {
    // Going through the getter means wrapping also works when nothing else has asked for the type
    // yet.
    PyTypeObject* t = axis_aligned_bounding_box_type();
    if (!t) return nullptr;
    // The box is copied into the new object's record, so later changes to the caller's box do not
    // reach it.
    return alloc_obj<PyBox>(t, box);
}

}  // namespace ombrix::py
