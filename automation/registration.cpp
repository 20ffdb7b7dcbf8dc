// Self-registration in the registry store: the class entries (ProgIDs, CLSID, library path,
// threading model) and the type library's, for the machine (HKLM) or for one user (HKCU).
#include <dlfcn.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "automation/include/oravlen.h"
#include "automation/ravlen_typeinfo.h"
#include "common/registry.h"

namespace {

struct ClassesRoot {
    RegHive hive;
    std::string key;
};

ClassesRoot Root(bool perUser) {
    return perUser ? ClassesRoot{RegHive::CurrentUser, "Software\\Classes"}
                   : ClassesRoot{RegHive::LocalMachine, "SOFTWARE\\Classes"};
}

RAVLEN_HRESULT ToHresult(RegStatus s) {
    if (s == RegStatus::Ok) return RAVLEN_S_OK;
    return s == RegStatus::IoError ? RAVLEN_E_ACCESSDENIED : RAVLEN_E_FAIL;
}

// Absolute path of this library, as the loader will open it.
std::string ModulePath() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    return ::realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

// Writes the default values and named values of one script, stopping at the first failure.
class Writer {
public:
    explicit Writer(const ClassesRoot& root) : m_root(root) {}
    Writer& Set(const std::string& key, const std::string& name, const std::string& value) {
        if (m_status == RegStatus::Ok) m_status = RegSetString(m_root.hive, m_root.key + "\\" + key, name, value);
        return *this;
    }
    Writer& Default(const std::string& key, const std::string& value) { return Set(key, "", value); }
    Writer& Key(const std::string& key) {
        if (m_status == RegStatus::Ok) m_status = RegCreateKey(m_root.hive, m_root.key + "\\" + key);
        return *this;
    }
    RegStatus Status() const { return m_status; }

private:
    ClassesRoot m_root;
    RegStatus m_status = RegStatus::Ok;
};

// A key with all its subkeys; a key that is not there is no failure.
RegStatus DeleteTree(RegHive hive, const std::string& key) {
    if (!RegKeyExists(hive, key)) return RegStatus::Ok;
    for (const std::string& sub : RegSubkeys(hive, key)) {
        RegStatus s = DeleteTree(hive, key + "\\" + sub);
        if (s != RegStatus::Ok) return s;
    }
    RegStatus s = RegDeleteKey(hive, key);
    return s == RegStatus::KeyMissing ? RegStatus::Ok : s;
}

std::string ClassKey() { return std::string("CLSID\\") + RAVLEN_CLSID; }
std::string TypeLibKey() { return std::string("TypeLib\\") + RAVLEN_LIBID; }
std::string InterfaceKey() { return std::string("Interface\\") + RAVLEN_IID; }

RegStatus Unregister(const ClassesRoot& root) {
    // The CLSID key itself is shared by every class and stays.
    for (const std::string& key : {std::string(RAVLEN_PROGID_VERSION), std::string(RAVLEN_PROGID), ClassKey(),
                                   TypeLibKey(), InterfaceKey()}) {
        RegStatus s = DeleteTree(root.hive, root.key + "\\" + key);
        if (s != RegStatus::Ok) return s;
    }
    return RegStatus::Ok;
}

RegStatus Register(const ClassesRoot& root) {
    const std::string path = ModulePath();
    if (path.empty()) return RegStatus::IoError;
    // The class key is replaced whole: nothing of an older registration stays under it.
    RegStatus s = DeleteTree(root.hive, root.key + "\\" + ClassKey());
    if (s != RegStatus::Ok) return s;
    const std::string cls = ClassKey();
    const std::string lib = TypeLibKey() + "\\" + kTypeLibVersion;
    Writer w(root);
    w.Default(RAVLEN_PROGID_VERSION, kClassHelp)
        .Default(std::string(RAVLEN_PROGID_VERSION) + "\\CLSID", RAVLEN_CLSID)
        .Default(RAVLEN_PROGID, kClassHelp)
        .Default(std::string(RAVLEN_PROGID) + "\\CLSID", RAVLEN_CLSID)
        .Default(std::string(RAVLEN_PROGID) + "\\CurVer", RAVLEN_PROGID_VERSION)
        .Default(cls, kClassHelp)
        .Default(cls + "\\ProgID", RAVLEN_PROGID_VERSION)
        .Default(cls + "\\VersionIndependentProgID", RAVLEN_PROGID)
        .Key(cls + "\\Programmable")
        .Default(cls + "\\InprocServer32", path)
        .Set(cls + "\\InprocServer32", "ThreadingModel", "Apartment")
        .Default(cls + "\\TypeLib", RAVLEN_LIBID)
        .Default(cls + "\\Version", kTypeLibVersion)
        // The type library lives in the library itself (RavlenGetTypeInfo).
        .Default(lib, kTypeLibHelp)
        .Default(lib + "\\0\\linux", path)
        .Default(lib + "\\FLAGS", "0")
        .Default(lib + "\\HELPDIR", path.substr(0, path.rfind('/')))
        .Default(InterfaceKey(), kInterfaceName)
        .Default(InterfaceKey() + "\\TypeLib", RAVLEN_LIBID)
        .Set(InterfaceKey() + "\\TypeLib", "Version", kTypeLibVersion);
    return w.Status();
}

bool IsUserCommand(const char* cmdLine) { return cmdLine && ::strcasecmp(cmdLine, "user") == 0; }

}  // namespace

extern "C" {

RAVLEN_API RAVLEN_HRESULT DllRegisterServer(void) { return ToHresult(Register(Root(false))); }

RAVLEN_API RAVLEN_HRESULT DllUnregisterServer(void) { return ToHresult(Unregister(Root(false))); }

RAVLEN_API RAVLEN_HRESULT DllInstall(int install, const char* cmdLine) {
    const ClassesRoot root = Root(IsUserCommand(cmdLine));
    if (!install) return ToHresult(Unregister(root));
    RAVLEN_HRESULT hr = ToHresult(Register(root));
    if (hr != RAVLEN_S_OK) Unregister(root);   // no half registration stays behind
    return hr;
}

}  // extern "C"
