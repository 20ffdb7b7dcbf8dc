#pragma once
// A piece of SQL with '?' placeholders and the values that fill them, in order, typed: the data
// layer's form of a condition or statement. The filter dialog hands its conditions over as
// CSqlCondition (sql_condition.h: UTF-8 text values); the recordsets turn them into this form.
// Either way a value typed by a user is always bound, never pasted into the statement text.
//
// Text values are in the connection's caller encoding (8-bit 1251 for the data layer).
#include <string>
#include <string_view>
#include <vector>

#include "manager/data/sql_condition.h"
#include "sql/sql_db_lib.h"

struct SqlValue {
    enum class Kind { Null, Int, Double, Text, Binary };
    Kind kind = Kind::Null;
    long long integer = 0;
    double real = 0;
    std::string text;

    static SqlValue Null() { return {}; }
    static SqlValue Int(long long v) { return {Kind::Int, v, 0, {}}; }
    static SqlValue Double(double v) { return {Kind::Double, 0, v, {}}; }
    static SqlValue Text(std::string v) { return {Kind::Text, 0, 0, std::move(v)}; }
    static SqlValue Binary(std::string bytes) { return {Kind::Binary, 0, 0, std::move(bytes)}; }
    friend bool operator==(const SqlValue&, const SqlValue&) = default;
};

struct SqlFragment {
    std::string sql;  // without WHERE; '?' for each parameter
    std::vector<SqlValue> params;

    bool empty() const { return sql.empty(); }
    // "a AND b" with the parameters of both in order; either side may be empty.
    static SqlFragment And(const SqlFragment& a, const SqlFragment& b);
    // Appends text / a value: "?" with the value bound, or NULL for a null value.
    SqlFragment& Add(std::string_view text) {
        sql += text;
        return *this;
    }
    SqlFragment& Put(SqlValue value);
};

// The filter dialog's condition (UTF-8 text values) in the data layer's form (8-bit text).
SqlFragment FromCondition(const CSqlCondition& condition);

// Binds the values on the connection, in order (after ClearSql/AppendSql, before Execute).
void BindValues(ISqlDbLib& db, const std::vector<SqlValue>& params);
// One statement with its values bound, any open cursor closed first; its result (if any) is left
// open for Fetch. False when it fails.
bool ExecuteBound(ISqlDbLib& db, const std::string& sql, const std::vector<SqlValue>& params);
inline bool ExecuteBound(ISqlDbLib& db, const SqlFragment& statement) {
    return ExecuteBound(db, statement.sql, statement.params);
}

// Case-insensitive match of a text column against a LIKE pattern ('%' any run, '_' one
// character), Cyrillic included, on every backend. SQL Server's default collation does this
// for LIKE itself; SQLite's LIKE folds ASCII only and PostgreSQL's LIKE folds nothing, so there
// the pattern is turned into GLOB (SQLite) or a regular expression (PostgreSQL) in which every
// letter is a class of its two cases ("мол%" -> "[Мм][Оо][Лл]*"). The pattern is always bound.
// wildcards false: '%' and '_' in the pattern are plain characters. A NULL column counts as the
// empty text: a pattern that matches it ("%", "") matches NULL too.
SqlFragment TextMatch(const ISqlDialect& dialect, std::string_view column, std::string_view pattern,
                       bool wildcards = true);

// TextMatch for the filter dialog: column and pattern in UTF-8, the condition in its form.
CSqlCondition TextMatchCondition(const ISqlDialect& dialect, const std::string& column, const std::string& utf8Pattern,
                                 bool wildcards = true);

// TextMatchCondition on a column already written as the dialect writes it (a filter dialog's).
CSqlCondition TextMatchOn(const ISqlDialect& dialect, const std::string& columnSql, const std::string& utf8Pattern);

// The pattern forms TextMatch binds (8-bit 1251 in, 8-bit 1251 out), exposed for tests.
std::string LikeToGlob(std::string_view like, bool wildcards);
std::string LikeToRegex(std::string_view like, bool wildcards);
std::string LikeToSqlServer(std::string_view like, bool wildcards);
// Whether the pattern matches the empty text (nothing but '%' when wildcards are on).
bool LikeMatchesEmpty(std::string_view like, bool wildcards);

// A column reference: "plu" or "table.column", each part rendered as the dialect's identifier.
std::string ColumnRef(const ISqlDialect& dialect, std::string_view name);

// Order of codes right-aligned in a field of width characters (shorter codes first, equal lengths
// as text): SQL Server's designed "SPACE(w-LEN(c))+c"; elsewhere "length(c), c".
std::string PaddedOrder(const ISqlDialect& dialect, std::string_view column, int width);
