#include "manager/data/table_columns.h"

#include <cstdlib>

namespace rowset {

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

bool ReplaceImport(ISqlDbLib& db, const SqlCondition& deleteStatement, CDbfFolder& source, const std::string& table,
                   IRowProgress* progress, const std::function<bool(const CImportRow&, std::string&)>& perRow,
                   std::string& error) {
    if (!db.BeginTransaction()) {
        error = LastSqlError();
        return false;
    }
    bool ok = RunStatement(db, deleteStatement, nullptr, error) && ImportRows(source, table, progress, perRow, error);
    if (ok && db.Commit()) return true;
    if (ok) error = LastSqlError();
    db.Rollback();
    return false;
}

}  // namespace rowset
