// The pipelines.registration module: its classes and functions, in registration order.
#include "binding/module.h"
#include "module/classes.h"

namespace ombrix::py {

bool fill_registration(PyObject* m) {
    if (!add_types(m, {feature_type, icp_convergence_criteria_type, ransac_convergence_criteria_type,
                       transformation_estimation_type, transformation_estimation_point_to_point_type,
                       transformation_estimation_point_to_plane_type, correspondence_checker_type,
                       correspondence_checker_edge_length_type, correspondence_checker_distance_type,
                       correspondence_checker_normal_type, registration_result_type}))
        return false;
    return add_functions_by_name(m, {icp_functions, feature_functions, ransac_functions},
                                 {"compute_fpfh_feature", "correspondences_from_features", "evaluate_registration",
                                  "registration_icp", "registration_ransac_based_on_correspondence",
                                  "registration_ransac_based_on_feature_matching",
                                  "get_information_matrix_from_point_clouds"});
}

}  // namespace ombrix::py
