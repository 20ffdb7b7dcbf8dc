/*
 * Turns values and expressions into SQL text for the statement builders. Text is ended at its
 * first zero byte, cut to its width and only then quoted; a date is normalised before the dialect
 * writes it. Where SQL Server wants another form than the other backends, the function chooses by
 * the dialect's Backend().
 */
#include "server/sql/sql_render.h"

#include "server/sql/sys_time.h"

std::string_view SqlValue(std::string_view value) {
    size_t zero = value.find('\0');
    return zero == std::string_view::npos ? value : value.substr(0, zero);
}

std::string SqlQuote(std::string_view value, size_t width) {
    std::string_view v = SqlValue(value);
    // The width counts bytes before quoting: with width 3, ab'cd is cut to ab' and its quote is
    // doubled afterwards.
    if (v.size() > width) v = v.substr(0, width);
    return QuoteText(v);
}

std::string SqlQuoteOrNull(std::string_view value, size_t width) {
    // A value that begins with a zero byte counts as empty too.
    return SqlValue(value).empty() ? std::string("NULL") : SqlQuote(value, width);
}

std::string SqlTimestamp(const ISqlDialect& dialect, SysTime& date) {
    if (!NormaliseSqlDate(date, true)) return "NULL";
    return dialect.TimestampLiteral(date.year, date.month, date.day, date.hour, date.minute, date.second);
}

std::string SqlAlias(const ISqlDialect& dialect, std::string_view name, std::string_view expr) {
    if (dialect.Backend() == SqlBackend::SqlServer) return std::string(name) + " = " + std::string(expr);
    return std::string(expr) + " AS " + std::string(name);
}

namespace {

// DAY(x), MONTH(x), YEAR(x) as designed on SQL Server; the dialect's date part elsewhere.
std::string DatePart(const ISqlDialect& dialect, const char* name, SqlDatePart part, std::string_view column) {
    if (dialect.Backend() == SqlBackend::SqlServer) return std::string(name) + "(" + std::string(column) + ")";
    return dialect.DatePart(part, column);
}

}  // namespace

std::string SqlDay(const ISqlDialect& dialect, std::string_view column) {
    return DatePart(dialect, "DAY", SqlDatePart::Day, column);
}

std::string SqlMonth(const ISqlDialect& dialect, std::string_view column) {
    return DatePart(dialect, "MONTH", SqlDatePart::Month, column);
}

std::string SqlYear(const ISqlDialect& dialect, std::string_view column) {
    return DatePart(dialect, "YEAR", SqlDatePart::Year, column);
}

std::string SqlUpdateFrom(const ISqlDialect& dialect, std::string_view table, std::string_view set,
                          std::string_view source, std::string_view alias, std::string_view on) {
    std::string t(table), s(set), src(source), a(alias), o(on);
    if (dialect.Backend() == SqlBackend::SqlServer)
        return "UPDATE " + t + " SET " + s + " FROM " + t + " INNER JOIN " + src + " AS " + a + " ON " + o;
    std::string prefix = t + ".";
    // Turns "plu.q = plu.q + h.q" into "q = plu.q + h.q". Only a prefix at the very start is
    // dropped, so `set` should hold a single assignment.
    if (s.compare(0, prefix.size(), prefix) == 0) s.erase(0, prefix.size());
    return "UPDATE " + t + " SET " + s + " FROM " + src + " AS " + a + " WHERE " + o;
}
