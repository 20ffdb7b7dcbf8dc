#include "platform/folder_file.h"

#include <cerrno>
#include <fcntl.h>

bool PlainEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

UniqueFd OpenFolderInside(const std::string& root, std::string_view relative) {
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t start = 0;
    while (folder.Valid() && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!PlainEntryName(part)) {
            errno = EINVAL;
            return UniqueFd();
        }
        const std::string name(part);
        folder = UniqueFd(::openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder;
}

std::string OpenedFolderPath(const UniqueFd& folder) { return "/proc/self/fd/" + std::to_string(folder.Get()); }

UniqueFd OpenInFolder(const std::string& folder, std::string_view name, int flags, mode_t mode) {
    if (!PlainEntryName(name)) {
        errno = EINVAL;
        return UniqueFd();
    }
    const std::string path = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + std::string(name);
    return UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}
