// utility.random module functions.
#include "binding/decl.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/random.h"

namespace ombrix::py {

namespace {

// Declares the signature and docs of seed. Args checks each call against it, and OMBRIX_DEF in
// random_functions pairs it with seed_fn.
constexpr auto kSeed = function(
    "seed",
    {required("seed", "int",
              "Any 32-bit signed int; its unsigned 32-bit pattern seeds the engine (-1 seeds with 2**32 - 1).")},
    {.summary = "Seeds the process-wide random engine (MT19937) that the random algorithms draw from "
                "(RANSAC sampling). The same seed gives the same results, on any number of threads.",
     .raises = "TypeError: seed is not an int.\n"
               "OverflowError: seed is outside the 32-bit signed range.",
     .example = ">>> utility.random.seed(42)"});

PyObject* seed_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kSeed, args, nargs, kw);
    int32_t value;
    // A bad call, or a first argument that does not convert to int32_t, returns nullptr. That way
    // the TypeError or OverflowError that is left set reaches Python.
    if (!a || !a.get(0, &value)) return nullptr;
    // The signed value is taken as its unsigned 32-bit pattern: -1 seeds with 2^32 - 1.
    ombrix::seed(static_cast<uint32_t>(value));
    Py_RETURN_NONE;
}

}  // namespace

// OMBRIX_END closes the table; fill_random adds these entries to the utility.random submodule.
PyMethodDef random_functions[] = {
    OMBRIX_DEF(kSeed, seed_fn),
    OMBRIX_END,
};

}  // namespace ombrix::py
