// One statement: its text, the bound parameters, execute, the fetch of bound and whole columns
// with the conversion of text between the caller's code page and UTF-8, and transactions.
// Apart because these are the calls every query of the server and the manager goes through.
#include "sql/sql_db_lib.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "sql/odbc_handle.h"
#include "sql/stall_cut.h"
#include "sql/statement_buffers.h"

// The handle owners free the statement, the connection and the environment, in that order; a
// pooled connection goes back to the pool, a transaction left open rolled back.
ISqlDbLib::~ISqlDbLib() {
    // The watch goes before the connection closes: a cut never reaches another's socket.
    if (m_cutBy) m_cutBy->Detach();
    m_held = false;
    if (!m_pooled || !m_conn) return;
    if (m_inTransaction) Rollback();
    Unlease();
}

// ---------------------------------------------------------------- statement text

std::string ISqlDbLib::In(std::string_view text) const { return m_utf8 ? std::string(text) : Cp1251ToUtf8(text); }
std::string ISqlDbLib::Out(std::string_view text) const { return m_utf8 ? std::string(text) : Utf8ToCp1251(text); }

void ISqlDbLib::ClearSql() {
    m_sql.clear();
    m_overflow = false;
    if (!m_params.empty() && Stmt()) SQLFreeStmt(Stmt().Get(), SQL_RESET_PARAMS);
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
        SQLRETURN rc = SQLBindParameter(Stmt().Get(), number, SQL_PARAM_INPUT, p->cType, p->sqlType, size, 0, value, capacity,
                                        &p->indicator);
        if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) return false;
    }
    return true;
}

// ---------------------------------------------------------------- execute and fetch

namespace {
// Whether running the statement again on a fresh connection cannot apply anything twice:
// - the server ended the session (PostgreSQL's administrator or crash shutdown, as a restart
//   does), so the statement's own transaction was rolled back;
// - the link failed (a connection exception) under a statement that only reads.
bool SafeToRunAgain(const std::string& state, std::string_view sql) {
    if (state == "57P01" || state == "57P02") return true;
    if (state.rfind("08", 0) != 0) return false;
    size_t start = sql.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || sql.size() - start < 7) return false;
    std::string head(sql.substr(start, 7));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head != "SELECT ") return false;
    std::string upper(sql);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find(" INTO ") == std::string::npos;
}
}  // namespace

bool ISqlDbLib::Execute() {
    if (m_sql.empty()) return false;
    const CStallCut::Waiting waiting(m_stallCut.get());
    m_rowCount = 0;
    // A connection that cannot be opened was reported by the connect's own checks.
    if (!Lease()) return false;
    const bool ok = RunHere();
    if (!ok) {
        Unlease();
        return false;
    }
    m_blockState = 0;
    // A statement without a result set is over: its connection goes back at once.
    SQLSMALLINT columns = 0;
    if (m_pooled && !m_inTransaction && Stmt()) {
        // Read first: a driver may forget the count once asked about columns.
        const long count = GetRowCount();
        if (SQL_SUCCEEDED(SQLNumResultCols(Stmt().Get(), &columns)) && columns == 0) {
            m_rowCount = count;
            Unlease();
        }
    }
    return true;
}

bool ISqlDbLib::RunHere() {
    CheckBeforeUse();
    if (!Stmt()) return false;
    if (m_overflow) {
        SetLastSqlError(ErrorText("statement text too long"));
        return false;
    }
    if (!BindParams()) return false;
    std::string text = In(m_sql);
    SQLRETURN rc = SQLExecDirect(Stmt().Get(), OdbcText(text), SQL_NTS);
    Conn().lastUse = std::chrono::steady_clock::now();
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) return true;
    LogDiagnostics(SQL_HANDLE_STMT, Stmt().Get());
    // One try of a caller's wait is not made again here: the caller's next try is.
    if (!m_inTransaction && !m_settings.oneTry && SafeToRunAgain(m_diag.state, m_sql) && Renew()) {
        // Once, on the fresh connection.
        if (!BindParams()) return false;
        rc = SQLExecDirect(Stmt().Get(), OdbcText(text), SQL_NTS);
        Conn().lastUse = std::chrono::steady_clock::now();
        return !CheckError(rc, SQL_HANDLE_STMT, Stmt().Get());
    }
    NoteFailure();
    return false;
}

bool ISqlDbLib::ExecuteSql(std::string_view text) {
    ClearSql();
    AppendSql(text);
    return Execute();
}

void ISqlDbLib::CloseCursor() {
    if (Stmt()) {
        CheckError(SQLFreeStmt(Stmt().Get(), SQL_CLOSE), SQL_HANDLE_STMT, Stmt().Get());
        CheckError(SQLFreeStmt(Stmt().Get(), SQL_UNBIND), SQL_HANDLE_STMT, Stmt().Get());
        CheckError(SQLFreeStmt(Stmt().Get(), SQL_RESET_PARAMS), SQL_HANDLE_STMT, Stmt().Get());
    }
    EndBlock();
    m_shadows.clear();
    m_direct.clear();
    m_params.clear();
    Unlease();
}

void ISqlDbLib::BindColumn(int column, SQLSMALLINT cType, SQLLEN capacity, void* target, SQLLEN* indicator) {
    if (!Lease() || !Stmt()) return;
    // Binding anew in the middle of a cursor goes on row by row: the block points at the old ones.
    if (m_block) {
        SQLFreeStmt(Stmt().Get(), SQL_UNBIND);
        EndBlock();
        for (auto& s : m_shadows)
            SQLBindCol(Stmt().Get(), static_cast<SQLUSMALLINT>(s->column), SQL_C_CHAR, s->buffer.data(),
                       static_cast<SQLLEN>(s->buffer.size()), &s->length);
        for (const Direct& d : m_direct)
            SQLBindCol(Stmt().Get(), static_cast<SQLUSMALLINT>(d.column), d.cType, d.target, d.capacity, d.indicator);
    }
    std::erase_if(m_shadows, [column](const auto& s) { return s->column == column; });
    std::erase_if(m_direct, [column](const Direct& d) { return d.column == column; });
    if (cType != SQL_C_CHAR || m_utf8 || capacity <= 0 || !target) {
        SQLRETURN rc = SQLBindCol(Stmt().Get(), static_cast<SQLUSMALLINT>(column), cType, target, capacity, indicator);
        if (!CheckError(rc, SQL_HANDLE_STMT, Stmt().Get()) && target) m_direct.push_back({column, cType, capacity, target, indicator});
        return;
    }
    auto shadow = std::make_unique<Shadow>();
    shadow->column = column;
    shadow->capacity = capacity;
    shadow->target = static_cast<char*>(target);
    shadow->indicator = indicator;
    // A code page 1251 character takes at most three bytes in UTF-8.
    shadow->buffer.resize(static_cast<size_t>(capacity) * 3 + 1);
    SQLRETURN rc = SQLBindCol(Stmt().Get(), static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, shadow->buffer.data(),
                              static_cast<SQLLEN>(shadow->buffer.size()), &shadow->length);
    if (!CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) m_shadows.push_back(std::move(shadow));
}

namespace {
// Bytes of one value of a fixed-size C type; 0 for types a block does not carry.
size_t FixedWidth(SQLSMALLINT cType) {
    switch (cType) {
    case SQL_C_SLONG: case SQL_C_ULONG: case SQL_C_LONG: case SQL_C_FLOAT: return 4;
    case SQL_C_SSHORT: case SQL_C_USHORT: case SQL_C_SHORT: return 2;
    case SQL_C_STINYINT: case SQL_C_UTINYINT: case SQL_C_TINYINT: case SQL_C_BIT: return 1;
    case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_DOUBLE: return 8;
    case SQL_C_TYPE_DATE: return sizeof(SQL_DATE_STRUCT);
    case SQL_C_TYPE_TIME: return sizeof(SQL_TIME_STRUCT);
    case SQL_C_TYPE_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
    default: return 0;
    }
}

// Text of one 8-bit column handed to the caller: cut to its buffer, the indicator the full length.
void HandOver(char* target, SQLLEN capacity, SQLLEN* indicator, std::string_view got) {
    // Plain ASCII (numbers, codes, dates) is the same in both encodings.
    bool ascii = std::all_of(got.begin(), got.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string converted;
    if (!ascii) converted = Utf8ToCp1251(got);
    std::string_view text = ascii ? got : std::string_view(converted);
    size_t keep = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(target, text.data(), keep);
    target[keep] = '\0';
    if (indicator) *indicator = static_cast<SQLLEN>(text.size());
}
}  // namespace

bool ISqlDbLib::StartBlock() {
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(Stmt().Get(), &count)) || count <= 0 ||
        m_shadows.size() + m_direct.size() != static_cast<size_t>(count))
        return false;
    auto block = std::make_unique<Block>();
    block->columns.resize(static_cast<size_t>(count));
    std::vector<bool> seen(static_cast<size_t>(count), false);
    auto place = [&](int column) -> Block::Column* {
        if (column < 1 || column > count || seen[static_cast<size_t>(column - 1)]) return nullptr;
        seen[static_cast<size_t>(column - 1)] = true;
        return &block->columns[static_cast<size_t>(column - 1)];
    };
    for (auto& s : m_shadows) {
        Block::Column* c = place(s->column);
        if (!c) return false;
        c->shadow = s.get();
        c->width = s->buffer.size();
    }
    for (const Direct& d : m_direct) {
        Block::Column* c = place(d.column);
        if (!c) return false;
        c->direct = &d;
        c->width = (d.cType == SQL_C_CHAR || d.cType == SQL_C_BINARY) ? static_cast<size_t>(std::max<SQLLEN>(0, d.capacity))
                                                                     : FixedWidth(d.cType);
        if (c->width == 0) return false;
    }
    SQLHSTMT st = Stmt().Get();
    for (size_t i = 0; i < block->columns.size(); ++i) {
        Block::Column& c = block->columns[i];
        c.data.resize(c.width * Block::kRows);
        c.lengths.resize(Block::kRows);
        const SQLSMALLINT cType = c.shadow ? SQLSMALLINT(SQL_C_CHAR) : c.direct->cType;
        if (!SQL_SUCCEEDED(SQLBindCol(st, static_cast<SQLUSMALLINT>(i + 1), cType, c.data.data(), static_cast<SQLLEN>(c.width),
                                      c.lengths.data())))
            return false;
    }
    m_block = std::move(block);
    if (!SQL_SUCCEEDED(SQLSetStmtAttr(st, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &m_block->fetched, 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(Block::kRows), 0))) {
        // Back to the caller's own bindings, row by row.
        EndBlock();
        for (auto& s : m_shadows)
            SQLBindCol(st, static_cast<SQLUSMALLINT>(s->column), SQL_C_CHAR, s->buffer.data(),
                       static_cast<SQLLEN>(s->buffer.size()), &s->length);
        for (const Direct& d : m_direct)
            SQLBindCol(st, static_cast<SQLUSMALLINT>(d.column), d.cType, d.target, d.capacity, d.indicator);
        return false;
    }
    return true;
}

void ISqlDbLib::EndBlock() {
    if (m_block && Stmt()) {
        SQLSetStmtAttr(Stmt().Get(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
        SQLSetStmtAttr(Stmt().Get(), SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    }
    m_block.reset();
    m_blockState = -1;
}

void ISqlDbLib::CopyBlockRow(size_t row) {
    for (Block::Column& c : m_block->columns) {
        const SQLLEN length = c.lengths[row];
        const char* value = c.data.data() + row * c.width;
        if (c.shadow) {
            Shadow& s = *c.shadow;
            if (length == SQL_NULL_DATA) {
                s.target[0] = '\0';
                if (s.indicator) *s.indicator = SQL_NULL_DATA;
            } else {
                HandOver(s.target, s.capacity, s.indicator, std::string_view(value, strnlen(value, c.width)));
            }
            continue;
        }
        const Direct& d = *c.direct;
        if (d.indicator) *d.indicator = length;
        if (length != SQL_NULL_DATA) std::memcpy(d.target, value, c.width);
    }
}

void ISqlDbLib::ConvertShadows() {
    for (auto& s : m_shadows) {
        if (s->length == SQL_NULL_DATA) {
            s->target[0] = '\0';
            if (s->indicator) *s->indicator = SQL_NULL_DATA;
            continue;
        }
        HandOver(s->target, s->capacity, s->indicator, std::string_view(s->buffer.data(), std::strlen(s->buffer.data())));
    }
}

bool ISqlDbLib::Fetch() {
    m_fetchFailed = false;
    const CStallCut::Waiting waiting(m_stallCut.get());
    if (!Stmt()) return false;
    if (m_blockState == 0) m_blockState = StartBlock() ? 1 : -1;
    if (m_blockState == 1) {
        if (m_block->next < m_block->fetched) {
            CopyBlockRow(m_block->next++);
            return true;
        }
        m_block->fetched = 0;
        SQLRETURN rc = SQLFetch(Stmt().Get());
        if (rc == SQL_NO_DATA || (SQL_SUCCEEDED(rc) && m_block->fetched == 0)) {
            Unlease();
            return false;
        }
        if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) {
            m_fetchFailed = true;
            Unlease();
            return false;
        }
        m_block->next = 0;
        CopyBlockRow(m_block->next++);
        return true;
    }
    SQLRETURN rc = SQLFetch(Stmt().Get());
    // A cursor read to its end (or failed) needs its connection no longer.
    if (rc == SQL_NO_DATA) {
        Unlease();
        return false;
    }
    if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) {
        m_fetchFailed = true;
        Unlease();
        return false;
    }
    ConvertShadows();
    return true;
}

void ISqlDbLib::GetData(SQLLEN capacity, void* target, SQLLEN* indicator) {
    if (!Stmt()) return;
    SQLRETURN rc = SQLGetData(Stmt().Get(), 20, SQL_C_BINARY, target, capacity, indicator);
    CheckError(rc, SQL_HANDLE_STMT, Stmt().Get());
}

bool ISqlDbLib::GetChunks(int column, SQLSMALLINT cType, std::string& out) {
    out.clear();
    if (!Stmt()) return false;
    char chunk[4096];
    const size_t terminator = cType == SQL_C_CHAR ? 1 : 0;
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(Stmt().Get(), static_cast<SQLUSMALLINT>(column), cType, chunk, sizeof chunk, &indicator);
        if (rc == SQL_NO_DATA) return true;
        if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) return false;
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
    if (!Stmt()) return m_rowCount;
    SQLLEN count = 0;
    if (!SQL_SUCCEEDED(SQLRowCount(Stmt().Get(), &count))) return -1;
    return static_cast<long>(count);
}

// ---------------------------------------------------------------- transactions

bool ISqlDbLib::BeginTransaction() {
    if (m_held) {
        ++m_heldDepth;
        return true;
    }
    // Transactions do not nest: a second BEGIN would end the first one's connection lease (SQLite
    // refuses it) or silently join it (autocommit already off). The caller's mistake is refused
    // here, the open transaction left as it was.
    if (m_inTransaction) {
        WriteLog("[SQLManager] Транзакция не начата: соединение уже в транзакции");
        SetLastSqlError(ErrorText("a transaction is already open on this connection"));
        return false;
    }
    if (!Lease()) return false;
    CheckBeforeUse();
    if (!Dbc()) return false;
    // A held transaction begins as a plain one: a work that only reads takes no write lock.
    const std::string writing = m_holding && !m_dialect->BeginWriting().empty() ? "BEGIN" : m_dialect->BeginWriting();
    const bool own = !writing.empty();
    if (own) {
        m_inTransaction = SQL_SUCCEEDED(RunTransactionText(writing, false));
    } else {
        SQLRETURN rc = SQLSetConnectAttr(Dbc().Get(), SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER);
        m_inTransaction = !CheckError(rc, SQL_HANDLE_DBC, Dbc().Get());
    }
    // Only a transaction that began is ended by a statement of its own.
    m_ownTransaction = own && m_inTransaction;
    m_transactionFailed = false;
    if (!m_inTransaction) Unlease();
    return m_inTransaction;
}

bool ISqlDbLib::EndTransaction(SQLSMALLINT completion) {
    // Nothing began (a BEGIN that failed): there is nothing to end, and a ROLLBACK or COMMIT sent
    // anyway would fail and cost the connection.
    if (!m_inTransaction) return completion == SQL_ROLLBACK;
    m_inTransaction = false;
    const bool own = std::exchange(m_ownTransaction, false);
    // A session lost inside the transaction took its work with it: a driver that answers the
    // COMMIT of a dead link with success must not make that work look stored.
    const bool lost = std::exchange(m_transactionLost, false);
    if (!Dbc()) return false;
    const auto rollBack = [&] {
        if (own) return void(RunTransactionText("ROLLBACK", true));
        SQLEndTran(SQL_HANDLE_DBC, Dbc().Get(), SQL_ROLLBACK);
        SQLSetConnectAttr(Dbc().Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
    };
    if (lost && completion == SQL_COMMIT) {
        rollBack();
        SetLastSqlError(ErrorText("the connection was lost inside the transaction"));
        DiscardConnection();
        return false;
    }
    // The first failure names the cause (a full disk) and is logged once; what the driver says
    // after it is its consequence, and not logged: the rollback of a transaction whose statement
    // failed (SQLite has ended it by itself: "no transaction is active"), and turning autocommit
    // back on after a failed end (which the driver does by another COMMIT).
    const bool cleanUp = std::exchange(m_transactionFailed, false) && completion == SQL_ROLLBACK;
    bool ok = false;
    std::string cause;
    if (own) {
        ok = SQL_SUCCEEDED(RunTransactionText(completion == SQL_COMMIT ? "COMMIT" : "ROLLBACK", cleanUp));
        cause = ok ? std::string() : LastSqlError();
    } else {
        const SQLRETURN end = SQLEndTran(SQL_HANDLE_DBC, Dbc().Get(), completion);
        ok = cleanUp ? SQL_SUCCEEDED(end) : !CheckError(end, SQL_HANDLE_DBC, Dbc().Get());
        cause = ok ? std::string() : LastSqlError();
        SQLRETURN rc = SQLSetConnectAttr(Dbc().Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                         SQL_IS_UINTEGER);
        ok = (cleanUp || !ok ? SQL_SUCCEEDED(rc) : !CheckError(rc, SQL_HANDLE_DBC, Dbc().Get())) && ok;
    }
    if (!cause.empty()) SetLastSqlError(cause);
    if (!ok) {
        // The driver's idea of the transaction no longer matches the database's: SQLite ends a
        // transaction by itself on a full disk, and a driver that still thinks one open runs the
        // next ones without BEGIN, each statement stored on its own while their COMMIT fails.
        // Whatever the database did, nothing of this transaction stays, and the connection goes.
        rollBack();
        DiscardConnection();
        if (!cause.empty()) SetLastSqlError(cause);
    }
    return ok;
}

SQLRETURN ISqlDbLib::RunTransactionText(const std::string& text, bool quiet) {
    OdbcStmt statement;
    if (!statement.Allocate(Dbc().Get())) return SQL_ERROR;
    std::string utf8 = In(text);
    const SQLRETURN rc = SQLExecDirect(statement.Get(), OdbcText(utf8), SQL_NTS);
    if (!quiet) CheckError(rc, SQL_HANDLE_STMT, statement.Get());
    return rc;
}

void ISqlDbLib::DiscardConnection() {
    if (m_pooled) {
        Conn().discard = true;   // closed when given back (Unlease)
        return;
    }
    // Closing ends whatever the session still held open.
    Renew();
}

bool ISqlDbLib::Commit() {
    if (m_held) {
        if (m_heldDepth > 0) --m_heldDepth;
        return !m_heldDoomed;
    }
    const bool ok = EndTransaction(SQL_COMMIT);
    Unlease();
    return ok;
}

bool ISqlDbLib::Rollback() {
    if (m_held) {
        if (m_heldDepth > 0) --m_heldDepth;
        m_heldDoomed = true;
        return true;
    }
    const bool ok = EndTransaction(SQL_ROLLBACK);
    Unlease();
    return ok;
}

bool ISqlDbLib::HoldTransaction() {
    if (m_held) return false;
    m_holding = true;
    const bool begun = BeginTransaction();
    m_holding = false;
    if (!begun) return false;
    m_held = true;
    m_heldDepth = 0;
    m_heldDoomed = false;
    return true;
}

bool ISqlDbLib::EndHeldTransaction(bool commit) {
    if (!m_held) return false;
    m_held = false;
    if (commit && !m_heldDoomed) return Commit();
    return Rollback();
}
