// utility thread controls: set_num_threads, get_num_threads and the context
// manager num_threads(n) over the pool's thread count (core/parallel). The
// count is process-wide; it applies to loops started after the change.
#include <vector>

#include "binding/args.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/parallel.h"

namespace ombrix::py {

namespace {

// Upper bound shared by thread_count_from and its error message; the docstrings write 1024 out
// separately, so changing this value means changing their text too.
constexpr int32_t kMaxThreads = 1024;

// An int in [1, 1024]: TypeError / OverflowError from the conversion,
// ValueError outside the range.
bool thread_count_from(PyObject* o, int32_t* out) {
    // to_int32 sets the TypeError or OverflowError itself, so only the range check writes an error
    // here; e.g. 0 or 2000 convert fine and then fail with ValueError.
    if (!to_int32(o, "n", out)) return false;
    if (*out >= 1 && *out <= kMaxThreads) return true;
    PyErr_Format(PyExc_ValueError, "n must be between 1 and %d, got %d", int(kMaxThreads), int(*out));
    return false;
}

// One declaration reused by set_num_threads, num_threads and the manager constructor, so all three
// take n under the same name, type and range.
constexpr Param kThreadCount =
    required("n", "int", "Number of threads, 1 to 1024 (more threads than CPUs are allowed).");
constexpr const char* kThreadCountRaises =
    "TypeError: n is not an int.\n"
    "OverflowError: n is outside the 32-bit range.\n"
    "ValueError: n is outside 1..1024 (\"n must be between 1 and 1024, got ...\").";

constexpr auto kSetNumThreads = function(
    "set_num_threads", {kThreadCount},
    {.summary = "Sets the number of threads of the parallel loops started from now on, in the whole process. "
                "OMBRIX_NUM_THREADS gives the initial value, else the CPUs available to the process. Results do "
                "not depend on the count.",
     .raises = kThreadCountRaises,
     .example = ">>> utility.set_num_threads(4)\n"
                ">>> utility.get_num_threads()\n"
                "4"});

constexpr auto kGetNumThreads = function(
    "get_num_threads", {.summary = "The number of threads the parallel loops use.",
                        .returns = "int: the current count, 1 to 1024."});

// Args checks arity and keywords against kSetNumThreads, then thread_count_from rejects anything
// outside 1..1024 before set_num_threads runs, so the pool is only handed counts in range.
PyObject* set_num_threads_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kSetNumThreads, args, nargs, kw);
    if (!a) return nullptr;
    int32_t n;
    if (!thread_count_from(a[0], &n)) return nullptr;
    set_num_threads(n);
    Py_RETURN_NONE;
}

PyObject* get_num_threads_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The temporary Args exists only to reject arguments, since kGetNumThreads declares none; the
    // count is read fresh on every call.
    if (!Args(kGetNumThreads, args, nargs, kw)) return nullptr;
    return PyLong_FromLong(num_threads());
}

// The count to set, and a stack of the counts each __enter__ replaced, so
// one manager may be entered again inside its own block.
struct ThreadsScope {
    // Set by make_manager from an already validated count, so it stays in 1..1024; both creation
    // paths overwrite the default 1 before any use.
    int32_t n = 1;
    // Stack of replaced counts: each __enter__ pushes and each __exit__ pops. For example, with
    // the count at 8, entering m(2) twice gives saved [8, 2], and the two exits restore 2, then 8.
    std::vector<int> saved;
};
using Manager = Obj<ThreadsScope>;

constexpr const char* kManagerSummary =
    "Sets the pool's thread count to n inside a with block and restores the previous count on leaving it (also "
    "when the block raises). One manager may be entered again inside its own block.";
constexpr const char* kManagerExample =
    ">>> with utility.num_threads(1):\n"
    "...     pcd.estimate_normals()";

constexpr auto kManager = class_decl("NumThreadsContextManager", {kThreadCount},
                                     {.summary = kManagerSummary, .raises = kThreadCountRaises,
                                      .example = kManagerExample});
constexpr auto kNumThreads = function(
    "num_threads", {kThreadCount},
    {.summary = kManagerSummary,
     .returns = "NumThreadsContextManager: the manager; enter it with a with statement.",
     .raises = kThreadCountRaises,
     .example = kManagerExample});
constexpr auto kManagerEnter =
    method("__enter__", {.summary = "Saves the current thread count and sets the manager's."});
constexpr auto kManagerExit = method(
    "__exit__",
    {required("_t", "type or None", "Exception type (unused)."),
     required("_v", "BaseException or None", "Exception (unused)."),
     required("_tb", "traceback or None", "Traceback (unused).")},
    {.summary = "Restores the count the matching __enter__ saved (nothing without one); the exception, if any, "
                "propagates."});

// Shared by the constructor and num_threads(); both callers validate n first. When allocation
// fails, nullptr is returned and no field is written.
PyObject* make_manager(PyTypeObject* type, int32_t n) {
    PyObject* self = alloc_obj<Manager>(type);
    if (self) as<Manager>(self)->value.n = n;
    return self;
}

// Calling NumThreadsContextManager(n) directly comes through this tp_new slot with the same
// validation as num_threads(n).
PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kManager, args, kwargs);
    if (!a) return nullptr;
    int32_t n;
    if (!thread_count_from(a[0], &n)) return nullptr;
    return make_manager(type, n);
}

PyObject* num_threads_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kNumThreads, args, nargs, kw);
    if (!a) return nullptr;
    int32_t n;
    if (!thread_count_from(a[0], &n)) return nullptr;
    // The type object is fetched when the call is made; a null type makes the call fail before
    // anything is allocated.
    PyTypeObject* type = num_threads_context_manager_type();
    if (!type) return nullptr;
    return make_manager(type, n);
}

PyObject* manager_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kManagerEnter, args, nargs, kw)) return nullptr;
    Manager* m = as<Manager>(self);
    // The borrow on the manager's flag must be taken before the saved stack is touched; if it
    // cannot be taken, the call fails with the count unchanged.
    WriteBorrow b(m->flag);
    if (!b) return nullptr;
    m->value.saved.push_back(num_threads());  // bad_alloc: MemoryError through the guard
    // Pushing before setting is what lets the matching __exit__ put back the count that was in
    // force before this entry.
    set_num_threads(m->value.n);
    Py_RETURN_NONE;
}

PyObject* manager_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kManagerExit, args, nargs, kw)) return nullptr;
    Manager* m = as<Manager>(self);
    WriteBorrow b(m->flag);
    if (!b) return nullptr;
    if (!m->value.saved.empty()) {  // an __exit__ without __enter__ changes nothing
        // Restores the top entry, which the innermost still-open __enter__ pushed, then drops it
        // so an outer exit finds its own value.
        set_num_threads(m->value.saved.back());
        m->value.saved.pop_back();
    }
    Py_RETURN_NONE;
}

PyMethodDef manager_methods[] = {
    OMBRIX_DEF(kManagerEnter, manager_enter),
    OMBRIX_DEF(kManagerExit, manager_exit),
    OMBRIX_END,
};

// Builds the heap type: tp_new validates n, dealloc_obj<Manager> frees instances, and
// manager_methods supplies __enter__ and __exit__ for the with statement.
PyTypeObject* build_num_threads_context_manager() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.utility.NumThreadsContextManager";
    d.doc = doc_text(kManager);
    d.basicsize = sizeof(Manager);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, manager_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<Manager>),
        {Py_tp_methods, manager_methods},
    };
    return make_type(d);
}

}  // namespace

// Exported getter for the type, used by num_threads_fn and passed to add_unlisted by fill_utility.
OMBRIX_TYPE_GETTER(num_threads_context_manager_type, build_num_threads_context_manager)

PyMethodDef thread_functions[] = {
    OMBRIX_DEF(kSetNumThreads, set_num_threads_fn),
    OMBRIX_DEF(kGetNumThreads, get_num_threads_fn),
    OMBRIX_DEF(kNumThreads, num_threads_fn),
    OMBRIX_END,
};

}  // namespace ombrix::py
