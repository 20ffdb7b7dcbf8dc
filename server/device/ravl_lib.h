#pragma once
// The optional plug-in library RavlLib. The server start loads it from the absolute path in the
// registry value "RavlLib" under the server's key (CRegConfig::kKey) (string; empty or missing: no plug-in); its
// functions are looked up by name at each use. Without the plug-in (or one of its functions)
// each call below returns false and the caller uses the codes as they come.
#include <string>

#include "server/sql/sql_records.h"

inline constexpr const char* kRavlLibValue = "RavlLib";

class CRavlLib {
public:
    // Loads the plug-in named by the registry; false (and logged) when a path is set but the
    // library cannot be loaded. A missing value is no error.
    static bool Load();
    // Loads the plug-in from an absolute path (tests, and Load).
    static bool LoadFrom(const std::string& absolutePath);
    static void Unload();
    static bool IsLoaded();

    static bool GetRealPlu(const char* code, std::string& out);
    static bool GetRealPluData(const char* code, const double* quantity, PluRecord& record);
    static bool GetRealClientCode(const char* code, std::string& out);
    static bool GetRealClientData(ClientRecord& record);
};
