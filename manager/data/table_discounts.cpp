/*
 * Binds goods discounts, equipment, events, sales history and labels to the grid rowset, each
 * constructor setting columns, source, order and filter. Equipment, events and history are limited
 * to one server, and labels to the device currently set in the object. FixUpColumn decides which
 * values are stored as NULL, and the exports turn rows into neutral values listed in the order of
 * their descriptors. Goods discounts can also be imported, replacing the whole table, and history
 * sums its filtered rows exactly through QueryUnits.
 */
#include "manager/data/table_discounts.h"

#include "manager/data/table_columns.h"

using namespace rowset;

namespace {

// The devices of this server: what the event and history lists keep.
SqlFragment ServerDevices(const char* eqColumn, const ISqlDialect& d, int serverId) {
    // The column name is a parameter because events use a plain eqId, while the history join needs
    // it qualified with its table. The server number is bound, so it travels with the filter into
    // each statement built from it.
    return {ColumnRef(d, eqColumn) + " IN (SELECT eqId FROM equipment WHERE serverId = ?)", {SqlValue::Int(serverId)}};
}

}  // namespace

// ---------------------------------------------------------------- goods discounts

CTableDiscounts::CTableDiscounts(ISqlDbLib& db) : CGridRowset(db) {
    // The order of names must match the column constants, since rows are indexed by position in
    // the fix-up and the export.
    SetColumns(SchemaColumns("discounts", {"discountId", "discount", "sectionId", "plu", "price", "department", "q",
                                           "summa", "pluGroup", "dateFrom", "dateTo", "timeFrom", "timeTo"}));
    SetWriteTable("discounts");
    m_strSource = Dialect().Table("discounts");
    // A period runs from its first day's start to its last day's end; a daily window is a time.
    SetSaveRule(kDateFrom, SaveRule::DayStart);
    SetSaveRule(kDateTo, SaveRule::DayEnd);
    SetSaveRule(kTimeFrom, SaveRule::TimeOfDay);
    SetSaveRule(kTimeTo, SaveRule::TimeOfDay);
}

// A discount condition left empty is stored as NULL, not as zero or empty text. Sections and goods
// codes are tested as text, prices, quantities and groups as numbers, and dates and times by their
// year. The discount itself is written even when it is 0.
FixUp CTableDiscounts::FixUpColumn(int column, const RowValues& r) const {
    switch (column) {
    case kSectionId:
    case kPlu: return NullIfEmpty(r[column]);
    case kPrice:
    case kQ:
    case kSumma:
    case kDepartment:
    case kPluGroup: return NullIfZero(r[column]);
    case kDateFrom:
    case kDateTo:
    case kTimeFrom:
    case kTimeTo: return NullIfNoDate(r[column]);
    default: return FixUp::Present;
    }
}

void CTableDiscounts::ExportTable(IExportSink& target, IRowProgress* progress) {
    // The exported order differs from the bound one: department comes before price here. Values
    // are picked by constant, so only the two lists in this call have to agree with each other.
    ExportRows(*this, target,
               {XInteger("discountId"), XMoney("discount"), XTextCol("sectionId", 4), XTextCol("plu", 18),
                XInteger("department"), XMoney("price"), XQty("q"), XMoney("summa"), XInteger("pluGroup"),
                XDateCol("dateFrom"), XDateCol("dateTo"), XTextCol("timeFrom", 8), XTextCol("timeTo", 8)},
               progress, [](const RowValues& r) {
                   return std::vector<ExportValue>{XInt(r[kDiscountId]), XDbl(r[kDiscount]),   XText(r[kSectionId]),
                                                   XText(r[kPlu]),       XInt(r[kDepartment]), XDbl(r[kPrice]),
                                                   XDbl(r[kQ]),          XDbl(r[kSumma]),      XInt(r[kPluGroup]),
                                                   XDate(r[kDateFrom]),  XDate(r[kDateTo]),    XTime(r[kTimeFrom]),
                                                   XTime(r[kTimeTo])};
               });
}

bool CTableDiscounts::ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int,
                                  std::string& error) {
    const ISqlDialect& d = Dialect();
    // The deletion and the inserts share one transaction, so the old discounts return if a row
    // fails.
    return ReplaceImport(
        Database(), {"DELETE FROM discounts", {}}, source, table, progress,
        [this, &d](CImportRow& row, std::string& err) {
            // Passes one name both as the source field and as the table column that the value is
            // read for.
            auto sum = [&row](const char* column) { return row.Sum(column, "discounts", column); };
            double discount = sum("discount");
            // A refused discount has to fail here; tested after the zero check, it could pass for
            // a row to skip.
            if (row.Refused(err)) return false;
            if (discount == 0) return true;
            // Text that is empty as read gives NULL. Text made of blanks is trimmed first and
            // stays a text value, because the emptiness test looks at the raw field.
            auto text = [&](const char* name) {
                std::string raw = row.Text(name);
                return raw.empty() ? SqlValue::Null() : SqlValue::Text(TrimBlanks(raw));
            };
            // A zero in the source means the condition is not set, so it is written as NULL, just
            // as the fix-up does for rows saved from the grid.
            auto nonZero = [](double v) { return v != 0 ? SqlValue::Double(v) : SqlValue::Null(); };
            auto nonZeroWhole = [](long v) { return v != 0 ? SqlValue::Int(v) : SqlValue::Null(); };
            // These values are read before the second Refused check, so an unusable number in one
            // of them ends the import before a statement is built.
            SqlValue price = nonZero(sum("price")), q = nonZero(sum("q")), summa = nonZero(sum("summa"));
            SqlValue department = nonZeroWhole(row.Whole("department", "discounts", "department"));
            SqlValue group = nonZeroWhole(row.Whole("pluGroup", "discounts", "pluGroup"));
            std::optional<SqlTimestamp> from, to;
            // Whole days are stored: the start gets 0:00:00 and the end 23:59:59, so a period from
            // the 3rd to the 5th includes the 5th. A missing date leaves its side empty,
            // independently of the other.
            if (auto f = row.Date("dateFrom")) from = DateAt(*f, 0, 0, 0);
            if (auto t = row.Date("dateTo")) to = DateAt(*t, 23, 59, 59);
            std::optional<SqlTimestamp> timeFrom = row.Time("timeFrom"), timeTo = row.Time("timeTo");
            if (row.Refused(err)) return false;
            SqlFragment st;
            st.Add(
                "INSERT INTO discounts (discount, sectionId, plu, price, department, q, summa, pluGroup, dateFrom, "
                "dateTo, timeFrom, timeTo) VALUES (");
            // The values follow the column list of the INSERT one by one; a column added there
            // needs its Put or Add at the same place.
            st.Put(SqlValue::Double(discount)).Add(", ").Put(text("sectionId")).Add(", ").Put(text("plu")).Add(", ");
            st.Put(price).Add(", ").Put(department).Add(", ").Put(q).Add(", ").Put(summa).Add(", ");
            st.Put(group).Add(", ");
            // The dates and times go in as SQL text from the dialect, not as bound values, so they
            // do not shift the order of the parameters.
            st.Add(TimestampSql(d, from) + ", " + TimestampSql(d, to) + ", ");
            st.Add(TimestampSql(d, timeFrom) + ", " + TimestampSql(d, timeTo) + ")");
            return RunStatement(Database(), st, nullptr, err);
        },
        error);
}

// ---------------------------------------------------------------- equipment

CTableEquipment::CTableEquipment(ISqlDbLib& db, int serverId) : CGridRowset(db) {
    std::vector<RowsetColumn> columns = SchemaColumns(
        "equipment",
        {"eqId",      "serverId",   "sectionId",   "eqType",   "version", "mode",    "interface", "factoryNumber",
         "netNumber", "compsw",     "portNumber",  "baudRate", "parity",  "dataBit", "stopBit",   "flowControl",
         "eqInfo",    "paymTermId", "videoTermId", "lockNal",  "prim",    "eqData"});
    // Replaces the width taken from the schema with the class's own limit. This has to happen
    // before the columns are moved into SetColumns.
    columns[kEqData].width = kEqDataMax;
    // The page writes its texts as they are: a parameter text may end in a blank field.
    for (RowsetColumn& c : columns) c.save = SaveRule::AsStored;
    SetColumns(std::move(columns));
    SetWriteTable("equipment");
    m_strSource = Dialect().Table("equipment");
    m_strSort = Dialect().Ident("eqId");
    // In the page's filter, not the base filter: the equipment page never sets a filter.
    SetCondition({Dialect().Ident("serverId") + " = ?", {SqlValue::Int(serverId)}});
}

// A NULL eqData is written back as NULL and not as an empty value; the other columns are always
// written as present.
FixUp CTableEquipment::FixUpColumn(int column, const RowValues& r) const {
    return column == kEqData ? AsFetched(r[kEqData]) : FixUp::Present;
}

// ---------------------------------------------------------------- events

CTableEvents::CTableEvents(ISqlDbLib& db, int serverId) : CGridRowset(db) {
    // No write table is set here, unlike in the other constructors, and no fix-up is defined for
    // events.
    SetColumns(SchemaColumns("events", {"eventId", "eventType", "eventDate", "eqId", "factoryNumber", "ticketNumber"}));
    m_strSource = Dialect().Table("events");
    m_strSort = Dialect().Ident("eventDate");
    // Set as the base filter, so the server limit is kept apart from any condition the page sets.
    m_strBaseFilter = ServerDevices("eqId", Dialect(), serverId);
}

// Unknown types give an empty text, so an event of another type is still exported, with a blank
// description.
std::string CTableEvents::EventDescription(int eventType) {
    switch (eventType) {
    case 1: return "Отмена или сторно в незакрытом чеке";
    case 2: return "Аннулирование незакрытого чека";
    case 3: return "Ошибка суммы по чеку";
    default: return {};
    }
}

void CTableEvents::ExportTable(IExportSink& target, IRowProgress* progress) {
    // The single eventDate column leaves as two fields, a date and a time text. The description is
    // not stored either: it is worked out from eventType for each row.
    ExportRows(*this, target,
               {XInteger("eventId"), XDateCol("eventDate"), XTextCol("eventTime", 8), XInteger("eventType"),
                XTextCol("eventDescr", 50), XInteger("eqId"), XTextCol("factNum", 10), XTextCol("ticketNum", 10)},
               progress, [](const RowValues& r) {
                   return std::vector<ExportValue>{XInt(r[kEventId]),
                                                   XDate(r[kEventDate]),
                                                   XTime(r[kEventDate]),
                                                   XInt(r[kEventType]),
                                                   EventDescription(static_cast<int>(r[kEventType].i)),
                                                   XInt(r[kEqId]),
                                                   XText(r[kFactoryNumber]),
                                                   XText(r[kTicketNumber])};
               });
}

// ---------------------------------------------------------------- history

CTableHistory::CTableHistory(ISqlDbLib& db, int serverId, bool enableSection) : CGridRowset(db) {
    // Built one by one and not through SchemaColumns, because pluName from the joined table sits
    // in the middle. Its place must match the column constants.
    std::vector<RowsetColumn> columns;
    for (const char* name : {"historyId", "eqId", "hDate", "sectionId", "plu"})
        columns.push_back(JoinColumn("history", name));
    // Passing false makes the name read-only: the row is written to history alone.
    columns.push_back(JoinColumn("plu", "pluName", false));
    for (const char* name :
         {"price", "q", "summa", "operationType", "department", "paymentType", "documentType", "operator",
          "ticketNumber", "factoryNumber", "clientCode", "flag", "sFlag", "atr", "mark1", "mark2"})
        columns.push_back(JoinColumn("history", name));
    SetColumns(std::move(columns));
    SetWriteTable("history");
    const ISqlDialect& d = Dialect();
    // A left join keeps sales whose goods no longer exist in plu; they appear with a NULL name.
    m_strSource = d.Table("history") + " LEFT OUTER JOIN " + d.Table("plu") + " ON " + ColumnRef(d, "history.plu") +
                  " = " + ColumnRef(d, "plu.plu");
    // With sections in use the same plu may stand in several of them, so the section must match
    // too, or one sale would be listed once for each.
    if (enableSection)
        m_strSource += " AND " + ColumnRef(d, "history.sectionId") + " = " + ColumnRef(d, "plu.sectionId");
    // Rows of the same moment are ordered by device and then by historyId, which keeps their order
    // stable between reads.
    m_strSort =
        ColumnRef(d, "history.hDate") + ", " + ColumnRef(d, "history.eqId") + ", " + ColumnRef(d, "history.historyId");
    // The qualified name is needed because the source joins two tables.
    m_strBaseFilter = ServerDevices("history.eqId", d, serverId);
}

CTableHistory::Totals CTableHistory::ReadTotals() {
    // Exactly the rows listed: the same source, filter and bound values as the count.
    const ISqlDialect& d = Dialect();
    // Each value is rounded to whole units before SUM adds it, so the total has no binary fraction
    // error. Two values of 0.1 and 0.2 at scale 2 are added as 10 and 20, giving exactly 30.
    const SqlFragment statement =
        SelectOverFilter("SUM(" + UnitsOf(ColumnRef(d, "history.summa"), Totals::kSummaScale) + "), SUM(" +
                         UnitsOf(ColumnRef(d, "history.q"), Totals::kQScale) + ")");
    const std::vector<std::vector<ExactUnits>> rows = QueryUnits(Database(), statement, 2);
    // A SUM without grouping returns one row even when the filter matches nothing; its NULLs then
    // arrive as 0. An empty result is therefore treated as an error and not as a zero total.
    if (rows.empty()) throw CDBException("history totals: no result");
    return {rows[0][0], rows[0][1]};
}

// By default a column read as NULL is written back as NULL, so saving a row does not turn missing
// values into zeros. The flag and the two marks go by their text instead: clearing one stores
// NULL.
FixUp CTableHistory::FixUpColumn(int column, const RowValues& r) const {
    switch (column) {
    case kFlag: return NullIfEmpty(r[kFlag]);
    case kMark1:
    case kMark2: return NullIfEmpty(r[column]);
    default: return AsFetched(r[column]);
    }
}

void CTableHistory::ExportTable(IExportSink& target, IRowProgress* progress) {
    // Several fields leave under other names than the table's, such as hType for operationType and
    // paymType for paymentType. Readers of the export depend on these names, not on the bound
    // ones.
    ExportRows(*this, target, {XInteger("historyId"),     XInteger("eqId"),         XDateCol("hDate"),
                               XTextCol("hTime", 8),      XTextCol("sectionId", 4), XTextCol("plu", 18),
                               XTextCol("pluName", 60),   XMoney("price"),          XQty("q"),
                               XMoney("summa"),           XInteger("department"),   XInteger("hType"),
                               XInteger("paymType"),      XInteger("docType"),      XInteger("operator"),
                               XTextCol("ticketNum", 10), XTextCol("factNum", 10),  XTextCol("client", 13),
                               XTextCol("flag", 1),       XTextCol("sFlag", 1),     XTextCol("mark1", 254),
                               XTextCol("mark2", 254)},
               progress, [](const RowValues& r) {
                   // NULL is handled in three ways: most fields get 0 or empty text, the marks
                   // stay NULL, and a missing hDate puts the word NULL into hTime beside an empty
                   // date.
                   return std::vector<ExportValue>{XInt(r[kHistoryId]),
                                                   XInt(r[kEqId]),
                                                   XDate(r[kHDate]),
                                                   r[kHDate].null ? ExportValue{std::string("NULL")} : XTime(r[kHDate]),
                                                   XText(r[kSectionId]),
                                                   XText(r[kPlu]),
                                                   XText(r[kPluName]),
                                                   XDbl(r[kPrice]),
                                                   XDbl(r[kQ]),
                                                   XDbl(r[kSumma]),
                                                   XInt(r[kDepartment]),
                                                   XInt(r[kOperationType]),
                                                   XInt(r[kPaymentType]),
                                                   XInt(r[kDocumentType]),
                                                   XInt(r[kOperator]),
                                                   XText(r[kTicketNumber]),
                                                   XText(r[kFactoryNumber]),
                                                   XText(r[kClientCode]),
                                                   XText(r[kFlag]),
                                                   XText(r[kSFlag]),
                                                   XTextOrNull(r[kMark1]),
                                                   XTextOrNull(r[kMark2])};
               });
}

// ---------------------------------------------------------------- labels

CTableLabel::CTableLabel(ISqlDbLib& db) : CGridRowset(db) {
    SetColumns(SchemaColumns("label", {"labelId", "eqId", "npp", "plu", "pluInfo", "price", "q", "bDate"}));
    SetWriteTable("label");
    m_strSource = Dialect().Table("label");
    // Cuts the date to the start of its day when a row is saved, so no time of day is kept with
    // it.
    SetSaveRule(kBDate, SaveRule::DayStart);
    SetSaveRule(kPluInfo, SaveRule::AsStored);   // its lines are kept as they are
    // Labels are listed by npp and not by labelId.
    m_strSort = ColumnRef(Dialect(), "label.npp");
}

// Built at each call from m_nEqId, so after the device changes, the next statement uses the new
// one. A filter set once in the constructor would keep the old number.
SqlFragment CTableLabel::BaseFilter() const {
    return {ColumnRef(Dialect(), "label.eqId") + " = ?", {SqlValue::Int(m_nEqId)}};
}

// Counts by device alone, with a statement of its own; it must name the same device as BaseFilter,
// or the count and the listed rows would differ.
SqlFragment CTableLabel::GetCountSQL() const {
    return {"SELECT COUNT(*) FROM label WHERE eqId = ?", {SqlValue::Int(m_nEqId)}};
}

// Only a date without a year becomes NULL; an empty text or a zero price is stored as it is.
FixUp CTableLabel::FixUpColumn(int column, const RowValues& r) const {
    return column == kBDate ? NullIf(r[kBDate].ts.year == 0) : FixUp::Present;
}
