// Failures: every ODBC diagnostic logged, the first kept for the caller, the last error text the
// command-file exchange reports, and the dead-connection check that calls the connection-lost
// hook. Apart because this is the one place a failed call is seen, whatever the caller did.
#include "sql/sql_db_lib.h"

#include <cstring>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "sql/odbc_handle.h"
#include "sql/sql_hooks.h"

namespace {
std::mutex g_stateMutex;
std::string g_lastError;
ConnectionLostHook g_connectionLost;
ConnectWaitHook g_connectWait;
ConnectTryHook g_connectTry;
ConnectSettingsHook g_connectSettings;

constexpr size_t kLastErrorWidth = 251;   // terminator included
}  // namespace

std::string LastSqlError() {
    std::lock_guard lock(g_stateMutex);
    return g_lastError;
}

void SetLastSqlError(const std::string& text) {
    std::lock_guard lock(g_stateMutex);
    g_lastError = text.substr(0, kLastErrorWidth - 1);
}

namespace {

// A hook is set and copied under the state's lock, and called outside it (it may take long).
template <class Hook>
void Install(Hook& slot, Hook hook) {
    std::lock_guard lock(g_stateMutex);
    slot = std::move(hook);
}

template <class Hook>
Hook Held(const Hook& slot) {
    std::lock_guard lock(g_stateMutex);
    return slot;
}

}  // namespace

void SetConnectionLostHook(ConnectionLostHook hook) { Install(g_connectionLost, std::move(hook)); }

void SetConnectWaitHook(ConnectWaitHook hook) { Install(g_connectWait, std::move(hook)); }

void ReportConnectWait(const std::string& lines) {
    if (const ConnectWaitHook hook = Held(g_connectWait)) hook(lines);
}

void SetConnectTryHook(ConnectTryHook hook) { Install(g_connectTry, std::move(hook)); }

void ReportConnectTry(std::chrono::milliseconds left) {
    if (const ConnectTryHook hook = Held(g_connectTry)) hook(left);
}

void SetConnectSettingsHook(ConnectSettingsHook hook) { Install(g_connectSettings, std::move(hook)); }

bool ConnectSettingsChanged(SqlSettings& settings) {
    const ConnectSettingsHook hook = Held(g_connectSettings);
    return hook && hook(settings);
}

void ReportConnectionLost() {
    if (const ConnectionLostHook hook = Held(g_connectionLost)) hook();
}

void ISqlDbLib::LogDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR message[kOdbcMessageSize];
    SQLSMALLINT length = 0;
    std::string last;
    bool any = false;
    m_diag = {};
    for (SQLSMALLINT i = 1;; ++i) {
        std::memset(message, 0, sizeof message);
        SQLRETURN rc = SQLGetDiagRec(handleType, handle, i, state, &native, message, sizeof message, &length);
        if (!SQL_SUCCEEDED(rc)) break;
        // Drivers answer in UTF-8; the log takes 8-bit text.
        last = Utf8ToCp1251(reinterpret_cast<const char*>(message));
        while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
        LogPrint("[SQLManager] (ODBC %s: %s): %s", "error", reinterpret_cast<const char*>(state), last.c_str());
        if (!any) {
            std::string raw = reinterpret_cast<const char*>(message);
            while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
            m_diag = {reinterpret_cast<const char*>(state), static_cast<long>(native), Out(raw)};
        }
        any = true;
    }
    if (any) SetLastSqlError(ErrorText(last));
}

std::string ISqlDbLib::FailureText() const {
    const std::string& message = m_diag.message.empty() ? LastSqlError() : m_diag.message;
    // Drivers break their messages into lines and indent them.
    std::string out;
    for (char c : message) {
        const bool blank = c == '\r' || c == '\n' || c == '\t' || c == ' ';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    constexpr size_t kMost = 500;
    return out.size() > kMost ? out.substr(0, kMost) : out;
}

std::string ISqlDbLib::ErrorText(std::string_view message) const {
    // Named after the database the error came from; the designed SQL Server text for SQL Server.
    return Format("%s error: %.230s", SqlBackendName(m_dialect->Backend()), std::string(message).c_str());
}

void ISqlDbLib::TestConnection() {
    bool dead = !Dbc();
    if (!dead) {
        SQLUINTEGER state = SQL_CD_FALSE;
        SQLRETURN rc = SQLGetConnectAttr(Dbc().Get(), SQL_ATTR_CONNECTION_DEAD, &state, 0, nullptr);
        dead = !SQL_SUCCEEDED(rc) || state == SQL_CD_TRUE;
    }
    if (!dead) return;
    Conn().suspect = true;
    // A trial of settings not yet in use says nothing about the connections the process runs on.
    if (!m_settings.trial) ReportConnectionLost();
}

void ISqlDbLib::NoteFailure() {
    // Connection exceptions (08) and a session the server ended (57P): check before the next use.
    if (m_diag.state.rfind("08", 0) == 0 || m_diag.state.rfind("57P", 0) == 0) Conn().suspect = true;
    TestConnection();
    if (Conn().suspect && m_inTransaction) m_transactionLost = true;
}

bool ISqlDbLib::CheckError(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) return false;
    if (handle == SQL_NULL_HANDLE) return true;
    LogDiagnostics(handleType, handle);
    NoteFailure();
    if (m_inTransaction) m_transactionFailed = true;
    return true;
}
