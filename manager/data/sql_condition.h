#pragma once
// A piece of SQL with '?' placeholders and the values that fill them, in order. The manager's
// filters (the filter dialog's conditions, the find dialog's search, the base filters of the
// tables) travel in this form, so a value typed by a user is always bound, never pasted into
// the statement text.
//
// Text values are in the connection's caller encoding (8-bit 1251 for the data layer).
#include <string>
#include <string_view>
#include <vector>

#include "server/core/sql_db_lib.h"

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

struct SqlCondition {
    std::string sql;                 // without WHERE; '?' for each parameter
    std::vector<SqlValue> params;

    bool empty() const { return sql.empty(); }
    // "a AND b" with the parameters of both in order; either side may be empty.
    static SqlCondition And(const SqlCondition& a, const SqlCondition& b);
    // Appends text / a value: "?" with the value bound, or NULL for a null value.
    SqlCondition& Add(std::string_view text) { sql += text; return *this; }
    SqlCondition& Put(SqlValue value);
};

// Binds the values on the connection, in order (after ClearSql/AppendSql, before Execute).
void BindValues(ISqlDbLib& db, const std::vector<SqlValue>& params);

// Case-insensitive match of a text column against a LIKE pattern ('%' any run, '_' one
// character), Cyrillic included, on every backend. SQL Server's default collation does this
// for LIKE itself; SQLite's LIKE folds ASCII only and PostgreSQL's LIKE folds nothing, so there
// the pattern is turned into GLOB (SQLite) or a regular expression (PostgreSQL) in which every
// letter is a class of its two cases ("мол%" -> "[Мм][Оо][Лл]*"). The pattern is always bound.
// wildcards false: '%' and '_' in the pattern are plain characters.
SqlCondition TextMatch(const ISqlDialect& dialect, std::string_view column, std::string_view pattern,
                       bool wildcards = true);

// The pattern forms TextMatch binds (8-bit 1251 in, 8-bit 1251 out), exposed for tests.
std::string LikeToGlob(std::string_view like, bool wildcards);
std::string LikeToRegex(std::string_view like, bool wildcards);
std::string LikeToSqlServer(std::string_view like, bool wildcards);

// A column reference: "plu" or "table.column", each part rendered as the dialect's identifier.
std::string ColumnRef(const ISqlDialect& dialect, std::string_view name);

// Order of codes right-aligned in a field of width characters (shorter codes first, equal lengths
// as text): SQL Server's designed "SPACE(w-LEN(c))+c"; elsewhere "length(c), c".
std::string PaddedOrder(const ISqlDialect& dialect, std::string_view column, int width);

// A WHERE condition whose outside values travel as bound parameters: `text` holds one "?" per
// entry of `params`, in order. Filter dialogs build it from what the user typed; the recordset
// joins it with its base filter and binds the parameters, so nothing a user types changes what
// the statement does. Texts are UTF-8, as the database holds them.
struct CSqlCondition {
    std::string text;
    std::vector<std::string> params;

    bool Empty() const { return text.empty(); }

    // Joins another condition with " AND " (nothing is added when it is empty).
    void And(const CSqlCondition& other)
    {
        if (other.Empty())
            return;
        if (!text.empty())
            text += " AND ";
        text += other.text;
        params.insert(params.end(), other.params.begin(), other.params.end());
    }

    void Clear()
    {
        text.clear();
        params.clear();
    }
};
