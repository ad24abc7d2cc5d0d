// File I/O entry points: whole-file reads and writes through the format table
// (formats.h), and the post-processing of clouds that were read. The io module
// functions never fail loudly (readers give an empty geometry, writers false);
// load_geometry and save_geometry carry the reason for ombrix.load/save.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/geometry/mesh.h"
#include "core/geometry/point_cloud.h"
#include "core/io/formats.h"
#include "core/result.h"

namespace ombrix::io {

// Drops points with a NaN (remove_nan) or infinite (remove_infinite)
// coordinate, keeping order; normals and colours follow when there is one per point.
void postprocess_cloud(PointCloud& cloud, bool remove_nan, bool remove_infinite);

// Whole contents of a regular file; fails for anything else (missing, a
// directory, a device or pipe, a path with a NUL character), always with an
// errno code (EISDIR, EINVAL, ENOMEM, or the system call's own).
class FileBytes {
public:
    std::string_view view() const { return {data_.get(), size_}; }

private:
    friend Result<FileBytes> read_whole_file(const std::string& path);
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};
Result<FileBytes> read_whole_file(const std::string& path);

// Replaces the file by `data` atomically (core/io/atomic_file.h): on any error
// a failure with the errno, and an existing file is left as it was; a target
// that is not a regular file (FIFO, directory, device) is refused.
Status write_whole_file(const std::string& path, std::string_view data);

// The io module's readers: an empty geometry for any failure (the reason is
// dropped; load_geometry keeps it).
PointCloud read_point_cloud(const std::string& path, const std::string& format, bool remove_nan, bool remove_infinite);
TriangleMesh read_triangle_mesh(const std::string& path);
// Writers by format name or extension; fail for an unknown format, a format
// that cannot hold the geometry, a mesh without vertices, or a failed write.
Status write_point_cloud(const std::string& path, const PointCloud& cloud, const std::string& format, bool write_ascii,
                         bool compressed);
Status write_triangle_mesh(const std::string& path, const TriangleMesh& mesh, bool write_ascii, bool write_normals,
                           bool write_colors);
FileGeometry read_file_geometry_type(const std::string& path);

// A geometry read from a file: a file holding triangles gives a mesh, anything
// else a cloud.
struct Loaded {
    bool is_mesh = false;
    PointCloud cloud;
    TriangleMesh mesh;
};
// `remove_non_finite` drops cloud points with a NaN or infinite coordinate.
// A failure's message is the reason; its code() is the errno when the file
// could not be read (never 0 then), 0 when its contents could not be parsed.
Result<Loaded> load_geometry(const std::string& path, const FileFormat& format, bool remove_non_finite);

// Exactly one of `cloud` and `mesh` is given. A failure's code() is the errno
// of a failed write (EIO when the target was refused without one), 0 when the
// image could not be built; its message is strerror of that errno, or why
// the image could not be built.
Status save_geometry(const std::string& path, const PointCloud* cloud, const TriangleMesh* mesh,
                    const FileFormat& format, const WriteOptions& options);

// The byte-buffer variants ("mem::xyz" is the only byte format).
PointCloud read_point_cloud_from_text(std::string_view utf8_text, bool remove_nan, bool remove_infinite);

}  // namespace ombrix::io
