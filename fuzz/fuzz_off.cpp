// libFuzzer target: the OFF mesh reader, and a write/read round trip of
// whatever was read (every triangle index in range, vertices kept).
#include "core/io/off.h"
#include "fuzz/mesh_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ombrix::fuzz::mesh_round_trip(data, size, ombrix::io::read_off_file, ombrix::io::write_off_mesh);
}
