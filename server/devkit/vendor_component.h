#pragma once
// A payment terminal vendor's component: a shared library loaded for one operation and unloaded
// after it. The equipment row names it, but only by its base name: the library is always taken
// from the server's plug-in folder, so no row can make the server load a file from elsewhere.
//
// The folder is the registry value "PluginDir" under the server's key (CRegConfig::kKey), an
// absolute path; without it, "plugins" beside the program. A name "Vendor.dll", "Vendor.so" or
// "Vendor" (any folder part dropped) loads "<folder>/Vendor.so".
#include <string>

#include "platform/dynamic_library.h"

namespace devkit {

inline constexpr const char* kPluginDirValue = "PluginDir";

std::string PluginDir();
// The library's path in the plug-in folder, or "" for a name that names no file.
std::string ComponentPath(const std::string& name);

class CVendorComponent {
public:
    // False (Error() set) when the name is no file name or the library cannot be loaded.
    bool Load(const std::string& name);
    void* Symbol(const char* name) const { return m_library.Symbol(name); }
    const std::string& Error() const { return m_error; }

private:
    CDynamicLibrary m_library;
    std::string m_error;
};

}  // namespace devkit
