/*
 * Shows and exchanges the goods and client lists kept for a single device. The base class supplies
 * what both lists share: the filter on the device, the handling of the flag, and an import that
 * deletes the device's rows before it inserts the file's. Each list class sets up its columns and
 * its join in the constructor, exports through ExportRows, and gives ImportList a callback that
 * writes one row. The caller has to set m_nEqId before filtering or importing, and with sections
 * on also m_strSectionId, because both are read when a statement is built.
 */
#include "manager/data/table_offline.h"

#include "manager/data/table_columns.h"

using namespace rowset;

// ---------------------------------------------------------------- shared

SqlFragment COfflineRowset::BaseFilter() const {
    // The device is bound from m_nEqId at each call, so a newly chosen device applies from the
    // next filter built. While none is chosen the filter asks for eqId 0.
    return {ColumnRef(Dialect(), m_table + ".eqId") + " = ?", {SqlValue::Int(m_nEqId)}};
}

// The flag is tested first, so it is written in both modes: 0 becomes NULL and another value goes
// on to the return below. In flag-only mode that return yields Ignore, which would leave out a set
// flag too, were it not for the NullIf result returned here for the flag column.
FixUp COfflineRowset::ListFixUp(int column, int flagColumn, const RowValues& r) const {
    if (column == flagColumn) return NullIf(r[flagColumn].i == 0);
    return m_bFlagOnly ? FixUp::Ignore : FixUp::Present;
}

bool COfflineRowset::ImportList(CDbfFolder& source, const std::string& table, IRowProgress* progress,
                                const std::function<bool(int, CImportRow&, std::string&)>& perRow,
                                std::string& error) {
    // This test has to come before ReplaceImport, whose first statement deletes a device's list.
    if (m_nEqId == 0) {
        error = kChooseDevice;
        return false;
    }
    // The DELETE and each row's callback take the device from this one copy, so the list that is
    // emptied is also the one that is filled.
    int eqId = m_nEqId;
    return ReplaceImport(
        Database(), {"DELETE FROM " + m_table + " WHERE eqId = ?", {SqlValue::Int(eqId)}}, source, table, progress,
        [&](CImportRow& row, std::string& err) { return perRow(eqId, row, err); }, error);
}

// ---------------------------------------------------------------- client list

CTableOfflineClient::CTableOfflineClient(ISqlDbLib& db) : COfflineRowset(db, "offlineclient") {
    // The order must match Col, because kFlag in the save rule below and the indexes into
    // RowValues count on it.
    SetColumns({JoinColumn("offlineclient", "clientId"), JoinColumn("offlineclient", "eqId"),
                JoinColumn("offlineclient", "npp"), JoinColumn("offlineclient", "code"),
                JoinColumn("client", "clientName", false), JoinColumn("client", "discount", false),
                JoinColumn("client", "credit", false), JoinColumn("client", "track2", false),
                JoinColumn("offlineclient", "flag")});
    SetWriteTable("offlineclient");
    SetSaveRule(kFlag, SaveRule::EditMark);   // an edit clears the load mark
    const ISqlDialect& d = Dialect();
    // The outer join keeps a list row whose code has no client; its name, discount, credit and
    // track2 then come back as NULL.
    m_strSource = d.Table("offlineclient") + " LEFT OUTER JOIN " + d.Table("client") + " ON " +
                  ColumnRef(d, "offlineclient.code") + " = " + ColumnRef(d, "client.code");
    m_strSort = ColumnRef(d, "offlineclient.npp");
}

// There is no column here with a zero rule of its own, so the shared rule decides alone.
FixUp CTableOfflineClient::FixUpColumn(int column, const RowValues& r) const { return ListFixUp(column, kFlag, r); }

void CTableOfflineClient::ExportTable(IExportSink& target, IRowProgress* progress) {
    ExportRows(*this, target,
               {XInteger("clientId"), XInteger("npp"), XTextCol("code", 13), XTextCol("clientName", 40),
                XMoney("discount"), XMoney("credit"), XTextCol("track2", 40)},
               progress, [](const RowValues& r) {
                   return std::vector<ExportValue>{XInt(r[kClientId]),    XInt(r[kNpp]),      XText(r[kCode]),
                                                   XText(r[kClientName]), XDbl(r[kDiscount]), XDbl(r[kCredit]),
                                                   XText(r[kTrack2])};
               });
}

bool CTableOfflineClient::ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int,
                                      std::string& error) {
    return ImportList(
        source, table, progress,
        [this](int eqId, CImportRow& row, std::string& err) {
            // Blanks are trimmed before the test, so a code made of blanks only counts as empty
            // and its row is skipped without an error.
            std::string code = TrimBlanks(row.Text("code"));
            if (code.empty()) return true;
            long npp = row.Whole("npp", "offlineclient", "npp");
            if (row.Refused(err)) return false;
            SqlFragment st;
            st.Add("INSERT INTO offlineclient (eqId, npp, code) VALUES (").Put(SqlValue::Int(eqId)).Add(", ");
            st.Put(SqlValue::Int(npp)).Add(", ").Put(SqlValue::Text(code)).Add(")");
            return RunStatement(Database(), st, nullptr, err);
        },
        error);
}

// ---------------------------------------------------------------- goods list

CTableOfflinePlu::CTableOfflinePlu(ISqlDbLib& db, bool enableSection)
    : COfflineRowset(db, "offlineplu"), m_bSections(enableSection) {
    SetColumns({JoinColumn("offlineplu", "pluId"), JoinColumn("offlineplu", "eqId"), JoinColumn("offlineplu", "npp"),
                JoinColumn("plu", "sectionId", false), JoinColumn("offlineplu", "plu"),
                JoinColumn("plu", "pluName", false), JoinColumn("plu", "price", false),
                JoinColumn("plu", "department", false), JoinColumn("offlineplu", "q"),
                JoinColumn("offlineplu", "bDate"), JoinColumn("offlineplu", "bDays"), JoinColumn("plu", "sq", false),
                JoinColumn("offlineplu", "flag")});
    SetWriteTable("offlineplu");
    SetSaveRule(kBDate, SaveRule::DayStart);
    SetSaveRule(kFlag, SaveRule::EditMark);   // an edit clears the load mark
    const ISqlDialect& d = Dialect();
    m_strSource = d.Table("offlineplu") + " LEFT OUTER JOIN " + d.Table("plu") + " ON " +
                  ColumnRef(d, "offlineplu.plu") + " = " + ColumnRef(d, "plu.plu");
    // The section test belongs to the join condition and not to a WHERE clause: a list row without
    // goods in that section stays in the list with NULL goods columns, where a WHERE would drop
    // it.
    if (enableSection) m_strSource += " AND " + ColumnRef(d, "plu.sectionId") + " = ?";
    m_strSort = ColumnRef(d, "offlineplu.npp");
}

// Supplies the value for the question mark that the constructor adds to the join, so it must
// return one value exactly when sections are on. A mismatch would leave the statement's marks and
// values out of step.
std::vector<SqlValue> CTableOfflinePlu::SourceParams() const {
    if (!m_bSections) return {};
    return {SqlValue::Text(m_strSectionId)};
}

FixUp CTableOfflinePlu::FixUpColumn(int column, const RowValues& r) const {
    FixUp f = ListFixUp(column, kFlag, r);
    // An Ignore from the flag-only mode must win over the zero tests below; otherwise a quantity
    // of 0 would be written as NULL when only the flag should change.
    if (f != FixUp::Present || column == kFlag) return f;
    switch (column) {
    case kQ: return NullIf(r[kQ].d == 0);
    case kBDate: return NullIf(r[kBDate].ts.year == 0);
    case kBDays: return NullIf(r[kBDays].i == 0);
    default: return FixUp::Present;
    }
}

void CTableOfflinePlu::ExportTable(IExportSink& target, IRowProgress* progress) {
    ExportRows(
        *this, target,
        {XInteger("pluId"), XInteger("npp"), XTextCol("sectionId", 4), XTextCol("plu", 18), XTextCol("pluName", 60),
         XMoney("price"), XInteger("department"), XQty("q"), XQty("sq"), XDateCol("bDate"), XInteger("bDays")},
        progress, [](const RowValues& r) {
            // sq follows q here, as in the export's column list, although Col places it after
            // bDays; the values must follow the export list.
            return std::vector<ExportValue>{XInt(r[kPluId]),    XInt(r[kNpp]),    XText(r[kSectionId]), XText(r[kPlu]),
                                            XText(r[kPluName]), XDbl(r[kPrice]),  XInt(r[kDepartment]), XDbl(r[kQ]),
                                            XDbl(r[kSq]),       XDate(r[kBDate]), XInt(r[kBDays])};
        });
}

bool CTableOfflinePlu::ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int,
                                   std::string& error) {
    const ISqlDialect& d = Dialect();
    return ImportList(
        source, table, progress,
        [this, &d](int eqId, CImportRow& row, std::string& err) {
            std::string plu = TrimBlanks(row.Text("plu"));
            if (plu.empty()) return true;
            double q = row.Sum("q", "offlineplu", "q");
            long npp = row.Whole("npp", "offlineplu", "npp"), days = row.Whole("bDays", "offlineplu", "bDays");
            std::optional<SqlTimestamp> date;
            // The date is stored at midnight, in keeping with the DayStart rule that the
            // constructor sets for this column.
            if (auto b = row.Date("bDate")) date = DateAt(*b, 0, 0, 0);
            if (row.Refused(err)) return false;
            SqlFragment st;
            st.Add("INSERT INTO offlineplu (eqId, npp, plu, q, bDate, bDays) VALUES (")
                .Put(SqlValue::Int(eqId))
                .Add(", ");
            st.Put(SqlValue::Int(npp)).Add(", ").Put(SqlValue::Text(plu)).Add(", ");
            // A quantity or day count of 0 is stored as NULL, as FixUpColumn does for grid rows:
            // 2.5 stays 2.5, and 0 or 0 days become NULL.
            st.Put(q != 0 ? SqlValue::Double(q) : SqlValue::Null()).Add(", " + TimestampSql(d, date) + ", ");
            st.Put(days != 0 ? SqlValue::Int(days) : SqlValue::Null()).Add(")");
            return RunStatement(Database(), st, nullptr, err);
        },
        error);
}
