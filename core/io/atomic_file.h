// Writing a file so that it is either fully replaced or left untouched.
//
//   AtomicFile f(path);          // temporary file beside the target
//   if (!f.ok()) ...             // target is not a regular file (FIFO, directory, device), or no temp
//   Status s = f.write(bytes);   // or fwrite/fprintf to f.stream(); both may be mixed in order
//   if (s) s = f.commit();       // flush, fsync, rename over the target
//
// The temporary file lives in the target's directory (so the rename is
// atomic) with the mode the target has, or 0666 minus the umask for a new
// file. Whatever goes wrong before commit() succeeds (disk full, RLIMIT_FSIZE,
// an interrupt), the destructor removes the temporary file and the old
// target stays as it was. A target that exists but is not a regular file is
// refused at once, so a FIFO without a reader never blocks the writer. A
// symbolic link is followed: the file it points to is replaced.
// write() calls checkpoint() between blocks (core/interrupt.h).
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::io {

class AtomicFile {
public:
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool ok() const { return fd_ >= 0 && !failed_; }
    // Appends all of `data`; on an error the file is abandoned and the
    // failure carries errno (0 when the target was refused without one).
    Status write(std::string_view data);
    // A stdio stream over the temporary file (created on first use); errors
    // on it are detected by commit().
    FILE* stream();
    // Makes the new contents the target's; a failure when anything failed.
    Status commit();

private:
    void abandon();

    std::string target_, temp_;
    int fd_ = -1;
    FILE* stream_ = nullptr;
    bool failed_ = false;
    bool committed_ = false;
};

// The whole-file writer every format uses: AtomicFile + write + commit.
Status write_file_atomically(const std::string& path, std::string_view data);

}  // namespace ombrix::io
