#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
    const std::string tmp = path + ".tmp";
    // The temporary file is always made anew: a link or a FIFO left under its name (by a crash, or
    // put there) is removed, never written through or waited on; a folder there fails the write.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    int error = 0;   // the first failure's, which the caller is told whatever the clean-up meets
    auto failed = [&error] {
        if (!error) error = errno;
        return false;
    };
    bool ok = (::fchmod(fd, mode) == 0 || failed()) && (WriteAll(fd, data) || failed()) &&
              (::fsync(fd) == 0 || failed());
    ok = (::close(fd) == 0 || failed()) && ok;
    ok = ok && (::rename(tmp.c_str(), path.c_str()) == 0 || failed());
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = error;
        return false;
    }
    // The rename is on disk only once its folder is: a crash before would bring back the old file.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0 || failed();
    ok = (::close(dir) == 0 || failed()) && ok;
    if (!ok) errno = error;
    return ok;
}
