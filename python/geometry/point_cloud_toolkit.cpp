// PointCloud cleaning, selection and sampling members, and + / += (joined
// into the class by point_cloud.cpp). Each member converts its arguments,
// borrows the cloud for reading, computes the kept indices and gathers the new
// cloud in the core without the GIL, and wraps the result. The core's
// refusals of argument values are raised as ValueError.
#include <optional>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/nogil.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "geometry/bounding_box.h"
#include "module/classes.h"
#include "core/geometry/farthest_point_sample.h"
#include "core/geometry/neighbor_distance.h"
#include "core/geometry/outlier_removal.h"
#include "core/geometry/point_selection.h"
#include "geometry/geometry_methods.h"
#include "geometry/geometry_objects.h"
#include "utility/vectors.h"

namespace ombrix::py {

namespace {

// Reinterprets any object as the point-cloud wrapper with no type check. Here it is only given
// self or operands that have already passed the point_cloud_type() check.
PyPointCloud* pc(PyObject* o) { return reinterpret_cast<PyPointCloud*>(o); }

// ---- declarations ----

constexpr const char* kNewCloud = "PointCloud: a new cloud (normals and colours follow their points when the cloud "
                                  "has one per point).";
// This is the return text of the two outlier members, the only ones that call run_selection with
// with_indices set. The array is the kept index vector, copied element by element into int64.
constexpr const char* kCloudAndIndices =
    "tuple of (PointCloud, numpy.ndarray): the new cloud and the kept indices, ascending, as an int64 array.";
// Shared raises text for members with no arguments, where the only possible failure is the borrow.
constexpr const char* kBorrowed = "RuntimeError: the cloud is in use by another thread.";

// The parameter order fixes the positions Args::get reads: 0 is remove_nan and 1 is
// remove_infinite. Both default to True, so a call with no arguments drops every non-finite point.
constexpr auto kRemoveNonFinite = method(
    "remove_non_finite_points",
    {optional("remove_nan", "True", "bool", "Remove the points with a NaN coordinate."),
     optional("remove_infinite", "True", "bool", "Remove the points with an infinite coordinate.")},
    {.summary = "A new cloud without the points that have a NaN (remove_nan) or an infinite (remove_infinite) "
                "coordinate, in the original order.",
     .returns = kNewCloud,
     .raises = "TypeError: a flag is not a bool.\nRuntimeError: the cloud is in use by another thread.",
     .example = ">>> clean = pcd.remove_non_finite_points()"});
// method_noargs pairs with a member of the (self, unused) form; remove_duplicated_points ignores
// its second argument.
constexpr auto kRemoveDuplicated = method_noargs(
    "remove_duplicated_points",
    {.summary = "A new cloud keeping the first of the points with bit-identical coordinates (so -0 differs from "
                "+0), in the original order.",
     .returns = kNewCloud, .raises = kBorrowed});
// The binding does not check nb_neighbors or std_ratio. Both go straight to statistical_inliers,
// and its refusal message reaches Python as ValueError, the default error of run_selection.
constexpr auto kRemoveStatistical = method(
    "remove_statistical_outlier",
    {required("nb_neighbors", "int", "Neighbours per point (at least 1), the point itself not counted."),
     required("std_ratio", "float", "Allowed deviation, in standard deviations (at least 0).")},
    {.summary = "Keeps the points whose mean distance d to their nb_neighbors nearest other points is at most "
                "mean(d) + std_ratio * std(d) over all finite points (sample standard deviation). Points with a "
                "NaN or infinite coordinate are removed. Runs in parallel; the result does not depend on the "
                "thread count.",
     .returns = kCloudAndIndices,
     .raises = "TypeError: an argument has the wrong type.\n"
               "ValueError: nb_neighbors < 1, or std_ratio is negative or NaN.\n"
               "RuntimeError: the cloud is in use by another thread.",
     .example = ">>> inliers, kept = pcd.remove_statistical_outlier(nb_neighbors=20, std_ratio=2.0)"});
// As with the statistical filter, this file does not check the ranges. A refusal from
// radius_inliers comes back as a failed Pick and is raised as ValueError.
constexpr auto kRemoveRadius = method(
    "remove_radius_outlier",
    {required("nb_points", "int", "Least number of other points within radius (at least 0)."),
     required("radius", "float", "Search radius, in the cloud's units (at least 0).")},
    {.summary = "Keeps the points with at least nb_points other points at a distance strictly below radius. "
                "Points with a NaN or infinite coordinate are removed. Runs in parallel; the result does not "
                "depend on the thread count.",
     .returns = kCloudAndIndices,
     .raises = "TypeError: an argument has the wrong type.\n"
               "ValueError: nb_points < 0, or radius is negative or NaN.\n"
               "RuntimeError: the cloud is in use by another thread.",
     .example = ">>> inliers, kept = pcd.remove_radius_outlier(nb_points=16, radius=0.05)"});
// The TypeError and ValueError come from index_list before the cloud is borrowed. The IndexError
// comes from inside the selection, because select_by_index passes PyExc_IndexError to
// run_selection.
constexpr auto kSelectByIndex = method(
    "select_by_index",
    {required("indices", "(m,) array_like of int", "Indices of points, in the order wanted (repeats repeat)."),
     optional("invert", "False", "bool", "Select every point not in indices instead, in ascending order.")},
    {.summary = "A new cloud of the points at indices, in that order; with invert, of every other point in "
                "ascending order.",
     .returns = kNewCloud,
     .raises = "TypeError: indices are not integers (a boolean mask: use numpy.flatnonzero), or invert is not a "
               "bool.\n"
               "ValueError: indices are not 1-dimensional.\n"
               "IndexError: an index is negative or not below the number of points.\n"
               "RuntimeError: the cloud is in use by another thread.",
     .example = ">>> first_ten = pcd.select_by_index(numpy.arange(10))"});
// crop copies the box under the box's own read borrow and releases it before it borrows the cloud.
// That is why the raises text names both objects.
constexpr auto kCrop = method(
    "crop", {required("bounding_box", "AxisAlignedBoundingBox", "The box; its bounds are inclusive.")},
    {.summary = "A new cloud of the points with min_bound <= p <= max_bound on every axis (no tolerance; a NaN "
                "coordinate or bound never passes), in the original order.",
     .returns = kNewCloud,
     .raises = "TypeError: bounding_box is not an AxisAlignedBoundingBox.\n"
               "RuntimeError: the cloud or the box is in use by another thread.",
     .example = ">>> inside = pcd.crop(geometry.AxisAlignedBoundingBox((0, 0, 0), (1, 1, 1)))"});
// every_kth_index never sees k < 1, because uniform_down_sample checks that before it borrows.
constexpr auto kUniformDownSample = method(
    "uniform_down_sample", {required("every_k_points", "int", "The step k (at least 1).")},
    {.summary = "A new cloud of the points 0, k, 2k, ...",
     .returns = kNewCloud,
     .raises = "TypeError: every_k_points is not an int.\n"
               "ValueError: every_k_points < 1.\n"
               "RuntimeError: the cloud is in use by another thread."});
// random_down_sample checks the ratio before it borrows. The draw itself happens in random_indices
// without the GIL.
constexpr auto kRandomDownSample = method(
    "random_down_sample", {required("sampling_ratio", "float", "The fraction of points kept, in [0, 1].")},
    {.summary = "A new cloud of floor(n * sampling_ratio) points drawn without replacement from the process-wide "
                "engine (utility.random.seed makes it reproducible), in their original order.",
     .returns = kNewCloud,
     .raises = "TypeError: sampling_ratio is not a number.\n"
               "ValueError: sampling_ratio is outside [0, 1] or NaN.\n"
               "RuntimeError: the cloud is in use by another thread.",
     .example = ">>> utility.random.seed(42)\n>>> half = pcd.random_down_sample(0.5)"});
// num_samples reaches farthest_point_indices unchecked as an int64. A negative or too-large value
// comes back as a failed Pick and is raised as ValueError.
constexpr auto kFarthestPointDownSample = method(
    "farthest_point_down_sample", {required("num_samples", "int", "The number of points to keep.")},
    {.summary = "A new cloud of num_samples points chosen by farthest-point sampling: first the lowest-index "
                "finite point, then repeatedly the point farthest from those chosen (the lowest index among "
                "equals), in the order chosen. Points with a NaN or infinite coordinate are never chosen. Runs in "
                "parallel; the result does not depend on the thread count.",
     .returns = kNewCloud,
     .raises = "TypeError: num_samples is not an int.\n"
               "ValueError: num_samples is negative or exceeds the number of finite points.\n"
               "RuntimeError: the cloud is in use by another thread.",
     .example = ">>> spread = pcd.farthest_point_down_sample(1000)"});

// This is the one member here that does not go through run_selection. It returns a DoubleVector of
// distances, not a cloud.
constexpr auto kNearestNeighborDistance = method_noargs(
    "compute_nearest_neighbor_distance",
    {.summary = "The distance from each point to its nearest other point, in the cloud's units: 0 for a point "
                "with a bit-identical twin, inf for the only finite point, NaN for a point with a NaN or infinite "
                "coordinate (such points are nobody's neighbour). Runs in parallel; the result does not depend on "
                "the thread count.",
     .returns = "DoubleVector: one distance per point, in point order.",
     .raises = kBorrowed,
     .example = ">>> spacing = numpy.median(numpy.asarray(pcd.compute_nearest_neighbor_distance()))"});

// What a member computes from the cloud without the GIL: the kept indices,
// or a failure message.
using Pick = Result<std::vector<size_t>>;

// Carries the outcome of the GIL-free work back as one value: the Pick, plus the gathered cloud.
// The cloud stays default-constructed when kept holds a failure.
struct Selection {
    Pick kept;
    PointCloud cloud;
};

// Runs pick(cloud) and the gather under a read borrow with the GIL released;
// returns the new cloud, or (cloud, kept indices as an int64 array) when
// `with_indices`. A failure of pick is raised as `error`.
template <class F>
PyObject* run_selection(PyObject* self, bool with_indices, F&& pick, PyObject* error = PyExc_ValueError) {
    // A failed borrow means the cloud is in use by another thread. The member then returns nullptr
    // with the RuntimeError listed in the declarations.
    ReadBorrow b(pc(self)->flag);
    if (!b) return nullptr;
    // r is empty when the guarded work itself failed, for example an allocation failure reported
    // as MemoryError. In that case nullptr is returned once the borrow is released.
    auto r = without_gil([&] {
        // pick only receives a const reference, so no member's lambda can modify the cloud while
        // it is only read-borrowed.
        Selection s{pick(static_cast<const PointCloud&>(pc(self)->value)), PointCloud()};
        // The gather runs only on success. It is still inside the borrow, so the indices are
        // applied to the same cloud they were computed from.
        if (s.kept) s.cloud = select_points(pc(self)->value, s.kept.value());
        return s;
    });
    // The borrow is released before any Python object is created or any exception is raised, so
    // the cloud is free again on every path that follows.
    b.release();
    if (!r) return nullptr;
    // The core's message is raised with the exception type the member chose: ValueError by
    // default, IndexError for select_by_index.
    if (!r->kept) return raise(error, r->kept.error());
    Ref cloud(wrap_point_cloud(std::move(r->cloud)));
    // A null cloud means wrapping failed, and nullptr propagates. Without indices, the new
    // reference is handed to the caller.
    if (!cloud || !with_indices) return cloud.release();
    const std::vector<size_t>& idx = r->kept.value();
    // The array's single dimension is the kept count. Three kept indices, for example, give a (3,)
    // int64 array.
    npy_intp n = npy_intp(idx.size());
    // PyArray_SimpleNew allocates a fresh contiguous int64 array, so writing straight through its
    // data pointer is valid.
    Ref arr(PyArray_SimpleNew(1, &n, NPY_INT64));
    if (!arr) return nullptr;
    int64_t* p = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (size_t i = 0; i < idx.size(); ++i) p[i] = static_cast<int64_t>(idx[i]);
    // PyTuple_Pack takes its own references to both items, and the two Refs drop theirs on return.
    // If packing fails, the result is nullptr and both objects are freed.
    return PyTuple_Pack(2, cloud.get(), arr.get());
}

// The flags are read by position. The lambda captures them by reference, which is sound because
// run_selection finishes before this frame returns.
PyObject* remove_non_finite_points(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kRemoveNonFinite, args, nargs, kw);
    bool nan, inf;
    if (!a || !a.get(0, &nan) || !a.get(1, &inf)) return nullptr;
    // finite_point_indices receives both flags, so remove_nan=False with remove_infinite=True
    // keeps points whose coordinates are NaN.
    return run_selection(self, false, [&](const PointCloud& c) -> Pick { return finite_point_indices(c, nan, inf); });
}

PyObject* remove_duplicated_points(PyObject* self, PyObject*) {
    return run_selection(self, false, [](const PointCloud& c) -> Pick { return first_of_duplicates(c); });
}

// This is one of the two members that also return the kept indices, with_indices being true. nb is
// passed as int64, with no narrowing here.
PyObject* remove_statistical_outlier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kRemoveStatistical, args, nargs, kw);
    int64_t nb;
    double ratio;
    if (!a || !a.get(0, &nb) || !a.get(1, &ratio)) return nullptr;
    return run_selection(self, true, [&](const PointCloud& c) { return statistical_inliers(c, nb, ratio); });
}

// Same shape as the statistical filter: the arguments pass through unchecked, and the result
// includes the indices.
PyObject* remove_radius_outlier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kRemoveRadius, args, nargs, kw);
    int64_t nb;
    double radius;
    if (!a || !a.get(0, &nb) || !a.get(1, &radius)) return nullptr;
    return run_selection(self, true, [&](const PointCloud& c) { return radius_inliers(c, nb, radius); });
}

// A 1-D sequence or array of integers (not bools, not floats) as int64s.
bool index_list(PyObject* o, std::vector<int64_t>* out) {
    // The object is first converted with no dtype request, so the check that follows sees the
    // caller's own element type rather than a cast result. A list of floats stays a float array
    // and is refused.
    Ref any(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
    if (!any) return false;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(any.get());
    // The type test is skipped only for an empty array that has dimensions, because [] becomes a
    // float64 array of size 0 and should still mean "no indices". A 0-d scalar is tested. An
    // integer scalar such as 5 passes this test, then fails the dimension test. [True, False] is
    // refused as bool.
    if ((PyArray_SIZE(a) > 0 || PyArray_NDIM(a) == 0) && (!PyArray_ISINTEGER(a) || PyArray_ISBOOL(a))) {
        PyErr_Format(PyExc_TypeError, "indices must be integers, not %s (use numpy.flatnonzero for a mask)",
                     PyArray_DESCR(a)->typeobj->tp_name);
        return false;
    }
    // A non-empty 2-D integer array such as [[0, 1]] gets here and is refused as ValueError.
    if (PyArray_NDIM(a) != 1) {
        PyErr_SetString(PyExc_ValueError, "indices must be a 1-dimensional sequence of integers");
        return false;
    }
    // FORCECAST lets the empty float case and other integer widths become int64. IN_ARRAY asks for
    // an aligned contiguous buffer, which the raw pointer read below relies on.
    Ref conv(PyArray_FROMANY(any.get(), NPY_INT64, 1, 1, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!conv) return false;
    const int64_t* p = static_cast<const int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(conv.get())));
    // The indices are copied into the vector so they outlive conv and can be read without the GIL
    // inside the selection.
    out->assign(p, p + PyArray_SIZE(reinterpret_cast<PyArrayObject*>(conv.get())));
    return true;
}

PyObject* select_by_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kSelectByIndex, args, nargs, kw);
    bool invert;
    // The invert flag at position 1 is read first. a[0] is left unparsed until index_list converts
    // it.
    if (!a || !a.get(1, &invert)) return nullptr;
    std::vector<int64_t> raw;  // an allocation failure reaches the guard as MemoryError
    if (!index_list(a[0], &raw)) return nullptr;
    // Range checking happens inside pick, under the borrow, because n has to be the point count of
    // the cloud actually being read. With raw = [2, 5] and 4 points, the message is "index 5 is
    // out of range for 4 points", raised as IndexError.
    return run_selection(self, false, [&](const PointCloud& c) -> Pick {
        const size_t n = c.points.size();
        std::vector<size_t> idx(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            // The negative test runs first, so the cast to uint64 only ever sees non-negative
            // values.
            if (raw[i] < 0 || static_cast<uint64_t>(raw[i]) >= n)
                return fail("index " + std::to_string(raw[i]) + " is out of range for " + std::to_string(n) +
                            " points");
            idx[i] = static_cast<size_t>(raw[i]);
        }
        // Every index is validated before the complement is taken. An out-of-range index therefore
        // fails even when invert is set.
        if (invert) return complement_indices(idx, n);
        // Without invert, the checked list is returned as it stands, so repeats and caller order
        // carry through to the gather.
        return idx;
    }, PyExc_IndexError);
}

PyObject* crop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kCrop, args, nargs, kw);
    if (!a) return nullptr;
    // The type getter can fail. Its result is null then, and the member returns nullptr.
    PyTypeObject* box_type = axis_aligned_bounding_box_type();
    // check_instance reports a wrong type under the argument name bounding_box.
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
    Args a(kUniformDownSample, args, nargs, kw);
    int64_t k;
    if (!a || !a.get(0, &k)) return nullptr;
    // Checked here so that the conversion to size_t below only ever sees k >= 1.
    if (k < 1) return raise(PyExc_ValueError, "every_k_points must be at least 1");
    return run_selection(self, false,
                         [&](const PointCloud& c) -> Pick { return every_kth_index(c.points.size(), size_t(k)); });
}

PyObject* random_down_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kRandomDownSample, args, nargs, kw);
    double ratio;
    if (!a || !a.get(0, &ratio)) return nullptr;
    // Written as a negated conjunction so that NaN, which fails both comparisons, is refused too.
    if (!(ratio >= 0.0 && ratio <= 1.0)) return raise(PyExc_ValueError, "sampling_ratio must be between 0 and 1");
    // Only the point count and the ratio reach random_indices; the coordinates play no part in the
    // draw.
    return run_selection(self, false, [&](const PointCloud& c) { return random_indices(c.points.size(), ratio); });
}

PyObject* farthest_point_down_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kFarthestPointDownSample, args, nargs, kw);
    int64_t m;
    if (!a || !a.get(0, &m)) return nullptr;
    // farthest_point_indices receives the whole cloud because it skips non-finite points and
    // measures distances. m goes through unchecked.
    return run_selection(self, false, [&](const PointCloud& c) { return farthest_point_indices(c, m); });
}

PyObject* compute_nearest_neighbor_distance(PyObject* self, PyObject*) {
    ReadBorrow b(pc(self)->flag);
    if (!b) return nullptr;
    // The result is a vector of doubles, one per point, computed under the read borrow without the
    // GIL.
    auto r = without_gil([&] { return nearest_neighbor_distances(pc(self)->value); });
    b.release();
    // An empty r means the guarded computation failed; the borrow has already been released.
    if (!r) return nullptr;
    // The distance vector is moved into the new DoubleVector rather than copied element by
    // element.
    return wrap_double_vector(std::move(*r));
}

}  // namespace

// a + b: a new PointCloud (the base class) of a's points then b's.
PyObject* point_cloud_add(PyObject* a, PyObject* b) {
    // Returning NotImplemented for a non-PointCloud operand lets Python try the other operand's
    // reflected method instead of raising here.
    PyTypeObject* t = point_cloud_type();
    if (!t || !PyObject_TypeCheck(a, t) || !PyObject_TypeCheck(b, t)) Py_RETURN_NOTIMPLEMENTED;
    // Both operands are borrowed for reading, a first. Failing on either one returns nullptr, and
    // any borrow already taken is dropped with its guard.
    ReadBorrow ra(pc(a)->flag);
    if (!ra) return nullptr;
    ReadBorrow rb(pc(b)->flag);
    if (!rb) return nullptr;
    // The concatenation runs while the GIL is held, unlike the selection members.
    PointCloud out = concatenate(pc(a)->value, pc(b)->value);  // bad_alloc: MemoryError from the guard
    // Both borrows end before the result is wrapped, so the operands are free whatever
    // wrap_point_cloud does.
    ra.release();
    rb.release();
    return wrap_point_cloud(std::move(out));
}

// a += b, in place. Buffers that NumPy arrays may point into are grown
// through the shared-buffer rules, so such arrays never see freed memory.
PyObject* point_cloud_inplace_add(PyObject* a, PyObject* b) {
    PyTypeObject* t = point_cloud_type();
    // This is the same operand test as +, so a += x with a non-cloud x falls back to Python's
    // other options.
    if (!t || !PyObject_TypeCheck(a, t) || !PyObject_TypeCheck(b, t)) Py_RETURN_NOTIMPLEMENTED;
    PyPointCloud* self = pc(a);
    // The write borrow on a comes first, because a's record is about to change.
    WriteBorrow w(self->flag);
    if (!w) return nullptr;
    std::optional<ReadBorrow> r;
    // For a += a, the source is the record already held under the write borrow, so no separate
    // read borrow is taken.
    if (b != a) {
        r.emplace(pc(b)->flag);
        if (!*r) return nullptr;
    }
    PointCloud& dst = self->value;
    const PointCloud& src = pc(b)->value;
    // The target size is computed before anything grows. For a += a with 5 points, it is 10.
    const size_t total = dst.points.size() + src.points.size();
    // An allocation failure reaches the guard as MemoryError.
    const KeptAttributes keep = concatenation_attributes(dst, src);
    // Room for the total is arranged through the shared-buffer rules before append_cloud runs, so
    // the append itself does not reallocate a buffer NumPy may still point into.
    self->shared.reserve(kPcdPoints, dst.points, total);
    if (keep.normals) self->shared.reserve(kPcdNormals, dst.normals, total);
    if (keep.colors) self->shared.reserve(kPcdColors, dst.colors, total);
    // The append comes after every reservation. When src is dst, the appended elements are read
    // from storage that has already been sized for the result.
    append_cloud(dst, src);
    // An in-place operator must return a new reference to the result; here that result is a
    // itself.
    return geom::return_self(a);
}

// The table ends with OMBRIX_END. Each entry ties a declaration above to the function that
// implements it.
PyMethodDef point_cloud_toolkit_methods[] = {
    OMBRIX_DEF(kRemoveNonFinite, remove_non_finite_points),
    OMBRIX_DEF(kRemoveDuplicated, remove_duplicated_points),
    OMBRIX_DEF(kRemoveStatistical, remove_statistical_outlier),
    OMBRIX_DEF(kRemoveRadius, remove_radius_outlier),
    OMBRIX_DEF(kSelectByIndex, select_by_index),
    OMBRIX_DEF(kCrop, crop),
    OMBRIX_DEF(kUniformDownSample, uniform_down_sample),
    OMBRIX_DEF(kRandomDownSample, random_down_sample),
    OMBRIX_DEF(kFarthestPointDownSample, farthest_point_down_sample),
    OMBRIX_DEF(kNearestNeighborDistance, compute_nearest_neighbor_distance),
    OMBRIX_END,
};

}  // namespace ombrix::py
