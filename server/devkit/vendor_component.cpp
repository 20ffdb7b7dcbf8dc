#include "server/devkit/vendor_component.h"

#include <strings.h>

#include "common/reg_config.h"
#include "common/registry.h"
#include "platform/paths.h"

namespace devkit {

namespace {

bool EndsWithNoCase(const std::string& s, const char* tail) {
    const size_t n = std::char_traits<char>::length(tail);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

}  // namespace

std::string PluginDir() {
    std::string dir;
    if (RegGetString(RegHive::LocalMachine, CRegConfig::kKey, kPluginDirValue, dir) == RegStatus::Ok && !dir.empty() &&
        dir[0] == '/')
        return dir;
    return ExecutableDir() + "/plugins";
}

std::string ComponentPath(const std::string& name) {
    std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    if (EndsWithNoCase(base, ".dll") || EndsWithNoCase(base, ".so")) base.erase(base.rfind('.'));
    if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) return "";
    return PluginDir() + "/" + base + ".so";
}

bool CVendorComponent::Load(const std::string& name) {
    const std::string path = ComponentPath(name);
    if (path.empty()) {
        m_error = "no library name";
        return false;
    }
    if (!m_library.Open(path)) {
        m_error = m_library.Error();
        return false;
    }
    return true;
}

}  // namespace devkit
