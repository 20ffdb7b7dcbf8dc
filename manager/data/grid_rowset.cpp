#include "manager/data/grid_rowset.h"

#include <cstdio>
#include <cstdlib>

#include "common/format.h"

CGridRowset::CGridRowset(ISqlDbLib& db) : m_db(db) {}

// ---------------------------------------------------------------- statements

void CGridRowset::Fail(const char* what) const {
    std::string last = LastSqlError();
    throw CDBException(last.empty() ? std::string(what) : last);
}

void CGridRowset::Run(const std::string& sql, const std::vector<SqlValue>& params) {
    m_db.CloseCursor();
    m_db.ClearSql();
    m_db.AppendSql(sql);
    BindValues(m_db, params);
    if (!m_db.Execute()) {
        m_db.CloseCursor();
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

SqlFragment CGridRowset::CurrentFilter() const {
    SqlFragment cond = m_condition;
    if (m_nSearchColumn >= 0 && m_nSearchColumn < static_cast<int>(m_arrSearchColumn.size()))
        cond = TextMatch(Dialect(), m_arrSearchColumn[m_nSearchColumn], m_strPattern);
    SqlFragment out = SqlFragment::And(cond, BaseFilter());
    if (!m_having.empty()) {
        out.sql += " HAVING " + m_having.sql;
        out.params.insert(out.params.end(), m_having.params.begin(), m_having.params.end());
    }
    return out;
}

SqlFragment CGridRowset::GetCountSQL() const {
    SqlFragment filter = CurrentFilter();
    SqlFragment out{"SELECT COUNT(*) FROM " + m_strSource, SourceParams()};
    if (!filter.empty()) {
        out.sql += " WHERE " + filter.sql;
        out.params.insert(out.params.end(), filter.params.begin(), filter.params.end());
    }
    return out;
}

long CGridRowset::CountRows() {
    SqlFragment count = GetCountSQL();
    Run(count.sql, count.params);
    std::string text;
    bool ok = m_db.Fetch() && m_db.GetText(1, text);
    m_db.CloseCursor();
    if (!ok) Fail("COUNT failed");
    return std::strtol(text.c_str(), nullptr, 10);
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

std::string TrimBlanks(std::string_view text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(b, e - b + 1));
}

void CGridRowset::ReadRow(RowValues& row) {
    row.assign(m_columns.size(), FieldValue{});
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const RowsetColumn& c = m_columns[i];
        FieldValue& v = row[i];
        int col = static_cast<int>(i) + 1;
        if (c.kind == FieldKind::Binary) {
            v.null = !m_db.GetBinary(col, v.bin);
            if (c.width > 0 && v.bin.size() > static_cast<size_t>(c.width)) v.bin.resize(c.width);
            continue;
        }
        std::string text;
        v.null = !m_db.GetText(col, text);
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

int CGridRowset::FetchBlock(long offset) {
    SqlFragment filter = CurrentFilter();
    std::vector<SqlValue> params = SourceParams();
    std::string sql = "SELECT " + SelectList() + " FROM " + m_strSource;
    if (!filter.empty()) {
        sql += " WHERE " + filter.sql;
        params.insert(params.end(), filter.params.begin(), filter.params.end());
    }
    sql += " ORDER BY " + (m_strSort.empty() ? KeyRef() : m_strSort + ", " + KeyRef());
    sql += Dialect().Window(offset < 0 ? 0 : offset, m_nRowsetSize);
    Run(sql, params);
    m_rows.clear();
    while (m_db.Fetch()) {
        m_rows.emplace_back();
        ReadRow(m_rows.back());
    }
    m_db.CloseCursor();
    return static_cast<int>(m_rows.size());
}

// ---------------------------------------------------------------- window

bool CGridRowset::Open() {
    m_bOpen = true;
    m_nFirstRow = m_nLastRow = 0;
    m_rows.clear();
    try {
        m_nRowCount = CountRows();
    } catch (...) {
        m_nRowCount = 0;
        m_bOpen = false;
        throw;
    }
    if (m_nRowCount > 0) Move(1, FetchType::Absolute);
    return true;
}

void CGridRowset::Close() {
    m_bOpen = false;
    m_rows.clear();
    m_nRowCount = m_nFirstRow = m_nLastRow = 0;
    m_bEOF = true;
}

bool CGridRowset::Requery() {
    if (!m_bOpen) return Open();
    m_nRowCount = CountRows();
    if (m_nRowCount > 0)
        Move(m_nFirstRow + 1, FetchType::Absolute);
    else {
        m_rows.clear();
        m_nFirstRow = m_nLastRow = 0;
    }
    return true;
}

void CGridRowset::Move(long rows, FetchType type) {
    long offset = m_nFirstRow;
    switch (type) {
    case FetchType::Next: offset = m_nLastRow + 1; break;
    case FetchType::First: offset = 0; break;
    case FetchType::Last: offset = m_nRowCount - m_nRowsetSize; break;
    case FetchType::Prior: offset = m_nFirstRow - m_nRowsetSize; break;
    case FetchType::Absolute: offset = rows - 1; break;
    case FetchType::Relative: offset = m_nFirstRow + rows; break;
    }
    if (offset < 0) offset = 0;
    int delivered = FetchBlock(offset);
    m_bEOF = delivered == 0;
    if (m_nRowCount == 0) {
        m_nFirstRow = m_nLastRow = 0;
        return;
    }
    switch (type) {
    case FetchType::Last: m_nFirstRow = m_nRowCount - delivered; break;
    case FetchType::Prior: m_nFirstRow = m_nFirstRow - delivered; break;
    default: m_nFirstRow = offset; break;
    }
    if (m_nFirstRow < 0) m_nFirstRow = 0;
    m_nLastRow = m_nFirstRow + delivered - 1;
}

void CGridRowset::FetchWindow(long row) {
    if (m_nRowCount == 0) {
        m_nFirstRow = m_nLastRow = 0;
        m_rows.clear();
        return;
    }
    long start = 50 * ((row + 10) / 50) - 50;
    if (start < 0) start = 0;
    // Also after an export walked past the end: the window is empty then.
    if (start != m_nFirstRow || row < m_nFirstRow || row > m_nLastRow) Move(start + 1, FetchType::Absolute);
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
        sql += "?";
        params.push_back(SqlValue::Text(v.s.substr(0, c.width > 0 ? c.width - 1 : v.s.size())));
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
    long n = m_db.GetRowCount();
    m_db.CloseCursor();
    return n == 1;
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
    std::string sets;
    std::vector<SqlValue> params;
    for (size_t k = 0; k < cols.size(); ++k) {
        const RowsetColumn& c = m_columns[cols[k]];
        if (k) sets += ", ";
        sets += Dialect().Ident(c.name.substr(c.name.find('.') + 1)) + " = ";
        AppendValue(sets, params, slot[cols[k]], c, how[k]);
    }
    std::string key = m_columns[0].name.substr(m_columns[0].name.find('.') + 1);
    params.push_back(SqlValue::Int(slot[0].i));
    Run("UPDATE " + Dialect().Table(m_writeTable) + " SET " + sets + " WHERE " + Dialect().Ident(key) + " = ?", params);
    long n = m_db.GetRowCount();
    m_db.CloseCursor();
    return n >= 1;
}

bool CGridRowset::DeleteRow(long row) {
    if (m_writeTable.empty()) return false;
    int s = GetRowIndex(row);
    if (s < 0) return false;
    std::string key = m_columns[0].name.substr(m_columns[0].name.find('.') + 1);
    Run("DELETE FROM " + Dialect().Table(m_writeTable) + " WHERE " + Dialect().Ident(key) + " = ?",
        {SqlValue::Int(m_rows[s][0].i)});
    long n = m_db.GetRowCount();
    m_db.CloseCursor();
    return n == 1;
}

// ---------------------------------------------------------------- export and import (base: nothing)

void CGridRowset::ExportTable(IExportSink&, IRowProgress*) {}

bool CGridRowset::ImportTable(CDbfFolder&, const std::string&, IRowProgress*, int, std::string&) { return true; }
