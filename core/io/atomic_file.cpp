#include "core/io/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/interrupt.h"

namespace ombrix::io {

namespace {

// The process umask without changing it (umask() would race with other threads).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

constexpr size_t kBlock = size_t(1) << 20;  // bytes per write() between checkpoints

// The failure of a write or commit, with the errno of the call that failed
// (read before anything else can change it).
Failure write_failure() {
    const int err = errno;
    return fail(err ? std::strerror(err) : "the file cannot be written", err);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return;
    target_ = path;
    struct stat st;
    mode_t mode;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return;  // dangling link or a loop: refuse rather than replace the link
        target_ = real;
        ::free(real);
    }
    if (::stat(target_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return;  // FIFO, directory, device: never opened, never replaced
        mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = 0666 & ~current_umask();
    } else {
        return;
    }
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".tmp-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return;
    temp_ = tmpl;
    if (::fchmod(fd_, mode) != 0) abandon();
}

AtomicFile::~AtomicFile() {
    if (!committed_) abandon();
}

void AtomicFile::abandon() {
    failed_ = true;
    if (stream_) {
        ::fclose(stream_);  // also closes fd_
        stream_ = nullptr;
        fd_ = -1;
    } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

Status AtomicFile::write(std::string_view data) {
    if (!ok()) return write_failure();
    if (stream_) {
        if (std::fwrite(data.data(), 1, data.size(), stream_) == data.size()) return {};
        abandon();
        return write_failure();
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        checkpoint();  // an interrupt unwinds; the destructor removes the temporary file
        size_t n = left < kBlock ? left : kBlock;
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            abandon();
            return write_failure();
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    return {};
}

FILE* AtomicFile::stream() {
    if (!ok()) return nullptr;
    if (!stream_) {
        stream_ = ::fdopen(fd_, "wb");
        if (!stream_) abandon();
    }
    return stream_;
}

Status AtomicFile::commit() {
    if (!ok()) return write_failure();
    if (stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_))) {
        abandon();
        return write_failure();
    }
    if (::fsync(fd_) != 0) {
        abandon();
        return write_failure();
    }
    int rc = stream_ ? std::fclose(stream_) : ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (rc != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        abandon();
        return write_failure();
    }
    temp_.clear();
    committed_ = true;
    // Make the rename itself durable (best effort: some file systems refuse).
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status write_file_atomically(const std::string& path, std::string_view data) {
    AtomicFile f(path);
    Status s = f.write(data);
    if (s) s = f.commit();
    return s;
}

}  // namespace ombrix::io
