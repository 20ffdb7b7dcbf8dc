#include "platform/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace {

// A write lock over the whole file: a process-owned (not open-file) lock, so that a query tells
// the pid that holds it.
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

}  // namespace

std::string InstanceLockFile() { return RavlenEtcDir() + "/ravlen.lock"; }

CInstanceLock::Result CInstanceLock::Acquire(pid_t& holder, int& error) {
    holder = 0;
    error = 0;
    UniqueFd fd(::open(InstanceLockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        error = errno;
        return Result::Unusable;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || st.st_nlink > 1) {
        error = st.st_nlink > 1 ? EMLINK : errno;
        return Result::Unusable;
    }
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(fd.Get(), F_SETLK, &lock) != 0) {
        error = errno;
        if (error != EACCES && error != EAGAIN) return Result::Unusable;
        holder = HolderOf(fd.Get());
        return Result::Held;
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
    UniqueFd fd(::open(InstanceLockFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd ? HolderOf(fd.Get()) : 0;
}
