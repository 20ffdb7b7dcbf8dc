// One statement: its text, the bound parameters, execute, the fetch of bound and whole columns
// with the conversion of text between the caller's code page and UTF-8, and transactions.
// Apart because these are the calls every query of the server and the manager goes through.
#include "sql/sql_db_lib.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "sql/odbc_handle.h"
#include "sql/statement_buffers.h"

// The handle owners free the statement, the connection and the environment, in that order.
ISqlDbLib::~ISqlDbLib() = default;

// ---------------------------------------------------------------- statement text

std::string ISqlDbLib::In(std::string_view text) const { return m_utf8 ? std::string(text) : Cp1251ToUtf8(text); }
std::string ISqlDbLib::Out(std::string_view text) const { return m_utf8 ? std::string(text) : Utf8ToCp1251(text); }

void ISqlDbLib::ClearSql() {
    m_sql.clear();
    m_overflow = false;
    if (!m_params.empty() && m_stmt) SQLFreeStmt(m_stmt.Get(), SQL_RESET_PARAMS);
    m_params.clear();
}

void ISqlDbLib::Overflow() {
    if (!m_overflow) WriteLog(kCrtErrorText);
    m_overflow = true;
}

void ISqlDbLib::AppendSql(const char* text) {
    if (text) AppendSql(std::string_view(text));
}

void ISqlDbLib::AppendSql(std::string_view text) {
    if (m_sql.size() + text.size() > static_cast<size_t>(kTextSize - 1)) {
        Overflow();
        return;
    }
    m_sql.append(text);
}

int ISqlDbLib::AppendFormat(const char* fmt, ...) {
    if (!fmt) return 0;
    va_list ap;
    va_start(ap, fmt);
    std::string piece = VFormat(fmt, ap);
    va_end(ap);
    if (m_sql.size() + piece.size() > static_cast<size_t>(kTextSize - 1)) {
        Overflow();
        return 0;
    }
    m_sql += piece;
    return static_cast<int>(piece.size());
}

// ---------------------------------------------------------------- parameters

void ISqlDbLib::BindText(std::string_view text) {
    auto p = std::make_unique<Param>();
    p->data = In(text);
    p->indicator = static_cast<SQLLEN>(p->data.size());
    m_params.push_back(std::move(p));
}

void ISqlDbLib::BindInt(long long value) {
    auto p = std::make_unique<Param>();
    p->cType = SQL_C_SBIGINT;
    p->sqlType = SQL_BIGINT;
    p->integer = value;
    m_params.push_back(std::move(p));
}

void ISqlDbLib::BindDouble(double value) {
    auto p = std::make_unique<Param>();
    p->cType = SQL_C_DOUBLE;
    p->sqlType = SQL_DOUBLE;
    p->real = value;
    m_params.push_back(std::move(p));
}

void ISqlDbLib::BindBinary(const void* data, size_t size) {
    auto p = std::make_unique<Param>();
    p->cType = SQL_C_BINARY;
    p->sqlType = SQL_LONGVARBINARY;
    p->data.assign(static_cast<const char*>(data), size);
    p->indicator = static_cast<SQLLEN>(size);
    m_params.push_back(std::move(p));
}

void ISqlDbLib::BindNull() {
    auto p = std::make_unique<Param>();
    p->indicator = SQL_NULL_DATA;
    m_params.push_back(std::move(p));
}

bool ISqlDbLib::BindParams() {
    SQLUSMALLINT number = 0;
    for (auto& p : m_params) {
        ++number;
        SQLPOINTER value = nullptr;
        SQLULEN size = 0;
        SQLLEN capacity = 0;
        switch (p->cType) {
        case SQL_C_SBIGINT: value = &p->integer; break;
        case SQL_C_DOUBLE: value = &p->real; break;
        default:
            value = p->data.data();
            size = std::max<SQLULEN>(1, p->data.size());
            capacity = static_cast<SQLLEN>(p->data.size());
            break;
        }
        SQLRETURN rc = SQLBindParameter(m_stmt.Get(), number, SQL_PARAM_INPUT, p->cType, p->sqlType, size, 0, value, capacity,
                                        &p->indicator);
        if (CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get())) return false;
    }
    return true;
}

// ---------------------------------------------------------------- execute and fetch

bool ISqlDbLib::Execute() {
    if (m_sql.empty() || !m_stmt) return false;
    if (m_overflow) {
        SetLastSqlError("SQL Server error: statement text too long");
        return false;
    }
    if (!BindParams()) return false;
    std::string text = In(m_sql);
    SQLRETURN rc = SQLExecDirect(m_stmt.Get(), OdbcText(text), SQL_NTS);
    return !CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get());
}

bool ISqlDbLib::ExecuteSql(std::string_view text) {
    ClearSql();
    AppendSql(text);
    return Execute();
}

void ISqlDbLib::CloseCursor() {
    if (!m_stmt) return;
    CheckError(SQLFreeStmt(m_stmt.Get(), SQL_CLOSE), SQL_HANDLE_STMT, m_stmt.Get());
    CheckError(SQLFreeStmt(m_stmt.Get(), SQL_UNBIND), SQL_HANDLE_STMT, m_stmt.Get());
    CheckError(SQLFreeStmt(m_stmt.Get(), SQL_RESET_PARAMS), SQL_HANDLE_STMT, m_stmt.Get());
    m_shadows.clear();
    m_params.clear();
}

void ISqlDbLib::BindColumn(int column, SQLSMALLINT cType, SQLLEN capacity, void* target, SQLLEN* indicator) {
    if (!m_stmt) return;
    if (cType != SQL_C_CHAR || m_utf8 || capacity <= 0 || !target) {
        SQLRETURN rc = SQLBindCol(m_stmt.Get(), static_cast<SQLUSMALLINT>(column), cType, target, capacity, indicator);
        CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get());
        return;
    }
    std::erase_if(m_shadows, [column](const auto& s) { return s->column == column; });
    auto shadow = std::make_unique<Shadow>();
    shadow->column = column;
    shadow->capacity = capacity;
    shadow->target = static_cast<char*>(target);
    shadow->indicator = indicator;
    // A code page 1251 character takes at most three bytes in UTF-8.
    shadow->buffer.resize(static_cast<size_t>(capacity) * 3 + 1);
    SQLRETURN rc = SQLBindCol(m_stmt.Get(), static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, shadow->buffer.data(),
                              static_cast<SQLLEN>(shadow->buffer.size()), &shadow->length);
    if (!CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get())) m_shadows.push_back(std::move(shadow));
}

void ISqlDbLib::ConvertShadows() {
    for (auto& s : m_shadows) {
        if (s->length == SQL_NULL_DATA) {
            s->target[0] = '\0';
            if (s->indicator) *s->indicator = SQL_NULL_DATA;
            continue;
        }
        std::string_view got(s->buffer.data(), std::strlen(s->buffer.data()));
        // Plain ASCII (numbers, codes, dates) is the same in both encodings.
        bool ascii = std::all_of(got.begin(), got.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        std::string converted;
        if (!ascii) converted = Utf8ToCp1251(got);
        std::string_view text = ascii ? got : std::string_view(converted);
        size_t keep = std::min(text.size(), static_cast<size_t>(s->capacity - 1));
        std::memcpy(s->target, text.data(), keep);
        s->target[keep] = '\0';
        if (s->indicator) *s->indicator = static_cast<SQLLEN>(text.size());
    }
}

bool ISqlDbLib::Fetch() {
    if (!m_stmt) return false;
    SQLRETURN rc = SQLFetch(m_stmt.Get());
    if (rc == SQL_NO_DATA) return false;
    if (CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get())) return false;
    ConvertShadows();
    return true;
}

void ISqlDbLib::GetData(SQLLEN capacity, void* target, SQLLEN* indicator) {
    if (!m_stmt) return;
    SQLRETURN rc = SQLGetData(m_stmt.Get(), 20, SQL_C_BINARY, target, capacity, indicator);
    CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get());
}

bool ISqlDbLib::GetChunks(int column, SQLSMALLINT cType, std::string& out) {
    out.clear();
    if (!m_stmt) return false;
    char chunk[4096];
    const size_t terminator = cType == SQL_C_CHAR ? 1 : 0;
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(m_stmt.Get(), static_cast<SQLUSMALLINT>(column), cType, chunk, sizeof chunk, &indicator);
        if (rc == SQL_NO_DATA) return true;
        if (CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get())) return false;
        if (indicator == SQL_NULL_DATA) return false;
        size_t room = sizeof chunk - terminator;
        size_t got = (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room) ? room
                                                                                         : static_cast<size_t>(indicator);
        out.append(chunk, got);
        if (rc == SQL_SUCCESS) return true;
    }
}

bool ISqlDbLib::GetText(int column, std::string& out) {
    if (!GetChunks(column, SQL_C_CHAR, out)) return false;
    out = Out(out);
    return true;
}

bool ISqlDbLib::GetBinary(int column, std::vector<uint8_t>& out) {
    std::string bytes;
    bool ok = GetChunks(column, SQL_C_BINARY, bytes);
    out.assign(bytes.begin(), bytes.end());
    return ok;
}

long ISqlDbLib::GetRowCount() {
    if (!m_stmt) return 0;
    SQLLEN count = 0;
    if (!SQL_SUCCEEDED(SQLRowCount(m_stmt.Get(), &count))) return -1;
    return static_cast<long>(count);
}

// ---------------------------------------------------------------- transactions

bool ISqlDbLib::BeginTransaction() {
    if (!m_dbc) return false;
    SQLRETURN rc = SQLSetConnectAttr(m_dbc.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                     SQL_IS_UINTEGER);
    return !CheckError(rc, SQL_HANDLE_DBC, m_dbc.Get());
}

bool ISqlDbLib::EndTransaction(SQLSMALLINT completion) {
    if (!m_dbc) return false;
    bool ok = !CheckError(SQLEndTran(SQL_HANDLE_DBC, m_dbc.Get(), completion), SQL_HANDLE_DBC, m_dbc.Get());
    SQLRETURN rc = SQLSetConnectAttr(m_dbc.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                     SQL_IS_UINTEGER);
    return !CheckError(rc, SQL_HANDLE_DBC, m_dbc.Get()) && ok;
}

bool ISqlDbLib::Commit() { return EndTransaction(SQL_COMMIT); }
bool ISqlDbLib::Rollback() { return EndTransaction(SQL_ROLLBACK); }
