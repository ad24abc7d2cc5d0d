/*
 * Joins file bytes to the format table: read_whole_file loads a regular file into one buffer, the
 * row's reader parses it, and postprocess_cloud drops non-finite points. Writers build the whole
 * file image with the row's writer and hand it to write_whole_file, which replaces the target
 * through AtomicFile. The io-module wrappers turn each failure into an empty geometry or
 * ContentsUnknown, while load_geometry and save_geometry keep the reason and the errno for their
 * callers.
 */
#include "core/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/interrupt.h"
#include "core/io/atomic_file.h"
#include "core/io/numparse.h"
#include "core/io/xyz.h"

namespace ombrix::io {

void postprocess_cloud(PointCloud& cloud, bool remove_nan, bool remove_infinite) {
    if ((!remove_nan && !remove_infinite) || cloud.points.empty()) return;
    const size_t n = cloud.points.size();
    // Normals and colours are compacted only when there is exactly one per point; lists of any
    // other length are left as they are.
    const bool move_normals = cloud.normals.size() == n;
    const bool move_colors = cloud.colors.size() == n;
    size_t kept = 0;
    // Stable in-place compaction: kept never exceeds i, so no entry is overwritten before it is
    // read; points [a, NaN, c] end as [a, c].
    for (size_t i = 0; i < n; ++i) {
        const Vec3& p = cloud.points[i];
        bool drop = false;
        for (int k = 0; k < 3; ++k) {
            if (remove_nan && std::isnan(p[k])) drop = true;
            if (remove_infinite && std::isinf(p[k])) drop = true;
        }
        if (drop) continue;
        cloud.points[kept] = cloud.points[i];
        if (move_normals) cloud.normals[kept] = cloud.normals[i];
        if (move_colors) cloud.colors[kept] = cloud.colors[i];
        ++kept;
    }
    cloud.points.resize(kept);
    if (move_normals) cloud.normals.resize(kept);
    if (move_colors) cloud.colors.resize(kept);
}

Result<FileBytes> read_whole_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail("path contains a NUL character", EINVAL);
    // Non-blocking open so that a FIFO without a writer cannot stall the call;
    // only regular files are read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // EIO stands in for an unset errno so that a read failure never carries code 0.
    if (fd < 0) return fail("cannot open", errno ? errno : EIO);
    struct stat st;
    const bool stat_failed = ::fstat(fd, &st) != 0;
    if (stat_failed || !S_ISREG(st.st_mode)) {
        // A directory gives EISDIR, any other non-regular file (FIFO, device, socket) EINVAL.
        const int err = stat_failed ? (errno ? errno : EIO) : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return fail("not a regular file", err);
    }
    // One byte beyond st_size: a 10-byte file gets 11, and if the reads fill all 11 the file grew
    // and the buffer doubles to 22; an empty file gets 1.
    size_t cap = static_cast<size_t>(st.st_size) + 1;  // one spare byte detects growth
    std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
    if (!buf) {
        ::close(fd);
        return fail("out of memory", ENOMEM);
    }
    size_t size = 0;
    for (;;) {
        if (size == cap) {
            size_t ncap = cap * 2;
            std::unique_ptr<char[]> nb(new (std::nothrow) char[ncap]);
            if (!nb) {
                ::close(fd);
                return fail("out of memory", ENOMEM);
            }
            std::memcpy(nb.get(), buf.get(), size);
            buf = std::move(nb);
            cap = ncap;
        }
        // checkpoint() may throw on an interrupt; the descriptor is closed by hand before
        // rethrowing because nothing else owns it.
        try {
            checkpoint();  // between reads of at most 16 MiB
        } catch (...) {
            ::close(fd);
            throw;
        }
        // Each read asks for at most 16 MiB, so checkpoint() runs at least that often on large
        // files.
        ssize_t r = ::read(fd, buf.get() + size, std::min(cap - size, size_t(1) << 24));
        if (r < 0) {
            // An interrupted read is retried, passing the checkpoint again.
            if (errno == EINTR) continue;
            const int err = errno ? errno : EIO;
            ::close(fd);
            return fail("read error", err);
        }
        if (r == 0) break;
        size += static_cast<size_t>(r);
    }
    ::close(fd);
    FileBytes fb;
    fb.data_ = std::move(buf);
    fb.size_ = size;
    return fb;
}

Status write_whole_file(const std::string& path, std::string_view data) { return write_file_atomically(path, data); }

// The text is parsed by read_from_lines and then filtered like a file read.
PointCloud read_point_cloud_from_text(std::string_view text, bool remove_nan, bool remove_infinite) {
    PointCloud cloud;
    read_from_lines(text, cloud);
    postprocess_cloud(cloud, remove_nan, remove_infinite);
    return cloud;
}

PointCloud read_point_cloud(const std::string& path, const std::string& format, bool remove_nan,
                            bool remove_infinite) {
    const FileFormat* f = find_format(path, format);
    // An unknown format, or a row without a cloud reader (OBJ, STL, OFF), gives an empty cloud;
    // the reason is dropped.
    if (!f || !f->read_cloud) return PointCloud();
    auto bytes = read_whole_file(path);
    if (!bytes) return PointCloud();
    auto cloud = f->read_cloud(bytes->view());
    if (!cloud) return PointCloud();
    postprocess_cloud(*cloud, remove_nan, remove_infinite);
    return std::move(*cloud);
}

Status write_point_cloud(const std::string& path, const PointCloud& cloud, const std::string& format,
                         bool write_ascii, bool compressed) {
    const FileFormat* f = find_format(path, format);
    if (!f) return fail("unknown file format");
    if (!f->write_cloud) return fail(std::string(f->name) + " files hold no point clouds");
    WriteOptions o;
    o.ascii = write_ascii;
    o.compressed = compressed;
    auto image = f->write_cloud(cloud, o);
    if (!image) return fail(image.error());
    return write_whole_file(path, *image);
}

TriangleMesh read_triangle_mesh(const std::string& path) {
    // Meshes are always found by extension.
    const FileFormat* f = find_format(path, "auto");
    if (!f || !f->read_mesh) return TriangleMesh();
    auto bytes = read_whole_file(path);
    if (!bytes) return TriangleMesh();
    auto mesh = f->read_mesh(bytes->view());
    if (!mesh) return TriangleMesh();
    return std::move(*mesh);
}

Status write_triangle_mesh(const std::string& path, const TriangleMesh& mesh, bool write_ascii, bool write_normals,
                           bool write_colors) {
    const FileFormat* f = find_format(path, "auto");
    if (!f) return fail("unknown file format");
    if (!f->write_mesh) return fail(std::string(f->name) + " files hold no triangle meshes");
    // An empty mesh is refused before any image is built, so the target is never touched.
    if (mesh.vertices.empty()) return fail("the mesh has no vertices");
    WriteOptions o;
    o.ascii = write_ascii;
    o.normals = write_normals;
    o.colors = write_colors;
    auto image = f->write_mesh(mesh, o);
    if (!image) return fail(image.error());
    return write_whole_file(path, *image);
}

FileGeometry read_file_geometry_type(const std::string& path) {
    const FileFormat* f = find_format(path, "auto");
    if (!f) return FileGeometry::ContentsUnknown;
    // Formats without a probe answer ContainsPoints without opening the file, even when it does
    // not exist.
    if (!f->probe) return FileGeometry::ContainsPoints;
    auto bytes = read_whole_file(path);
    if (!bytes) return FileGeometry::ContentsUnknown;
    return f->probe(bytes->view());
}

Result<Loaded> load_geometry(const std::string& path, const FileFormat& f, bool remove_non_finite) {
    auto bytes = read_whole_file(path);
    // The errno of the failed read is kept as the failure's code.
    if (!bytes) return fail(bytes.error(), bytes.code());
    Loaded out;
    if (f.read_mesh) {
        auto mesh = f.read_mesh(bytes->view());
        // A parse failure carries code 0, which is how callers tell it from an unreadable file.
        if (!mesh) return fail(mesh.error());
        // Only a mesh with faces is returned as a mesh, and it is not filtered for non-finite
        // vertices.
        if (!mesh->triangles.empty()) {
            out.is_mesh = true;
            out.mesh = std::move(*mesh);
            return out;
        }
        // No faces: the vertices are the points.
        out.cloud.points = std::move(mesh->vertices);
        out.cloud.normals = std::move(mesh->vertex_normals);
        out.cloud.colors = std::move(mesh->vertex_colors);
    } else {
        // Every row in kFormats has at least one of the two readers, so read_cloud is set whenever
        // read_mesh is not.
        auto cloud = f.read_cloud(bytes->view());
        if (!cloud) return fail(cloud.error());
        out.cloud = std::move(*cloud);
    }
    postprocess_cloud(out.cloud, remove_non_finite, remove_non_finite);
    return out;
}

Status save_geometry(const std::string& path, const PointCloud* cloud, const TriangleMesh* mesh,
                     const FileFormat& f, const WriteOptions& options) {
    // A placeholder that both branches overwrite or return before.
    Result<std::string> image = fail("");
    if (cloud) {
        if (!f.write_cloud) return fail(std::string(f.name) + " files hold no point clouds");
        image = f.write_cloud(*cloud, options);
    } else {
        if (!f.write_mesh) return fail(std::string(f.name) + " files hold no triangle meshes");
        // mesh is dereferenced here, so the caller must pass exactly one of the two pointers.
        if (mesh->vertices.empty()) return fail("the mesh has no vertices");
        image = f.write_mesh(*mesh, options);
    }
    if (!image) return fail(image.error());
    // AtomicFile's failures read errno, so a stale value left by an earlier call would otherwise
    // be reported; with 0 the code comes back 0 and is mapped to EIO below.
    errno = 0;  // a refused target sets none: EIO is reported
    if (Status written = write_whole_file(path, *image); !written) {
        // The message becomes strerror of the code, replacing the one from the write.
        const int err = written.code() ? written.code() : EIO;
        return fail(std::strerror(err), err);
    }
    return {};
}

}  // namespace ombrix::io
