#pragma once
// A statement prepared once and run many times with new values: the bulk loads, where building
// and parsing a text per row would cost more than the rows themselves. It has a statement handle
// of its own on the connection its ISqlDbLib holds, so several of them (an UPDATE, its INSERT)
// take turns without preparing again.
//
// A pooled ISqlDbLib keeps its connection only inside a transaction: make the statement after
// BeginTransaction and destroy it before Commit or Rollback.
//
// Values bind to the '?' marks in order, anew before each Execute; their buffers are bound once
// and rebound only when a value's kind changes or a text outgrows its buffer.
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/odbc_handle.h"

class ISqlDbLib;

class CSqlPrepared {
public:
    // What a NULL stands for: the drivers type a parameter, so a NULL goes as its column's kind.
    enum class Kind { Text, Int, Double, Timestamp };

    // Prepares text on db's connection; Ready() tells whether it worked (failures are logged and
    // leave LastSqlError as a failed statement does).
    CSqlPrepared(ISqlDbLib& db, std::string_view text);
    ~CSqlPrepared();
    CSqlPrepared(const CSqlPrepared&) = delete;
    CSqlPrepared& operator=(const CSqlPrepared&) = delete;

    bool Ready() const { return m_ready; }

    // The next mark's value. Text is 8-bit (or UTF-8 when db has SetUtf8Text); a timestamp is
    // its text "YYYY-MM-DD hh:mm:ss".
    CSqlPrepared& Text(std::string_view text);
    CSqlPrepared& Int(long long value);
    CSqlPrepared& Double(double value);
    CSqlPrepared& Timestamp(std::string_view text);
    CSqlPrepared& Null(Kind kind);

    // Runs with the values given since the last Execute. A query's rows are read with Fetch
    // and GetText; the cursor closes at the next Execute.
    bool Execute();
    // Rows changed by the last Execute.
    long RowCount();
    bool Fetch();
    // A column of the current row (from 1) as text; false for NULL or a failure.
    bool GetText(int column, std::string& out);

private:
    struct Param {
        Kind kind = Kind::Text;
        bool null = false;
        std::vector<char> text;   // UTF-8 value, the bound buffer
        long long integer = 0;
        double real = 0;
        SQLLEN indicator = 0;
        // Bound with its present kind and buffer: a change of either unbinds it.
        bool bound = false;
    };
    Param& NextParam(Kind kind);
    void PutText(Param& p, std::string_view utf8);
    bool BindChanged();

    ISqlDbLib& m_db;
    OdbcStmt m_stmt;
    bool m_ready = false;
    bool m_cursor = false;
    std::vector<Param> m_params;
    size_t m_next = 0;
};
