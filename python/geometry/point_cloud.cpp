// geometry.PointCloud: the Python class over the core PointCloud record, its
// attribute views and the members shared with every 3-D geometry. The
// algorithmic members come from the processing and sampling method tables.
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/geometry/geometry3d.h"
#include "module/enums.h"
#include "geometry/geometry_methods.h"
#include "geometry/geometry_objects.h"

namespace ombrix::py {

namespace {

// This is an unchecked cast. Callers must pass an object laid out as PyPointCloud, meaning this
// class or a subclass.
PyPointCloud* pc(PyObject* o) { return reinterpret_cast<PyPointCloud*>(o); }

// ---- declarations ----

constexpr auto kPointCloud = class_decl(
    "PointCloud",
    {optional("other", "None", "PointCloud or None", "A cloud to copy (points, normals, colours); None: empty.")},
    {.summary = "A point cloud: points with optional per-point normals and colours, each an (n, 3) float64 "
                "array seen through a utility.Vector3dVector view. Normals (colours) count only when there is "
                "one per point. Subclassable; calling __init__ again makes the cloud a copy of other.",
     .raises = "TypeError: other is not a PointCloud.\n"
               "RuntimeError: other or the cloud is in use by another thread.",
     .example = ">>> pcd = geometry.PointCloud()\n"
                ">>> pcd.points = utility.Vector3dVector(numpy.random.rand(100, 3))\n"
                ">>> pcd\nPointCloud with 100 points."});

constexpr auto kIsEmpty =
    method_noargs("is_empty", {.summary = "Whether the cloud has no points.", .returns = "bool: True when empty."});
constexpr auto kHasPoints =
    method_noargs("has_points", {.summary = "Whether the cloud has points.", .returns = "bool: True when n > 0."});
constexpr auto kHasNormals = method_noargs(
    "has_normals", {.summary = "Whether the cloud has points and exactly one normal per point.",
                    .returns = "bool: True when normals count."});
constexpr auto kHasColors = method_noargs(
    "has_colors", {.summary = "Whether the cloud has points and exactly one colour per point.",
                   .returns = "bool: True when colours count."});
constexpr auto kClear = method_noargs(
    "clear", {.summary = "Removes every point, normal and colour. The buffers are kept, so arrays taken from the "
                         "views stay valid.",
              .returns = "PointCloud: self."});
constexpr auto kNormalizeNormals = method_noargs(
    "normalize_normals",
    {.summary = "Scales every normal to unit length (dividing by the largest absolute component first); a normal "
                "that cannot be normalised (zero, NaN) becomes (0, 0, 1).",
     .returns = "PointCloud: self."});
constexpr auto kPaintUniformColor = method(
    "paint_uniform_color",
    {required("color", "(3,) array_like of float", "RGB; each component is clamped to [0, 1] (NaN gives 0).")},
    {.summary = "Gives every point the same colour (one colour per point after the call).",
     .returns = "PointCloud: self.",
     .raises = geom::kModifyRaises,
     .example = ">>> pcd.paint_uniform_color((1.0, 0.706, 0.0))"});
constexpr auto kCloudTranslate = method(
    "translate", {geom::kTranslationParam, geom::kRelativeParam},
    {.summary = "Moves the points by translation, or with relative=False so that their mean lands on it. "
                "Normals do not change.",
     .returns = "PointCloud: self.", .raises = geom::kModifyRaises,
     .example = ">>> pcd.translate((0.0, 0.0, 1.0))"});
constexpr auto kCloudScale = method(
    "scale", {geom::kScaleParam, geom::kScaleCenterParam},
    {.summary = "Scales the points about center: p -> (p - center) * scale + center. Normals do not change.",
     .returns = "PointCloud: self.", .raises = geom::kModifyRaises,
     .example = ">>> pcd.scale(0.5, pcd.get_center())"});
constexpr auto kCloudRotate = method(
    "rotate", {geom::kRotationParam, geom::kRotationCenterParam},
    {.summary = "Rotates the points about center (None: their mean): p -> r @ (p - center) + center; normals, "
                "when there is one per point, become r @ n. An empty cloud is left as it is.",
     .returns = "PointCloud: self.", .raises = geom::kModifyRaises,
     .example = ">>> pcd.rotate(geometry.get_rotation_matrix_from_xyz((0.0, 0.0, numpy.pi / 2)), center=None)"});
constexpr auto kCloudTransform = method(
    "transform", {geom::kTransformationParam},
    {.summary = "Applies a 4x4 transform: each point p becomes (T @ [p, 1])[:3] / w, and a NaN point when "
                "|w| <= 1e-9. Normals, when there is one per point, turn by the inverse transpose of the "
                "upper-left 3x3 block (the identity when it is singular) and are normalised again (zero when "
                "that fails). An empty cloud is left as it is.",
     .returns = "PointCloud: self.", .raises = geom::kModifyRaises,
     .example = ">>> pcd.transform(numpy.eye(4))"});
constexpr auto kCloudCopy = method_noargs(
    "__copy__", {.summary = "A copy of the cloud's points, normals and colours (copy.copy).",
                 .returns = "PointCloud: the copy, of the base class (a subclass's attributes are not copied).",
                 .raises = geom::kBorrowRaises});
constexpr auto kCloudDeepcopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "PointCloud: the copy.",
     .raises = geom::kBorrowRaises});

// Declared ahead because pc_new compares the type's init slot against the guarded wrapper of
// pc_init.
int pc_init(PyObject* self, PyObject* args, PyObject* kwargs);

// Construction copies `other` once: in __init__ when the class's __init__ is
// pc_init (it runs next with the same arguments), else here.
PyObject* pc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The type's __init__ is pc_init's guarded wrapper for this class, or for a subclass that does
    // not override __init__. In that case only an empty cloud is allocated and the copy of other
    // is left to pc_init, so it happens once. A subclass with its own __init__ gets the copy here,
    // because pc_init may not run for it.
    if (type->tp_init == reinterpret_cast<initproc>(&Guard<pc_init>::call))
        return geom::alloc_shared<PyPointCloud>(type, PointCloud());
    return geom::new_from_other<PyPointCloud, point_cloud_type>(kPointCloud, type, args, kwargs);
}

// An attribute takes the source's elements; a buffer that is too small and
// may be shared with NumPy is retired, not freed.
template <class E>
void reinit_attr(std::vector<E>& attr, SharedBuffers& shared, int target, const std::vector<E>& src) {
    // If the existing buffer can already hold the source, assigning in place does not reallocate.
    // Arrays NumPy took from the view then keep pointing at live memory. For example, capacity 100
    // and 80 source points: assign, and the same storage now holds 80 elements.
    if (src.size() <= attr.capacity()) {
        attr.assign(src.begin(), src.end());
        return;
    }
    // The new storage is built before anything happens to the old buffer. Only then is the old
    // buffer handed to shared.retire under its attribute key. The move gives attr the fresh
    // storage without a second copy.
    std::vector<E> fresh(src);
    shared.retire(target, attr);
    attr = std::move(fresh);
}

// __init__, also on an existing cloud (a second call, or a subclass's
// super().__init__(other)): the cloud becomes a copy of `other`, or empty.
int pc_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Arguments are parsed against kPointCloud's declaration; a tests false when parsing fails.
    Args a(kPointCloud, args, kwargs);
    if (!a) return -1;
    // src starts empty. When other is not given, the three reinit_attr calls below therefore empty
    // the cloud while keeping its buffers.
    PointCloud src;
    if (a.given(0)) {
        if (!check_instance(a[0], point_cloud_type(), "other")) return -1;
        // Copying a cloud into itself changes nothing, so the method returns before any borrow is
        // taken.
        if (a[0] == self) return 0;
        PyPointCloud* other = as<PyPointCloud>(a[0]);
        // The read borrow on other lives only inside this block, for the copy into src. It has
        // ended before self is write-borrowed, so the two borrows never overlap.
        ReadBorrow rb(other->flag);
        if (!rb) return -1;
        src = other->value;
    }
    PyPointCloud* o = as<PyPointCloud>(self);
    WriteBorrow wb(o->flag);
    if (!wb) return -1;
    // Each attribute is replaced on its own, with the key (kPcdPoints, kPcdNormals, kPcdColors)
    // naming which shared slot a retired buffer belongs to. A buffer big enough is reused, so
    // views NumPy holds stay valid.
    reinit_attr(o->value.points, o->shared, kPcdPoints, src.points);
    reinit_attr(o->value.normals, o->shared, kPcdNormals, src.normals);
    reinit_attr(o->value.colors, o->shared, kPcdColors, src.colors);
    return 0;
}

// The repr reads the record under read_record. For example, 100 points give "PointCloud with 100
// points.".
PyObject* pc_repr(PyObject* self) {
    return read_record<PyPointCloud>(self, [](const PointCloud& c) {
        return str_from("PointCloud with " + std::to_string(c.points.size()) + " points.");
    });
}

// ---- properties ----

PyGetSetDef pc_getset[] = {
    geom::view_property<PyPointCloud, &PointCloud::points, kPcdPoints>(
        "points", "utility.Vector3dVector",
        "(n, 3) float64 coordinates, a view into the cloud (numpy.asarray shares its memory); assigning a "
        "Vector3dVector or (n, 3) array copies it in."),
    geom::view_property<PyPointCloud, &PointCloud::normals, kPcdNormals>(
        "normals", "utility.Vector3dVector",
        "(n, 3) float64 normals, one per point when set (empty otherwise); a view, assigned like points."),
    geom::view_property<PyPointCloud, &PointCloud::colors, kPcdColors>(
        "colors", "utility.Vector3dVector",
        "(n, 3) float64 RGB colours in [0, 1], one per point when set (empty otherwise); a view, assigned like "
        "points."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- queries ----

PyObject* pc_is_empty(PyObject* self, PyObject*) {
    // is_empty tests the point array directly, so it is True exactly when points is empty. The
    // has_* queries below defer to the record's own tests.
    return read_record<PyPointCloud>(self, [](const PointCloud& c) { return PyBool_FromLong(c.points.empty()); });
}
PyObject* pc_has_points(PyObject* self, PyObject*) {
    return read_record<PyPointCloud>(self, [](const PointCloud& c) { return PyBool_FromLong(c.has_points()); });
}
PyObject* pc_has_normals(PyObject* self, PyObject*) {
    return read_record<PyPointCloud>(self, [](const PointCloud& c) { return PyBool_FromLong(c.has_normals()); });
}
PyObject* pc_has_colors(PyObject* self, PyObject*) {
    return read_record<PyPointCloud>(self, [](const PointCloud& c) { return PyBool_FromLong(c.has_colors()); });
}

// ---- modifiers ----

// The core's cloud operations (core/geometry/point_cloud.h), as plain
// functions of the record for the shared method templates.
void clear_cloud(PointCloud& c) { ombrix::clear(c); }  // buffers are kept: shared arrays stay valid
// Each wrapper is a plain function, so its address can be a template argument of geom::modifier
// and the *_def helpers that build the methods.
void normalize_cloud_normals(PointCloud& c) { ombrix::normalize_normals(c); }
void translate_cloud(PointCloud& c, const Vec3& t, bool relative) { ombrix::translate(c, t, relative); }
void scale_cloud(PointCloud& c, double s, const Vec3& center) { ombrix::scale(c, s, center); }
// A null center means rotating about the mean of the points at call time. For example, points
// (0,0,0) and (2,0,0) give the center (1,0,0).
void rotate_cloud(PointCloud& c, const Mat3& r, const Vec3* center) {
    ombrix::rotate(c, r, center ? *center : mean_of(c.points));
}
void transform_cloud(PointCloud& c, const Mat4& t) { ombrix::transform(c, t); }

// color is converted before the cloud is touched, so a bad argument fails without borrowing or
// changing anything.
PyObject* pc_paint_uniform_color(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kPaintUniformColor, args, nargs, kwnames);
    if (!a) return nullptr;
    Vec3 color;
    if (!v3_from_any(a[0], &color)) return nullptr;
    return geom::modify<PyPointCloud>(self, [&](PointCloud& c) {
        // Inside modify, and with the GIL held, the colour buffer is sized to one per point
        // through shared.reserve rather than directly on the vector. This way a buffer NumPy may
        // share goes through the same bookkeeping before paint_uniform_color fills it.
        pc(self)->shared.reserve(kPcdColors, c.colors, c.points.size());
        ombrix::paint_uniform_color(c, color);
    });
}

// This table is placed first when build_point_cloud_type merges it with the processing, sampling
// and toolkit tables.
PyMethodDef pc_own_methods[] = {
    geom::copy_def<PyPointCloud, wrap_point_cloud>(kCloudCopy),
    geom::deepcopy_def<PyPointCloud, wrap_point_cloud>(kCloudDeepcopy),
    OMBRIX_DEF(kIsEmpty, pc_is_empty),
    geom::dimension_def<PyPointCloud>(),
    geom::geometry_type_def<PyPointCloud, 1>(),
    OMBRIX_DEF(kHasPoints, pc_has_points),
    OMBRIX_DEF(kHasNormals, pc_has_normals),
    OMBRIX_DEF(kHasColors, pc_has_colors),
    OMBRIX_DEF(geom::kGetMinBound, (geom::min_bound<PyPointCloud, &PointCloud::points>)),
    OMBRIX_DEF(geom::kGetMaxBound, (geom::max_bound<PyPointCloud, &PointCloud::points>)),
    OMBRIX_DEF(geom::kGetCenter, (geom::center<PyPointCloud, &PointCloud::points>)),
    OMBRIX_DEF(kClear, (geom::modifier<PyPointCloud, clear_cloud>)),
    OMBRIX_DEF(kNormalizeNormals, (geom::modifier<PyPointCloud, normalize_cloud_normals>)),
    OMBRIX_DEF(kPaintUniformColor, pc_paint_uniform_color),
    geom::translate_def<PyPointCloud, translate_cloud>(kCloudTranslate),
    geom::scale_def<PyPointCloud, scale_cloud>(kCloudScale),
    geom::rotate_def<PyPointCloud, rotate_cloud>(kCloudRotate),
    geom::transform_def<PyPointCloud, transform_cloud>(kCloudTransform),
    OMBRIX_END,
};

// Builds the PointCloud type as a subclass of Geometry3D. It returns nullptr when the base type
// cannot be obtained.
PyTypeObject* build_point_cloud_type() {
    PyTypeObject* base = geometry3d_type();
    if (!base) return nullptr;
    // Own members first, then those of the processing, sampling and toolkit files.
    static std::vector<PyMethodDef> methods;
    // The vector is static and filled only once, because the type keeps a pointer to
    // methods.data(). The storage must outlive the type, and a repeated call reuses the merged
    // list instead of appending it again.
    if (methods.empty()) {
        for (PyMethodDef* table : {pc_own_methods, point_cloud_processing_methods, point_cloud_sampling_methods,
                                   point_cloud_toolkit_methods})
            for (PyMethodDef* d = table; d->ml_name; ++d) methods.push_back(*d);
        methods.push_back(OMBRIX_END);
    }
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.PointCloud";
    d.doc = doc_text(kPointCloud);
    d.base = base;
    // Subclassing is allowed because pc_new and pc_init both handle subclass types and a repeated
    // __init__.
    d.subclassable = true;
    // basicsize covers the whole PyPointCloud, including its borrow flag and shared-buffer
    // bookkeeping, not just the core record.
    d.basicsize = sizeof(PyPointCloud);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, pc_new),
        OMBRIX_SLOT(Py_tp_init, pc_init),
        OMBRIX_SLOT(Py_tp_dealloc, geom::dealloc_shared<PyPointCloud>),
        OMBRIX_SLOT(Py_tp_repr, pc_repr),
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, pc_getset},
        OMBRIX_SLOT(Py_nb_add, point_cloud_add),
        OMBRIX_SLOT(Py_nb_inplace_add, point_cloud_inplace_add),
    };
    return make_type(d);
}

}  // namespace

// point_cloud_type() is how pc_new, pc_init and wrap_point_cloud reach this class, and how other
// files reach it through module/classes.h.
OMBRIX_TYPE_GETTER(point_cloud_type, build_point_cloud_type)

PyObject* wrap_point_cloud(PointCloud&& cloud) {
    // The cloud is moved into a new instance of the base PointCloud class, never a subclass. This
    // is why __copy__ and voxel_down_sample return plain PointCloud objects.
    return geom::alloc_shared<PyPointCloud>(point_cloud_type(), std::move(cloud));
}

}  // namespace ombrix::py
