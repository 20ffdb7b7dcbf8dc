#include "manager/data/table_columns.h"

#include <algorithm>
#include <cstdlib>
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

std::optional<SqlTimestamp> ParseTimeOfDay(const std::string& text) {
    size_t c1 = text.find(':');
    std::string h = text.substr(0, c1);
    if (h.empty()) return std::nullopt;
    std::string m, s;
    if (c1 != std::string::npos) {
        size_t c2 = text.find(':', c1 + 1);
        m = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        if (c2 != std::string::npos) s = text.substr(c2 + 1);
    }
    auto num = [](const std::string& t) { return static_cast<uint16_t>(std::atoi(t.c_str())); };
    return SqlTimestamp{2000, 1, 1, num(h), num(m), num(s), 0};
}

bool ReplaceImport(ISqlDbLib& db, const SqlFragment& deleteStatement, CDbfFolder& source, const std::string& table,
                   IRowProgress* progress, const std::function<bool(const CImportRow&, std::string&)>& perRow,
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
    if (ok && db.Commit()) return true;
    if (ok) error = LastSqlError();
    db.Rollback();
    return false;
}

}  // namespace rowset
