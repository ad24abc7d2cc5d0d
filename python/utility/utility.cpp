// utility module members: the process-wide verbosity level (stored, never
// printed by anything), its functions and its context manager.
#include <atomic>
#include <climits>

#include "binding/args.h"
#include "binding/decl.h"
#include "binding/types.h"
#include "module/classes.h"
#include "module/enums.h"

namespace ombrix::py {

namespace {

// Process-wide level, starting at 2 (Info). Any int32 may be stored here; only get_verbosity_level
// folds values outside 0..3 to 2 when reading.
std::atomic<int32_t> g_verbosity{2};

// A VerbosityLevel gives its value; otherwise an index-protocol integer in the
// int32 range. Errors do not name a parameter.
bool level_from(PyObject* o, int32_t* out) {
    // A VerbosityLevel is matched first and its stored value used as is; every other object goes
    // through read_integer's int32 bounds.
    if (is_enum_of(o, verbosity_level_type())) {
        *out = reinterpret_cast<EnumObj*>(o)->value;
        return true;
    }
    long long v;
    // Bounds are the full int32 range; e.g. 7 gives kOk and is stored as 7, while 2**31 gives
    // kOutOfRange and an OverflowError.
    switch (read_integer(o, INT32_MIN, INT32_MAX, &v)) {
        case IntegerRead::kOk:
            *out = static_cast<int32_t>(v);
            return true;
        case IntegerRead::kNotInteger:
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(o)->tp_name);
            return false;
        case IntegerRead::kOutOfRange:
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        // read_integer reported a failure of its own, so no new error is set here and false is
        // returned.
        case IntegerRead::kError:
            break;
    }
    return false;
}

// Shared by set_verbosity_level's declaration; the constructor declares its own level parameter
// but converts it through the same level_from.
constexpr Param kLevelParam =
    required("verbosity_level", "VerbosityLevel or int",
             "Error (0), Warning (1), Info (2) or Debug (3); any other int in the 32-bit range is stored and "
             "read back as Info.");

constexpr auto kSetVerbosityLevel = function(
    "set_verbosity_level", {kLevelParam},
    {.summary = "Sets the process-wide verbosity level. The level is stored for code that asks for it; "
                "ombrix itself prints nothing at any level.",
     .raises = "TypeError: the level is neither a VerbosityLevel nor an int.\n"
               "OverflowError: the int is outside the 32-bit range.",
     .example = ">>> utility.set_verbosity_level(utility.VerbosityLevel.Debug)\n"
                ">>> utility.get_verbosity_level()\n"
                "<VerbosityLevel.Debug: 3>"});

constexpr auto kGetVerbosityLevel = function(
    "get_verbosity_level",
    {.summary = "The process-wide verbosity level (Info until set).",
     .returns = "VerbosityLevel: a new enum value; a stored level outside 0..3 reads as Info."});

constexpr auto kResetPrintFunction = function(
    "reset_print_function",
    {.summary = "Restores the default print function. ombrix never replaces it, so this does nothing; it is kept "
                "for scripts that call it."});

PyObject* set_verbosity_level(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kSetVerbosityLevel, args, nargs, kw);
    if (!a) return nullptr;
    int32_t level;
    // Any int32 passes, so set_verbosity_level(7) stores 7; the getter later reports it as Info.
    if (!level_from(a[0], &level)) return nullptr;
    // Used as a plain atomic store; the previous value it returns is discarded.
    g_verbosity.exchange(level);
    Py_RETURN_NONE;
}

PyObject* get_verbosity_level(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kGetVerbosityLevel, args, nargs, kw)) return nullptr;
    int32_t v = g_verbosity.load();
    // Stored values outside 0..3 fold to 2: a stored 7 or -1 comes back as VerbosityLevel Info,
    // built by new_verbosity_level.
    return new_verbosity_level(v >= 0 && v <= 3 ? v : 2);
}

PyObject* reset_print_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Only rejects arguments; there is no print state here to restore.
    if (!Args(kResetPrintFunction, args, nargs, kw)) return nullptr;
    Py_RETURN_NONE;
}

struct LevelPair {
    // The manager's target level, overwritten by manager_new with the converted value whenever
    // allocation succeeds.
    int32_t level = 2;
    // Holds a single value, rewritten by each __enter__ and written back by each __exit__.
    int32_t saved = 2;
};
using Manager = Obj<LevelPair>;

constexpr auto kManager = class_decl(
    "VerbosityContextManager",
    {required("level", "VerbosityLevel or int", "The level to set inside the with block (as set_verbosity_level).")},
    {.summary = "Sets the verbosity level inside a with block and restores the previous level on leaving it.",
     .raises = "TypeError: the level is neither a VerbosityLevel nor an int.\n"
               "OverflowError: the int is outside the 32-bit range.",
     .example = ">>> with utility.VerbosityContextManager(utility.VerbosityLevel.Error):\n"
                "...     pass"});

constexpr auto kManagerEnter =
    method("__enter__", {.summary = "Saves the current level and sets the manager's level."});
constexpr auto kManagerExit = method(
    "__exit__",
    {required("_t", "type or None", "Exception type (unused)."),
     required("_v", "BaseException or None", "Exception (unused)."),
     required("_tb", "traceback or None", "Traceback (unused).")},
    {.summary = "Restores the level saved by __enter__; the exception, if any, propagates."});

// Conversion is the same as in set_verbosity_level, via level_from, so any int32 or VerbosityLevel
// is accepted here.
PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kManager, args, kwargs);
    if (!a) return nullptr;
    int32_t level;
    if (!level_from(a[0], &level)) return nullptr;
    PyObject* self = alloc_obj<Manager>(type);
    if (self) as<Manager>(self)->value.level = level;
    return self;
}

PyObject* manager_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kManagerEnter, args, nargs, kw)) return nullptr;
    Manager* m = as<Manager>(self);
    // The borrow on the manager's flag must be held before saved is written; if it cannot be
    // taken, the call fails with the level unchanged.
    WriteBorrow b(m->flag);
    if (!b) return nullptr;
    // Reading before exchanging keeps the level in force at entry, which manager_exit later puts
    // back.
    m->value.saved = g_verbosity.load();
    g_verbosity.exchange(m->value.level);
    Py_RETURN_NONE;
}

PyObject* manager_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!Args(kManagerExit, args, nargs, kw)) return nullptr;
    Manager* m = as<Manager>(self);
    WriteBorrow b(m->flag);
    if (!b) return nullptr;
    // Writes saved back as it stands; e.g. entered at Info (2) with level Error (0), leaving the
    // block restores 2.
    g_verbosity.exchange(m->value.saved);
    Py_RETURN_NONE;
}

PyMethodDef manager_methods[] = {
    OMBRIX_DEF(kManagerEnter, manager_enter),
    OMBRIX_DEF(kManagerExit, manager_exit),
    OMBRIX_END,
};

// Builds the heap type: tp_new converts the level, dealloc_obj<Manager> frees instances, and
// manager_methods supplies the with-statement methods.
PyTypeObject* build_verbosity_context_manager() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.utility.VerbosityContextManager";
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

// Exported getter for the type, which fill_utility registers through add_types.
OMBRIX_TYPE_GETTER(verbosity_context_manager_type, build_verbosity_context_manager)

PyMethodDef utility_functions[] = {
    OMBRIX_DEF(kSetVerbosityLevel, set_verbosity_level),
    OMBRIX_DEF(kGetVerbosityLevel, get_verbosity_level),
    OMBRIX_DEF(kResetPrintFunction, reset_print_function),
    OMBRIX_END,
};

}  // namespace ombrix::py
