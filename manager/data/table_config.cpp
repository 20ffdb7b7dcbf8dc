/*
 * Reads and writes the first row of the config table, the one with the lowest cfgId, and serves
 * its acl value to the users list. FirstRowQuery builds the select shared by the reading methods,
 * so they agree on which row is meant. Writers first look for that row and insert one with seed
 * values when the table is empty. CConfigAclStorage wraps these calls, shows database errors on
 * the optional UI and remembers whether the last read failed.
 */
#include "manager/data/table_config.h"

#include <cstdlib>
#include <vector>

#include "manager/data/manager_ui.h"

namespace {

const char* const kFlagColumns[] = {"enableSection", "enableQuantity", "enableCredit", "penny", "historyDays"};

// The row a new database starts with (the schema's seed row of config).
const ConfigRow kNewDatabaseRow{0, 0, 0, 0, 1, 45};

// Gives 0 when GetText returns false, and also for text that does not begin with a number, as atoi
// does.
int ReadInt(ISqlDbLib& db, int column) {
    std::string text;
    return db.GetText(column, text) ? std::atoi(text.c_str()) : 0;
}

// Column names of ours, written plain outside SQL Server: SQLite would read a quoted name that
// the table lacks as a text literal and hide the missing column the manager must notice.
std::string Col(const ISqlDialect& d, const char* name) {
    return d.Backend() == SqlBackend::SqlServer ? d.Ident(name) : std::string(name);
}

std::string FirstRowQuery(const ISqlDialect& d, const std::string& columns) {
    // The order by cfgId makes the choice of row repeatable. The row limit is asked of the dialect
    // at both places where SQL may carry it, after SELECT and at the end.
    return "SELECT " + d.Top(1) + columns + " FROM " + d.Table("config") + " ORDER BY " + Col(d, "cfgId") + d.Limit(1);
}

}  // namespace

bool CTableConfig::Read(ConfigRow& row, bool& found) {
    const ISqlDialect& d = m_db.Dialect();
    std::string columns = Col(d, "cfgId");
    for (const char* c : kFlagColumns) columns += ", " + Col(d, c);
    columns += ", " + Col(d, "acl");
    found = false;
    if (!m_db.ExecuteSql(FirstRowQuery(d, columns))) {
        m_db.CloseCursor();
        return false;
    }
    if (m_db.Fetch()) {
        found = true;
        // Positions start at 1 and follow the list built above: cfgId, then the five kFlagColumns
        // in their order. A new flag must be added at the same place in both.
        row.cfgId = ReadInt(m_db, 1);
        row.enableSection = ReadInt(m_db, 2);
        row.enableQuantity = ReadInt(m_db, 3);
        row.enableCredit = ReadInt(m_db, 4);
        row.penny = ReadInt(m_db, 5);
        row.historyDays = ReadInt(m_db, 6);
    }
    m_db.CloseCursor();
    return true;
}

bool CTableConfig::InsertRow(const ConfigRow& row, const std::vector<uint8_t>* acl) {
    const ISqlDialect& d = m_db.Dialect();
    std::string columns, marks;
    // Builds the column list and its placeholders together, so their numbers agree. The values are
    // bound below in the order of kFlagColumns, with acl last.
    for (const char* c : kFlagColumns) {
        columns += (columns.empty() ? "" : ", ") + Col(d, c);
        marks += marks.empty() ? "?" : ", ?";
    }
    if (acl) {
        columns += ", " + Col(d, "acl");
        marks += ", ?";
    }
    m_db.ClearSql();
    m_db.AppendSql("INSERT INTO " + d.Table("config") + " (" + columns + ") VALUES (" + marks + ")");
    for (int v : {row.enableSection, row.enableQuantity, row.enableCredit, row.penny, row.historyDays}) m_db.BindInt(v);
    if (acl) m_db.BindBinary(acl->data(), acl->size());
    bool ok = m_db.Execute();
    m_db.CloseCursor();
    return ok;
}

bool CTableConfig::LockRow(int id) {
    const ISqlDialect& d = m_db.Dialect();
    m_db.ClearSql();
    // Sets penny to itself: the row keeps its contents, but the write makes the database hold a
    // lock until the transaction ends.
    m_db.AppendSql("UPDATE " + d.Table("config") + " SET " + Col(d, "penny") + " = " + Col(d, "penny") + " WHERE " +
                   Col(d, "cfgId") + " = ?");
    m_db.BindInt(id);
    const bool locked = m_db.Execute();
    m_db.CloseCursor();
    return locked;
}

bool CTableConfig::AddRowIfMissing(bool& added) {
    added = false;
    int id = 0;
    bool found = false;
    if (!FirstRowId(id, found)) return false;
    if (found) return true;
    // The insert passes no acl, so that column is not named and takes the table's default. A
    // failed insert leaves added false, and the same false reports the error.
    added = InsertRow(kNewDatabaseRow, nullptr);
    return added;
}

bool CTableConfig::FirstRowId(int& id, bool& found) {
    found = false;
    if (!m_db.ExecuteSql(FirstRowQuery(m_db.Dialect(), Col(m_db.Dialect(), "cfgId")))) {
        m_db.CloseCursor();
        return false;
    }
    if (m_db.Fetch()) {
        found = true;
        id = ReadInt(m_db, 1);
    }
    m_db.CloseCursor();
    return true;
}

std::optional<std::vector<uint8_t>> CTableConfig::ReadAcl(bool& error) {
    error = false;
    if (!m_db.ExecuteSql(FirstRowQuery(m_db.Dialect(), Col(m_db.Dialect(), "acl")))) {
        m_db.CloseCursor();
        error = true;
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> out;
    if (m_db.Fetch()) {
        std::vector<uint8_t> bytes;
        // An empty optional here covers both no row and no value; a failed query is told apart by
        // the error flag.
        if (m_db.GetBinary(1, bytes)) out = std::move(bytes);
    }
    m_db.CloseCursor();
    return out;
}

bool CTableConfig::WriteAcl(const std::vector<uint8_t>& bytes) {
    int id = 0;
    bool found = false;
    if (!FirstRowId(id, found)) return false;
    // A table without its row gets the row a new database starts with.
    if (!found) return InsertRow(kNewDatabaseRow, &bytes);
    return UpdateAcl(id, bytes);
}

bool CTableConfig::UpdateAcl(int id, const std::vector<uint8_t>& bytes) {
    const ISqlDialect& d = m_db.Dialect();
    m_db.ClearSql();
    m_db.AppendSql("UPDATE " + d.Table("config") + " SET " + Col(d, "acl") + " = ? WHERE " + Col(d, "cfgId") + " = ?");
    m_db.BindBinary(bytes.data(), bytes.size());
    m_db.BindInt(id);
    bool ok = m_db.Execute();
    m_db.CloseCursor();
    return ok;
}

bool CTableConfig::WriteAclIf(const std::optional<std::vector<uint8_t>>& expected, const std::vector<uint8_t>& bytes,
                              bool& kept) {
    // The return value reports database errors only, and kept reports the comparison. A changed
    // value therefore gives true with kept false.
    kept = true;
    int id = 0;
    bool found = false;
    if (!FirstRowId(id, found)) return false;
    if (!found) {
        // Without a row the current value counts as none: the row is inserted if none was expected
        // too; otherwise nothing is written and kept becomes false.
        kept = !expected;
        return !kept || InsertRow(kNewDatabaseRow, &bytes);
    }
    if (!m_db.BeginTransaction()) return false;
    bool error = false;
    bool ok = LockRow(id);
    if (ok) {
        // The value is read after the lock, so no other writer can change it between comparison
        // and update. The error flag must be tested as well, because a failed read also gives none
        // and would match an expected none.
        kept = ReadAcl(error) == expected;
        ok = !error && (!kept || UpdateAcl(id, bytes));
    }
    // Commits only a real write. A changed value and an error both roll back, but the first still
    // returns true.
    if (ok && kept) return m_db.Commit();
    m_db.Rollback();
    return ok;
}

void CConfigAclStorage::ShowError() {
    if (!m_ui) return;
    // The connection's own diagnostic comes first; LastSqlError fills in when it is empty.
    std::string text = m_db.LastDiagnostic().message;
    m_ui->ShowDbError(text.empty() ? LastSqlError() : text);
}

std::optional<std::vector<uint8_t>> CConfigAclStorage::ReadAcl() {
    bool error = false;
    auto bytes = CTableConfig(m_db).ReadAcl(error);
    // Set on every read, so a later success clears an earlier failure.
    m_readFailed = error;
    if (error) ShowError();
    return bytes;
}

bool CConfigAclStorage::WriteAclIf(const std::optional<std::vector<uint8_t>>& expected,
                                   const std::vector<uint8_t>& bytes, bool& kept) {
    bool ok = CTableConfig(m_db).WriteAclIf(expected, bytes, kept);
    if (!ok) ShowError();
    return ok;
}

bool CConfigAclStorage::WriteAcl(const std::vector<uint8_t>& bytes) {
    bool ok = CTableConfig(m_db).WriteAcl(bytes);
    if (!ok) ShowError();
    return ok;
}
