// The pipelines.registration module: its classes and functions, in registration order.
#include "binding/module.h"
#include "module/classes.h"

namespace ombrix::py {

// Adds the types first, then the function tables in the listed order. It returns false at the
// first failure, which leaves the module only partly filled.
bool fill_registration(PyObject* m) {
    if (!add_types(m, {feature_type, icp_convergence_criteria_type, ransac_convergence_criteria_type,
                       transformation_estimation_type, transformation_estimation_point_to_point_type,
                       transformation_estimation_point_to_plane_type, correspondence_checker_type,
                       correspondence_checker_edge_length_type, correspondence_checker_distance_type,
                       correspondence_checker_normal_type, registration_result_type}))
        return false;
    // information_matrix_functions comes after ransac_functions, which sets where
    // get_information_matrix_from_point_clouds falls in the module's function order.
    for (const PyMethodDef* table : {feature_functions, icp_functions, ransac_functions, information_matrix_functions})
        if (!add_functions(m, table)) return false;
    return true;
}

}  // namespace ombrix::py
