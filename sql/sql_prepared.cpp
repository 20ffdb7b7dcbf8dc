/*
 * Runs one prepared ODBC statement repeatedly with fresh parameter values. The value setters fill
 * reusable slots in mark order, and Execute binds the slots whose address or kind changed, runs
 * the statement and starts the count over for the next row. The driver reads values from the
 * slots' own memory at execute time, so whatever moves that memory must clear the bound flag.
 * Fetch and GetText then read the open cursor and return false when there is none.
 */
#include "sql/sql_prepared.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "sql/sql_db_lib.h"

// Each failure leaves m_ready false, after which Execute returns false and RowCount returns -1
// without touching the handle.
CSqlPrepared::CSqlPrepared(ISqlDbLib& db, std::string_view text) : m_db(db) {
    if (!db.m_conn || !db.Dbc()) {
        SetLastSqlError("SQL Server error: no database connection");
        return;
    }
    if (!m_stmt.Allocate(db.Dbc().Get())) {
        db.CheckError(SQL_ERROR, SQL_HANDLE_DBC, db.Dbc().Get());
        return;
    }
    const std::string utf8 = db.In(text);
    m_ready = !db.CheckError(SQLPrepare(m_stmt.Get(), OdbcText(utf8), SQL_NTS), SQL_HANDLE_STMT, m_stmt.Get());
}

CSqlPrepared::~CSqlPrepared() = default;

// Slots outlive Execute: the second row gets the first row's slots again, still bound. A changed
// kind needs a new bind because the C and SQL types differ.
CSqlPrepared::Param& CSqlPrepared::NextParam(Kind kind) {
    if (m_next == m_params.size()) {
        // The bound addresses move with the values when the vector grows.
        const Param* before = m_params.data();
        m_params.emplace_back();
        if (m_params.data() != before)
            for (Param& q : m_params) q.bound = false;
    }
    Param& p = m_params[m_next++];
    if (p.kind != kind) p.bound = false;
    p.kind = kind;
    p.null = false;
    return p;
}

void CSqlPrepared::PutText(Param& p, std::string_view utf8) {
    // Grown, never shrunk: a buffer that stays put stays bound.
    if (p.text.size() < utf8.size() + 1) {
        // Doubling keeps rebinds rare: a first text of 5 bytes gets a 64-byte buffer, and a later
        // one of 100 bytes gets max(64, 101, 128) = 128.
        p.text.resize(std::max<size_t>({64, utf8.size() + 1, p.text.size() * 2}));
        p.bound = false;
    }
    std::copy(utf8.begin(), utf8.end(), p.text.begin());
    p.text[utf8.size()] = '\0';
    p.indicator = static_cast<SQLLEN>(utf8.size());
}

CSqlPrepared& CSqlPrepared::Text(std::string_view text) {
    Param& p = NextParam(Kind::Text);
    if (m_db.Utf8Text()) PutText(p, text);
    else PutText(p, Cp1251ToUtf8(text));
    return *this;
}

CSqlPrepared& CSqlPrepared::Timestamp(std::string_view text) {
    PutText(NextParam(Kind::Timestamp), text);
    return *this;
}

CSqlPrepared& CSqlPrepared::Int(long long value) {
    Param& p = NextParam(Kind::Int);
    p.integer = value;
    p.indicator = 0;
    return *this;
}

CSqlPrepared& CSqlPrepared::Double(double value) {
    Param& p = NextParam(Kind::Double);
    p.real = value;
    p.indicator = 0;
    return *this;
}

CSqlPrepared& CSqlPrepared::Null(Kind kind) {
    Param& p = NextParam(kind);
    // Gives a slot that never held text a real buffer, so the bind has a valid address and a
    // nonzero size. It must come before the indicator is set, since PutText writes a length there.
    if ((kind == Kind::Text || kind == Kind::Timestamp) && p.text.empty()) PutText(p, {});
    p.null = true;
    p.indicator = SQL_NULL_DATA;
    return *this;
}

bool CSqlPrepared::BindChanged() {
    // The last mark first: a driver keeps its parameters in an array grown to the highest number.
    for (size_t i = m_next; i-- > 0;) {
        Param& p = m_params[i];
        const auto number = static_cast<SQLUSMALLINT>(i + 1);
        // Bound as it is: its kind and buffer did not change since.
        if (p.bound) continue;
        SQLSMALLINT cType = SQL_C_CHAR, sqlType = SQL_VARCHAR;
        SQLULEN size = 0;
        SQLLEN capacity = 0;
        void* at = nullptr;
        switch (p.kind) {
        case Kind::Int: cType = SQL_C_SBIGINT, sqlType = SQL_BIGINT, at = &p.integer; break;
        case Kind::Double: cType = SQL_C_DOUBLE, sqlType = SQL_DOUBLE, at = &p.real; break;
        case Kind::Timestamp:
            // 19 is the length of "YYYY-MM-DD hh:mm:ss".
            sqlType = SQL_TYPE_TIMESTAMP, at = p.text.data(), size = 19;
            capacity = static_cast<SQLLEN>(p.text.size());
            break;
        case Kind::Text:
            // The size is the buffer's, not the value's, so any later text that fits runs under
            // the same binding; the indicator carries the actual length.
            at = p.text.data(), size = p.text.size(), capacity = static_cast<SQLLEN>(p.text.size());
            break;
        }
        SQLRETURN rc = SQLBindParameter(m_stmt.Get(), number, SQL_PARAM_INPUT, cType, sqlType, size, 0, at, capacity,
                                        &p.indicator);
        if (m_db.CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get())) {
            p.bound = false;
            return false;
        }
        p.bound = true;
    }
    return true;
}

bool CSqlPrepared::Execute() {
    // Reset before any return, so a failed run also drops its values and the next row starts at
    // the first mark.
    const size_t given = std::exchange(m_next, 0);
    if (!m_ready) return false;
    if (m_cursor) {
        SQLFreeStmt(m_stmt.Get(), SQL_CLOSE);
        m_cursor = false;
    }
    // BindChanged takes the number of marks to bind from m_next.
    m_next = given;
    const bool bound = BindChanged();
    m_next = 0;
    if (!bound) return false;
    SQLRETURN rc = SQLExecute(m_stmt.Get());
    if (m_db.CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get())) {
        // The PostgreSQL driver keeps the failed execute's result until the cursor is closed,
        // even past the statement's end.
        SQLFreeStmt(m_stmt.Get(), SQL_CLOSE);
        return false;
    }
    // SQL_NO_DATA here means an UPDATE or DELETE that matched no row: a success that leaves
    // nothing to fetch.
    m_cursor = rc != SQL_NO_DATA;
    return true;
}

long CSqlPrepared::RowCount() {
    SQLLEN count = 0;
    if (!m_ready || !SQL_SUCCEEDED(SQLRowCount(m_stmt.Get(), &count))) return -1;
    return static_cast<long>(count);
}

bool CSqlPrepared::Fetch() {
    if (!m_cursor) return false;
    SQLRETURN rc = SQLFetch(m_stmt.Get());
    if (rc == SQL_NO_DATA || m_db.CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get())) {
        SQLFreeStmt(m_stmt.Get(), SQL_CLOSE);
        m_cursor = false;
        return false;
    }
    return true;
}

bool CSqlPrepared::GetText(int column, std::string& out) {
    out.clear();
    if (!m_cursor) return false;
    char chunk[256];
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(m_stmt.Get(), static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, chunk, sizeof chunk,
                                  &indicator);
        if (rc == SQL_NO_DATA) break;
        if (m_db.CheckError(rc, SQL_HANDLE_STMT, m_stmt.Get()) || indicator == SQL_NULL_DATA) return false;
        const size_t room = sizeof chunk - 1;
        // The indicator holds the length still unread before this call, or SQL_NO_TOTAL. A
        // 600-byte value reports 600, 345 and 90, and adds 255, 255 and 90 bytes.
        out.append(chunk, indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room
                              ? room
                              : static_cast<size_t>(indicator));
        if (rc == SQL_SUCCESS) break;
    }
    // Converted once whole, because a chunk border can split a multi-byte UTF-8 character.
    if (!m_db.Utf8Text()) out = Utf8ToCp1251(out);
    return true;
}
