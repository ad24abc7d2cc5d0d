// PointCloud cleaning, selection and sampling members, and + / += (joined
// into the class by point_cloud.cpp). Each member converts its arguments,
// borrows the cloud for reading, computes the kept indices and gathers the new
// cloud in the core without the GIL, and wraps the result. The core's
// refusals of argument values are raised as ValueError.
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "geometry/bounding_box.h"
#include "module/classes.h"
#include "core/geometry/farthest_point_sample.h"
#include "core/geometry/outlier_removal.h"
#include "core/geometry/point_selection.h"
#include "geometry/geometry_methods.h"
#include "geometry/geometry_objects.h"

namespace ombrix::py {

namespace {

PyPointCloud* pc(PyObject* o) { return reinterpret_cast<PyPointCloud*>(o); }

// What a member computes from the cloud without the GIL: the kept indices,
// or a failure message.
using Pick = Result<std::vector<size_t>>;

// Runs pick(cloud) and the gather under a read borrow with the GIL released;
// returns the new cloud, or (cloud, kept indices as an int64 array) when
// `with_indices`. A failure of pick is raised as `error`.
template <class F>
PyObject* run_selection(PyObject* self, bool with_indices, F&& pick, PyObject* error = PyExc_ValueError) {
    ReadBorrow b(pc(self)->flag);
    if (!b) return nullptr;
    std::optional<Pick> kept;
    PointCloud out;
    bool oom = false;
    {
        ReleaseGil nogil;
        try {
            kept.emplace(pick(static_cast<const PointCloud&>(pc(self)->value)));
            if (*kept) out = select_points(pc(self)->value, kept->value());
        } catch (const std::bad_alloc&) {
            oom = true;
        }
    }
    b.release();
    if (oom) return PyErr_NoMemory();
    if (!*kept) return raise(error, kept->error());
    Ref cloud(wrap_point_cloud(std::move(out)));
    if (!cloud || !with_indices) return cloud.release();
    const std::vector<size_t>& idx = kept->value();
    npy_intp n = npy_intp(idx.size());
    Ref arr(PyArray_SimpleNew(1, &n, NPY_INT64));
    if (!arr) return nullptr;
    int64_t* p = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (size_t i = 0; i < idx.size(); ++i) p[i] = static_cast<int64_t>(idx[i]);
    return PyTuple_Pack(2, cloud.get(), arr.get());
}

PyObject* remove_non_finite_points(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"remove_nan", "remove_infinite"};
    PyObject* a[2];
    if (!parse_args("remove_non_finite_points", kNames, 2, 0, args, nargs, kw, a)) return nullptr;
    bool nan = true, inf = true;
    if (a[0] && !to_bool(a[0], "remove_nan", &nan)) return nullptr;
    if (a[1] && !to_bool(a[1], "remove_infinite", &inf)) return nullptr;
    return run_selection(self, false, [&](const PointCloud& c) -> Pick { return finite_point_indices(c, nan, inf); });
}

PyObject* remove_duplicated_points(PyObject* self, PyObject*) {
    return run_selection(self, false, [](const PointCloud& c) -> Pick { return first_of_duplicates(c); });
}

PyObject* remove_statistical_outlier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"nb_neighbors", "std_ratio"};
    PyObject* a[2];
    if (!parse_args("remove_statistical_outlier", kNames, 2, 2, args, nargs, kw, a)) return nullptr;
    int64_t nb;
    double ratio;
    if (!to_int64(a[0], "nb_neighbors", &nb) || !to_double(a[1], "std_ratio", &ratio)) return nullptr;
    return run_selection(self, true, [&](const PointCloud& c) { return statistical_inliers(c, nb, ratio); });
}

PyObject* remove_radius_outlier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"nb_points", "radius"};
    PyObject* a[2];
    if (!parse_args("remove_radius_outlier", kNames, 2, 2, args, nargs, kw, a)) return nullptr;
    int64_t nb;
    double radius;
    if (!to_int64(a[0], "nb_points", &nb) || !to_double(a[1], "radius", &radius)) return nullptr;
    return run_selection(self, true, [&](const PointCloud& c) { return radius_inliers(c, nb, radius); });
}

// A 1-D sequence or array of integers (not bools, not floats) as int64s.
bool index_list(PyObject* o, std::vector<int64_t>* out) {
    Ref any(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
    if (!any) return false;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(any.get());
    if ((PyArray_SIZE(a) > 0 || PyArray_NDIM(a) == 0) && (!PyArray_ISINTEGER(a) || PyArray_ISBOOL(a))) {
        PyErr_Format(PyExc_TypeError, "indices must be integers, not %s (use numpy.flatnonzero for a mask)",
                     PyArray_DESCR(a)->typeobj->tp_name);
        return false;
    }
    if (PyArray_NDIM(a) != 1) {
        PyErr_SetString(PyExc_ValueError, "indices must be a 1-dimensional sequence of integers");
        return false;
    }
    Ref conv(PyArray_FROMANY(any.get(), NPY_INT64, 1, 1, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!conv) return false;
    const int64_t* p = static_cast<const int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(conv.get())));
    out->assign(p, p + PyArray_SIZE(reinterpret_cast<PyArrayObject*>(conv.get())));
    return true;
}

PyObject* select_by_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"indices", "invert"};
    PyObject* a[2];
    if (!parse_args("select_by_index", kNames, 2, 1, args, nargs, kw, a)) return nullptr;
    bool invert = false;
    if (a[1] && !to_bool(a[1], "invert", &invert)) return nullptr;
    std::vector<int64_t> raw;
    try {
        if (!index_list(a[0], &raw)) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return run_selection(self, false, [&](const PointCloud& c) -> Pick {
        const size_t n = c.points.size();
        std::vector<size_t> idx(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] < 0 || static_cast<uint64_t>(raw[i]) >= n)
                return fail("index " + std::to_string(raw[i]) + " is out of range for " + std::to_string(n) +
                            " points");
            idx[i] = static_cast<size_t>(raw[i]);
        }
        if (invert) return complement_indices(idx, n);
        return idx;
    }, PyExc_IndexError);
}

PyObject* crop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"bounding_box"};
    PyObject* a[1];
    if (!parse_args("crop", kNames, 1, 1, args, nargs, kw, a)) return nullptr;
    PyTypeObject* box_type = axis_aligned_bounding_box_type();
    if (!box_type || !check_instance(a[0], box_type, "bounding_box")) return nullptr;
    AxisAlignedBoundingBox box;
    {
        PyAxisAlignedBoundingBox* bo = as<PyAxisAlignedBoundingBox>(a[0]);
        ReadBorrow b(bo->flag);
        if (!b) return nullptr;
        box = bo->value;
    }
    return run_selection(self, false, [&](const PointCloud& c) -> Pick { return indices_in_box(c, box); });
}

PyObject* uniform_down_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"every_k_points"};
    PyObject* a[1];
    if (!parse_args("uniform_down_sample", kNames, 1, 1, args, nargs, kw, a)) return nullptr;
    int64_t k;
    if (!to_int64(a[0], "every_k_points", &k)) return nullptr;
    if (k < 1) return raise(PyExc_ValueError, "every_k_points must be at least 1");
    return run_selection(self, false,
                         [&](const PointCloud& c) -> Pick { return every_kth_index(c.points.size(), size_t(k)); });
}

PyObject* random_down_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"sampling_ratio"};
    PyObject* a[1];
    if (!parse_args("random_down_sample", kNames, 1, 1, args, nargs, kw, a)) return nullptr;
    double ratio;
    if (!to_double(a[0], "sampling_ratio", &ratio)) return nullptr;
    if (!(ratio >= 0.0 && ratio <= 1.0)) return raise(PyExc_ValueError, "sampling_ratio must be between 0 and 1");
    return run_selection(self, false, [&](const PointCloud& c) { return random_indices(c.points.size(), ratio); });
}

PyObject* farthest_point_down_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const kNames[] = {"num_samples"};
    PyObject* a[1];
    if (!parse_args("farthest_point_down_sample", kNames, 1, 1, args, nargs, kw, a)) return nullptr;
    int64_t m;
    if (!to_int64(a[0], "num_samples", &m)) return nullptr;
    return run_selection(self, false, [&](const PointCloud& c) { return farthest_point_indices(c, m); });
}

}  // namespace

// a + b: a new PointCloud (the base class) of a's points then b's.
PyObject* point_cloud_add(PyObject* a, PyObject* b) {
    PyTypeObject* t = point_cloud_type();
    if (!t || !PyObject_TypeCheck(a, t) || !PyObject_TypeCheck(b, t)) Py_RETURN_NOTIMPLEMENTED;
    ReadBorrow ra(pc(a)->flag);
    if (!ra) return nullptr;
    ReadBorrow rb(pc(b)->flag);
    if (!rb) return nullptr;
    PointCloud out;
    try {
        out = concatenate(pc(a)->value, pc(b)->value);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    ra.release();
    rb.release();
    return wrap_point_cloud(std::move(out));
}

// a += b, in place. Buffers that NumPy arrays may point into are grown
// through the shared-buffer rules, so such arrays never see freed memory.
PyObject* point_cloud_inplace_add(PyObject* a, PyObject* b) {
    PyTypeObject* t = point_cloud_type();
    if (!t || !PyObject_TypeCheck(a, t) || !PyObject_TypeCheck(b, t)) Py_RETURN_NOTIMPLEMENTED;
    PyPointCloud* self = pc(a);
    WriteBorrow w(self->flag);
    if (!w) return nullptr;
    std::optional<ReadBorrow> r;
    if (b != a) {
        r.emplace(pc(b)->flag);
        if (!*r) return nullptr;
    }
    PointCloud& dst = self->value;
    const PointCloud& src = pc(b)->value;
    const size_t total = dst.points.size() + src.points.size();
    try {
        const KeptAttributes keep = concatenation_attributes(dst, src);
        self->shared.reserve(kPcdPoints, dst.points, total);
        if (keep.normals) self->shared.reserve(kPcdNormals, dst.normals, total);
        if (keep.colors) self->shared.reserve(kPcdColors, dst.colors, total);
        append_cloud(dst, src);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return geom::return_self(a);
}

PyMethodDef point_cloud_toolkit_methods[] = {
    OMBRIX_METHOD("remove_non_finite_points", remove_non_finite_points,
                  "remove_non_finite_points($self, remove_nan=True, remove_infinite=True)\n--\n\n"
                  "A new cloud without the points that have a NaN (remove_nan) or an\n"
                  "infinite (remove_infinite) coordinate."),
    OMBRIX_NOARGS("remove_duplicated_points", remove_duplicated_points,
                  "remove_duplicated_points($self)\n--\n\n"
                  "A new cloud keeping the first of the points with bit-identical\n"
                  "coordinates, in the original order."),
    OMBRIX_METHOD("remove_statistical_outlier", remove_statistical_outlier,
                  "remove_statistical_outlier($self, nb_neighbors, std_ratio)\n--\n\n"
                  "(cloud, kept_indices): the points whose mean distance to their\n"
                  "nb_neighbors nearest other points is at most mean + std_ratio * std\n"
                  "over all points (sample standard deviation). Non-finite points are\n"
                  "removed."),
    OMBRIX_METHOD("remove_radius_outlier", remove_radius_outlier,
                  "remove_radius_outlier($self, nb_points, radius)\n--\n\n"
                  "(cloud, kept_indices): the points with at least nb_points other\n"
                  "points closer than radius. Non-finite points are removed."),
    OMBRIX_METHOD("select_by_index", select_by_index,
                  "select_by_index($self, indices, invert=False)\n--\n\n"
                  "A new cloud of the points at indices, in that order; with invert, of\n"
                  "every other point in ascending order. IndexError outside the cloud."),
    OMBRIX_METHOD("crop", crop,
                  "crop($self, bounding_box)\n--\n\n"
                  "A new cloud of the points with min_bound <= p <= max_bound on every\n"
                  "axis (bounds inclusive)."),
    OMBRIX_METHOD("uniform_down_sample", uniform_down_sample,
                  "uniform_down_sample($self, every_k_points)\n--\n\n"
                  "A new cloud of the points 0, k, 2k, ..."),
    OMBRIX_METHOD("random_down_sample", random_down_sample,
                  "random_down_sample($self, sampling_ratio)\n--\n\n"
                  "A new cloud of floor(n * sampling_ratio) points drawn without\n"
                  "replacement from the process-wide engine (utility.random.seed makes\n"
                  "it reproducible), in their original order."),
    OMBRIX_METHOD("farthest_point_down_sample", farthest_point_down_sample,
                  "farthest_point_down_sample($self, num_samples)\n--\n\n"
                  "A new cloud of num_samples points chosen by farthest-point sampling\n"
                  "from the first finite point, in the order chosen."),
    OMBRIX_END,
};

}  // namespace ombrix::py
