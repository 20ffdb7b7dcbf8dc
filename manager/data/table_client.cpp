/*
 * Binds the client and client discount tables to the grid rowset, with the columns listed in the
 * order of each class's enum, because fix-ups and exports index a row by that enum. Exports hand
 * ExportRows a list of column descriptors and a function giving the values of one row. The imports
 * differ: a client is updated or inserted by its code, while the discounts are deleted and loaded
 * again through ReplaceImport. In both, a callback reads the fields of a row, asks Refused about
 * them, and only then builds and runs its statement.
 */
#include "manager/data/table_client.h"

#include "manager/data/table_columns.h"

using namespace rowset;

// ---------------------------------------------------------------- clients

CTableClient::CTableClient(ISqlDbLib& db) : CGridRowset(db) {
    SetColumns(SchemaColumns("client",
                             {"clientId", "code", "clientName", "discount", "credit", "accumSumma", "track2", "prim"}));
    SetWriteTable("client");
    m_strSource = Dialect().Table("client");
    // The starting order is the same as the first sort offered below. Codes are compared in padded
    // form, at the 13 characters the export also gives them.
    m_strSort = PaddedOrder(Dialect(), "code", 13);
    AddSort("По коду", "code", PaddedOrder(Dialect(), "code", 13));
    AddSort("По названию", "clientName", Dialect().Ident("clientName"));
}

// An empty prim is stored as NULL; every other column is written as present, even when it is empty
// or zero.
FixUp CTableClient::FixUpColumn(int column, const RowValues& slot) const {
    return column == kPrim ? NullIfEmpty(slot[kPrim]) : FixUp::Present;
}

void CTableClient::ExportTable(IExportSink& target, IRowProgress* progress) {
    // Descriptors and values are matched by position, so a column added to one list needs its
    // value at the same place in the other.
    ExportRows(*this, target,
               {XInteger("clientId"), XTextCol("code", 13), XTextCol("clientName", 40), XMoney("discount"),
                XMoney("credit"), XMoney("accumSumma"), XTextCol("track2", 40), XTextCol("prim", 100)},
               progress, [](const RowValues& r) {
                   return std::vector<ExportValue>{XInt(r[kClientId]), XText(r[kCode]),  XText(r[kClientName]),
                                                   XDbl(r[kDiscount]), XDbl(r[kCredit]), XDbl(r[kAccumSumma]),
                                                   XText(r[kTrack2]),  XText(r[kPrim])};
               });
}

bool CTableClient::ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int,
                               std::string& error) {
    return ImportRows(
        source, table, progress,
        [this](CImportRow& row, std::string& err) {
            // The test uses the raw text, before trimming. A row without a code is passed over
            // with true, so it does not count as an error.
            std::string rawCode = row.Text("code");
            if (rawCode.empty()) return true;
            // Blanks only is a code as read: it is trimmed to an empty code and written.
            std::string code = TrimBlanks(rawCode), name = TrimBlanks(row.Text("clientName")),
                        track = TrimBlanks(row.Text("track2")), prim = row.Text("prim");
            double discount = row.Sum("discount", "client", "discount"), credit = row.Sum("credit", "client", "credit");
            bool hasSum = row.Has("accumSumma");
            double sum = row.Sum("accumSumma", "client", "accumSumma");
            // The reads above return plain values and no error of their own, so this check must
            // follow them and come before any statement is built from them.
            if (row.Refused(err)) return false;
            SqlValue note = prim.empty() ? SqlValue::Null() : SqlValue::Text(prim);
            SqlFragment update;
            update.Add("UPDATE client SET clientName = ").Put(SqlValue::Text(name));
            update.Add(", discount = ")
                .Put(SqlValue::Double(discount))
                .Add(", credit = ")
                .Put(SqlValue::Double(credit));
            update.Add(", track2 = ").Put(SqlValue::Text(track)).Add(", prim = ").Put(note);
            // When the source has no accumSumma, the update leaves the column out and the stored
            // sum survives. The insert below names the column in any case, as a new row has no
            // earlier sum to keep.
            if (hasSum) update.Add(", accumSumma = ").Put(SqlValue::Double(sum));
            update.Add(" WHERE code = ").Put(SqlValue::Text(code));
            SqlFragment insert;
            insert.Add("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES (");
            insert.Put(SqlValue::Text(code))
                .Add(", ")
                .Put(SqlValue::Text(name))
                .Add(", ")
                .Put(SqlValue::Double(discount));
            insert.Add(", ").Put(SqlValue::Double(credit)).Add(", ").Put(SqlValue::Double(sum)).Add(", ");
            insert.Put(SqlValue::Text(track)).Add(", ").Put(note).Add(")");
            // Both statements carry the same values. The code is the key in the WHERE clause, so
            // the update does not set it.
            return RunUpsert(Database(), update, insert, err);
        },
        error);
}

// ---------------------------------------------------------------- client discounts

CTableClientDiscount::CTableClientDiscount(ISqlDbLib& db) : CGridRowset(db) {
    SetColumns(SchemaColumns("clientDiscount",
                             {"discountId", "discount", "code", "summa", "dateFrom", "dateTo", "timeFrom", "timeTo"}));
    SetWriteTable("clientDiscount");
    m_strSource = Dialect().Table("clientDiscount");
    // A period runs from its first day's start to its last day's end; a daily window is a time.
    SetSaveRule(kDateFrom, SaveRule::DayStart);
    SetSaveRule(kDateTo, SaveRule::DayEnd);
    SetSaveRule(kTimeFrom, SaveRule::TimeOfDay);
    SetSaveRule(kTimeTo, SaveRule::TimeOfDay);
}

// Conditions that are not set are stored as NULL: an empty code, a summa of 0, a date or time
// without a year. The discount falls to the default and is written even when it is 0.
FixUp CTableClientDiscount::FixUpColumn(int column, const RowValues& r) const {
    switch (column) {
    case kCode: return NullIfEmpty(r[kCode]);
    case kSumma: return NullIf(r[kSumma].d == 0);
    case kDateFrom:
    case kDateTo:
    case kTimeFrom:
    case kTimeTo: return NullIfNoDate(r[column]);
    default: return FixUp::Present;
    }
}

void CTableClientDiscount::ExportTable(IExportSink& target, IRowProgress* progress) {
    // Times leave as text of 8 characters and dates as date values. A NULL time becomes empty
    // text, while a NULL date becomes an empty ExportValue.
    ExportRows(*this, target,
               {XInteger("discountId"), XMoney("discount"), XTextCol("code", 13), XMoney("summa"), XDateCol("dateFrom"),
                XDateCol("dateTo"), XTextCol("timeFrom", 8), XTextCol("timeTo", 8)},
               progress, [](const RowValues& r) {
                   return std::vector<ExportValue>{XInt(r[kDiscountId]), XDbl(r[kDiscount]),  XText(r[kCode]),
                                                   XDbl(r[kSumma]),      XDate(r[kDateFrom]), XDate(r[kDateTo]),
                                                   XTime(r[kTimeFrom]),  XTime(r[kTimeTo])};
               });
}

bool CTableClientDiscount::ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int,
                                       std::string& error) {
    const ISqlDialect& d = Dialect();
    // The callback runs inside the transaction that already holds the deletion, so a failing row
    // also brings the old discounts back.
    return ReplaceImport(
        Database(), {"DELETE FROM clientDiscount", {}}, source, table, progress,
        [this, &d](CImportRow& row, std::string& err) {
            double discount = row.Sum("discount", "clientDiscount", "discount");
            // Checked once before the zero test, so that a refused discount stops the import and
            // is not skipped as a row without a discount. The fields read later get their own
            // check below.
            if (row.Refused(err)) return false;
            if (discount == 0) return true;
            std::string rawCode = row.Text("code");
            double summa = row.Sum("summa", "clientDiscount", "summa");
            std::optional<SqlTimestamp> from, to;
            // The bounds cover whole days: a period to the 5th is stored with 23:59:59 of the 5th.
            // An absent date leaves its optional empty.
            if (auto f = row.Date("dateFrom")) from = DateAt(*f, 0, 0, 0);
            if (auto t = row.Date("dateTo")) to = DateAt(*t, 23, 59, 59);
            std::optional<SqlTimestamp> timeFrom = row.Time("timeFrom"), timeTo = row.Time("timeTo");
            if (row.Refused(err)) return false;
            SqlFragment st;
            st.Add("INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES (");
            st.Put(SqlValue::Double(discount)).Add(", ");
            // Only a code that is empty as read becomes NULL, because the test comes before the
            // trimming.
            st.Put(rawCode.empty() ? SqlValue::Null() : SqlValue::Text(TrimBlanks(rawCode))).Add(", ");
            st.Put(summa != 0 ? SqlValue::Double(summa) : SqlValue::Null()).Add(", ");
            // TimestampSql returns SQL text, which is added to the statement and not bound, so
            // these four must stay in the order of the column list.
            st.Add(TimestampSql(d, from) + ", " + TimestampSql(d, to) + ", ");
            st.Add(TimestampSql(d, timeFrom) + ", " + TimestampSql(d, timeTo) + ")");
            return RunStatement(Database(), st, nullptr, err);
        },
        error);
}
