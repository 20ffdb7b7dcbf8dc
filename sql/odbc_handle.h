#pragma once
// Owner of one ODBC handle: freed at destruction or reset, so no early return of a connect can
// leak an environment, connection or statement. A connection handle is disconnected before it
// is freed (the driver manager refuses to free a connected one).
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <utility>

template <SQLSMALLINT Type>
class OdbcHandle {
public:
    OdbcHandle() = default;
    ~OdbcHandle() { Reset(); }
    OdbcHandle(OdbcHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, SQL_NULL_HANDLE)) {}
    OdbcHandle& operator=(OdbcHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            m_handle = std::exchange(other.m_handle, SQL_NULL_HANDLE);
        }
        return *this;
    }
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;

    // Allocates a new handle under parent (SQL_NULL_HANDLE for an environment), releasing the
    // one held; on failure nothing is held.
    bool Allocate(SQLHANDLE parent) {
        Reset();
        SQLHANDLE handle = SQL_NULL_HANDLE;
        if (!SQL_SUCCEEDED(SQLAllocHandle(Type, parent, &handle))) return false;
        m_handle = handle;
        return true;
    }

    SQLHANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != SQL_NULL_HANDLE; }

    void Reset() {
        if (m_handle == SQL_NULL_HANDLE) return;
        if constexpr (Type == SQL_HANDLE_DBC) SQLDisconnect(m_handle);
        SQLFreeHandle(Type, m_handle);
        m_handle = SQL_NULL_HANDLE;
    }

private:
    SQLHANDLE m_handle = SQL_NULL_HANDLE;
};

using OdbcEnv = OdbcHandle<SQL_HANDLE_ENV>;
using OdbcDbc = OdbcHandle<SQL_HANDLE_DBC>;
using OdbcStmt = OdbcHandle<SQL_HANDLE_STMT>;

// ODBC takes text arguments as non-const SQLCHAR* although it never writes them.
inline SQLCHAR* OdbcText(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// Room for one diagnostic message.
inline constexpr SQLSMALLINT kOdbcMessageSize = 2048;
