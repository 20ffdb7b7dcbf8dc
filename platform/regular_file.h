#pragma once
// The one door to the files the server and the manager keep for themselves (the data folder's
// files, the settings beside hklm.reg, lock files). Another program or a hand may have put
// anything under such a name: a symbolic link is never followed (ELOOP), a folder is refused
// (EISDIR), and a FIFO, a device or a socket is refused before any open that could wait for a
// writer or reach a device (kNotRegularFile). What is opened is looked at again (fstat): the
// name may have been replaced between the look and the open.
#include <string>
#include <sys/types.h>

#include "platform/unique_fd.h"

// The error of a name that is no regular file, a folder and a link aside (a FIFO, a device, a socket).
constexpr int kNotRegularFile = -1;
// An error of this door as text: the system's, or "Not a regular file".
std::string FileErrorText(int error);

// Opens a regular file (flags as for open(2); O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC
// added). Empty, with `error` (an errno value or kNotRegularFile), when refused or failed.
UniqueFd OpenRegularFile(const std::string& path, int flags, mode_t mode, int& error);

enum class FileRead {
    Read,      // `text` holds the whole file
    Missing,   // there is nothing of that name
    Refused,   // something else is there (a link, a folder, a FIFO, ...): `error` says what
    Failed,    // the file could not be opened or read: `error` says why
};
// Reads a regular file whole.
FileRead ReadRegularFile(const std::string& path, std::string& text, int& error);
