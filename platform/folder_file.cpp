/*
 * Opens, walks and copies by folder and plain entry name. PlainEntryName decides which names may
 * be joined to a folder, and O_NOFOLLOW refuses a link in the last place. Failures come back as an
 * invalid descriptor with errno set, which CopyIntoFolder turns into its error code.
 */
#include "platform/folder_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool PlainEntryName(std::string_view name) {
    // An embedded null would end the name early in c_str(), so the name opened would differ from
    // the one checked.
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
        // Empty parts and "." are skipped, so "a//./b/" opens a, then b; ".." fails the next
        // check.
        if (part.empty() || part == ".") continue;
        if (!PlainEntryName(part)) {
            errno = EINVAL;
            return UniqueFd();
        }
        const std::string name(part);
        // Each step starts from the folder already open, not from a path, so renaming a parent
        // meanwhile cannot divert the walk.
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
    // Adds a "/" only where it is missing: "/x" and "/x/" both give "/x/name", while an empty
    // folder means the root.
    const std::string path = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + std::string(name);
    return UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

void CopyIntoFolder(const std::string& from, const std::string& folder, std::string_view name, std::error_code& ec) {
    ec.clear();
    auto fail = [&ec] { ec = std::error_code(errno, std::generic_category()); };
    // Opened before the old entry is removed: a missing source leaves that entry in place, and a
    // source that is the entry itself stays readable through the descriptor.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) return fail();
    if (!PlainEntryName(name)) {
        errno = EINVAL;
        return fail();
    }
    const std::string path = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + std::string(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail();
    // Made anew: a link put there meanwhile fails the copy instead of being written through.
    UniqueFd out = OpenInFolder(folder, name, O_WRONLY | O_CREAT | O_EXCL);
    if (!out.Valid()) return fail();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;
        // A write may take only part of the buffer, so the rest is offered again from done.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.Get(), buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail();
            done += w;
        }
    }
}
