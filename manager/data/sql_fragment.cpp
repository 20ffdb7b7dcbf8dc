/*
 * Builds pieces of SQL whose values travel beside the text as bound parameters, and rewrites LIKE
 * patterns into the form each backend matches. TextMatch and the two filter dialog functions meet
 * in MatchOn, which takes the backend's operator and adds the NULL branch; the dialog functions
 * convert UTF-8 to 1251 on the way in and back on the way out. Parameters are matched by position,
 * so text and values must grow together, and ExecuteBound binds them in that order.
 */
#include "manager/data/sql_fragment.h"

#include <cctype>

#include "common/format.h"
#include "common/text.h"

SqlFragment SqlFragment::And(const SqlFragment& a, const SqlFragment& b) {
    // An empty side must not leave a dangling AND. A side with an OR at its top level needs its
    // own parentheses, because AND binds tighter.
    if (a.empty()) return b;
    if (b.empty()) return a;
    SqlFragment out{a.sql + " AND " + b.sql, a.params};
    out.params.insert(out.params.end(), b.params.begin(), b.params.end());
    return out;
}

SqlFragment& SqlFragment::Put(SqlValue value) {
    // A null goes into the text and adds no parameter, so placeholders and values stay equal in
    // number: 1, null, 2 give "?NULL?" with two values.
    if (value.kind == SqlValue::Kind::Null) {
        sql += "NULL";
        return *this;
    }
    sql += "?";
    params.push_back(std::move(value));
    return *this;
}

SqlFragment FromCondition(const CSqlCondition& condition) {
    SqlFragment out{condition.text, {}};
    for (const std::string& p : condition.params) out.params.push_back(SqlValue::Text(Utf8ToCp1251(p)));
    return out;
}

namespace {

SqlFragment MatchOn(const ISqlDialect& dialect, const std::string& col, std::string_view pattern, bool wildcards);

CSqlCondition InUtf8(const SqlFragment& f) {
    CSqlCondition out;
    out.text = Cp1251ToUtf8(f.sql);
    for (const SqlValue& v : f.params) out.params.push_back(Cp1251ToUtf8(v.text));
    return out;
}

}  // namespace

CSqlCondition TextMatchCondition(const ISqlDialect& dialect, const std::string& column, const std::string& utf8Pattern,
                                 bool wildcards) {
    return InUtf8(TextMatch(dialect, Utf8ToCp1251(column), Utf8ToCp1251(utf8Pattern), wildcards));
}

CSqlCondition TextMatchOn(const ISqlDialect& dialect, const std::string& columnSql, const std::string& utf8Pattern) {
    // The column is already SQL, so this skips TextMatch, whose ColumnRef would render it as an
    // identifier a second time.
    return InUtf8(MatchOn(dialect, Utf8ToCp1251(columnSql), Utf8ToCp1251(utf8Pattern), true));
}

void BindValues(ISqlDbLib& db, const std::vector<SqlValue>& params) {
    for (const SqlValue& v : params) {
        switch (v.kind) {
        case SqlValue::Kind::Null: db.BindNull(); break;
        case SqlValue::Kind::Int: db.BindInt(v.integer); break;
        case SqlValue::Kind::Double: db.BindDouble(v.real); break;
        case SqlValue::Kind::Text: db.BindText(v.text); break;
        case SqlValue::Kind::Binary: db.BindBinary(v.text.data(), v.text.size()); break;
        }
    }
}

bool ExecuteBound(ISqlDbLib& db, const std::string& sql, const std::vector<SqlValue>& params) {
    db.CloseCursor();
    db.ClearSql();
    db.AppendSql(sql);
    BindValues(db, params);
    return db.Execute();
}

namespace {

bool HasTwoCases(char c) { return Upper1251(c) != Lower1251(c); }

// The two cases of a letter inside a class, upper first: "[Мм]".
std::string CaseClass(char c) { return std::string("[") + Upper1251(c) + Lower1251(c) + "]"; }

}  // namespace

std::string LikeToGlob(std::string_view like, bool wildcards) {
    std::string out;
    for (char c : like) {
        // Wildcards are tested before GLOB's own special characters, which are put in a class to
        // stand for themselves: "М_5*%" becomes "[Мм]?5[*]*".
        if (wildcards && c == '%')
            out += '*';
        else if (wildcards && c == '_')
            out += '?';
        else if (c == '*' || c == '?' || c == '[')
            out += std::string("[") + c + "]";
        else if (HasTwoCases(c))
            out += CaseClass(c);
        else
            out += c;
    }
    return out;
}

std::string LikeToRegex(std::string_view like, bool wildcards) {
    // The ~ operator finds a match anywhere in the text, so the anchors make the pattern cover all
    // of it: "5.0%" becomes "^5\.0.*$".
    std::string out = "^";
    for (char c : like) {
        // isalnum is undefined for a negative char, which a 1251 Cyrillic letter is where char is
        // signed.
        unsigned char u = static_cast<unsigned char>(c);
        if (wildcards && c == '%')
            out += ".*";
        else if (wildcards && c == '_')
            out += '.';
        else if (HasTwoCases(c))
            out += CaseClass(c);
        // Escaping an alphanumeric would make it a class escape (\d ...): only the others.
        else if (u < 0x80 && !std::isalnum(u))
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "$";
}

bool LikeMatchesEmpty(std::string_view like, bool wildcards) {
    // With an empty set the first character is already outside it, so only "" passes; with
    // wildcards on, "%%" passes and "%_" does not.
    return like.find_first_not_of(wildcards ? "%" : "") == std::string_view::npos;
}

std::string LikeToSqlServer(std::string_view like, bool wildcards) {
    if (wildcards) return std::string(like);
    std::string out;
    // "50%" becomes "50[%]", a class of one character that matches a plain percent sign.
    for (char c : like) {
        if (c == '%' || c == '_' || c == '[')
            out += std::string("[") + c + "]";
        else
            out += c;
    }
    return out;
}

namespace {

SqlFragment MatchOnValue(const ISqlDialect& dialect, const std::string& col, std::string_view pattern, bool wildcards) {
    switch (dialect.Backend()) {
    case SqlBackend::Sqlite: return {col + " GLOB ?", {SqlValue::Text(LikeToGlob(pattern, wildcards))}};
    // A numeric search column (price) is matched by its text, as SQL Server's LIKE converts it.
    case SqlBackend::PostgreSql:
        return {"CAST(" + col + " AS text) ~ ?", {SqlValue::Text(LikeToRegex(pattern, wildcards))}};
    case SqlBackend::SqlServer: break;
    }
    return {col + " LIKE ?", {SqlValue::Text(LikeToSqlServer(pattern, wildcards))}};
}

// A NULL text (older rows, other programs) is matched as the empty text it stands for. Only a
// pattern that matches the empty text gets the NULL branch: any other keeps the plain condition
// an index can serve.
SqlFragment MatchOn(const ISqlDialect& dialect, const std::string& col, std::string_view pattern, bool wildcards) {
    SqlFragment match = MatchOnValue(dialect, col, pattern, wildcards);
    if (!LikeMatchesEmpty(pattern, wildcards)) return match;
    // The parentheses keep the OR together when And joins this to another condition. The column
    // appears twice but the placeholder once, so the parameters stay as they were.
    match.sql = "(" + col + " IS NULL OR " + match.sql + ")";
    return match;
}

}  // namespace

SqlFragment TextMatch(const ISqlDialect& dialect, std::string_view column, std::string_view pattern, bool wildcards) {
    return MatchOn(dialect, ColumnRef(dialect, column), pattern, wildcards);
}

std::string ColumnRef(const ISqlDialect& dialect, std::string_view name) {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return dialect.Ident(name);
    return dialect.Ident(name.substr(0, dot)) + "." + dialect.Ident(name.substr(dot + 1));
}

std::string PaddedOrder(const ISqlDialect& dialect, std::string_view column, int width) {
    std::string c(column);
    // In width 6, "42" gets four spaces and "100" three, so 42 sorts first. The width must cover
    // the longest code, since SPACE of a negative number is NULL.
    if (dialect.Backend() == SqlBackend::SqlServer) return Format("SPACE(%d-LEN(%s))+%s", width, c.c_str(), c.c_str());
    std::string ref = ColumnRef(dialect, column);
    // These are two sort terms: a DESC added after them would turn only the second.
    return "length(" + ref + "), " + ref;
}
