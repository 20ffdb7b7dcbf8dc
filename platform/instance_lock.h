#pragma once
// One server per settings root: a running server holds a write lock on the file "ravlen.lock"
// beside its settings store (RavlenEtcDir) for as long as the process lives. The kernel drops the
// lock when the process ends, however it ends, so a crashed server leaves nothing stale behind.
// Anyone who may read the file sees which process holds it (the manager's service state).
#include <string>
#include <sys/types.h>

#include "platform/regular_file.h"
#include "platform/unique_fd.h"

class CInstanceLock {
public:
    enum class Result {
        Acquired,
        Held,       // another process holds it: `holder` is its pid (0 when it could not be told)
        Unusable,   // the file cannot be had: a symbolic link, no permission, another name of a
                    // file elsewhere (a hard link, EMLINK), no regular file, ...; `error` says why
                    // (LockFileErrorText)
    };
    // Takes the lock of the settings root. The file is written (the pid) and its mode set only
    // once it is known to be the lock file alone: never through another name of a file elsewhere.
    Result Acquire(pid_t& holder, int& error);

private:
    UniqueFd m_fd;
};

// The file of the lock: <settings folder>/ravlen.lock.
std::string InstanceLockFile();
// The pid of the process that holds the lock of this settings root; 0 when none does or the file
// cannot be read by this user.
pid_t InstanceLockHolder();

// ---- lock files (the settings root's, and the command folder's of each ServerId)

// The error of a lock file that is no regular file (a FIFO, a device, a socket).
constexpr int kLockNotRegularFile = kNotRegularFile;
// An error of OpenLockFile as text: the system's, or "Not a regular file".
std::string LockFileErrorText(int error);

// Opens a lock file for reading and writing, made (mode 0666 less the umask) when missing. Only a
// regular file of one name is opened: a symbolic link is never followed (ELOOP), another name of
// a file elsewhere is refused (EMLINK), and a FIFO or a device is refused without an open that
// could block or reach a device (kLockNotRegularFile). Empty, with `error`, when refused.
UniqueFd OpenLockFile(const std::string& path, int& error);

enum class LockTry { Taken, Busy, Failed };
// A process-owned write lock over the whole file, not waited for: Busy while another process
// holds one; Failed (errno) where the file system takes none.
LockTry TryLockFile(int fd);
