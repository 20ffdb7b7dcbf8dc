/*
 * Finds the shared library of a registered class by reading the default values of registry keys,
 * each looked up under the per-user root before the machine's. A ProgID is first turned into a
 * class id, while a class id from the caller only has its shape checked. Both ways end in
 * LibraryOf, which fills the caller's entry on success alone.
 */
#include "common/class_registry.h"

#include <cctype>

#include "common/registry.h"

namespace {

struct Root {
    RegHive hive;
    const char* key;
};
// Per-user registration takes precedence over the machine's, as the merged classes root gives it.
const Root kRoots[] = {{RegHive::CurrentUser, "Software\\Classes"}, {RegHive::LocalMachine, "SOFTWARE\\Classes"}};

// An empty value counts as missing, so a blank per-user entry does not hide the machine's.
bool ReadDefault(const std::string& key, std::string& value) {
    for (const Root& r : kRoots)
        if (RegGetString(r.hive, std::string(r.key) + "\\" + key, "", value) == RegStatus::Ok && !value.empty())
            return true;
    return false;
}

// Names become key paths: one that could step into another key is no name.
bool ValidName(const std::string& name) {
    return !name.empty() && name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits.
bool IsClassId(const std::string& text) {
    static const char kShape[] = "{........-....-....-....-............}";
    if (text.size() != sizeof kShape - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // A plain char may be negative, which isxdigit must not be given.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (kShape[i] == '.' ? !std::isxdigit(c) : c != kShape[i]) return false;
    }
    return true;
}

ClassLookup LibraryOf(const std::string& clsid, RegisteredClass& entry) {
    std::string library;
    if (!ReadDefault("CLSID\\" + clsid + "\\InprocServer32", library)) return ClassLookup::NotRegistered;
    entry = {clsid, library};
    return ClassLookup::Found;
}

}  // namespace

ClassLookup FindClassByProgId(const std::string& progId, RegisteredClass& entry) {
    if (!ValidName(progId)) return ClassLookup::BadName;
    std::string clsid;
    if (!ReadDefault(progId + "\\CLSID", clsid)) {
        std::string current;
        // One step only: a CurVer found under the current version's own key is not followed.
        if (!ReadDefault(progId + "\\CurVer", current) || !ValidName(current) ||
            !ReadDefault(current + "\\CLSID", clsid))
            return ClassLookup::NotRegistered;
    }
    // The stored class id becomes part of a key path too, so it must pass the same test as a name.
    if (!ValidName(clsid)) return ClassLookup::NotRegistered;
    return LibraryOf(clsid, entry);
}

ClassLookup FindClassById(const std::string& clsid, RegisteredClass& entry) {
    if (!IsClassId(clsid)) return ClassLookup::BadName;
    return LibraryOf(clsid, entry);
}
