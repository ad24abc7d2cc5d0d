// Failures reported as Status: the atomic writer carries the errno of the
// call that failed, the format writers say why they refused.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "check.h"
#include "core/io/atomic_file.h"
#include "core/io/io.h"
#include "core/io/lzf.h"

using namespace ombrix;
using namespace ombrix::io;

static std::string temp_dir() {
    char tmpl[] = "/tmp/ombrix-status-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "/tmp";
}

CASE("write_file_atomically: success, and a missing directory fails with ENOENT") {
    const std::string dir = temp_dir();
    const Status ok = write_file_atomically(dir + "/a.txt", "abc");
    CHECK(ok.ok() && ok.code() == 0);
    const Status missing = write_file_atomically(dir + "/no/such/dir/a.txt", "abc");
    CHECK(!missing.ok() && missing.code() == ENOENT && missing.error() == std::strerror(ENOENT));
    ::unlink((dir + "/a.txt").c_str());
    ::rmdir(dir.c_str());
}

CASE("format writers say why they refuse") {
    PointCloud cloud;
    cloud.points = {{1, 2, 3}};
    const Status unknown = write_point_cloud("/tmp/x.unknown-ext", cloud, "auto", true, false);
    CHECK(!unknown.ok() && unknown.error() == "unknown file format");
    TriangleMesh empty;
    const Status no_vertices = write_triangle_mesh("/tmp/x.ply", empty, true, true, true);
    CHECK(!no_vertices.ok() && no_vertices.error() == "the mesh has no vertices");
}

CASE("LZF: a truncated stream and a short output fail") {
    unsigned char out[4];
    size_t where = 0;
    // A literal run of 4 bytes with only 2 present.
    CHECK(!lzf_decompress(std::string_view("\x03" "ab", 3), out, 4, &where).ok());
    // A literal run of 2 bytes where 4 are expected.
    const Status short_out = lzf_decompress(std::string_view("\x01" "ab", 3), out, 4, &where);
    CHECK(!short_out.ok() && short_out.error() == "LZF stream unpacks to 2 bytes, not 4");
    CHECK(lzf_decompress(std::string_view("\x03" "abcd", 5), out, 4, &where).ok() && std::memcmp(out, "abcd", 4) == 0);
}

int main() { return run_cases(); }
