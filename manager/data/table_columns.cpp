/*
 * Derives rowset columns from the schema and runs imports that replace a table's contents.
 * SchemaColumns and JoinColumn both rely on Typed, which finds the column and works out its kind,
 * slot width, scale and save rule. ReplaceImport is independent of them: it puts a deletion and a
 * row import into one transaction.
 */
#include "manager/data/table_columns.h"

#include <algorithm>
#include <stdexcept>

#include "common/text.h"
#include "sql/schema.h"

namespace rowset {

namespace {

RowsetColumn Typed(std::string_view table, const char* name, std::string ref, bool writable) {
    const std::vector<tagTableColumn>* columns = SchemaTableColumns(table);
    if (columns)
        for (const tagTableColumn& c : *columns) {
            if (!EqualsNoCase1251(c.name, name)) continue;
            std::string type = Lower1251(c.type);
            FieldKind kind = FieldKind::Int;
            int width = 0;
            // A type not named here stays an Int. Only texts get a width: a varchar of 13 takes a
            // slot of 14.
            if (type == "tinyint")
                kind = FieldKind::Byte;
            else if (type == "numeric")
                kind = FieldKind::Double;
            else if (type == "datetime")
                kind = FieldKind::Timestamp;
            else if (type == "image")
                kind = FieldKind::Binary;
            else if (type == "varchar" || type == "char")
                kind = FieldKind::Text, width = c.size + 1;
            // The pages trim every text they write; a numeric column keeps its scale.
            const SaveRule save = kind == FieldKind::Text ? SaveRule::Trimmed : SaveRule::AsStored;
            const int scale = kind == FieldKind::Double ? std::max(c.scale, 0) : -1;
            // A read-only column counts as nullable whatever the schema says, since an outer join
            // gives NULL where no row matches.
            return {std::move(ref), kind, width, writable, c.nullable != 0 || !writable, scale, save};
        }
    throw std::logic_error("no column " + std::string(table) + "." + name + " in the schema");
}

}  // namespace

std::vector<RowsetColumn> SchemaColumns(std::string_view table, std::initializer_list<const char*> names) {
    std::vector<RowsetColumn> out;
    for (const char* n : names) out.push_back(Typed(table, n, n, true));
    return out;
}

RowsetColumn JoinColumn(std::string_view table, const char* name, bool writable) {
    return Typed(table, name, std::string(table) + "." + name, writable);
}

bool ReplaceImport(ISqlDbLib& db, const SqlFragment& deleteStatement, CDbfFolder& source, const std::string& table,
                   IRowProgress* progress, const std::function<bool(CImportRow&, std::string&)>& perRow,
                   std::string& error) {
    if (!db.BeginTransaction()) {
        error = LastSqlError();
        return false;
    }
    bool ok = false;
    try {
        ok = RunStatement(db, deleteStatement, nullptr, error) && ImportRows(source, table, progress, perRow, error);
    } catch (...) {
        // Left open, the transaction would hold the deletion and keep the connection out of autocommit.
        db.Rollback();
        throw;
    }
    // Commit is tried only after a full import. If it fails, its error text is taken before the
    // rollback.
    if (ok && db.Commit()) return true;
    if (ok) error = LastSqlError();
    db.Rollback();
    return false;
}

}  // namespace rowset
