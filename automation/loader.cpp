/*
 * Turns a ProgID into a live object: the registry lookup gives a class id and a library path,
 * OpenLibrary loads that path, and the library's own RavlenCreateObject makes the object.
 */
#include "automation/include/ravlen_loader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace {

// Keeps one handle per path under a lock. A failed dlopen is not remembered, so the next call
// tries again.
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
    // Outcomes other than Found and BadName are all reported as an unregistered class.
    switch (FindClassByProgId(progId, entry)) {
    case ClassLookup::Found: return RAVLEN_S_OK;
    case ClassLookup::BadName: return RAVLEN_E_INVALIDARG;
    default: return RAVLEN_REGDB_E_CLASSNOTREG;
    }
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
    // The symbol is looked up by its plain name, which works because the header declares it extern
    // "C".
    auto create = reinterpret_cast<RavlenCreateObjectFn>(::dlsym(handle, "RavlenCreateObject"));
    if (!create) return RAVLEN_E_FAIL;
    return create(entry.clsid.c_str(), object);
}
