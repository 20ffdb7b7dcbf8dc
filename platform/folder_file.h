#pragma once
// Files of exchange folders. The folder itself (the configuration's command folder, a folder an
// equipment row names) is trusted; what other programs put inside it is not: a symbolic link
// placed there must not lead a read, write, rename or delete outside the folder. These calls
// never follow a link inside the folder.
#include <string>
#include <system_error>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.h"

// One plain name of a folder's entry: not empty, no '/', not "." or "..".
bool PlainEntryName(std::string_view name);

// Opens the folder `relative` below root (components separated by '/'; empty: root itself) one
// component at a time, each a real folder, never a symbolic link. Invalid (errno set) otherwise.
UniqueFd OpenFolderInside(const std::string& root, std::string_view relative);

// A path that names the folder opened here for path-based calls ("/proc/self/fd/<n>"): names
// joined to it resolve in that very folder, whatever is renamed or replaced meanwhile.
std::string OpenedFolderPath(const UniqueFd& folder);

// Opens the entry `name` of folder (flags as for open(2), O_NOFOLLOW added): a symbolic link in
// its place is refused (ELOOP), a name that is no plain name too (EINVAL).
UniqueFd OpenInFolder(const std::string& folder, std::string_view name, int flags, mode_t mode = 0666);

// Copies the file `from` into folder as the new entry `name`, replacing a file or link of that
// name (the link itself, never what it points to). ec tells a failure.
void CopyIntoFolder(const std::string& from, const std::string& folder, std::string_view name, std::error_code& ec);
