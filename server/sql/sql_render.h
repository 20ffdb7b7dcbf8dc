#pragma once
// Value and expression pieces of the server's statements on top of the dialect: a text value
// always reaches a statement between single quotes with its embedded quotes doubled, so no value
// can change what a statement does.
#include <string>
#include <string_view>

#include "sql/sql_dialect.h"
#include "server/sql/sys_time.h"

// A value's text as it reaches a statement: up to its first zero byte.
std::string_view SqlValue(std::string_view value);
inline std::string_view SqlValue(const char* value) { return value ? std::string_view(value) : std::string_view(); }
// 'value' with embedded single quotes doubled. The value is cut to `width` bytes before quoting,
// so a cut never splits a doubled quote.
std::string SqlQuote(std::string_view value, size_t width = std::string_view::npos);
// NULL for an empty value, else SqlQuote.
std::string SqlQuoteOrNull(std::string_view value, size_t width = std::string_view::npos);

// The timestamp literal of a date ("{ts 'YYYY-MM-DD hh:mm:ss'}" on SQL Server), or NULL for a
// date the calendar does not have; normalises the caller's record as FormatSqlTimestamp does.
std::string SqlTimestamp(const ISqlDialect& dialect, SysTime& date);
// "name = expr" on SQL Server, "expr AS name" elsewhere.
std::string SqlAlias(const ISqlDialect& dialect, std::string_view name, std::string_view expr);
// DAY(col), MONTH(col), YEAR(col) and their equivalents.
std::string SqlDay(const ISqlDialect& dialect, std::string_view column);
std::string SqlMonth(const ISqlDialect& dialect, std::string_view column);
std::string SqlYear(const ISqlDialect& dialect, std::string_view column);
// UPDATE target SET assignments with a joined source:
//   UPDATE t SET t.a = ... FROM t INNER JOIN src AS s ON cond      (SQL Server, as designed)
//   UPDATE t SET a = ... FROM src AS s WHERE cond                   (PostgreSQL, SQLite)
// `set` is the SQL Server form ("plu.q = plu.q + h.q"); the target's prefix is dropped from the
// assigned column elsewhere.
std::string SqlUpdateFrom(const ISqlDialect& dialect, std::string_view table, std::string_view set,
                          std::string_view source, std::string_view alias, std::string_view on);
