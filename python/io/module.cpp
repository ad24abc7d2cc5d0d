// The io module: FileGeometry, its constants and the read/write functions, in
// registration order; the private helpers of ombrix.load / ombrix.save beside them.
#include "binding/module.h"
#include "module/classes.h"
#include "module/enums.h"

namespace ombrix::py {

bool fill_io(PyObject* m) {
    if (!add_types(m, {file_geometry_type})) return false;
    if (!add_enum_constants(m, new_file_geometry,
                            {"CONTENTS_UNKNOWN", "CONTAINS_POINTS", "CONTAINS_LINES", "CONTAINS_TRIANGLES"},
                            {0, 1, 2, 4}))
        return false;
    if (!add_functions(m, io_functions)) return false;
    return add_unlisted(m, io_private_functions);
}

}  // namespace ombrix::py
