#pragma once
// A shared library loaded with dlopen from an absolute path, closed when the object goes. Only
// absolute paths are taken, so the dynamic loader's search order never picks a library from a
// folder nobody configured.
#include <string>

class CDynamicLibrary {
public:
    CDynamicLibrary() = default;
    ~CDynamicLibrary();
    CDynamicLibrary(const CDynamicLibrary&) = delete;
    CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;

    // False (with Error() set) for a relative path or when the loader refuses the file.
    bool Open(const std::string& absolutePath);
    void Close();
    bool IsOpen() const { return m_handle != nullptr; }
    // The address of an exported function or variable, or null.
    void* Symbol(const char* name) const;
    const std::string& Error() const { return m_error; }

private:
    void* m_handle = nullptr;
    std::string m_error;
};
