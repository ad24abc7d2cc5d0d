/*
 * Turns Python arguments into fixed-size vectors and square matrices, and builds float64 NumPy
 * arrays from C++ data. Each reader first passes its argument through native_byte_order, so a
 * byte-swapped float64 array is copied into native order before its bytes are read. Vectors take a
 * fast path for float64 arrays with the matching element count and otherwise convert a sequence
 * item by item. Matrices accept only 2-D float64 arrays and are read through their strides.
 * finish_array applies the dtype and copy arguments of __array__ to an array the caller has
 * already built.
 */
#include "binding/convert.h"

#include <cstring>

#include "binding/numpy.h"
#include "binding/ref.h"

namespace ombrix::py {

bool is_flat_number_sequence(PyObject* o) {
    // str and bytes pass PySequence_Check, so they are excluded by name, together with arrays.
    if (PyArray_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return false;
    Py_ssize_t n = PySequence_Size(o);
    // A negative size means PySequence_Size raised. The error is cleared, as for an empty
    // sequence, so the function never leaves an exception set.
    if (n <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref first(PySequence_GetItem(o, 0));
    if (!first) {
        PyErr_Clear();
        return false;
    }
    // [1.0, 2.0] qualifies, but [[1.0]] does not, because its first item is itself a sequence.
    return PyNumber_Check(first.get()) && !PySequence_Check(first.get());
}

namespace {

bool is_float64_array(PyObject* o) {
    // The check compares type numbers, which ignore byte order, so a byte-swapped float64 array
    // also passes.
    return PyArray_Check(o) && PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)), NPY_FLOAT64);
}

double item_as_double(PyObject* item, bool* ok) {
    // -1.0 is also an ordinary value, so only -1.0 together with a pending error counts as a
    // failure.
    double v = PyFloat_AsDouble(item);
    *ok = !(v == -1.0 && PyErr_Occurred());
    // Only a TypeError is replaced by a message naming the item's type. Other errors, such as an
    // OverflowError, are kept as raised.
    if (!*ok && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to float", Py_TYPE(item)->tp_name);
    }
    return v;
}

// Fixed-length float vector from a contiguous float64 array or a sequence.
// Returns 1 on success, 0 when the length differs (no exception), -1 on error.
// `array_size_decides`: a contiguous float64 array of another element count is
// a wrong length at once (the 4-vector rule) instead of a sequence of rows.
int fixed_from_any(PyObject* obj, double* out, Py_ssize_t len, bool array_size_decides) {
    if (is_float64_array(obj)) {
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
        // The memcpy below reads the data as one block, so strided views are refused. The check
        // runs on the caller's object, before any byte-order copy.
        if (!PyArray_IS_C_CONTIGUOUS(a) && !PyArray_IS_F_CONTIGUOUS(a)) {
            PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
            return -1;
        }
    }
    Ref native(native_byte_order(obj));
    if (!native) return -1;
    PyObject* o = native.get();
    if (is_float64_array(o)) {
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
        // Any shape with len elements matches and is read in memory order. For example, a (1, 3)
        // array gives a 3-vector.
        if (PyArray_SIZE(a) == len) {
            std::memcpy(out, PyArray_DATA(a), sizeof(double) * len);
            return 1;
        }
        // For 4-vectors a (2, 4) array fails at once. For 3-vectors a (2, 3) array falls through
        // to the sequence path, where the first dimension is the length and the rows are the
        // items.
        if (array_size_decides) return 0;
    }
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to a sequence of floats");
        return -1;
    }
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a sequence of floats", Py_TYPE(o)->tp_name);
        return -1;
    }
    Py_ssize_t n = PySequence_Size(o);
    // A negative size means the call raised, and its exception stays set.
    if (n < 0) return -1;
    // Items are converted before the length is judged (a bad item wins over a
    // wrong length), but only the first few of a sequence of the wrong length.
    Py_ssize_t convert = n == len ? n : (n < kWrongLengthProbe ? n : kWrongLengthProbe);
    // len is 3 or 4, and values are stored only when n == len, so four slots are enough.
    double vals[4];
    for (Py_ssize_t i = 0; i < convert; ++i) {
        Ref item(PySequence_GetItem(o, i));
        if (!item) return -1;
        bool ok;
        double v = item_as_double(item.get(), &ok);
        if (!ok) return -1;
        if (n == len) vals[i] = v;
    }
    // A wrong length returns 0 without an exception; the caller sets the message.
    if (n != len) return 0;
    // out is written only on success and is left untouched on any failure.
    std::memcpy(out, vals, sizeof(double) * len);
    return 1;
}

bool matrix_from_any(PyObject* obj, double* out, int dim, const char* wrong_size) {
    Ref native(native_byte_order(obj));
    if (!native) return false;
    PyObject* o = native.get();
    if (!is_float64_array(o) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) != 2) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a 2-dimensional float64 array",
                     Py_TYPE(o)->tp_name);
        return false;
    }
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    // A (3, 4) array, for example, raises the caller's wrong_size text as a TypeError.
    if (PyArray_DIM(a, 0) != dim || PyArray_DIM(a, 1) != dim) {
        PyErr_SetString(PyExc_TypeError, wrong_size);
        return false;
    }
    // Strides are in bytes, so C, Fortran and sliced layouts are all read correctly into row-major
    // out. For a Fortran (3, 3) array, s0 = 8 and s1 = 24.
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c) std::memcpy(&out[r * dim + c], base + r * s0 + c * s1, sizeof(double));
    return true;
}

}  // namespace

PyObject* native_byte_order(PyObject* o) {
    // The returned reference is always new, so every caller releases exactly one reference,
    // whether it got a copy or o itself.
    if (is_float64_array(o) && !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(o))) {
        PyArray_Descr* native = PyArray_DescrFromType(NPY_FLOAT64);  // reference stolen below
        // Flags 0: the copy keeps the array's memory order and shape.
        return PyArray_FromArray(reinterpret_cast<PyArrayObject*>(o), native, 0);
    }
    Py_INCREF(o);
    return o;
}

bool v3_from_any(PyObject* o, Vec3* out) {
    // With false, an array of another size is read as a sequence of rows.
    int r = fixed_from_any(o, out->data(), 3, false);
    // For r == -1 the exception is already set, so only a wrong length gets this message.
    if (r == 0) PyErr_SetString(PyExc_TypeError, "expected 3-vector");
    return r == 1;
}

bool v4_from_any(PyObject* o, Vec4* out) {
    int r = fixed_from_any(o, out->data(), 4, true);
    if (r == 0) PyErr_SetString(PyExc_TypeError, "expected 4-vector");
    return r == 1;
}

bool m3_from_any(PyObject* o, Mat3* out) { return matrix_from_any(o, out->data(), 3, "expected 3x3 matrix"); }
bool m4_from_any(PyObject* o, Mat4* out) { return matrix_from_any(o, out->data(), 4, "expected 4x4 matrix"); }

PyObject* array2d_from_doubles(const double* data, long rows, long cols) {
    npy_intp dims[2] = {rows, cols};
    PyObject* arr = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!arr) return nullptr;
    // The copy is skipped for an empty shape, where data need not point anywhere.
    if (rows > 0 && cols > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), data, sizeof(double) * rows * cols);
    return arr;
}

PyObject* array_from_doubles(const double* data, long n) {
    npy_intp dims[1] = {n};
    PyObject* arr = PyArray_SimpleNew(1, dims, NPY_FLOAT64);
    if (!arr) return nullptr;
    // The same rule applies for n == 0.
    if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), data, sizeof(double) * n);
    return arr;
}

PyObject* array_from_v3(const Vec3& v) { return array_from_doubles(v.data(), 3); }
PyObject* array_from_m3(const Mat3& m) { return array2d_from_doubles(m.data(), 3, 3); }
PyObject* array_from_m4(const Mat4& m) { return array2d_from_doubles(m.data(), 4, 4); }

PyObject* call_method1(PyObject* obj, const char* name, PyObject* arg) {
    // The method name is built as a new str on each call, and a failure to build it returns with
    // that error set.
    Ref n(PyUnicode_FromString(name));
    if (!n) return nullptr;
    return PyObject_CallMethodOneArg(obj, n.get(), arg);
}

PyObject* finish_array(PyObject* arr, bool is_copy, PyObject* dtype, int copy) {
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(arr);
    // A dtype that is nullptr or None means no conversion.
    bool convert = dtype && dtype != Py_None;
    if (convert && copy == 0) {
        // No copy allowed: only a dtype the array already has can be honoured.
        PyArray_Descr* want = nullptr;
        // If the converter fails, its exception stays set.
        if (!PyArray_DescrConverter(dtype, &want)) return nullptr;
        // Asking for 'float64' on a float64 array, for example, is equivalent, so no conversion is
        // needed.
        bool same = PyArray_EquivTypes(want, PyArray_DESCR(a));
        Py_DECREF(want);
        convert = !same;
    }
    // copy=False fails when the array is already a fresh copy, even if no dtype was given.
    if (copy == 0 && (is_copy || convert)) {
        PyErr_SetString(PyExc_ValueError, "Unable to avoid copy while creating an array as requested.");
        return nullptr;
    }
    // When copy is not 0, convert stays true even for an equal dtype, so astype runs.
    if (convert) return call_method1(arr, "astype", dtype);
    // A fresh copy is returned as it is. Only a shared array is copied, keeping its memory order.
    if (copy == 1 && !is_copy) return PyArray_NewCopy(a, NPY_KEEPORDER);
    // The caller keeps its own reference, so the returned one is new.
    Py_INCREF(arr);
    return arr;
}

}  // namespace ombrix::py
