#pragma once
// Small pieces the table recordsets share: column descriptors, the NULL rules of the fix-up and
// the neutral values of an export.
#include <string>

#include "manager/data/grid_rowset.h"
#include "manager/data/table_export.h"

namespace rowset {

// The columns of one table, in binding order, typed after the schema (text slots one byte
// wider than the column, for the terminator). Names not in the schema are a programming error
// (std::logic_error).
std::vector<RowsetColumn> SchemaColumns(std::string_view table, std::initializer_list<const char*> names);
// One column of a join, bound as "table.column"; a joined column (writable false) is only read.
RowsetColumn JoinColumn(std::string_view table, const char* name, bool writable = true);

// Fix-up rules.
inline FixUp NullIf(bool condition) { return condition ? FixUp::Null : FixUp::Present; }
inline FixUp NullIfEmpty(const FieldValue& v) { return NullIf(v.s.empty()); }
inline FixUp NullIfZero(const FieldValue& v) { return NullIf(v.i == 0 && v.d == 0); }
inline FixUp AsFetched(const FieldValue& v) { return NullIf(v.null); }
// A date without a year is NULL. The dates (and the times) of a rule are each written as they
// are: the dialogs give both or neither, and a pair another program stored half filled (one date
// of a period, the start of a daily window) stays half filled, as it means something there.
inline FixUp NullIfNoDate(const FieldValue& v) { return NullIf(v.ts.year == 0); }

// Export values: a NULL becomes the neutral value of its column.
inline ExportValue XInt(const FieldValue& v) { return v.null ? 0LL : v.i; }
inline ExportValue XDbl(const FieldValue& v) { return v.null ? 0.0 : v.d; }
inline ExportValue XText(const FieldValue& v) { return v.null ? std::string() : v.s; }
inline ExportValue XDate(const FieldValue& v) { return v.null ? ExportValue{} : ExportValue{v.ts}; }
inline ExportValue XTime(const FieldValue& v) { return v.null ? std::string() : TimeOfDay(v.ts); }
// NULL stays NULL (the marking codes, the history's marks).
inline ExportValue XTextOrNull(const FieldValue& v) { return v.null ? ExportValue{} : ExportValue{v.s}; }

inline ExportColumn XCol(std::string n, ExportType t, int widthOrDecimals = 0) {
    return t == ExportType::Text ? ExportColumn{std::move(n), t, widthOrDecimals, 0}
                                 : ExportColumn{std::move(n), t, 0, widthOrDecimals};
}
inline ExportColumn XInteger(std::string n) { return XCol(std::move(n), ExportType::Integer); }
inline ExportColumn XMoney(std::string n) { return XCol(std::move(n), ExportType::Numeric, 2); }
inline ExportColumn XQty(std::string n) { return XCol(std::move(n), ExportType::Numeric, 3); }
inline ExportColumn XTextCol(std::string n, int w) { return XCol(std::move(n), ExportType::Text, w); }
inline ExportColumn XDateCol(std::string n) { return XCol(std::move(n), ExportType::Date); }
inline ExportColumn XLogical(std::string n) { return XCol(std::move(n), ExportType::Logical); }

// A replacing import: delete, then the rows, in one transaction (a failure leaves the table
// as it was).
bool ReplaceImport(ISqlDbLib& db, const SqlFragment& deleteStatement, CDbfFolder& source, const std::string& table,
                   IRowProgress* progress, const std::function<bool(CImportRow&, std::string&)>& perRow,
                   std::string& error);

}  // namespace rowset
