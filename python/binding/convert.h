// Geometric argument conversions and small-array results.
#pragma once
#include <string>
#include <vector>

#include "binding/common.h"
#include "core/linalg.h"

namespace ombrix::py {

// Fixed-length values (3-/4-vectors, elements, grid indices) check the length
// before anything is allocated. When the length is wrong, the first items are
// still converted, so that a bad item is reported as it would be for a
// hand-written value, but no more than this many: a huge sequence fails at once.
constexpr Py_ssize_t kWrongLengthProbe = 64;

// True for a sequence (not an array, str or bytes) whose first item is a plain
// number: NumPy can only make it one-dimensional. Callers that need 2-D data
// refuse it before NumPy converts it item by item (range(10**8) would take
// seconds and gigabytes under the GIL). Never sets an exception.
bool is_flat_number_sequence(PyObject* o);

// A NumPy array whose dtype is float64 but not in native byte order is read
// through NumPy's conversion: new reference to a native copy, or to `o` itself
// when no conversion is needed.
PyObject* native_byte_order(PyObject* o);

// A float64 array of any shape with exactly 3 elements in C or Fortran order,
// else any sequence of 3 numbers. TypeError "expected 3-vector" for a wrong
// length. Errors carry no parameter name.
bool v3_from_any(PyObject* o, Vec3* out);
// Same rules with 4 elements, TypeError "expected 4-vector".
bool v4_from_any(PyObject* o, Vec4* out);
// A 2-D float64 array of shape (3, 3) / (4, 4), read through its strides.
bool m3_from_any(PyObject* o, Mat3* out);
bool m4_from_any(PyObject* o, Mat4* out);

// New float64 arrays owning a copy: shape (3,), (3, 3), (4, 4), (n,) and (rows, cols).
PyObject* array_from_v3(const Vec3& v);
PyObject* array_from_m3(const Mat3& m);
PyObject* array_from_m4(const Mat4& m);
PyObject* array_from_doubles(const double* data, long n);
PyObject* array2d_from_doubles(const double* data, long rows, long cols);

// One-argument calls. Never build the arguments with Py_BuildValue("O", x):
// CPython takes a tuple x as the whole argument list.
PyObject* call_method1(PyObject* obj, const char* name, PyObject* arg);

// The end of every __array__: `arr` is the array over the storage (shared)
// or a fresh copy (`is_copy`). dtype None/absent: no conversion; otherwise
// astype(dtype), which copies. copy: -1 None, 1 True (a shared array is
// copied), 0 False (ValueError when a copy cannot be avoided).
PyObject* finish_array(PyObject* arr, bool is_copy, PyObject* dtype, int copy);

// A new str from UTF-8 text (reprs and printed summaries).
inline PyObject* str_from(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace ombrix::py
