#pragma once
// A payment terminal vendor's component: a shared library loaded for one operation and unloaded
// after it. The equipment row names it, but only by its base name: the library is always taken
// from the server's plug-in folder, so no row can make the server load a file from elsewhere.
//
// The folder is the registry value "PluginDir" under the server's key (CRegConfig::kKey), an
// absolute path; without it, "plugins" beside the program. A name "Vendor.dll", "Vendor.so" or
// "Vendor" (any folder part dropped) loads "<folder>/Vendor.so".
#include <functional>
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

// How a call of a component's operation went.
enum class ComponentCall { Done, NotLoaded, Cut };

// Runs the component's operation on a thread of its own while the caller waits (Done). A
// component cannot be interrupted, and one that waits for a silent terminal would keep the
// process's stop: the stop cuts the caller's wait as a terminal's time-out (Cut), and the thread
// is left to end whenever the component returns. `operation` therefore owns whatever it touches:
// the loaded library, its request and the place of its results, by shared pointers. Once the
// stop's cut has passed, the operation is not run (Cut).
ComponentCall CallCutByStop(std::function<void()> operation);

}  // namespace devkit
