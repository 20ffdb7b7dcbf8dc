/*
 * Runs single statements with bound values on a given connection and reads sums back as exact
 * integers. QueryUnits starts its query through RunSql, which closes the cursor and clears the old
 * text before binding, then parses each fetched text into a 128-bit value. UnitsOf builds the SQL
 * side of the same scheme, turning a value into whole units before it is summed. Errors leave as
 * CDBException, with the cursor closed first.
 */
#include "manager/data/sql_statements.h"

void FailSql(ISqlDbLib& db, const char* what) {
    db.CloseCursor();
    const std::string last = LastSqlError();
    throw CDBException(last.empty() ? std::string(what) : last);
}

void RunSql(ISqlDbLib& db, const SqlFragment& statement) {
    db.CloseCursor();
    db.ClearSql();
    db.AppendSql(statement.sql);
    BindValues(db, statement.params);
    if (!db.Execute()) FailSql(db, "SQL statement failed");
}

std::string UnitsOf(const std::string& expression, int scale) {
    // With scale 2 the expression is multiplied by 100, so 12.34 becomes 1234; scale 0 multiplies
    // by 1. The expression gets no brackets of its own.
    return "CAST(ROUND(" + expression + " * 1" + std::string(static_cast<size_t>(scale), '0') + ", 0) AS BIGINT)";
}

namespace {

// A whole number as the database writes one ("-123", "123.0" from a driver that adds a point).
bool ParseUnits(const std::string& text, ExactUnits& value) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+')) ++i;
    const size_t first = i;
    ExactUnits v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (i - first >= 38) return false;   // beyond what 128 bits hold
        v = v * 10 + (text[i] - '0');
    }
    if (i == first) return false;
    // Only zeros may follow the point: "123.0" gives 123, while "123.5" stops at the 5 and fails
    // the length check below.
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] == '0'; ++i) {
        }
    }
    if (i != text.size()) return false;
    value = negative ? -v : v;
    return true;
}

}  // namespace

std::vector<std::vector<ExactUnits>> QueryUnits(ISqlDbLib& db, const SqlFragment& query, int columns) {
    RunSql(db, query);
    std::vector<std::vector<ExactUnits>> rows;
    std::string text;
    while (db.Fetch()) {
        std::vector<ExactUnits>& row = rows.emplace_back(columns, 0);
        for (int c = 0; c < columns; ++c) {
            // The row was created with zeros, so skipping a value leaves its 0.
            if (!db.GetText(c + 1, text) || text.empty()) continue;   // NULL: no rows summed
            if (!ParseUnits(text, row[c])) {
                db.CloseCursor();
                throw CDBException("Сумма не является целым числом: " + text);
            }
        }
    }
    db.CloseCursor();
    return rows;
}
