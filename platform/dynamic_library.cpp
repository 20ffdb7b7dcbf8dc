/*
 * Wraps one dlopen handle: Open first drops the library held before, so after a failed load
 * nothing is open and Symbol gives null.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

CDynamicLibrary::~CDynamicLibrary() { Close(); }

bool CDynamicLibrary::Open(const std::string& absolutePath) {
    Close();
    m_error.clear();
    if (absolutePath.empty() || absolutePath[0] != '/') {
        m_error = "not an absolute path: " + absolutePath;
        return false;
    }
    // RTLD_NOW reports unresolved functions here instead of at their first call.
    m_handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* e = dlerror();
        m_error = e ? e : "dlopen failed";
        return false;
    }
    return true;
}

void CDynamicLibrary::Close() {
    if (m_handle) dlclose(m_handle);
    m_handle = nullptr;
}

void* CDynamicLibrary::Symbol(const char* name) const {
    if (!m_handle || !name) return nullptr;
    return dlsym(m_handle, name);
}
