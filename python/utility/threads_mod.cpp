// utility thread controls: set_num_threads, get_num_threads and the context
// manager num_threads(n) over the pool's thread count (core/parallel). The
// count is process-wide; it applies to loops started after the change.
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/parallel.h"

namespace ombrix::py {

namespace {

constexpr int32_t kMaxThreads = 1024;

// An int in [1, 1024]: TypeError / OverflowError from the conversion,
// ValueError outside the range.
bool thread_count_from(PyObject* o, int32_t* out) {
    if (!to_int32(o, "n", out)) return false;
    if (*out >= 1 && *out <= kMaxThreads) return true;
    PyErr_Format(PyExc_ValueError, "n must be between 1 and %d, got %d", int(kMaxThreads), int(*out));
    return false;
}

PyObject* set_num_threads_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const names[] = {"n"};
    PyObject* a[1];
    if (!parse_args("set_num_threads", names, 1, 1, args, nargs, kw, a)) return nullptr;
    int32_t n;
    if (!thread_count_from(a[0], &n)) return nullptr;
    set_num_threads(n);
    Py_RETURN_NONE;
}

PyObject* get_num_threads_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!parse_args("get_num_threads", nullptr, 0, 0, args, nargs, kw, nullptr)) return nullptr;
    return PyLong_FromLong(num_threads());
}

// The count to set, and a stack of the counts each __enter__ replaced, so
// one manager may be entered again inside its own block.
struct ThreadsScope {
    int32_t n = 1;
    std::vector<int> saved;
};
using Manager = Obj<ThreadsScope>;

PyObject* make_manager(PyTypeObject* type, int32_t n) {
    PyObject* self = alloc_obj<Manager>(type);
    if (self) as<Manager>(self)->value.n = n;
    return self;
}

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"n"};
    PyObject* a[1];
    if (!parse_tuple_args("NumThreadsContextManager", names, 1, 1, args, kwargs, a)) return nullptr;
    int32_t n;
    if (!thread_count_from(a[0], &n)) return nullptr;
    return make_manager(type, n);
}

PyObject* num_threads_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const names[] = {"n"};
    PyObject* a[1];
    if (!parse_args("num_threads", names, 1, 1, args, nargs, kw, a)) return nullptr;
    int32_t n;
    if (!thread_count_from(a[0], &n)) return nullptr;
    PyTypeObject* type = num_threads_context_manager_type();
    if (!type) return nullptr;
    return make_manager(type, n);
}

PyObject* manager_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!parse_args("__enter__", nullptr, 0, 0, args, nargs, kw, nullptr)) return nullptr;
    Manager* m = as<Manager>(self);
    WriteBorrow b(m->flag);
    if (!b) return nullptr;
    try {
        m->value.saved.push_back(num_threads());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    set_num_threads(m->value.n);
    Py_RETURN_NONE;
}

PyObject* manager_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const char* const names[] = {"_t", "_v", "_tb"};
    PyObject* a[3];
    if (!parse_args("__exit__", names, 3, 3, args, nargs, kw, a)) return nullptr;
    Manager* m = as<Manager>(self);
    WriteBorrow b(m->flag);
    if (!b) return nullptr;
    if (!m->value.saved.empty()) {  // an __exit__ without __enter__ changes nothing
        set_num_threads(m->value.saved.back());
        m->value.saved.pop_back();
    }
    Py_RETURN_NONE;
}

PyMethodDef manager_methods[] = {
    OMBRIX_METHOD("__enter__", manager_enter, "__enter__($self)\n--\n\n"),
    OMBRIX_METHOD("__exit__", manager_exit, "__exit__($self, _t, _v, _tb)\n--\n\n"),
    OMBRIX_END,
};

PyTypeObject* build_num_threads_context_manager() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.utility.NumThreadsContextManager";
    d.doc = "NumThreadsContextManager(n)\n--\n\n"
            "Sets the pool's thread count to n inside a with block and restores the\n"
            "previous count on leaving it (also when the block raises).";
    d.basicsize = sizeof(Manager);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, manager_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<Manager>),
        {Py_tp_methods, manager_methods},
    };
    return make_type(d);
}

}  // namespace

OMBRIX_TYPE_GETTER(num_threads_context_manager_type, build_num_threads_context_manager)

PyMethodDef thread_functions[] = {
    OMBRIX_METHOD("set_num_threads", set_num_threads_fn,
                  "set_num_threads(n)\n--\n\n"
                  "Sets the number of threads (1 to 1024) of the parallel loops started\n"
                  "from now on, in the whole process. OMBRIX_NUM_THREADS gives the\n"
                  "initial value, else the CPUs available to the process."),
    OMBRIX_METHOD("get_num_threads", get_num_threads_fn,
                  "get_num_threads()\n--\n\n"
                  "The number of threads the parallel loops use."),
    OMBRIX_METHOD("num_threads", num_threads_fn,
                  "num_threads(n)\n--\n\n"
                  "A context manager: with utility.num_threads(n): ... runs the block's\n"
                  "parallel loops on n threads and restores the previous count after it."),
    OMBRIX_END,
};

}  // namespace ombrix::py
