// Parsers of the transform signatures every geometry class shares.
#include "geometry/geometry_methods.h"

namespace ombrix::py::geom {

// Conversions run in parameter order and stop at the first failure with its exception set, so out
// may be left partly filled.
bool parse_translate(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, TranslateArgs* out) {
    Args a(kTranslate, args, nargs, kwnames);
    return a && v3_from_any(a[0], &out->translation) && a.get(1, &out->relative);
}

bool parse_scale(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ScaleArgs* out) {
    Args a(kScale, args, nargs, kwnames);
    return a && a.get(0, &out->scale) && v3_from_any(a[1], &out->center);
}

bool parse_rotate(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, RotateArgs* out) {
    Args a(kRotate, args, nargs, kwnames);
    if (!a) return false;
    // Recorded before r is converted; center is converted only when given, otherwise it keeps its
    // zero default.
    out->has_center = a.given(1);
    if (!m3_from_any(a[0], &out->r)) return false;
    return !out->has_center || v3_from_any(a[1], &out->center);
}

bool parse_transform(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Mat4* out) {
    Args a(kTransform, args, nargs, kwnames);
    return a && m4_from_any(a[0], out);
}

// Only checks the call against the __deepcopy__ signature; the memo itself is never read.
bool parse_memo(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return static_cast<bool>(Args(kDeepcopy, args, nargs, kwnames));
}

}  // namespace ombrix::py::geom
