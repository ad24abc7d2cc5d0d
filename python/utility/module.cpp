// The utility module: containers, verbosity, threads and utility.random, in
// registration order.
#include "binding/module.h"
#include "binding/ref.h"
#include "module/classes.h"
#include "module/enums.h"

namespace ombrix::py {

namespace {
bool fill_random(PyObject* m) { return add_functions(m, random_functions); }
}  // namespace

bool fill_utility(PyObject* m) {
    if (!add_types(m, {vector3d_vector_type, vector2d_vector_type, vector3i_vector_type, vector2i_vector_type,
                       vector4i_vector_type, matrix3d_vector_type, matrix4d_vector_type, int_vector_type,
                       double_vector_type, verbosity_level_type, verbosity_context_manager_type}))
        return false;
    if (!add_enum_constants(m, new_verbosity_level, {"Error", "Warning", "Info", "Debug"}, {0, 1, 2, 3})) return false;
    if (!add_functions(m, utility_functions)) return false;
    Ref random(add_submodule(m, "random", "ombrix.cpu.pybind.utility.random",
                             "The process-wide random engine of the random algorithms (RANSAC).", fill_random));
    if (!random) return false;
    // Beside the listed names: __all__ keeps its registration order.
    return add_unlisted(m, thread_functions, {num_threads_context_manager_type});
}

}  // namespace ombrix::py
