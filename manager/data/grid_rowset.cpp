#include "manager/data/grid_rowset.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/money.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "manager/data/kept_work.h"

CGridRowset::CGridRowset(ISqlDbLib& db) : m_pageDb(db), m_db(&db) {}

// The map's worker stops with it, or finishes its statement alone.
CGridRowset::~CGridRowset() = default;

// ---------------------------------------------------------------- statements

void CGridRowset::Fail(const char* what) const {
    std::string last = LastSqlError();
    throw CDBException(last.empty() ? std::string(what) : last);
}

void CGridRowset::Run(const std::string& sql, const std::vector<SqlValue>& params) {
    if (!ExecuteBound(*m_db, sql, params)) {
        m_db->CloseCursor();
        Fail("SQL statement failed");
    }
}

std::string CGridRowset::KeyRef() const { return ColumnRef(Dialect(), m_columns.at(0).name); }

std::string CGridRowset::SelectList() const {
    std::string list;
    for (const RowsetColumn& c : m_columns) {
        if (!list.empty()) list += ", ";
        list += ColumnRef(Dialect(), c.name);
    }
    return list;
}

SqlFragment CGridRowset::WhereFilter() const {
    SqlFragment cond = m_condition;
    if (m_nSearchColumn >= 0 && m_nSearchColumn < static_cast<int>(m_arrSearchColumn.size()))
        cond = TextMatch(Dialect(), m_arrSearchColumn[m_nSearchColumn], m_strPattern);
    return SqlFragment::And(cond, BaseFilter());
}

SqlFragment CGridRowset::CurrentFilter() const {
    SqlFragment out = WhereFilter();
    if (!m_having.empty()) {
        out.sql += " HAVING " + m_having.sql;
        out.params.insert(out.params.end(), m_having.params.begin(), m_having.params.end());
    }
    return out;
}

SqlFragment CGridRowset::SelectOverFilter(const std::string& what) const {
    SqlFragment filter = CurrentFilter();
    SqlFragment out{"SELECT " + what + " FROM " + m_strSource, SourceParams()};
    if (!filter.empty()) {
        out.sql += " WHERE " + filter.sql;
        out.params.insert(out.params.end(), filter.params.begin(), filter.params.end());
    }
    return out;
}

SqlFragment CGridRowset::GetCountSQL() const { return SelectOverFilter("COUNT(*)"); }

long long CGridRowset::Count(const std::string& sql, const std::vector<SqlValue>& params) {
    Run(sql, params);
    std::string text;
    bool ok = m_db->Fetch() && m_db->GetText(1, text);
    m_db->CloseCursor();
    if (!ok) Fail("COUNT failed");
    return std::strtoll(text.c_str(), nullptr, 10);
}

long CGridRowset::CountRows() {
    SqlFragment count = GetCountSQL();
    return static_cast<long>(Count(count.sql, count.params));
}

// ---------------------------------------------------------------- reading

bool ParseSqlTimestamp(std::string_view text, SqlTimestamp& ts) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string t(text);
    int n = std::sscanf(t.c_str(), "%d-%d-%d%*[ T]%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n < 3) return false;
    ts = SqlTimestamp{static_cast<int16_t>(y),
                      static_cast<uint16_t>(mo),
                      static_cast<uint16_t>(d),
                      static_cast<uint16_t>(h),
                      static_cast<uint16_t>(mi),
                      static_cast<uint16_t>(s),
                      0};
    return true;
}

void CGridRowset::ReadRow(RowValues& row) {
    row.assign(m_columns.size(), FieldValue{});
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const RowsetColumn& c = m_columns[i];
        FieldValue& v = row[i];
        int col = static_cast<int>(i) + 1;
        if (c.kind == FieldKind::Binary) {
            v.null = !m_db->GetBinary(col, v.bin);
            if (c.width > 0 && v.bin.size() > static_cast<size_t>(c.width)) v.bin.resize(c.width);
            continue;
        }
        std::string text;
        v.null = !m_db->GetText(col, text);
        if (v.null) continue;
        switch (c.kind) {
        case FieldKind::Int: v.i = std::strtoll(text.c_str(), nullptr, 10); break;
        case FieldKind::Byte: v.i = std::strtoll(text.c_str(), nullptr, 10) & 0xFF; break;
        case FieldKind::Double: v.d = std::strtod(text.c_str(), nullptr); break;
        // A text longer than its slot is cut, as a truncated bulk fetch would leave it.
        case FieldKind::Text: v.s = text.substr(0, c.width > 0 ? c.width - 1 : text.size()); break;
        case FieldKind::Timestamp: v.null = !ParseSqlTimestamp(text, v.ts); break;
        case FieldKind::Binary: break;
        }
    }
}

// ---------------------------------------------------------------- order and seek

namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits at the commas outside parentheses and quotes; false on unbalanced text.
bool SplitTopLevel(std::string_view text, std::vector<std::string>& parts) {
    int depth = 0;
    char quote = 0;
    size_t begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '[') quote = ']';
        else if (c == '(') ++depth;
        else if (c == ')' && --depth < 0) return false;
        else if (c == ',' && depth == 0) {
            parts.push_back(TrimBlanks(text.substr(begin, i - begin)));
            begin = i + 1;
        }
    }
    if (quote || depth) return false;
    parts.push_back(TrimBlanks(text.substr(begin)));
    return true;
}

// The trailing word of a term when it is a whole word.
bool EndsWithWord(const std::string& term, std::string_view word) {
    if (term.size() <= word.size()) return false;
    size_t at = term.size() - word.size();
    return EqualNoCase(std::string_view(term).substr(at), word) && !IsIdentChar(term[at - 1]);
}

// "a", "[a]", "t.a", "\"t\".\"a\"": the parts, unquoted; false for anything else.
bool IdentifierParts(std::string_view text, std::vector<std::string>& parts) {
    size_t i = 0;
    while (i < text.size()) {
        std::string part;
        if (text[i] == '"' || text[i] == '[') {
            char close = text[i] == '"' ? '"' : ']';
            size_t end = text.find(close, i + 1);
            if (end == std::string_view::npos) return false;
            part = std::string(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            while (i < text.size() && IsIdentChar(text[i])) part += text[i++];
            if (part.empty()) return false;
        }
        parts.push_back(std::move(part));
        if (i == text.size()) break;
        if (text[i] != '.') return false;
        ++i;
    }
    return !parts.empty() && parts.size() <= 2;
}

}  // namespace

bool CGridRowset::ParseOrder() {
    if (m_parsed && m_parsedSort == m_strSort) return m_orderOk;
    m_parsed = true;
    m_parsedSort = m_strSort;
    m_terms.clear();
    m_orderOk = false;
    std::vector<std::string> parts;
    if (!TrimBlanks(m_strSort).empty() && !SplitTopLevel(m_strSort, parts)) return false;
    for (std::string& part : parts) {
        SortTerm t;
        if (EndsWithWord(part, "DESC")) {
            t.desc = true;
            part = TrimBlanks(part.substr(0, part.size() - 4));
        } else if (EndsWithWord(part, "ASC")) {
            part = TrimBlanks(part.substr(0, part.size() - 3));
        }
        // An explicit NULL placement or collation would have to be mirrored: not reversed here.
        if (part.empty() || EndsWithWord(part, "FIRST") || EndsWithWord(part, "LAST") ||
            EndsWithWord(part, "DESC") || EndsWithWord(part, "ASC"))
            return false;
        t.expr = part;
        // A bound column, or the length of one (the padded code orders).
        const RowsetColumn* column = nullptr;
        std::vector<std::string> ident;
        bool length = part.size() > 8 && EqualNoCase(std::string_view(part).substr(0, 7), "length(") &&
                      part.back() == ')';
        if (IdentifierParts(length ? std::string_view(part).substr(7, part.size() - 8) : std::string_view(part), ident))
            for (const RowsetColumn& c : m_columns) {
                std::string_view name = c.name;
                size_t dot = name.find('.');
                std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
                if (!EqualNoCase(last, ident.back())) continue;
                if (ident.size() == 2 && dot != std::string_view::npos && !EqualNoCase(name.substr(0, dot), ident[0]))
                    continue;
                column = &c;
                break;
            }
        if (length) {
            t.kind = FieldKind::Int;
            t.known = true;
            t.length = true;
            t.nullable = !column || column->nullable;
        } else if (column && column->kind != FieldKind::Binary) {
            t.kind = column->kind == FieldKind::Byte ? FieldKind::Int : column->kind;
            t.known = true;
            t.nullable = column->nullable;
        }
        m_terms.push_back(std::move(t));
    }
    m_orderOk = true;
    return true;
}

bool CGridRowset::CanSeek() {
    if (!ParseOrder() || m_columns.empty() || m_columns[0].kind != FieldKind::Int) return false;
    for (const SortTerm& t : m_terms)
        if (!t.known) return false;
    return true;
}

std::string CGridRowset::OrderBy(bool backward, size_t first) const {
    std::string out;
    for (size_t i = first; i < m_terms.size(); ++i)
        out += m_terms[i].expr + (m_terms[i].desc != backward ? " DESC, " : ", ");
    return out + KeyRef() + (backward ? " DESC" : "");
}

// Sort values are read back exactly: SQLite would print a real with 15 digits only.
std::string CGridRowset::HiddenColumn(const SortTerm& t) const {
    if (t.kind == FieldKind::Double && Dialect().Backend() == SqlBackend::Sqlite)
        return "CASE WHEN " + t.expr + " IS NULL THEN NULL ELSE printf('%!.17g', " + t.expr + ") END";
    return t.expr;
}

// PostgreSQL compares a bound text with a numeric or timestamp column only through a cast; the
// text is the server's own, so the cast is exact.
std::string CGridRowset::ValueMark(const SortTerm& t) const {
    if (Dialect().Backend() == SqlBackend::PostgreSql) {
        if (t.kind == FieldKind::Double) return "CAST(? AS numeric)";
        if (t.kind == FieldKind::Timestamp) return "CAST(? AS timestamp)";
    }
    return "?";
}

SqlValue CGridRowset::BoundaryValue(const SortTerm& t, const std::string& text) const {
    switch (t.kind) {
    case FieldKind::Int:
    case FieldKind::Byte: return SqlValue::Int(std::strtoll(text.c_str(), nullptr, 10));
    case FieldKind::Double:
        if (Dialect().Backend() == SqlBackend::PostgreSql) return SqlValue::Text(text);
        return SqlValue::Double(std::strtod(text.c_str(), nullptr));
    default: return SqlValue::Text(text);
    }
}

// Terms that all ascend and hold no NULL compare as one row value with the key: an index on
// the order (the goods list's expression index) then serves the range from its start, not only
// from the first term's value.
bool CGridRowset::RowValueSeek(const Boundary& b) const {
    return Dialect().Backend() != SqlBackend::SqlServer && !m_terms.empty() &&
           std::all_of(m_terms.begin(), m_terms.end(), [](const SortTerm& t) { return !t.desc && !t.nullable; }) &&
           std::none_of(b.values.begin(), b.values.end(), [](const SqlValue& v) { return v.kind == SqlValue::Kind::Null; });
}

// SQLite serves a row-value range on an index led by an expression only as far as the
// expression: from the middle of the goods list it would walk every code of the same length.
// Split at the first term, each step is one range on the index: the same length with the rest
// past the boundary, then the codes of the lengths beyond it.
bool CGridRowset::SplitSeek(const Boundary& b) const {
    return Dialect().Backend() == SqlBackend::Sqlite && !m_terms.empty() && m_terms[0].length && RowValueSeek(b);
}

// The rows after the boundary in the order (backward: before it), as nested comparisons term
// by term. NULLs sort where the backend puts them: first on SQLite and SQL Server, last on
// PostgreSQL, and the other way round for a descending term. The first term also gets a plain
// range condition of its own, which an index on it can serve.
void CGridRowset::AppendSeek(SqlFragment& out, const Boundary& b, bool inclusive, bool backward) const {
    const bool nullsLow = Dialect().Backend() != SqlBackend::PostgreSql;
    struct Parts {
        std::string op;
        bool nullsFirst;
    };
    // A term that cannot be NULL needs no NULL branches, which would keep an index from serving
    // the range (a NULL found all the same is placed where the backend puts it).
    auto parts = [&](const SortTerm& t, const SqlValue& v) {
        bool desc = t.desc != backward;
        bool null = v.kind == SqlValue::Kind::Null;
        return Parts{desc ? "<" : ">", (!t.nullable && !null) || nullsLow != desc};
    };
    // The row value lets an index serve the range; the conditions below stay exact either way.
    if (RowValueSeek(b)) {
        std::string terms, marks;
        for (size_t i = 0; i < m_terms.size(); ++i) {
            terms += m_terms[i].expr + ", ";
            marks += ValueMark(m_terms[i]) + ", ";
            out.params.push_back(b.values[i]);
        }
        out.Add("(" + terms + KeyRef() + ") " + (backward ? "<" : ">") + (inclusive ? "= (" : " (") + marks + "?)");
        out.params.push_back(SqlValue::Int(b.key));
        // PostgreSQL compares a row value by the operators it orders by, so the row value alone
        // is exact; the conditions below would only lead its planner, near the end of the list,
        // to a bitmap scan of every row to the end and a sort.
        if (Dialect().Backend() == SqlBackend::PostgreSql) return;
        out.Add(" AND ");
    }
    if (!m_terms.empty()) {
        const SortTerm& t = m_terms[0];
        const SqlValue& v = b.values[0];
        Parts p = parts(t, v);
        if (v.kind != SqlValue::Kind::Null) {
            out.Add(p.nullsFirst ? "" : "(").Add(t.expr + " " + p.op + "= " + ValueMark(t));
            out.params.push_back(v);
            out.Add(p.nullsFirst ? " AND " : " OR " + t.expr + " IS NULL) AND ");
        } else if (!p.nullsFirst) {
            out.Add(t.expr + " IS NULL AND ");
        }
    }
    std::string closing;
    for (size_t i = 0; i < m_terms.size(); ++i) {
        const SortTerm& t = m_terms[i];
        const SqlValue& v = b.values[i];
        Parts p = parts(t, v);
        out.Add("(");
        if (v.kind == SqlValue::Kind::Null) {
            if (p.nullsFirst) out.Add(t.expr + " IS NOT NULL OR ");
            out.Add("(" + t.expr + " IS NULL AND ");
        } else {
            out.Add(p.nullsFirst ? "" : "(").Add(t.expr + " " + p.op + " " + ValueMark(t));
            out.params.push_back(v);
            out.Add(p.nullsFirst ? " OR " : " OR " + t.expr + " IS NULL) OR ");
            out.Add("(" + t.expr + " = " + ValueMark(t) + " AND ");
            out.params.push_back(v);
        }
        closing += "))";
    }
    out.Add(KeyRef() + (backward ? " <" : " >") + (inclusive ? "= ?" : " ?"));
    out.params.push_back(SqlValue::Int(b.key));
    out.Add(closing);
}

namespace {
// Text at the connection in UTF-8 for a while: boundary texts must survive exactly, and the
// 8-bit code page cannot hold every character the database can.
class Utf8Scope {
public:
    explicit Utf8Scope(ISqlDbLib& db) : m_db(db), m_was(db.Utf8Text()) { db.SetUtf8Text(true); }
    ~Utf8Scope() { m_db.SetUtf8Text(m_was); }
    Utf8Scope(const Utf8Scope&) = delete;
    Utf8Scope& operator=(const Utf8Scope&) = delete;

private:
    ISqlDbLib& m_db;
    bool m_was;
};
}  // namespace

int CGridRowset::FetchRows(Seek seek, bool backward, long offset, long limit) {
    const bool seekable = CanSeek();
    if (!seekable) seek.from = nullptr;
    // Read backwards only where the order can be reversed; the caller's position is kept.
    if (backward && !m_orderOk) return -1;
    const std::string orderBy =
        m_orderOk ? OrderBy(backward) : (m_strSort.empty() ? KeyRef() : m_strSort + ", " + KeyRef());
    // Read aside: a failed statement leaves the window as it was.
    std::vector<RowValues> rows;
    std::vector<Boundary> bounds;
    if (seek.from && SplitSeek(*seek.from)) {
        const Boundary& b = *seek.from;
        const SortTerm& first = m_terms[0];
        const char* op = backward ? "<" : ">";
        // The first term is fixed here: left out of the order, the index order serves it.
        SqlFragment same;
        same.Add(first.expr + " = " + ValueMark(first) + " AND (");
        same.params.push_back(b.values[0]);
        std::string marks;
        for (size_t i = 1; i < m_terms.size(); ++i) {
            same.Add(m_terms[i].expr + ", ");
            marks += ValueMark(m_terms[i]) + ", ";
            same.params.push_back(b.values[i]);
        }
        same.Add(KeyRef() + ") " + op + (seek.inclusive ? "= (" : " (") + marks + "?)");
        same.params.push_back(SqlValue::Int(b.key));
        ReadRows(same, OrderBy(backward, 1), seekable, offset, limit, rows, bounds);
        if (static_cast<long>(rows.size()) < limit) {
            // The rows to skip lay in the first step when it delivered any; else it held fewer.
            long skip = offset > 0 && rows.empty() ? offset - CountSeek(same, offset) : 0;
            SqlFragment past;
            past.Add(first.expr + " " + op + " " + ValueMark(first));
            past.params.push_back(b.values[0]);
            ReadRows(past, orderBy, seekable, skip, limit - static_cast<long>(rows.size()), rows, bounds);
        }
    } else {
        SqlFragment seekPart;
        if (seek.from) AppendSeek(seekPart, *seek.from, seek.inclusive, backward);
        ReadRows(seekPart, orderBy, seekable, offset, limit, rows, bounds);
    }
    if (backward) {
        std::reverse(rows.begin(), rows.end());
        std::reverse(bounds.begin(), bounds.end());
    }
    m_rows = std::move(rows);
    m_bounds = std::move(bounds);
    m_read = m_rows;
    return static_cast<int>(m_rows.size());
}

CGridRowset::Statement CGridRowset::FromWhere(const SqlFragment& seekPart) const {
    Statement st;
    st.params = SourceParams();
    st.sql = " FROM " + m_strSource;
    SqlFragment where = WhereFilter();
    if (!where.empty() || !seekPart.empty()) {
        st.sql += " WHERE ";
        if (!where.empty()) st.sql += seekPart.empty() ? where.sql : "(" + where.sql + ") AND ";
        st.sql += seekPart.sql;
        st.params.insert(st.params.end(), where.params.begin(), where.params.end());
    }
    st.exactBegin = st.params.size();
    st.params.insert(st.params.end(), seekPart.params.begin(), seekPart.params.end());
    st.exactEnd = st.params.size();
    return st;
}

void CGridRowset::Execute(const Statement& st) {
    m_db->CloseCursor();
    m_db->ClearSql();
    m_db->AppendSql(st.sql);
    BindValues(*m_db, {st.params.begin(), st.params.begin() + st.exactBegin});
    {
        Utf8Scope utf8(*m_db);
        BindValues(*m_db, {st.params.begin() + st.exactBegin, st.params.begin() + st.exactEnd});
    }
    BindValues(*m_db, {st.params.begin() + st.exactEnd, st.params.end()});
    if (!m_db->Execute()) {
        m_db->CloseCursor();
        Fail("SQL statement failed");
    }
}

long CGridRowset::CountSeek(const SqlFragment& seekPart, long cap) {
    Statement st = FromWhere(seekPart);
    st.sql = "SELECT COUNT(*) FROM (SELECT 1 AS one" + st.sql + Dialect().Window(0, cap) + ") capped";
    Execute(st);
    std::string text;
    bool ok = m_db->Fetch() && m_db->GetText(1, text);
    m_db->CloseCursor();
    if (!ok) Fail("COUNT failed");
    return std::strtol(text.c_str(), nullptr, 10);
}

void CGridRowset::ReadRows(const SqlFragment& seekPart, const std::string& orderBy, bool seekable, long offset,
                           long limit, std::vector<RowValues>& rows, std::vector<Boundary>& bounds) {
    Statement st = FromWhere(seekPart);
    std::string select = "SELECT " + SelectList();
    if (seekable)
        for (const SortTerm& t : m_terms) select += ", " + HiddenColumn(t);
    st.sql = select + st.sql;
    if (!m_having.empty()) {
        st.sql += " HAVING " + m_having.sql;
        st.params.insert(st.params.end(), m_having.params.begin(), m_having.params.end());
    }
    st.sql += " ORDER BY " + orderBy;
    st.sql += Dialect().Window(offset < 0 ? 0 : offset, limit);
    Execute(st);
    const int hidden = static_cast<int>(m_columns.size()) + 1;
    while (m_db->Fetch()) {
        rows.emplace_back();
        ReadRow(rows.back());
        if (!seekable) continue;
        Boundary b;
        b.key = rows.back()[0].i;
        Utf8Scope utf8(*m_db);
        for (size_t i = 0; i < m_terms.size(); ++i) {
            std::string text;
            b.values.push_back(m_db->GetText(hidden + static_cast<int>(i), text) ? BoundaryValue(m_terms[i], text)
                                                                                : SqlValue::Null());
        }
        bounds.push_back(std::move(b));
    }
    m_db->CloseCursor();
}

// ---------------------------------------------------------------- window

bool CGridRowset::Open() {
    m_bOpen = true;
    m_nFirstRow = m_nLastRow = 0;
    m_rows.clear();
    m_bounds.clear();
    m_read.clear();
    try {
        m_nRowCount = CountRows();
    } catch (...) {
        m_nRowCount = 0;
        m_bOpen = false;
        throw;
    }
    if (m_nRowCount > 0) Move(1, FetchType::Absolute);
    BuildPositions();
    return true;
}

void CGridRowset::Close() {
    if (m_positions) m_positions->Drop();
    m_bOpen = false;
    m_rows.clear();
    m_bounds.clear();
    m_read.clear();
    m_nRowCount = m_nFirstRow = m_nLastRow = 0;
    m_bEOF = true;
}

bool CGridRowset::Requery() {
    if (!m_bOpen) return Open();
    // Until the new count and map are in, no jump may use positions of the list as it was.
    if (m_positions) m_positions->Drop();
    m_nRowCount = CountRows();
    BuildPositions();
    if (m_nRowCount > 0) {
        // By position: the rows around may have changed, and the count with them.
        int delivered = FetchAt(m_nFirstRow, false);
        m_bEOF = delivered == 0;
        m_nLastRow = m_nFirstRow + delivered - 1;
    } else {
        m_rows.clear();
        m_bounds.clear();
        m_read.clear();
        m_nFirstRow = m_nLastRow = 0;
    }
    return true;
}

// Sets the window start for the rows just delivered and the end from it.
int CGridRowset::FetchAt(long start, bool allowSeek) {
    if (start < 0) start = 0;
    const long size = m_nRowsetSize;
    if (allowSeek && CanSeek() && HasBoundaries()) {
        // A window overlapping or touching the present one: seek from the row bordering it.
        if (start >= m_nFirstRow && start <= m_nLastRow + 1) {
            bool same = start == m_nFirstRow;
            Boundary b = same ? m_bounds.front() : m_bounds[start - m_nFirstRow - 1];
            m_nFirstRow = start;
            return FetchRows({&b, same}, false, 0, size);
        }
        long end = start + size - 1;
        if (end >= m_nFirstRow - 1 && end <= m_nLastRow) {
            bool last = end == m_nLastRow;
            Boundary b = last ? m_bounds.back() : m_bounds[end + 1 - m_nFirstRow];
            int delivered = FetchRows({&b, last}, true, 0, size);
            m_nFirstRow = std::max(0L, end + 1 - delivered);
            return delivered;
        }
    }
    m_nFirstRow = start;
    if (start == 0) return FetchRows({}, false, 0, size);
    // Past the counted rows there is nothing to read.
    if (start >= m_nRowCount) {
        m_rows.clear();
        m_bounds.clear();
        m_read.clear();
        return 0;
    }
    // A window reaching the end is read backwards from it, as cheap as the first. Other jumps
    // count from the start: without an index on the order, a backward read of many rows costs
    // SQLite several times a forward one.
    if (start + size >= m_nRowCount) {
        int delivered = FetchRows({}, true, 0, m_nRowCount - start);
        if (delivered >= 0) {
            m_nFirstRow = std::max(0L, m_nRowCount - delivered);
            return delivered;
        }
    }
    // From the nearest known row before the start, skipping fewer rows than the map's stride.
    CRowPositions::Query query;
    CRowPositions::Anchor anchor;
    if (m_positions && PositionQuery(query) && m_positions->Find(query.Signature(), start, anchor) &&
        anchor.values.size() == m_terms.size() + 1) {
        Boundary b;
        for (size_t i = 0; i < m_terms.size(); ++i)
            b.values.push_back(anchor.values[i] ? BoundaryValue(m_terms[i], *anchor.values[i]) : SqlValue::Null());
        if (anchor.values.back()) {
            b.key = std::strtoll(anchor.values.back()->c_str(), nullptr, 10);
            return FetchRows({&b, true}, false, start - anchor.row, size);
        }
    }
    return FetchRows({}, false, start, size);
}

// ---------------------------------------------------------------- position map

// Every stride-th row of the list in its order: its sort values (read as the window reads them)
// and key, numbered by the database. The list must be one that can be seeked on.
bool CGridRowset::PositionQuery(CRowPositions::Query& query) {
    if (m_nPositionStride <= 0 || m_nRowCount <= 8L * m_nPositionStride || !m_having.empty() || !CanSeek())
        return false;
    Statement st = FromWhere({});
    std::string inner, outer;
    for (size_t i = 0; i < m_terms.size(); ++i) {
        std::string alias = Format("t%zu", i + 1);
        inner += m_terms[i].expr + " AS " + alias + ", ";
        SortTerm t = m_terms[i];
        t.expr = "q." + alias;
        outer += HiddenColumn(t) + ", ";
    }
    query.sql = "SELECT " + outer + "q.k, q.rn FROM (SELECT " + inner + KeyRef() + " AS k, ROW_NUMBER() OVER (ORDER BY " +
                OrderBy(false) + ") AS rn" + st.sql + Format(") q WHERE (q.rn - 1) %% %d = 0 ORDER BY q.rn", m_nPositionStride);
    query.params = std::move(st.params);
    query.columns = static_cast<int>(m_terms.size()) + 2;
    return true;
}

void CGridRowset::BuildPositions() {
    CRowPositions::Query query;
    if (!PositionQuery(query)) {
        if (m_positions) m_positions->Drop();
        return;
    }
    if (!m_positions) m_positions = std::make_unique<CRowPositions>();
    m_positions->Build(m_pageDb.Settings(), std::move(query));
}

bool CGridRowset::WaitForPositions() {
    CRowPositions::Query query;
    if (!m_positions || !PositionQuery(query) || !m_positions->Wait()) return false;
    CRowPositions::Anchor anchor;
    return m_positions->Find(query.Signature(), 0, anchor);
}

void CGridRowset::Move(long rows, FetchType type) {
    const long size = m_nRowsetSize;
    const bool seek = CanSeek() && HasBoundaries();
    int delivered = -1;
    switch (type) {
    case FetchType::Next:
        if (seek) {
            Boundary b = m_bounds.back();
            delivered = FetchRows({&b, false}, false, 0, size);
        }
        if (delivered < 0) delivered = FetchRows({}, false, m_nLastRow + 1, size);
        m_nFirstRow = m_nLastRow + 1;
        break;
    case FetchType::Prior:
        if (seek) {
            std::vector<RowValues> rows = m_rows, read = m_read;
            std::vector<Boundary> bounds = m_bounds;
            Boundary b = bounds.front();
            delivered = FetchRows({&b, false}, true, 0, size);
            // Short of a window before this one: the first window, as a positioned read gives
            // it, completed from the rows at hand.
            if (delivered < size) {
                for (size_t i = 0; i < rows.size() && m_rows.size() < static_cast<size_t>(size); ++i) {
                    m_rows.push_back(std::move(rows[i]));
                    m_bounds.push_back(std::move(bounds[i]));
                    m_read.push_back(i < read.size() ? std::move(read[i]) : m_rows.back());
                }
                m_nFirstRow = 0;
                delivered = static_cast<int>(m_rows.size());
                break;
            }
        }
        if (delivered < 0) delivered = FetchRows({}, false, std::max(0L, m_nFirstRow - size), size);
        m_nFirstRow -= delivered;
        break;
    case FetchType::First:
        delivered = FetchRows({}, false, 0, size);
        m_nFirstRow = 0;
        break;
    case FetchType::Last:
        delivered = FetchRows({}, true, 0, size);
        if (delivered < 0) delivered = FetchRows({}, false, std::max(0L, m_nRowCount - size), size);
        m_nFirstRow = m_nRowCount - delivered;
        break;
    case FetchType::Absolute: delivered = FetchAt(rows - 1, true); break;
    case FetchType::Relative:
        m_nFirstRow = std::max(0L, m_nFirstRow + rows);
        delivered = FetchRows({}, false, m_nFirstRow, size);
        break;
    }
    m_bEOF = delivered == 0;
    if (m_nRowCount == 0) {
        m_nFirstRow = m_nLastRow = 0;
        return;
    }
    if (m_nFirstRow < 0) m_nFirstRow = 0;
    m_nLastRow = m_nFirstRow + delivered - 1;
}

namespace {
// Where the window for a row starts: a window around it, aligned so that a scroll re-reads little.
long WindowStart(long row) { return std::max(0L, 50 * ((row + 10) / 50) - 50); }
}  // namespace

void CGridRowset::FetchWindow(long row) {
    if (m_nRowCount == 0) {
        DropWindow();
        return;
    }
    // Also after an export walked past the end, or a read dropped: the window is empty then.
    if (NeedsFetch(row)) Move(WindowStart(row) + 1, FetchType::Absolute);
}

bool CGridRowset::NeedsFetch(long row) const {
    if (m_nRowCount == 0) return false;
    return m_rows.empty() || WindowStart(row) != m_nFirstRow || row < m_nFirstRow || row > m_nLastRow;
}

int CGridRowset::HeldIndex(long row) const {
    if (m_rows.empty() || row < m_nFirstRow || row > m_nLastRow || row - m_nFirstRow >= static_cast<long>(m_rows.size()))
        return -1;
    return static_cast<int>(row - m_nFirstRow);
}

void CGridRowset::DropWindow() {
    m_nFirstRow = m_nLastRow = 0;
    m_rows.clear();
    m_bounds.clear();
    m_read.clear();
}

CGridRowset::Window CGridRowset::HeldWindow() const {
    Window w{m_nRowCount, m_nFirstRow, m_nLastRow, m_bEOF, m_rows, m_read, {}, {}};
    for (const Boundary& b : m_bounds) {
        w.boundValues.push_back(b.values);
        w.boundKeys.push_back(b.key);
    }
    return w;
}

void CGridRowset::PutBack(Window w, bool mapAgain) {
    m_nRowCount = w.count;
    m_nFirstRow = w.first;
    m_nLastRow = w.last;
    m_bEOF = w.eof;
    m_rows = std::move(w.rows);
    m_read = std::move(w.read);
    m_bounds.clear();
    for (size_t i = 0; i < w.boundKeys.size(); ++i) m_bounds.push_back({std::move(w.boundValues[i]), w.boundKeys[i]});
    if (mapAgain) BuildPositions();
}

int CGridRowset::GetRowIndex(long row) {
    if (row < m_nFirstRow || row > m_nLastRow || m_rows.empty()) FetchWindow(row);
    if (row < m_nFirstRow || row > m_nLastRow || m_rows.empty()) return -1;
    return static_cast<int>(row - m_nFirstRow);
}

FieldValue& CGridRowset::At(long row, int column) {
    int slot = GetRowIndex(row);
    if (slot < 0) throw CDBException(Format("No row %ld", row));
    return m_rows[slot].at(column);
}

RowValues& CGridRowset::Slot(int slot) {
    if (slot < 0) throw std::out_of_range("slot");
    if (static_cast<size_t>(slot) >= m_rows.size()) m_rows.resize(slot + 1, RowValues(m_columns.size()));
    return m_rows[slot];
}

// ---------------------------------------------------------------- filters and sort choices

bool CGridRowset::SetFilter(const CSqlCondition& condition, const CSqlCondition& having) {
    return SetCondition(FromCondition(condition), FromCondition(having));
}

bool CGridRowset::SetCondition(const SqlFragment& condition, const SqlFragment& having) {
    m_condition = {TrimBlanks(condition.sql), condition.params};
    m_having = {TrimBlanks(having.sql), having.params};
    m_nSearchColumn = -1;
    return true;
}

void CGridRowset::AddSort(std::string caption, std::string searchColumn, std::string orderBy) {
    m_arrCaption.push_back(std::move(caption));
    m_arrSearchColumn.push_back(std::move(searchColumn));
    m_arrOrderBy.push_back(std::move(orderBy));
}

std::string CGridRowset::SelectSort(int index) {
    if (index < 0 || index >= static_cast<int>(m_arrSearchColumn.size()) ||
        index >= static_cast<int>(m_arrOrderBy.size()) || index >= static_cast<int>(m_arrCaption.size()))
        throw std::out_of_range("sort choice");
    SetCondition({});
    m_nSearchColumn = index;
    m_strSort = m_arrOrderBy[index];
    return m_arrCaption[index];
}

// ---------------------------------------------------------------- writes by key

FixUp CGridRowset::FixUpColumn(int, const RowValues&) const { return FixUp::Present; }

void CGridRowset::PrepareWrite(const RowValues& slot, std::vector<int>& cols, std::vector<FixUp>& how) const {
    for (size_t i = 1; i < m_columns.size(); ++i) {
        if (!m_columns[i].writable) continue;
        FixUp f = FixUpColumn(static_cast<int>(i), slot);
        if (f == FixUp::Ignore) continue;
        cols.push_back(static_cast<int>(i));
        how.push_back(f);
    }
}

void CGridRowset::AppendValue(std::string& sql, std::vector<SqlValue>& params, const FieldValue& v,
                              const RowsetColumn& c, FixUp how) const {
    if (how == FixUp::Null) {
        sql += "NULL";
        return;
    }
    switch (c.kind) {
    case FieldKind::Int:
        sql += "?";
        params.push_back(SqlValue::Int(v.i));
        break;
    case FieldKind::Byte:
        sql += "?";
        params.push_back(SqlValue::Int(v.i & 0xFF));
        break;
    case FieldKind::Double:
        sql += "?";
        params.push_back(SqlValue::Double(v.d));
        break;
    case FieldKind::Text:
        // Never cut into the column: a page refuses a text too long where it is typed, and one
        // that comes here all the same stops the write by the column's name.
        if (c.width > 0 && v.s.size() > static_cast<size_t>(c.width - 1))
            throw CDBException(Format("Значение столбца %s длиннее %s: запись не сохранена",
                                      c.name.substr(c.name.find('.') + 1).c_str(),
                                      CharsAfterLonger(static_cast<size_t>(c.width - 1)).c_str()));
        sql += "?";
        params.push_back(SqlValue::Text(v.s));
        break;
    // Built from numbers only: safe as a literal, and the one storage format of the backend.
    case FieldKind::Timestamp:
        sql += Dialect().TimestampLiteral(v.ts.year, v.ts.month, v.ts.day, v.ts.hour, v.ts.minute, v.ts.second);
        break;
    case FieldKind::Binary: {
        if (v.null) {
            sql += "NULL";
            break;
        }
        sql += "?";
        params.push_back(SqlValue::Binary(std::string(v.bin.begin(), v.bin.end())));
        break;
    }
    }
}

bool CGridRowset::AddRow() {
    if (m_writeTable.empty()) return false;
    const RowValues& slot = Slot(0);
    std::vector<int> cols;
    std::vector<FixUp> how;
    PrepareWrite(slot, cols, how);
    std::string names, values;
    std::vector<SqlValue> params;
    for (size_t k = 0; k < cols.size(); ++k) {
        const RowsetColumn& c = m_columns[cols[k]];
        if (k) names += ", ", values += ", ";
        std::string col = c.name.substr(c.name.find('.') + 1);
        names += Dialect().Ident(col);
        AppendValue(values, params, slot[cols[k]], c, how[k]);
    }
    std::string sql = "INSERT INTO " + Dialect().Table(m_writeTable) + " (" + names + ") VALUES (" + values + ")";
    Run(sql, params);
    long n = m_db->GetRowCount();
    m_db->CloseCursor();
    // Positions may have moved: the map is built again from the rows as they are now.
    BuildPositions();
    return n == 1;
}

namespace {

// Rolls back unless committed; a commit that fails throws.
class CWriteTransaction {
public:
    explicit CWriteTransaction(ISqlDbLib& db) : m_db(db) {
        if (!m_db.BeginTransaction()) throw CDBException(LastSqlError());
    }
    ~CWriteTransaction() {
        if (!m_done) m_db.Rollback();
    }
    CWriteTransaction(const CWriteTransaction&) = delete;
    CWriteTransaction& operator=(const CWriteTransaction&) = delete;
    void Commit() {
        m_done = true;
        if (!m_db.Commit()) throw CDBException(LastSqlError());
    }

private:
    ISqlDbLib& m_db;
    bool m_done = false;
};

// Two values in the form SavedForm gives them.
bool SameSaved(const FieldValue& a, const FieldValue& b, FieldKind kind) {
    if (kind == FieldKind::Text) return a.s == b.s;
    if (a.null || b.null) return a.null == b.null;
    switch (kind) {
    case FieldKind::Int:
    case FieldKind::Byte: return a.i == b.i;
    case FieldKind::Double: return a.d == b.d;
    case FieldKind::Text: return a.s == b.s;
    case FieldKind::Timestamp: return a.ts == b.ts;
    case FieldKind::Binary: return a.bin == b.bin;
    }
    return false;
}

// Two timestamps as they are (the fraction aside): a window's day and a period day's time count.
bool SameStamp(const FieldValue& a, const FieldValue& b) {
    const bool aNull = a.null || a.ts.year == 0, bNull = b.null || b.ts.year == 0;
    if (aNull || bNull) return aNull == bNull;
    SqlTimestamp x = a.ts, y = b.ts;
    x.fraction = y.fraction = 0;
    return x == y;
}

// White space as the pages' trimming sees it: the no-break space (0xA0 in 1251) included.
std::string TrimSaved(const std::string& text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f\xA0";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

CRowChanged::CRowChanged(RowValues stored_, std::vector<int> columns_)
    : CDBException("Запись изменена на другом рабочем месте."),
      stored(std::move(stored_)),
      columns(std::move(columns_)) {}

std::optional<RowValues> CGridRowset::ReadByKey(long long key) {
    std::vector<SqlValue> params = SourceParams();
    params.push_back(SqlValue::Int(key));
    Run("SELECT " + SelectList() + " FROM " + m_strSource + " WHERE " + KeyRef() + " = ?", params);
    std::optional<RowValues> row;
    if (m_db->Fetch()) ReadRow(row.emplace());
    m_db->CloseCursor();
    return row;
}

bool CGridRowset::BeginEdit(long row) {
    m_edit.reset();
    int s = GetRowIndex(row);
    if (s < 0) return false;
    // The window may be older than the row: the edit begins from the row as stored now.
    std::optional<RowValues> stored = ReadByKey(m_rows[s][0].i);
    if (!stored) return false;
    m_rows[s] = *stored;
    if (static_cast<size_t>(s) < m_read.size()) m_read[s] = *stored;
    m_edit = Edit{(*stored)[0].i, std::move(*stored)};
    return true;
}

RowValues CGridRowset::OpenedRow(const std::function<void(RowValues&)>& store) const {
    RowValues row = m_edit ? m_edit->values : RowValues(m_columns.size());
    store(row);
    return row;
}

void CGridRowset::StoreEdit(long row, const std::function<void(RowValues&)>& store, const RowValues& opened) {
    RowValues& slot = Slot(GetRowIndex(row));
    if (!m_edit) return store(slot);
    RowValues mine = m_edit->values;
    store(mine);
    m_edit->stampsChanged.assign(mine.size(), false);
    for (size_t c = 1; c < mine.size() && c < opened.size() && c < m_columns.size(); ++c) {
        const SaveRule rule = m_columns[c].save;
        if (rule == SaveRule::Cleared || rule == SaveRule::EditMark) continue;
        if (mine[c] == opened[c])
            mine[c] = m_edit->values[c];
        else if (m_columns[c].kind == FieldKind::Timestamp)
            m_edit->stampsChanged[c] = true;
    }
    slot = std::move(mine);
}

bool CGridRowset::PageStamp(int column) const {
    return m_edit && static_cast<size_t>(column) < m_edit->stampsChanged.size() && m_edit->stampsChanged[column];
}

void CGridRowset::RebaseEdit(const RowValues& stored, const std::vector<int>& columns) {
    if (!m_edit || stored.size() != m_edit->values.size() || stored[0].i != m_edit->key) return;
    for (int c : columns) m_edit->values.at(c) = stored.at(c);
}

FieldValue CGridRowset::SavedForm(const RowValues& row, int column) const {
    const RowsetColumn& c = m_columns.at(column);
    FieldValue v = row.at(column);
    const bool null = v.null || FixUpColumn(column, row) == FixUp::Null;
    if (c.kind == FieldKind::Text) {
        FieldValue text;
        text.null = false;
        if (!null && c.save != SaveRule::Cleared) text.s = c.save == SaveRule::Trimmed ? TrimSaved(v.s) : v.s;
        if (c.width > 0 && text.s.size() > static_cast<size_t>(c.width - 1)) text.s.resize(c.width - 1);
        return text;
    }
    if (null) return FieldValue{};
    switch (c.kind) {
    case FieldKind::Byte: v.i &= 0xFF; break;
    // As a number field shows it: a value with more decimals than its column keeps is shown, and
    // so compared, with all of them; rounded here, a stored 0.1349 left alone would count as
    // changed to 0.13.
    case FieldKind::Double:
        if (c.scale >= 0) v.d = std::strtod(MoneyText(v.d, std::max(c.scale, DecimalPlaces(v.d))).c_str(), nullptr);
        break;
    case FieldKind::Timestamp:
        v.ts.fraction = 0;
        if (c.save == SaveRule::DayStart) v.ts.hour = v.ts.minute = v.ts.second = 0;
        if (c.save == SaveRule::DayEnd) v.ts.hour = 23, v.ts.minute = 59, v.ts.second = 59;
        if (c.save == SaveRule::TimeOfDay) v.ts.year = 2000, v.ts.month = 1, v.ts.day = 1;
        break;
    default: break;
    }
    return v;
}

bool CGridRowset::UpdateRow(long row) {
    if (m_writeTable.empty()) return false;
    int s = GetRowIndex(row);
    if (s < 0) return false;
    const RowValues& slot = m_rows[s];
    std::vector<int> cols;
    std::vector<FixUp> how;
    PrepareWrite(slot, cols, how);
    if (cols.empty()) return true;
    const long long keyValue = slot[0].i;
    const std::string table = Dialect().Table(m_writeTable);
    const std::string byKey = " WHERE " + Dialect().Ident(m_columns[0].name.substr(m_columns[0].name.find('.') + 1)) + " = ?";
    const bool checked = m_edit && m_edit->key == keyValue;
    std::optional<CWriteTransaction> transaction;
    if (checked) {
        transaction.emplace(*m_db);
        // The row is locked first (a write of nothing), so that what is compared stays so until
        // the commit: no other workplace can save it in between.
        const RowsetColumn& first = m_columns[cols[0]];
        const std::string firstName = Dialect().Ident(first.name.substr(first.name.find('.') + 1));
        Run("UPDATE " + table + " SET " + firstName + " = " + firstName + byKey, {SqlValue::Int(keyValue)});
        long locked = m_db->GetRowCount();
        m_db->CloseCursor();
        std::optional<RowValues> stored = locked >= 1 ? ReadByKey(keyValue) : std::nullopt;
        if (!stored) return false;
        std::vector<int> changed, written;
        std::vector<FixUp> writtenHow;
        for (size_t k = 0; k < cols.size(); ++k) {
            const int c = cols[k];
            const FieldKind kind = m_columns[c].kind;
            const FieldValue mine = SavedForm(slot, c), now = SavedForm(*stored, c),
                             began = SavedForm(m_edit->values, c);
            if (m_columns[c].save == SaveRule::Cleared) {
                // Every save clears it: written only while it holds something.
                const FieldValue& held = (*stored)[c];
                if (held.null || held.s.empty()) continue;
            } else if (PageStamp(c) ? SameStamp(slot[c], m_edit->values[c]) : SameSaved(mine, began, kind)) {
                // Left as it began: what is stored now stays as it is, another workplace's change
                // included, and so does a stored form the save would only tidy (blanks, an empty
                // text that is not NULL, a time in a date, a zero that is not NULL). A timestamp the
                // page itself changed is compared as it is (StoreEdit).
                continue;
            }
            if (!SameSaved(mine, now, kind) && !SameSaved(now, began, kind)) changed.push_back(c);
            written.push_back(c);
            writtenHow.push_back(how[k]);
        }
        if (!changed.empty()) throw CRowChanged(std::move(*stored), std::move(changed));
        cols = std::move(written);
        how = std::move(writtenHow);
    }
    long n = 1;
    if (!cols.empty()) {
        std::string sets;
        std::vector<SqlValue> params;
        for (size_t k = 0; k < cols.size(); ++k) {
            const RowsetColumn& c = m_columns[cols[k]];
            if (k) sets += ", ";
            sets += Dialect().Ident(c.name.substr(c.name.find('.') + 1)) + " = ";
            AppendValue(sets, params, slot[cols[k]], c, how[k]);
        }
        params.push_back(SqlValue::Int(keyValue));
        Run("UPDATE " + table + " SET " + sets + byKey, params);
        n = m_db->GetRowCount();
        m_db->CloseCursor();
    }
    if (checked) {
        // The edit goes on from the row as stored now (the column's own rounding and cuts in it).
        std::optional<RowValues> stored = ReadByKey(keyValue);
        transaction->Commit();
        if (stored) m_edit->values = std::move(*stored);
    }
    if (n >= 1) m_wrote = s;
    // Positions may have moved: the map is built again from the rows as they are now.
    BuildPositions();
    return n >= 1;
}

bool CGridRowset::DeleteRow(long row) {
    if (m_writeTable.empty()) return false;
    int s = GetRowIndex(row);
    if (s < 0) return false;
    std::string key = m_columns[0].name.substr(m_columns[0].name.find('.') + 1);
    Run("DELETE FROM " + Dialect().Table(m_writeTable) + " WHERE " + Dialect().Ident(key) + " = ?",
        {SqlValue::Int(m_rows[s][0].i)});
    long n = m_db->GetRowCount();
    m_db->CloseCursor();
    // Positions may have moved: the map is built again from the rows as they are now.
    BuildPositions();
    return n == 1;
}

namespace {

const char* GivenUpText(CWriteWait::Stage stage) {
    switch (stage) {
    case CWriteWait::Stage::Login: return "Ожидание базы данных отменено: подключение к ней не завершено. Ничего не записано.";
    case CWriteWait::Stage::Answer: return "Ожидание базы данных отменено до её ответа. Ничего не записано.";
    // The commit had gone out: only the database's answer, never had, would have said.
    case CWriteWait::Stage::Commit:
        return "Ожидание базы данных отменено, когда запись уже была ей отправлена: записана ли она, "
               "станет видно в списке после ответа базы данных.";
    case CWriteWait::Stage::Lock: break;
    }
    return "Ожидание базы данных отменено: её держит другое подключение. Ничего не записано.";
}

// A login on a thread of its own: it owns its settings and the connection it makes, so that a
// write given up meanwhile need not wait for it. The connection goes with the last of the two
// holders, the write or the login's thread.
struct Login {
    explicit Login(SqlSettings s) : settings(std::move(s)) {}
    const SqlSettings settings;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::unique_ptr<ISqlDbLib> db;
    std::string failure;
};

// The connection of a write, or CWriteGivenUp as soon as the write is given up.
std::unique_ptr<ISqlDbLib> LogIn(const SqlSettings& settings, bool utf8, CWriteWait& wait,
                                 const char* point = "manager.write_login") {
    auto login = std::make_shared<Login>(settings);
    CKeptWork thread([login, utf8, point, cut = wait.Cut()] {
        FaultPoint(point);   // a test holds the login here
        // Given up, the login is cut as well: it ends at once, and its connection with it.
        auto db = std::make_unique<ISqlDbLib>(login->settings, cut);
        std::string failure;
        if (db->Connected()) {
            db->SetUtf8Text(utf8);
        } else {
            failure = LastSqlError();
            db.reset();
        }
        std::lock_guard lock(login->mutex);
        login->db = std::move(db);
        login->failure = failure.empty() ? std::string("no connection for the write") : failure;
        login->done = true;
        login->ended.notify_all();
    });
    {
        std::unique_lock lock(login->mutex);
        // Отмена sets a flag only: it is looked at every few milliseconds.
        while (!login->ended.wait_for(lock, std::chrono::milliseconds(20), [&] { return login->done; }))
            if (wait.Stopped()) throw CWriteGivenUp(CWriteWait::Stage::Login);
    }
    thread.Join();
    // A login the cut ended failed for the Отмена, not on its own.
    if (wait.Stopped()) throw CWriteGivenUp(CWriteWait::Stage::Login);
    if (!login->db) throw CDBException(login->failure);
    return std::move(login->db);
}

}  // namespace

CWriteGivenUp::CWriteGivenUp(CWriteWait::Stage stage) : CDBException(GivenUpText(stage)) {}

namespace {

const char* ReadGivenUpText(ReadFor what, CWriteWait::Stage stage) {
    switch (what) {
    case ReadFor::List:
        return "Ожидание базы данных отменено до её ответа: список не прочитан. «Обновить» прочитает его снова.";
    case ReadFor::Save: return GivenUpText(stage == CWriteWait::Stage::Login ? stage : CWriteWait::Stage::Answer);
    case ReadFor::Look: break;
    }
    return "Ожидание базы данных отменено до её ответа.";
}

}  // namespace

CReadGivenUp::CReadGivenUp(ReadFor reason, CWriteWait::Stage stage)
    : CDBException(ReadGivenUpText(reason, stage)), reason(reason) {}

void CWriteWait::Stop() {
    std::lock_guard gate(m_gate);
    m_stop = true;
    // Whatever the write waits on ends now: its own connection is shut, no other.
    m_cut->Cut();
}

bool CWriteWait::Commit() {
    std::lock_guard gate(m_gate);
    if (m_stop) return false;
    m_stage = Stage::Commit;
    return true;
}

void WriteAside(const ISqlDbLib& like, const std::function<void(ISqlDbLib&)>& write, CWriteWait& wait) {
    WriteAside(like.Settings(), like.Utf8Text(), write, wait);
}

void WriteAside(SqlSettings settings, bool utf8, const std::function<void(ISqlDbLib&)>& write, CWriteWait& wait) {
    // One attempt: the caller's own connection to it answered a moment ago.
    settings.retry = false;
    settings.create = false;
    // Short, so that the user's Отмена is heard at once.
    settings.lockWaitMs = std::max<long>(1, static_cast<long>(Timeout("sql.lock_try", std::chrono::milliseconds(250)).count()));
    wait.Enter(CWriteWait::Stage::Login);
    const std::unique_ptr<ISqlDbLib> connection = LogIn(settings, utf8, wait);
    ISqlDbLib& own = *connection;
    wait.Enter(CWriteWait::Stage::Answer);
    // SQLite's statements give a lock up after sql.sqlite_busy; the others wait as long as it is held.
    const bool bounded = own.Dialect().Backend() == SqlBackend::Sqlite;
    const auto deadline = std::chrono::steady_clock::now() + Timeout("sql.sqlite_busy", std::chrono::seconds(60));
    const auto lockTry = std::chrono::milliseconds(settings.lockWaitMs);
    for (;;) {
        // A try the lock refused goes unlogged: only the try that ends the write is written.
        CLogCapture tried;
        const auto began = std::chrono::steady_clock::now();
        try {
            if (!own.HoldTransaction()) throw CDBException(LastSqlError());
            struct Held {
                ISqlDbLib& db;
                ~Held() { db.EndHeldTransaction(false); }
            } held{own};
            write(own);
            FaultPoint("manager.write_commit");
            // The last look: given up while a statement ran, the write is rolled back unseen.
            if (!wait.Commit()) throw CWriteGivenUp(wait.Now());
            if (!own.EndHeldTransaction(true)) {
                if (wait.Stopped()) throw CWriteGivenUp(CWriteWait::Stage::Commit);
                throw CDBException(LastSqlError());
            }
            tried.Release();
            return;
        } catch (const CWriteGivenUp&) {
            throw;
        } catch (const CRowChanged&) {
            tried.Release();
            throw;
        } catch (const CDBException&) {
            // A statement the cut ended (its lost connection is no failure of the write's own).
            if (wait.Stopped()) throw CWriteGivenUp(wait.Now());
            const bool again = own.Dialect().LockRefused(own.LastDiagnostic());
            if (again) wait.Enter(CWriteWait::Stage::Lock);
            if (again && wait.Stopped()) throw CWriteGivenUp(CWriteWait::Stage::Lock);
            if (again && !(bounded && std::chrono::steady_clock::now() >= deadline)) {
                // SQLite refuses a read transaction's first write at once: the try still lasts lock_try.
                while (std::chrono::steady_clock::now() - began < lockTry && !wait.Stopped())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            tried.Release();
            throw;
        }
    }
}

void ReadAside(const ISqlDbLib& like, const std::function<void(ISqlDbLib&)>& read, CWriteWait& wait) {
    ReadAside(like.Settings(), like.Utf8Text(), read, wait);
}

void ReadAside(SqlSettings settings, bool utf8, const std::function<void(ISqlDbLib&)>& read, CWriteWait& wait) {
    settings.retry = false;
    settings.create = false;
    wait.Enter(CWriteWait::Stage::Login);
    const std::unique_ptr<ISqlDbLib> own = LogIn(settings, utf8, wait, "manager.read_login");
    wait.Enter(CWriteWait::Stage::Answer);
    try {
        read(*own);
    } catch (const CDBException&) {
        // A statement the cut ended failed for the Отмена, not on its own.
        if (wait.Stopped()) throw CWriteGivenUp(CWriteWait::Stage::Answer);
        throw;
    }
    if (wait.Stopped()) throw CWriteGivenUp(CWriteWait::Stage::Answer);
}

void CGridRowset::ReadOn(ISqlDbLib& own, const std::function<void(CGridRowset&)>& read) {
    struct Back {
        CGridRowset& rs;
        ISqlDbLib* before;
        ~Back() { rs.m_db = before; }
    } back{*this, std::exchange(m_db, &own)};
    read(*this);
}

bool CGridRowset::WriteAside(const std::function<bool(CGridRowset&)>& write, CWriteWait& wait) {
    bool done = false;
    m_wrote = -1;
    // A write that does not end in its commit leaves the edit as it began (UpdateRow moves it on).
    std::optional<Edit> began = m_edit;
    try {
        ::WriteAside(m_pageDb, [&](ISqlDbLib& own) {
            m_db = &own;
            struct PageConnection {
                CGridRowset& rs;
                ~PageConnection() { rs.m_db = &rs.m_pageDb; }
            } back{*this};
            m_edit = began;
            done = write(*this);
        }, wait);
    } catch (...) {
        m_edit = std::move(began);
        throw;
    }
    // The write built the map before its commit, when other connections still saw the rows as they were.
    BuildPositions();
    if (done && m_wrote >= 0 && static_cast<size_t>(m_wrote) < m_rows.size()) {
        // Committed: the slot holds its row as stored now, an edit's as the database gave it back.
        RowValues& row = m_rows[m_wrote];
        if (m_edit && m_edit->key == row[0].i) row = m_edit->values;
        if (static_cast<size_t>(m_wrote) < m_read.size()) m_read[m_wrote] = row;
    }
    return done;
}

void CGridRowset::ShowingStored(const std::function<void()>& show) {
    // Only into the window they came from (show reads the window; it is not to move it).
    struct Back {
        CGridRowset& rs;
        std::vector<RowValues> mine;
        long first;
        size_t read;
        ~Back() {
            if (rs.m_nFirstRow == first && rs.m_read.size() == read) rs.m_rows = std::move(mine);
        }
    } back{*this, m_rows, m_nFirstRow, m_read.size()};
    DropUnstored();
    show();
}

void CGridRowset::DropUnstored() { m_rows = m_read; }

void CGridRowset::SetStored(int slot, RowValues row) {
    Slot(slot) = row;
    if (static_cast<size_t>(slot) < m_read.size()) m_read[slot] = std::move(row);
}

std::optional<long long> CGridRowset::StoredKey(long row) {
    int s = GetRowIndex(row);
    if (s < 0) return std::nullopt;
    long long key = m_rows[s][0].i;
    if (!HasKey(key)) return std::nullopt;
    return key;
}

bool CGridRowset::HasKey(long long key) {
    std::vector<SqlValue> params = SourceParams();
    params.push_back(SqlValue::Int(key));
    return Count("SELECT COUNT(*) FROM " + m_strSource + " WHERE " + KeyRef() + " = ?", params) > 0;
}

// ---------------------------------------------------------------- export and import (base: nothing)

void CGridRowset::ExportTable(IExportSink&, IRowProgress*) {}

bool CGridRowset::ImportTable(CDbfFolder&, const std::string&, IRowProgress*, int, std::string&) { return true; }
