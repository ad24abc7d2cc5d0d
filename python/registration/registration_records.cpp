// pipelines.registration: RegistrationResult, ICPConvergenceCriteria,
// RANSACConvergenceCriteria and Feature, each a wrapper over its core record
// with properties, copies and the C-style reprs.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/numtext.h"
#include "registration/registration_objects.h"
#include "utility/vectors.h"

namespace ombrix::py {

namespace {

// Upper bound on dim * n, checked by resize and by assigning data. For example, dim = n = 2**30
// gives exactly 2**60 elements and is refused.
constexpr uint64_t kMaxFeatureElements = uint64_t(1) << 60;

// Builds a str from the exact byte length, so the repr text need not be NUL-terminated.
PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

// A record copy may be large (features): allocation failures become MemoryError.
template <class O, class T>
PyObject* new_record(PyTypeObject* type, const T& value) {
    // A null type means the type getter failed, and nothing is allocated.
    if (!type) return nullptr;
    try {
        // The copy is made inside the try so that a bad_alloc while copying a large record becomes
        // MemoryError. alloc_obj then takes the copy by move.
        T copy(value);
        return alloc_obj<O>(type, std::move(copy));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

constexpr const char* kCopyRaises =
    "RuntimeError: the object is being changed by another thread (\"Already mutably borrowed\").\n"
    "MemoryError: not enough memory for the copy.";

// The copies every record class has; one declaration serves them all.
constexpr auto kRecordCopy = method(
    "__copy__", {.summary = "A new object of the same class holding a copy of every value (copy.copy); nothing "
                            "is shared with the original.",
                 .returns = "same class as self: the copy.",
                 .raises = kCopyRaises,
                 .example = ">>> import copy\n>>> c = copy.copy(criteria)"});
constexpr auto kRecordDeepcopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused: the record holds no Python "
                                               "objects).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "same class as self: the copy.",
     .raises = kCopyRaises});

// The read borrow is held across the copy, so no writer can change the record mid-copy.
// Py_TYPE(self) gives the copy the same class as the original.
template <class O>
PyObject* copy_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kRecordCopy, args, nargs, kw)) return nullptr;
    O* o = as<O>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    return new_record<O>(Py_TYPE(self), o->value);
}

// Identical to copy_method apart from the declaration it parses. The memo is accepted only to
// satisfy copy.deepcopy's call and is never read.
template <class O>
PyObject* deepcopy_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kRecordDeepcopy, args, nargs, kw)) return nullptr;
    O* o = as<O>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    return new_record<O>(Py_TYPE(self), o->value);
}

#define RECORD_COPY_METHODS(O) OMBRIX_DEF(kRecordCopy, copy_method<O>), OMBRIX_DEF(kRecordDeepcopy, deepcopy_method<O>)

// Scalar properties; the closure carries the property name for error messages.
template <class O, auto Member>
PyObject* get_double(PyObject* self, void*) {
    O* o = as<O>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    return PyFloat_FromDouble(o->value.*Member);
}

// The value is converted before the write borrow is taken, so the borrow covers only the store. A
// null `value` is a `del` of the attribute and is refused.
template <class O, auto Member>
int set_double(PyObject* self, PyObject* value, void* name) {
    if (!value) return refuse_delete();
    double v;
    if (!to_double(value, static_cast<const char*>(name), &v)) return -1;
    O* o = as<O>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    o->value.*Member = v;
    return 0;
}

template <class O, auto Member>
PyObject* get_int32(PyObject* self, void*) {
    O* o = as<O>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    return PyLong_FromLong(o->value.*Member);
}

// Same order as set_double. to_int32 rejects values outside the 32-bit signed range before the
// record is touched.
template <class O, auto Member>
int set_int32(PyObject* self, PyObject* value, void* name) {
    if (!value) return refuse_delete();
    int32_t v;
    if (!to_int32(value, static_cast<const char*>(name), &v)) return -1;
    O* o = as<O>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    o->value.*Member = v;
    return 0;
}

// Property entries with their documentation; the closure is the name (for the setter's TypeError).
#define DOUBLE_PROPERTY(O, R, field, doc)                                                      \
    {#field, get_double<O, &R::field>, set_double<O, &R::field>, property_doc("float", doc, true), \
     const_cast<char*>(#field)}
// Same shape as DOUBLE_PROPERTY. The member's name string is passed as the closure so set_int32
// can name it in its TypeError.
#define INT32_PROPERTY(O, R, field, doc) \
    {#field, get_int32<O, &R::field>, set_int32<O, &R::field>, property_doc("int", doc, true), \
     const_cast<char*>(#field)}
// Sentinel that ends each PyGetSetDef table.
#define GETSET_END \
    { nullptr, nullptr, nullptr, nullptr, nullptr }

// ------------------------------------------------------------ RegistrationResult

using PyResult = PyRegistrationResult;

constexpr auto kResult = class_decl(
    "RegistrationResult",
    {.summary = "The outcome of a registration (registration_icp, the RANSAC functions, evaluate_registration): "
                "the transformation that maps the source onto the target, the matched pairs it gives, and how good "
                "the match is. Made by those functions; RegistrationResult() is the empty result (identity, no "
                "pairs, fitness and inlier_rmse 0). Every attribute can be assigned.",
     .example = ">>> result = registration.registration_icp(source, target, 0.05)\n"
                ">>> result.fitness, result.inlier_rmse\n"
                ">>> aligned = copy.deepcopy(source).transform(result.transformation)"});

// The declaration has no parameters, so any argument fails in Args. Success gives a
// default-constructed record: identity, no pairs, zeros.
PyObject* result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!Args(kResult, args, kwargs)) return nullptr;
    return alloc_obj<PyResult>(type);
}

PyObject* result_repr(PyObject* self) {
    PyResult* o = as<PyResult>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    const RegistrationResult& r = o->value;
    // Reads fitness, inlier_rmse and the pair count under one borrow, so the three values come
    // from the same state of the record.
    return text("RegistrationResult with fitness=" + c_format_e(r.fitness) + ", inlier_rmse=" +
                c_format_e(r.inlier_rmse) + ", and correspondence_set size of " +
                std::to_string(r.correspondence_set.size()) + "\nAccess transformation to get result.");
}

PyObject* result_get_transformation(PyObject* self, void*) {
    PyResult* o = as<PyResult>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    // Returns a new array, so changes to it do not reach the record. Writing goes through the
    // setter.
    return array_from_m4(o->value.transformation);
}

int result_set_transformation(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    Mat4 m;
    // Converted before the write borrow; a non-(4, 4) or non-float64 value fails with the borrow
    // never taken.
    if (!m4_from_any(value, &m)) return -1;
    PyResult* o = as<PyResult>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    o->value.transformation = m;
    return 0;
}

// The pairs are copied inside the inner scope, and the borrow ends before wrap_vector2i builds the
// Python object. The read borrow therefore covers only the vector copy.
PyObject* result_get_correspondence_set(PyObject* self, void*) {
    PyResult* o = as<PyResult>(self);
    std::vector<Vec2i> copy;
    {
        ReadBorrow b(o->flag);
        if (!b) return nullptr;
        try {
            copy = o->value.correspondence_set;
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
    return wrap_vector2i(std::move(copy));
}

int result_set_correspondence_set(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    std::vector<Vec2i> pairs;
    // Accepts what extract_from accepts (a Vector2iVector or an (n, 2) int array, per the property
    // doc). The pairs are then moved in under the write borrow.
    if (!extract_from(value, &pairs)) return -1;
    PyResult* o = as<PyResult>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    o->value.correspondence_set = std::move(pairs);
    return 0;
}

// RegistrationResult's methods are only the shared __copy__ and __deepcopy__.
PyMethodDef result_methods[] = {RECORD_COPY_METHODS(PyResult), OMBRIX_END};

PyGetSetDef result_getset[] = {
    OMBRIX_PROPERTY("transformation", result_get_transformation, result_set_transformation,
                    "(4, 4) float64 numpy.ndarray",
                    "The rigid (or, with scaling, similarity) transform that maps source points onto the target, "
                    "applied as T @ [x, y, z, 1]. Reading gives a copy; assign a (4, 4) float64 array to change it."),
    OMBRIX_PROPERTY("correspondence_set", result_get_correspondence_set, result_set_correspondence_set,
                    "utility.Vector2iVector",
                    "The matched pairs (source index, target index) under the transformation, in increasing "
                    "source order: each transformed source point with its nearest target point strictly within "
                    "the distance. Reading gives a copy; assign a Vector2iVector or an (n, 2) int array to change "
                    "it."),
    DOUBLE_PROPERTY(PyResult, RegistrationResult, fitness,
                    "The share of source points that have a match: len(correspondence_set) / number of source "
                    "points, in [0, 1]; higher is better. 0 without matches."),
    DOUBLE_PROPERTY(PyResult, RegistrationResult, inlier_rmse,
                    "Root mean square distance of the matched pairs, in the clouds' units; lower is better. 0 "
                    "without matches."),
    GETSET_END,
};

// Assembles the slot table and builds the type with make_type. The type getter generated at the
// end of the anonymous namespace calls this builder.
PyTypeObject* build_registration_result_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.RegistrationResult";
    d.doc = doc_text(kResult);
    d.basicsize = sizeof(PyResult);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, result_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyResult>),
        OMBRIX_SLOT(Py_tp_repr, result_repr),
        {Py_tp_methods, result_methods},
        {Py_tp_getset, result_getset},
    };
    return make_type(d);
}

// ------------------------------------------------------------ ICPConvergenceCriteria

using PyIcp = PyICPConvergenceCriteria;

constexpr const char* kIcpFitnessDoc =
    "ICP stops once an iteration changes fitness by less than this (absolute difference) and inlier_rmse by less "
    "than relative_rmse.";
constexpr const char* kIcpRmseDoc =
    "ICP stops once an iteration changes inlier_rmse by less than this (absolute difference, in the clouds' "
    "units) and fitness by less than relative_fitness.";
constexpr const char* kIcpIterationDoc =
    "At most this many ICP iterations (each estimates an update from the current pairs and matches again); 0 or "
    "less: no iteration, the initial alignment is evaluated.";

constexpr auto kIcp = class_decl(
    "ICPConvergenceCriteria",
    {optional("relative_fitness", "1e-6", "float", kIcpFitnessDoc),
     optional("relative_rmse", "1e-6", "float", kIcpRmseDoc),
     optional("max_iteration", "30", "int", kIcpIterationDoc)},
    {.summary = "The convergence criteria of registration_icp: when it stops iterating. Every attribute can be "
                "assigned.",
     .raises = "TypeError: a threshold is not a number, or max_iteration is not an int.\n"
               "OverflowError: max_iteration is outside the 32-bit signed range.",
     .example = ">>> criteria = registration.ICPConvergenceCriteria(max_iteration=100)\n"
                ">>> registration.registration_icp(source, target, 0.05, criteria=criteria)"});

// Each argument is read only when a[i] is non-null, that is, when it was passed, so unset fields
// keep the record's defaults. For example, ICPConvergenceCriteria(max_iteration=100) keeps both
// thresholds at their defaults.
PyObject* icp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kIcp, args, kwargs);
    if (!a) return nullptr;
    // Omitted arguments keep the core record's defaults (a test checks that the
    // declared defaults show the same values).
    ICPConvergenceCriteria c;
    if (a[0] && !a.get(0, &c.relative_fitness)) return nullptr;
    if (a[1] && !a.get(1, &c.relative_rmse)) return nullptr;
    if (a[2] && !a.get(2, &c.max_iteration)) return nullptr;
    return alloc_obj<PyIcp>(type, c);
}

PyObject* icp_repr(PyObject* self) {
    PyIcp* o = as<PyIcp>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    const ICPConvergenceCriteria& c = o->value;
    // max_iteration is printed with std::to_string and the two thresholds with c_format_e, all
    // from one borrowed state.
    return text("ICPConvergenceCriteria(relative_fitness=" + c_format_e(c.relative_fitness) +
                ", relative_rmse=" + c_format_e(c.relative_rmse) +
                ", max_iteration=" + std::to_string(c.max_iteration) + ")");
}

PyMethodDef icp_methods[] = {RECORD_COPY_METHODS(PyIcp), OMBRIX_END};

PyGetSetDef icp_getset[] = {
    DOUBLE_PROPERTY(PyIcp, ICPConvergenceCriteria, relative_fitness, kIcpFitnessDoc),
    DOUBLE_PROPERTY(PyIcp, ICPConvergenceCriteria, relative_rmse, kIcpRmseDoc),
    INT32_PROPERTY(PyIcp, ICPConvergenceCriteria, max_iteration, kIcpIterationDoc),
    GETSET_END,
};

// Same construction as the other record types; only the name, size, constructor and repr differ.
PyTypeObject* build_icp_convergence_criteria_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.ICPConvergenceCriteria";
    d.doc = doc_text(kIcp);
    d.basicsize = sizeof(PyIcp);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, icp_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyIcp>),
        OMBRIX_SLOT(Py_tp_repr, icp_repr),
        {Py_tp_methods, icp_methods},
        {Py_tp_getset, icp_getset},
    };
    return make_type(d);
}

// ------------------------------------------------------------ RANSACConvergenceCriteria

using PyRansac = PyRANSACConvergenceCriteria;

constexpr const char* kRansacIterationDoc =
    "At most this many hypotheses (sampled correspondence subsets) are tried.";
constexpr const char* kRansacConfidenceDoc =
    "Probability, in [0, 1), of having drawn at least one sample of inliers only: the loop stops early once the "
    "best hypothesis's inlier ratio says enough samples were drawn for it. Closer to 1 tries more hypotheses; 1 "
    "turns the early stop off.";

constexpr auto kRansac = class_decl(
    "RANSACConvergenceCriteria",
    {optional("max_iteration", "100000", "int", kRansacIterationDoc),
     optional("confidence", "0.999", "float", kRansacConfidenceDoc)},
    {.summary = "The convergence criteria of the RANSAC registration functions: when they stop drawing "
                "hypotheses. Every attribute can be assigned.",
     .raises = "TypeError: max_iteration is not an int, or confidence is not a number.\n"
               "OverflowError: max_iteration is outside the 32-bit signed range.",
     .example = ">>> criteria = registration.RANSACConvergenceCriteria(max_iteration=1000000, confidence=0.999)"});

// Same pattern as icp_new: unpassed arguments leave RANSACConvergenceCriteria() defaults, and
// max_iteration is range-checked as int32 by a.get.
PyObject* ransac_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kRansac, args, kwargs);
    if (!a) return nullptr;
    // Omitted arguments keep the core record's defaults (see icp_new).
    RANSACConvergenceCriteria c;
    if (a[0] && !a.get(0, &c.max_iteration)) return nullptr;
    if (a[1] && !a.get(1, &c.confidence)) return nullptr;
    return alloc_obj<PyRansac>(type, c);
}

PyObject* ransac_repr(PyObject* self) {
    PyRansac* o = as<PyRansac>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    const RANSACConvergenceCriteria& c = o->value;
    // Built from a single read borrow, like the other reprs.
    return text("RANSACConvergenceCriteria(max_iteration=" + std::to_string(c.max_iteration) +
                ", confidence=" + c_format_e(c.confidence) + ")");
}

PyMethodDef ransac_methods[] = {RECORD_COPY_METHODS(PyRansac), OMBRIX_END};

PyGetSetDef ransac_getset[] = {
    INT32_PROPERTY(PyRansac, RANSACConvergenceCriteria, max_iteration, kRansacIterationDoc),
    DOUBLE_PROPERTY(PyRansac, RANSACConvergenceCriteria, confidence, kRansacConfidenceDoc),
    GETSET_END,
};

PyTypeObject* build_ransac_convergence_criteria_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.RANSACConvergenceCriteria";
    d.doc = doc_text(kRansac);
    d.basicsize = sizeof(PyRansac);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, ransac_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyRansac>),
        OMBRIX_SLOT(Py_tp_repr, ransac_repr),
        {Py_tp_methods, ransac_methods},
        {Py_tp_getset, ransac_getset},
    };
    return make_type(d);
}

// ------------------------------------------------------------ Feature

constexpr auto kFeature = class_decl(
    "Feature",
    {optional("other", "None", "Feature or None", "A feature to copy; None: an empty feature (dimension 0, 0 points).")},
    {.summary = "Per-point feature vectors: a dim x n float64 matrix whose column j describes point j (33 x n for "
                "compute_fpfh_feature). The matrix is the data attribute.",
     .raises = "TypeError: other is neither a Feature nor None.\n"
               "RuntimeError: other is being changed by another thread.\n"
               "MemoryError: not enough memory for the copy.",
     .example = ">>> f = registration.Feature()\n"
                ">>> f.resize(33, 100)\n"
                ">>> f.data.shape\n"
                "(33, 100)"});

constexpr auto kResize = method(
    "resize",
    {required("dim", "int", "Number of values per point (rows of data), at least 0."),
     required("n", "int", "Number of points (columns of data), at least 0.")},
    {.summary = "Makes the feature a dim x n matrix of zeros; the old values are dropped.",
     .raises = "TypeError: dim or n is not an int.\n"
               "OverflowError: dim or n is outside the 32-bit signed range.\n"
               "ValueError: dim or n is negative (\"dim must be non-negative\", \"n must be non-negative\"), or "
               "dim * n is 2**60 or more (\"feature dimensions are too large\").\n"
               "RuntimeError: the feature is in use by another thread.\n"
               "MemoryError: not enough memory for the matrix.",
     .example = ">>> f.resize(33, len(pcd.points))"});
constexpr auto kDimension = method_noargs(
    "dimension", {.summary = "Number of values per point (rows of data).", .returns = "int: the dimension."});
constexpr auto kNum =
    method_noargs("num", {.summary = "Number of points (columns of data).", .returns = "int: the point count."});

// None or no argument gives an empty feature. Otherwise `other` is read-borrowed and deep-copied
// through new_record, so a bad_alloc becomes MemoryError and the borrow ends when `other` leaves
// scope.
PyObject* feature_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kFeature, args, kwargs);
    if (!a) return nullptr;
    if (missing_or_none(a[0])) return alloc_obj<PyFeature>(type);
    FeatureArg other;
    if (!borrow_feature(a[0], "other", &other)) return nullptr;
    return new_record<PyFeature>(type, *other.feature);
}

PyObject* feature_repr(PyObject* self) {
    PyFeature* o = as<PyFeature>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    return text("Feature class with dimension = " + std::to_string(o->value.dim) +
                " and num = " + std::to_string(o->value.n) + "\nAccess its data via data member.");
}

PyObject* feature_resize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kResize, args, nargs, kw);
    int32_t dim, n;
    // a.get rejects non-int and out-of-range values (TypeError, OverflowError) before the sign
    // checks run.
    if (!a || !a.get(0, &dim) || !a.get(1, &n)) return nullptr;
    if (dim < 0) return raise(PyExc_ValueError, "dim must be non-negative");
    if (n < 0) return raise(PyExc_ValueError, "n must be non-negative");
    // Negative values are refused above, so both casts are at most 2**31 - 1 and the product fits
    // in uint64. For example, 33 * 100 = 3300 passes.
    if (uint64_t(dim) * uint64_t(n) >= kMaxFeatureElements)
        return raise(PyExc_ValueError, "feature dimensions are too large");
    PyFeature* o = as<PyFeature>(self);
    WriteBorrow b(o->flag);
    if (!b) return nullptr;
    try {
        // The new buffer is built before any field changes, so a MemoryError leaves the old
        // matrix, dim and n intact. The move and the two assignments cannot throw.
        std::vector<double> zeros(size_t(dim) * size_t(n), 0.0);
        o->value.data = std::move(zeros);
        o->value.dim = uint64_t(dim);
        o->value.n = uint64_t(n);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* feature_dimension(PyObject* self, PyObject*) {
    PyFeature* o = as<PyFeature>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    // The count is read under the borrow; num below does the same for n.
    return PyLong_FromLong(static_cast<int32_t>(o->value.dim));
}

PyObject* feature_num(PyObject* self, PyObject*) {
    PyFeature* o = as<PyFeature>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    return PyLong_FromLong(static_cast<int32_t>(o->value.n));
}

PyObject* feature_get_data(PyObject* self, void*) {
    PyFeature* o = as<PyFeature>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    const Feature& f = o->value;
    npy_intp dims[2] = {npy_intp(f.dim), npy_intp(f.n)};
    // PyArray_SimpleNew gives a C-contiguous (dim, n) array, so out[i * n + j] is element [i, j].
    // For example, with dim 2 and n 3, element [1, 2] is out[5], taken from data[2 * 2 + 1] =
    // data[5].
    PyObject* arr = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!arr) return nullptr;
    double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    // Column j of the feature is row j of the stored (n, dim) block.
    const size_t dim = f.dim, n = f.n;
    if (n != 0)  // (dim, 0) with a huge dim: nothing to copy, and no loop over dim
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < n; ++j) out[i * n + j] = f.data[j * dim + i];
    return arr;
}

int feature_set_data(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    uint64_t rows, cols;
    // Only the shape is read here, so the size check below runs before any memory is allocated.
    if (!feature_shape_from_array(value, &rows, &cols)) return -1;
    // Written as a division so that rows * cols is never computed. For example, with rows = 1 and
    // cols = 2**60, (2**60 - 1) / 1 is less than cols and the matrix is refused. A zero-row matrix
    // always passes.
    if (rows != 0 && cols > (kMaxFeatureElements - 1) / rows) {
        PyErr_SetString(PyExc_ValueError, "feature dimensions are too large");
        return -1;
    }
    // Filled without any borrow held and swapped in under the write borrow only after conversion
    // succeeds. A failed assignment leaves the old feature unchanged.
    Feature f;
    try {
        // A bad_alloc from the data vector inside feature_columns_from_array is caught here and
        // becomes MemoryError.
        if (!feature_columns_from_array(value, &f)) return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    PyFeature* o = as<PyFeature>(self);
    WriteBorrow b(o->flag);
    if (!b) return -1;
    o->value = std::move(f);
    return 0;
}

// Feature adds resize, dimension and num to the shared copy methods.
PyMethodDef feature_methods[] = {
    OMBRIX_DEF(kResize, feature_resize),
    OMBRIX_DEF(kDimension, feature_dimension),
    OMBRIX_DEF(kNum, feature_num),
    RECORD_COPY_METHODS(PyFeature),
    OMBRIX_END,
};

PyGetSetDef feature_getset[] = {
    OMBRIX_PROPERTY("data", feature_get_data, feature_set_data, "(dim, n) float64 numpy.ndarray",
                    "The feature matrix, column j for point j. Reading gives a copy; assigning a 2-D float64 array "
                    "(any strides or byte order) replaces the whole feature, its shape included. Assigning anything "
                    "else raises TypeError; a matrix of 2**60 or more elements raises ValueError."),
    GETSET_END,
};

// Built like the other record types; OMBRIX_TYPE_GETTER(feature_type, ...) below uses this
// builder.
PyTypeObject* build_feature_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.pipelines.registration.Feature";
    d.doc = doc_text(kFeature);
    d.basicsize = sizeof(PyFeature);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, feature_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyFeature>),
        OMBRIX_SLOT(Py_tp_repr, feature_repr),
        {Py_tp_methods, feature_methods},
        {Py_tp_getset, feature_getset},
    };
    return make_type(d);
}

// PyArray_EquivTypenums compares type numbers, which carry no byte order, so byte-swapped float64
// arrays pass this test and are converted later.
bool is_float64_matrix(PyObject* o) {
    return PyArray_Check(o) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) == 2 &&
           PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)), NPY_FLOAT64);
}

}  // namespace

// Each getter is tied to its builder. Code below treats a null return as failure.
OMBRIX_TYPE_GETTER(feature_type, build_feature_type)
OMBRIX_TYPE_GETTER(icp_convergence_criteria_type, build_icp_convergence_criteria_type)
OMBRIX_TYPE_GETTER(ransac_convergence_criteria_type, build_ransac_convergence_criteria_type)
OMBRIX_TYPE_GETTER(registration_result_type, build_registration_result_type)

// ------------------------------------------------------------ shared helpers

bool feature_shape_from_array(PyObject* o, uint64_t* rows, uint64_t* cols) {
    // Anything that is not a 2-D float64 ndarray, including lists, fails here with a TypeError
    // naming its Python type.
    if (!is_float64_matrix(o)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a 2-dimensional float64 array",
                     Py_TYPE(o)->tp_name);
        return false;
    }
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    *rows = uint64_t(PyArray_DIM(a, 0));
    *cols = uint64_t(PyArray_DIM(a, 1));
    return true;
}

// Fills a point-major buffer: element [i, j] goes to data[j * rows + i], the same layout
// feature_get_data reads back. For example, with rows 2 and cols 3, [1, 2] lands at data[5].
bool feature_columns_from_array(PyObject* o, Feature* out) {
    uint64_t rows, cols;
    if (!feature_shape_from_array(o, &rows, &cols)) return false;
    Ref native(native_byte_order(o));  // a byte-swapped array is read through NumPy's conversion
    if (!native) return false;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(native.get());
    // Sized before the loops, so any bad_alloc happens before `out` is touched and is left for
    // feature_set_data to catch.
    std::vector<double> data(size_t(rows) * size_t(cols));
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    // Strides are byte offsets and may be negative or not aligned to double. The copy below
    // therefore goes through memcpy at base + i * s0 + j * s1 instead of a typed pointer.
    const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
    // Zero-extent matrices with a huge other extent: no loop over that extent.
    if (rows != 0)
        for (uint64_t j = 0; j < cols; ++j)
        for (uint64_t i = 0; i < rows; ++i)
            std::memcpy(&data[size_t(j * rows + i)], base + npy_intp(i) * s0 + npy_intp(j) * s1, sizeof(double));
    // The three fields of `out` are set only after every element is copied.
    out->data = std::move(data);
    out->dim = rows;
    out->n = cols;
    return true;
}

// Takes over the record by move. A null type means the type getter failed, and the record is
// dropped.
PyObject* wrap_registration_result(RegistrationResult&& result) {
    PyTypeObject* t = registration_result_type();
    if (!t) return nullptr;
    return alloc_obj<PyRegistrationResult>(t, std::move(result));
}

PyObject* wrap_feature(Feature&& feature) {
    PyTypeObject* t = feature_type();
    if (!t) return nullptr;
    return alloc_obj<PyFeature>(t, std::move(feature));
}

// If the type cannot be built, the pending exception is cleared and the answer is false, so a type
// check never leaves an exception set.
static bool instance_of(PyObject* o, PyTypeObject* (*getter)()) {
    PyTypeObject* t = getter();
    if (!t) {
        PyErr_Clear();
        return false;
    }
    return PyObject_TypeCheck(o, t);
}

bool is_registration_result(PyObject* o) { return instance_of(o, registration_result_type); }
bool is_feature(PyObject* o) { return instance_of(o, feature_type); }
bool is_icp_convergence_criteria(PyObject* o) { return instance_of(o, icp_convergence_criteria_type); }
bool is_ransac_convergence_criteria(PyObject* o) { return instance_of(o, ransac_convergence_criteria_type); }

// On a refused borrow, the failed borrow object is reset and `feature` stays null, so `out` holds
// nothing.
bool borrow_feature(PyObject* o, const char* param, FeatureArg* out) {
    PyTypeObject* t = feature_type();
    if (!t || !check_instance(o, t, param)) return false;
    PyFeature* f = as<PyFeature>(o);
    out->borrow.emplace(f->flag);
    if (!*out->borrow) {
        out->borrow.reset();
        return false;
    }
    out->feature = &f->value;
    return true;
}

// nullptr, meaning the argument was not passed, gives ICPConvergenceCriteria() defaults. Any given
// object must be an instance of the type, and its value is copied under a short read borrow.
bool icp_criteria_from(PyObject* o, const char* param, ICPConvergenceCriteria* out) {
    if (o == nullptr) {
        *out = ICPConvergenceCriteria();
        return true;
    }
    PyTypeObject* t = icp_convergence_criteria_type();
    if (!t || !check_instance(o, t, param)) return false;
    PyICPConvergenceCriteria* c = as<PyICPConvergenceCriteria>(o);
    ReadBorrow b(c->flag);
    if (!b) return false;
    *out = c->value;
    return true;
}

// Same pattern as icp_criteria_from, for RANSAC criteria.
bool ransac_criteria_from(PyObject* o, const char* param, RANSACConvergenceCriteria* out) {
    if (o == nullptr) {
        *out = RANSACConvergenceCriteria();
        return true;
    }
    PyTypeObject* t = ransac_convergence_criteria_type();
    if (!t || !check_instance(o, t, param)) return false;
    PyRANSACConvergenceCriteria* c = as<PyRANSACConvergenceCriteria>(o);
    ReadBorrow b(c->flag);
    if (!b) return false;
    *out = c->value;
    return true;
}

}  // namespace ombrix::py
