#include "platform/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/regular_file.h"

namespace {

// A write lock over the whole file: a process-owned (not open-file) lock, so that a query tells
// the pid that holds it, and so that it reaches other computers where a network file system
// carries locks at all.
struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

pid_t HolderOf(int fd) {
    struct flock query = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &query) != 0 || query.l_type == F_UNLCK) return 0;
    return query.l_pid > 0 ? query.l_pid : 0;   // an open-file lock of another program names no process
}

// A regular file of one name: the door's refusals, and another name of a file elsewhere (a hard
// link, which a write of the pid would change there).
UniqueFd OpenRegular(const std::string& path, int flags, mode_t mode, int& error) {
    UniqueFd fd = OpenRegularFile(path, flags, mode, error);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = errno;
        return UniqueFd();
    }
    if (st.st_nlink > 1) {
        error = EMLINK;
        return UniqueFd();
    }
    return fd;
}

}  // namespace

std::string LockFileErrorText(int error) { return FileErrorText(error); }

UniqueFd OpenLockFile(const std::string& path, int& error) {
    error = 0;
    return OpenRegular(path, O_RDWR | O_CREAT, 0666, error);
}

LockTry TryLockFile(int fd) {
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) == 0) return LockTry::Taken;
    return errno == EACCES || errno == EAGAIN ? LockTry::Busy : LockTry::Failed;
}

std::string InstanceLockFile() { return RavlenEtcDir() + "/ravlen.lock"; }

CInstanceLock::Result CInstanceLock::Acquire(pid_t& holder, int& error) {
    holder = 0;
    UniqueFd fd = OpenRegular(InstanceLockFile(), O_RDWR | O_CREAT, 0644, error);
    if (!fd) return Result::Unusable;
    switch (TryLockFile(fd.Get())) {
    case LockTry::Taken:
        break;
    case LockTry::Busy:
        holder = HolderOf(fd.Get());
        return Result::Held;
    case LockTry::Failed:
        error = errno;
        return Result::Unusable;
    }
    // The pid is for whoever reads the file; the lock itself is what counts, so a failed write
    // changes nothing.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.Get(), 0) == 0) (void)!::pwrite(fd.Get(), pid.data(), pid.size(), 0);
    (void)::fchmod(fd.Get(), 0644);
    m_fd = std::move(fd);
    return Result::Acquired;
}

pid_t InstanceLockHolder() {
    // Read-only is enough to ask. Never called by the holder itself: closing any descriptor of the
    // file would drop its lock.
    int error = 0;
    UniqueFd fd = OpenRegular(InstanceLockFile(), O_RDONLY, 0, error);
    return fd ? HolderOf(fd.Get()) : 0;
}
