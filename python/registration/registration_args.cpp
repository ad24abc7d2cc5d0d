// Argument helpers shared by the registration bindings.
#include "binding/args.h"
#include "module/classes.h"
#include "geometry/geometry_objects.h"
#include "registration/registration_methods.h"
#include "utility/vectors.h"

namespace ombrix::py {

// The cloud pointer is set only after the read borrow succeeds. It is used only while `out` keeps
// that borrow and the caller's argument reference keeps the object alive.
bool borrow_cloud(PyObject* o, const char* param, CloudArg* out) {
    if (!check_instance(o, point_cloud_type(), param)) return false;
    PyPointCloud* pc = reinterpret_cast<PyPointCloud*>(o);
    // On a conflicting borrow, the failed borrow object stays in `out` and `cloud` stays null.
    out->borrow.emplace(pc->flag);
    if (!*out->borrow) return false;
    out->cloud = &pc->value;
    return true;
}

bool corres_from(PyObject* o, const char* param, CorrespondenceSet* out) {
    if (!check_instance(o, vector2i_vector_type(), param)) return false;
    return extract_from(o, out);
}

// Missing or None gives point-to-point. Otherwise the kind is copied out under a borrow that ends
// with this function, since only the plain value is needed afterwards.
bool estimation_kind_from(PyObject* o, const char* param, TransformationEstimationKind* out) {
    if (missing_or_none(o)) {
        *out = TransformationEstimationKind::PointToPoint;
        return true;
    }
    if (!check_instance(o, transformation_estimation_type(), param)) return false;
    PyTransformationEstimation* e = reinterpret_cast<PyTransformationEstimation*>(o);
    ReadBorrow b(e->flag);
    if (!b) return false;
    *out = e->value;
    return true;
}

// `out` is cleared first, so an omitted argument yields no checkers. A failure part-way leaves the
// items copied so far in `out`.
bool extract_checkers(PyObject* o, const char* param, CorrespondenceCheckerList* out) {
    out->clear();
    if (o == nullptr) return true;
    // str and bytes pass PySequence_Check, so they are refused explicitly rather than iterated
    // character by character.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
        raise_arg_type(param, "a sequence of CorrespondenceChecker", o);
        return false;
    }
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    PyTypeObject* base = correspondence_checker_type();
    if (!base) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PySequence_GetItem returns a new reference, so each exit below, successful or not, drops
        // it with Py_DECREF.
        PyObject* item = PySequence_GetItem(o, i);
        if (!item) return false;
        if (!PyObject_TypeCheck(item, base)) {
            PyErr_Format(PyExc_TypeError, "argument '%s': item %zd is not a CorrespondenceChecker (got '%s')", param,
                         i, Py_TYPE(item)->tp_name);
            Py_DECREF(item);
            return false;
        }
        PyCorrespondenceChecker* c = reinterpret_cast<PyCorrespondenceChecker*>(item);
        {
            // The checker is copied under its own short read borrow, so later changes to the
            // Python object do not reach the list.
            ReadBorrow b(c->flag);
            if (!b) {
                Py_DECREF(item);
                return false;
            }
            out->push_back(c->value);
        }
        Py_DECREF(item);
    }
    return true;
}

}  // namespace ombrix::py
