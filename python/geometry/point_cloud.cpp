// geometry.PointCloud: the Python class over the core PointCloud record, its
// attribute views and the members shared with every 3-D geometry. The
// algorithmic members come from the processing and sampling method tables.
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/geometry/geometry3d.h"
#include "module/enums.h"
#include "geometry/geometry_methods.h"
#include "geometry/geometry_objects.h"

namespace ombrix::py {

namespace {

PyPointCloud* pc(PyObject* o) { return reinterpret_cast<PyPointCloud*>(o); }

int pc_init(PyObject* self, PyObject* args, PyObject* kwargs);

// Construction copies `other` once: in __init__ when the class's __init__ is
// pc_init (it runs next with the same arguments), else here.
PyObject* pc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (type->tp_init == reinterpret_cast<initproc>(&Guard<pc_init>::call))
        return geom::alloc_shared<PyPointCloud>(type, PointCloud());
    return geom::new_from_other<PyPointCloud, point_cloud_type>("PointCloud", type, args, kwargs);
}

// An attribute takes the source's elements; a buffer that is too small and
// may be shared with NumPy is retired, not freed.
template <class E>
void reinit_attr(std::vector<E>& attr, SharedBuffers& shared, int target, const std::vector<E>& src) {
    if (src.size() <= attr.capacity()) {
        attr.assign(src.begin(), src.end());
        return;
    }
    std::vector<E> fresh(src);
    shared.retire(target, attr);
    attr = std::move(fresh);
}

// __init__, also on an existing cloud (a second call, or a subclass's
// super().__init__(other)): the cloud becomes a copy of `other`, or empty.
int pc_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const kNames[] = {"other"};
    PyObject* a[1];
    if (!parse_tuple_args("PointCloud", kNames, 1, 0, args, kwargs, a)) return -1;
    PointCloud src;
    if (!missing_or_none(a[0])) {
        if (!check_instance(a[0], point_cloud_type(), "other")) return -1;
        if (a[0] == self) return 0;
        PyPointCloud* other = as<PyPointCloud>(a[0]);
        ReadBorrow rb(other->flag);
        if (!rb) return -1;
        src = other->value;
    }
    PyPointCloud* o = as<PyPointCloud>(self);
    WriteBorrow wb(o->flag);
    if (!wb) return -1;
    reinit_attr(o->value.points, o->shared, kPcdPoints, src.points);
    reinit_attr(o->value.normals, o->shared, kPcdNormals, src.normals);
    reinit_attr(o->value.colors, o->shared, kPcdColors, src.colors);
    return 0;
}

PyObject* pc_repr(PyObject* self) {
    return read_record<PyPointCloud>(self, [](const PointCloud& c) {
        return str_from("PointCloud with " + std::to_string(c.points.size()) + " points.");
    });
}

// ---- properties ----

PyGetSetDef pc_getset[] = {
    geom::view_property<PyPointCloud, &PointCloud::points, kPcdPoints>("points"),
    geom::view_property<PyPointCloud, &PointCloud::normals, kPcdNormals>("normals"),
    geom::view_property<PyPointCloud, &PointCloud::colors, kPcdColors>("colors"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- queries ----

PyObject* pc_is_empty(PyObject* self, PyObject*) {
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
void normalize_cloud_normals(PointCloud& c) { ombrix::normalize_normals(c); }
void translate_cloud(PointCloud& c, const Vec3& t, bool relative) { ombrix::translate(c, t, relative); }
void scale_cloud(PointCloud& c, double s, const Vec3& center) { ombrix::scale(c, s, center); }
void rotate_cloud(PointCloud& c, const Mat3& r, const Vec3* center) {
    ombrix::rotate(c, r, center ? *center : mean_of(c.points));
}
void transform_cloud(PointCloud& c, const Mat4& t) { ombrix::transform(c, t); }

PyObject* pc_paint_uniform_color(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"color"};
    PyObject* a[1];
    if (!parse_args("paint_uniform_color", kNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
    Vec3 color;
    if (!v3_from_any(a[0], &color)) return nullptr;
    return geom::modify<PyPointCloud>(self, [&](PointCloud& c) {
        pc(self)->shared.reserve(kPcdColors, c.colors, c.points.size());
        ombrix::paint_uniform_color(c, color);
    });
}

PyMethodDef pc_own_methods[] = {
    geom::copy_def<PyPointCloud, wrap_point_cloud>(),
    geom::deepcopy_def<PyPointCloud, wrap_point_cloud>(),
    OMBRIX_NOARGS("is_empty", pc_is_empty, "is_empty($self)\n--\n\n"),
    geom::dimension_def<PyPointCloud>(),
    geom::geometry_type_def<PyPointCloud, 1>(),
    OMBRIX_NOARGS("has_points", pc_has_points, "has_points($self)\n--\n\n"),
    OMBRIX_NOARGS("has_normals", pc_has_normals, "has_normals($self)\n--\n\n"),
    OMBRIX_NOARGS("has_colors", pc_has_colors, "has_colors($self)\n--\n\n"),
    OMBRIX_NOARGS("get_min_bound", (geom::min_bound<PyPointCloud, &PointCloud::points>),
                  "get_min_bound($self)\n--\n\n"),
    OMBRIX_NOARGS("get_max_bound", (geom::max_bound<PyPointCloud, &PointCloud::points>),
                  "get_max_bound($self)\n--\n\n"),
    OMBRIX_NOARGS("get_center", (geom::center<PyPointCloud, &PointCloud::points>), "get_center($self)\n--\n\n"),
    OMBRIX_NOARGS("clear", (geom::modifier<PyPointCloud, clear_cloud>), "clear($self)\n--\n\n"),
    OMBRIX_NOARGS("normalize_normals", (geom::modifier<PyPointCloud, normalize_cloud_normals>),
                  "normalize_normals($self)\n--\n\n"),
    OMBRIX_METHOD("paint_uniform_color", pc_paint_uniform_color, "paint_uniform_color($self, color)\n--\n\n"),
    geom::translate_def<PyPointCloud, translate_cloud>(),
    geom::scale_def<PyPointCloud, scale_cloud>(),
    geom::rotate_def<PyPointCloud, rotate_cloud>(),
    geom::transform_def<PyPointCloud, transform_cloud>(),
    OMBRIX_END,
};

PyTypeObject* build_point_cloud_type() {
    PyTypeObject* base = geometry3d_type();
    if (!base) return nullptr;
    // Own members first, then those of the processing, sampling and toolkit files.
    static std::vector<PyMethodDef> methods;
    if (methods.empty()) {
        for (PyMethodDef* table : {pc_own_methods, point_cloud_processing_methods, point_cloud_sampling_methods,
                                   point_cloud_toolkit_methods})
            for (PyMethodDef* d = table; d->ml_name; ++d) methods.push_back(*d);
        methods.push_back(OMBRIX_END);
    }
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.PointCloud";
    d.doc = "PointCloud(other=None)\n--\n\n";
    d.base = base;
    d.subclassable = true;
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

OMBRIX_TYPE_GETTER(point_cloud_type, build_point_cloud_type)

PyObject* wrap_point_cloud(PointCloud&& cloud) {
    return geom::alloc_shared<PyPointCloud>(point_cloud_type(), std::move(cloud));
}

}  // namespace ombrix::py
