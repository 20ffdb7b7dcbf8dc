/*
 * Runs single statements for the pages, on the connection or the rowset they hand over. The
 * searches for a row all go through FindFirstRow, which turns the rowset's own count statement
 * into an ordered SELECT, so they see the same source, filter and parameters as the list. Reads
 * close their cursor when done, leaving the connection free for the next statement. SetHistoryFlag
 * takes a list of keys such as FilteredKeys returns and writes it inside InTransaction.
 */
#include "manager/pages/page_sql.h"

#include <cstdlib>

#include "manager/shell/write_wait.h"

void InTransaction(ISqlDbLib& db, const std::function<void()>& work) {
    // BEGIN stands outside the try: when it fails there is no transaction to roll back.
    if (!db.BeginTransaction()) FailSql(db, "BEGIN failed");
    try {
        work();
    } catch (...) {
        db.Rollback();
        throw;
    }
    if (!db.Commit()) FailSql(db, "COMMIT failed");
}

namespace {

// The rowset's column 0 with its table, as the SELECT of its source names it.
std::string KeyColumn(const CGridRowset& rowset) { return ColumnRef(rowset.Dialect(), rowset.Columns().at(0).name); }

}  // namespace

std::vector<double> QueryNumbers(ISqlDbLib& db, const SqlFragment& query, int columns, ReadFor why) {
    // Filled with zeros first, so a NULL or a missing row needs no code of its own below.
    std::vector<double> values(columns, 0.0);
    // The statements in the lambda go to `own`, the connection it is handed, and not to `db`.
    ReadWaiting(nullptr, db, why, [&](ISqlDbLib& own) {
        RunSql(own, query);
        if (own.Fetch()) {
            for (int c = 0; c < columns; ++c) {
                std::string text;
                if (own.GetText(c + 1, text)) values[c] = std::strtod(text.c_str(), nullptr);
            }
        }
        own.CloseCursor();
    });
    return values;
}

std::vector<long long> FilteredKeys(CGridRowset& rowset) {
    ISqlDbLib& db = rowset.Database();
    SqlFragment select = rowset.SelectOverFilter(KeyColumn(rowset));
    // In key order: writers of the same rows then take them in the same order.
    select.sql += " ORDER BY " + KeyColumn(rowset);
    RunSql(db, select);
    std::vector<long long> keys;
    std::string text;
    while (db.Fetch())
        if (db.GetText(1, text)) keys.push_back(std::strtoll(text.c_str(), nullptr, 10));
    db.CloseCursor();
    return keys;
}

void SetHistoryFlag(ISqlDbLib& db, const std::vector<long long>& keys, bool clear) {
    const ISqlDialect& d = db.Dialect();
    const std::string sql = "UPDATE " + d.Table("history") + " SET " + d.Ident("flag") + " = ? WHERE " +
                            d.Ident("historyId") + " = ?";
    // The statement is cleared and built again for each key, and the values are bound in the order
    // of the placeholders: the mark, then the key. An empty list still opens and commits a
    // transaction.
    InTransaction(db, [&] {
        for (long long key : keys) {
            db.CloseCursor();
            db.ClearSql();
            db.AppendSql(sql);
            if (clear)
                db.BindNull();
            else
                db.BindText("*");
            db.BindInt(key);
            if (!db.Execute()) FailSql(db, "UPDATE failed");
        }
    });
}

namespace {

// The defaults mean "no match". Only the position tells, since 0 could also be a real key.
struct FoundRow {
    int position = -1;
    long long key = 0;
};

// The first row, in the rowset's order and filter, whose columns satisfy `match`: its position and
// key. One ordered statement read up to the match.
FoundRow FindFirstRow(CGridRowset& rowset, const std::vector<std::string>& columns,
                      const std::function<bool(const std::vector<std::string>&)>& match) {
    if (!rowset.IsOpen()) return {};
    const ISqlDialect& d = rowset.Dialect();
    // The count statement carries the source's and the filter's parameters in order.
    SqlFragment query = rowset.GetCountSQL();
    const std::string count = "SELECT COUNT(*)";
    // The rewriting below replaces exactly this prefix; a count statement that starts otherwise is
    // answered as "not found".
    if (query.sql.compare(0, count.size(), count) != 0) return {};
    std::string list = KeyColumn(rowset);
    for (const std::string& c : columns) list += ", " + ColumnRef(d, c);
    // The key closes the sort order, so rows with equal sort values have one fixed order and a
    // position means the same row each time. Sorted by name, the end reads "ORDER BY name, key".
    query.sql = "SELECT " + list + query.sql.substr(count.size()) + " ORDER BY " +
                (rowset.m_strSort.empty() ? "" : rowset.m_strSort + ", ") + KeyColumn(rowset);
    ISqlDbLib& db = rowset.Database();
    RunSql(db, query);
    std::vector<std::string> values(columns.size());
    std::string key;
    FoundRow found;
    // Rows that do not match are counted too, so a match in the third row fetched gives position
    // 2.
    for (int row = 0; db.Fetch(); ++row) {
        // The key is column 1 of the result, so the requested columns start at 2. The strings are
        // reused from row to row, and without the clear a NULL would show the previous row's text.
        for (size_t c = 0; c < columns.size(); ++c)
            if (!db.GetText(static_cast<int>(c) + 2, values[c])) values[c].clear();
        if (match(values) && db.GetText(1, key)) {
            found = {row, std::strtoll(key.c_str(), nullptr, 10)};
            break;
        }
    }
    db.CloseCursor();
    return found;
}

}  // namespace

int FindRowPosition(CGridRowset& rowset, const std::vector<std::string>& columns,
                    const std::function<bool(const std::vector<std::string>&)>& match) {
    // The list as the grid counted it: a row past its count is none of the grid's.
    if (rowset.m_nRowCount <= 0) return -1;
    return FindFirstRow(rowset, columns, match).position;
}

std::optional<long long> FindRowKey(CGridRowset& rowset, const std::vector<std::string>& columns,
                                    const std::function<bool(const std::vector<std::string>&)>& match) {
    // The position decides whether there is a key to return.
    const FoundRow found = FindFirstRow(rowset, columns, match);
    if (found.position < 0) return std::nullopt;
    return found.key;
}

// The key column is also requested as the column to match, which is why r[0] holds the key here.
int KeyPosition(CGridRowset& rowset, long long key) {
    return FindFirstRow(rowset, {rowset.Columns().at(0).name}, [key](const std::vector<std::string>& r) {
               return std::strtoll(r[0].c_str(), nullptr, 10) == key;
           }).position;
}
