#pragma once
// Whole-file replacement that readers never see half done: the data goes to a temporary file
// beside the target, is flushed to disk and renamed over it, and the folder is flushed. Callers that may race with other
// writers serialise themselves (the registry store holds an flock).
#include <string>
#include <sys/types.h>

// Replaces path with data; the file gets exactly mode (umask aside). A link, a FIFO or a device
// under that name is replaced, never followed or written into; a folder there fails (EISDIR). False on any failure,
// the target then unchanged (but for a failed flush of the folder after the rename) and errno
// that failure's (not the clean-up's).
bool WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode);
