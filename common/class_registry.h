#pragma once
// Classes registered in the settings store the way a system's class registry holds them: a ProgID
// names its class id (directly, or through the ProgID of its current version), and the class id
// names the shared library that implements it (InprocServer32). The current user's registration
// is looked at first, then the machine's.
#include <string>

struct RegisteredClass {
    std::string clsid;
    std::string library;   // InprocServer32, as registered
};

enum class ClassLookup {
    Found,
    BadName,         // text that is no ProgID (or, by id, no class id in braces)
    NotRegistered,   // no such ProgID, or its class names no library
};

// By ProgID ("Ravlen", or the versioned "Ravlen.1").
ClassLookup FindClassByProgId(const std::string& progId, RegisteredClass& entry);
// By class id in braces ("{A2228192-3562-4A36-A1D4-0F9C2E81EFA2}").
ClassLookup FindClassById(const std::string& clsid, RegisteredClass& entry);
