#include "platform/paths.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {
std::string UnderRoot(const char* sub, const char* fallback) {
    const char* root = std::getenv("RAVLEN_ROOT");
    if (root && *root) return std::string(root) + "/" + sub;
    return fallback;
}
}  // namespace

std::string RavlenEtcDir() { return UnderRoot("etc", "/etc/ravlen"); }
std::string RavlenLogDir() { return UnderRoot("log", "/var/log/ravlen"); }
std::string RavlenLibDir() { return UnderRoot("lib", "/var/lib/ravlen"); }

std::string RavlenUserConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/ravlen";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config/ravlen";
}

std::string ExecutableDir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return p.parent_path().string();
}

bool MakeDirs(const std::string& path) {
    // Each folder made here is the owner's and the group's only, whatever the umask: they hold
    // the settings (with the database password), the log and the database.
    std::filesystem::path made;
    for (const auto& part : std::filesystem::path(path)) {
        made /= part;
        if (::mkdir(made.c_str(), 0750) == 0) ::chmod(made.c_str(), 0750);
    }
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}
