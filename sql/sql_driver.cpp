// The choice of the ODBC driver among the installed ones. Apart because it needs no connection:
// it runs before one exists, on an environment of its own.
#include "sql/sql_db_lib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "sql/odbc_handle.h"

// A configured name is returned as it is, with no lookup. Otherwise the drivers whose description
// starts with "SQL " compete by their DriverODBCVer attribute; the name stays empty when the
// environment fails or none qualifies.
std::string FindSqlDriver(const std::string& configuredDriver) {
    if (!configuredDriver.empty()) return configuredDriver;
    std::string name;
    double best = 0.0;
    OdbcEnv env;
    if (!env.Allocate(SQL_NULL_HANDLE)) return name;
    if (SQL_SUCCEEDED(SQLSetEnvAttr(env.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        SQLCHAR description[256];
        SQLCHAR attributes[1024];
        SQLSMALLINT descriptionLength = 0, attributesLength = 0;
        while (SQL_SUCCEEDED(SQLDrivers(env.Get(), SQL_FETCH_NEXT, description, sizeof description, &descriptionLength,
                                        attributes, sizeof attributes, &attributesLength))) {
            const char* desc = reinterpret_cast<const char*>(description);
            if (std::strncmp(desc, "SQL ", 4) != 0 || attributesLength <= 0 || attributes[0] == 0) continue;
            const char* p = reinterpret_cast<const char*>(attributes);
            // The attributes are zero-terminated "key=value" strings closed by an empty one. The
            // reported length can exceed the buffer when the list was cut, so it is clamped to
            // 1023.
            const char* end = p + std::min<size_t>(attributesLength, sizeof attributes - 1);
            while (p < end && *p) {
                const char* eq = std::strchr(p, '=');
                if (std::strstr(p, "DriverODBCVer") && eq) {
                    double version = std::strtod(eq + 1, nullptr);
                    // Strictly greater: among equal versions the first one listed stays. "03.80"
                    // reads as 3.8 and beats "03.51"; text that is no number reads as 0 and cannot
                    // win.
                    if (version > best) {
                        best = version;
                        name = Utf8ToCp1251(desc);
                    }
                }
                p += std::strlen(p) + 1;
            }
        }
    }
    return name;
}

