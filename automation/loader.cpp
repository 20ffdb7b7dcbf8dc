#include "automation/include/ravlen_loader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "common/registry.h"

namespace {

struct Root {
    RegHive hive;
    const char* key;
};
// Per-user registration takes precedence over the machine's, as the merged classes root gives it.
const Root kRoots[] = {{RegHive::CurrentUser, "Software\\Classes"}, {RegHive::LocalMachine, "SOFTWARE\\Classes"}};

bool ReadDefault(const std::string& key, std::string& value) {
    for (const Root& r : kRoots)
        if (RegGetString(r.hive, std::string(r.key) + "\\" + key, "", value) == RegStatus::Ok && !value.empty())
            return true;
    return false;
}

// Names become key paths: one that could step into another key is no ProgID.
bool ValidName(const std::string& name) {
    return !name.empty() && name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}

void* OpenLibrary(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, void*> opened;
    std::lock_guard lock(mutex);
    auto it = opened.find(path);
    if (it != opened.end()) return it->second;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) opened.emplace(path, handle);
    return handle;
}

}  // namespace

RAVLEN_HRESULT RavlenFindClass(const std::string& progId, RavlenClassEntry& entry) {
    if (!ValidName(progId)) return RAVLEN_E_INVALIDARG;
    std::string clsid;
    if (!ReadDefault(progId + "\\CLSID", clsid)) {
        std::string current;
        if (!ReadDefault(progId + "\\CurVer", current) || !ValidName(current) ||
            !ReadDefault(current + "\\CLSID", clsid))
            return RAVLEN_REGDB_E_CLASSNOTREG;
    }
    if (!ValidName(clsid)) return RAVLEN_REGDB_E_CLASSNOTREG;
    std::string library;
    if (!ReadDefault("CLSID\\" + clsid + "\\InprocServer32", library)) return RAVLEN_REGDB_E_CLASSNOTREG;
    entry = {clsid, library};
    return RAVLEN_S_OK;
}

RAVLEN_HRESULT RavlenCreateByProgId(const std::string& progId, IRavlen** object) {
    if (!object) return RAVLEN_E_POINTER;
    *object = nullptr;
    RavlenClassEntry entry;
    RAVLEN_HRESULT hr = RavlenFindClass(progId, entry);
    if (hr != RAVLEN_S_OK) return hr;
    // Only an absolute path: a bare name would be searched for along the library path.
    if (entry.library.empty() || entry.library[0] != '/') return RAVLEN_CO_E_DLLNOTFOUND;
    void* handle = OpenLibrary(entry.library);
    if (!handle) return RAVLEN_CO_E_DLLNOTFOUND;
    auto create = reinterpret_cast<RavlenCreateObjectFn>(::dlsym(handle, "RavlenCreateObject"));
    if (!create) return RAVLEN_E_FAIL;
    return create(entry.clsid.c_str(), object);
}
