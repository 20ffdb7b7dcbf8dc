/*
 * Opens and reads files by name, accepting regular files only. The name is looked at before the
 * open and the descriptor after it. The reader builds on that open and sorts its error codes into
 * missing, refused or failed.
 */
#include "platform/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

std::string FileErrorText(int error) {
    return error == kNotRegularFile ? std::string("Not a regular file") : std::string(std::strerror(error));
}

UniqueFd OpenRegularFile(const std::string& path, int flags, mode_t mode, int& error) {
    error = 0;
    struct stat st {};
    // Links and folders pass this look: O_NOFOLLOW turns a link into ELOOP, and a folder gets
    // EISDIR from the open itself or from the fstat check.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
        error = kNotRegularFile;
        return UniqueFd();
    }
    // O_NONBLOCK keeps a FIFO swapped in after the look from blocking the open.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd) {
        error = errno;
        // A FIFO put there since the look: no reader for a write-only open (ENXIO).
        if (error == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) error = kNotRegularFile;
        return fd;
    }
    if (::fstat(fd.Get(), &st) != 0) {
        error = errno;
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
        return UniqueFd();
    }
    return fd;
}

FileRead ReadRegularFile(const std::string& path, std::string& text, int& error) {
    text.clear();
    UniqueFd fd = OpenRegularFile(path, O_RDONLY, 0, error);
    if (!fd) {
        if (error == ENOENT) return FileRead::Missing;
        return error == ELOOP || error == EISDIR || error == kNotRegularFile ? FileRead::Refused : FileRead::Failed;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            // A failure midway leaves no partial text with the caller.
            text.clear();
            return FileRead::Failed;
        }
        if (n == 0) return FileRead::Read;
        text.append(buffer, size_t(n));
    }
}
