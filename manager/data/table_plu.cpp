/*
 * Presents the goods table as a grid and exchanges it with files. The constructor sets the
 * columns, the save rules and the sort orders, and FixUpColumn turns the values that mean "not
 * set" into NULL when a row is written. ExportTable and ImportTable mirror each other: the lock
 * and the "no discount" state leave as logical columns and are turned back into lockPlu and a NULL
 * discount on the way in. ImportTable first asks SectionsOn whether the section is part of the
 * key, then updates or inserts the goods row by row through RunUpsert.
 */
#include "manager/data/table_plu.h"

#include <cstdlib>

#include "manager/data/table_columns.h"

using namespace rowset;

CTablePlu::CTablePlu(ISqlDbLib& db) : CGridRowset(db) {
    SetColumns(
        SchemaColumns("plu", {"pluId",    "sectionId", "plu",     "barCode", "pluName",   "price",     "department",
                              "discount", "q",         "sq",      "dq",      "info",      "bHours",    "bDate",
                              "taxGroup", "pluGroup",  "lockPlu", "atr",     "isMarkers", "typeMarker"}));
    SetWriteTable("plu");
    // An edit clears the attribute and gives the expiry as a day; the label text stays as stored
    // unless its dialog changed it (a leading break is an empty first line).
    SetSaveRule(kAtr, SaveRule::Cleared);
    SetSaveRule(kBDate, SaveRule::DayStart);
    SetSaveRule(kInfo, SaveRule::AsStored);
    const ISqlDialect& d = Dialect();
    m_strSource = d.Table("plu");
    // The section is the second key, so goods with the same code in several sections keep a fixed
    // order.
    m_strSort = PaddedOrder(d, "plu", 18) + ", " + d.Ident("sectionId");
    AddSort("По коду", "plu", PaddedOrder(d, "plu", 18));
    AddSort("По названию", "pluName", d.Ident("pluName"));
    AddSort("По цене", "price", d.Ident("price") + ", " + d.Ident("pluName"));
    AddSort("По штрих-коду", "barCode", PaddedOrder(d, "barCode", 18));
}

// Texts are always sent, an empty one as an empty string: a NULL barcode would escape the
// barcode search.
FixUp CTablePlu::FixUpColumn(int column, const RowValues& r) const {
    switch (column) {
    // The page writes -200 when the goods take no discount.
    case kDiscount: return NullIf(r[kDiscount].d < -100 || r[kDiscount].d > 100);
    // For these three and the date below, 0 means not set, and ImportTable stores it as NULL too.
    // A price or quantity of 0 falls to the default and stays a real 0.
    case kBHours:
    case kTaxGroup:
    case kPluGroup: return NullIf(r[column].i == 0);
    case kBDate: return NullIf(r[kBDate].ts.year == 0);
    default: return FixUp::Present;
    }
}

void CTablePlu::ExportTable(IExportSink& target, IRowProgress* progress) {
    ExportRows(
        *this, target,
        {XInteger("pluId"), XTextCol("sectionId", 4), XTextCol("plu", 18), XTextCol("barCode", 18),
         XTextCol("pluName", 60), XMoney("price"), XInteger("department"), XMoney("discount"), XQty("q"), XQty("sq"),
         XQty("dq"), XDateCol("bDate"), XInteger("bHours"), XInteger("taxGroup"), XInteger("pluGroup"),
         XLogical("lock"), XLogical("lockDisc"), XInteger("isMarkers"), XInteger("typeMarker")},
        progress, [](const RowValues& r) {
            // One value for each column above, in the same order. lock is true only when lockPlu
            // is neither NULL nor 0, and lockDisc is true when the discount is NULL. The label
            // text and the attribute are not exported.
            return std::vector<ExportValue>{XInt(r[kPluId]),
                                            XText(r[kSectionId]),
                                            XText(r[kPlu]),
                                            XText(r[kBarCode]),
                                            XText(r[kPluName]),
                                            XDbl(r[kPrice]),
                                            XInt(r[kDepartment]),
                                            XDbl(r[kDiscount]),
                                            XDbl(r[kQ]),
                                            XDbl(r[kSq]),
                                            XDbl(r[kDq]),
                                            XDate(r[kBDate]),
                                            XInt(r[kBHours]),
                                            XInt(r[kTaxGroup]),
                                            XInt(r[kPluGroup]),
                                            ExportValue{!r[kLockPlu].null && r[kLockPlu].i != 0},
                                            ExportValue{r[kDiscount].null},
                                            XInt(r[kIsMarkers]),
                                            XInt(r[kTypeMarker])};
        });
}

// Closes the cursor before the query and again after it, so that neither an earlier result nor
// this one is still open when the import starts. The setting is read as text and passed through
// atoi: "1" turns sections on, while "0" or a text that does not begin with a number leaves them
// off.
bool CTablePlu::SectionsOn() {
    std::string text, error;
    ISqlDbLib& db = Database();
    db.CloseCursor();
    bool on = false;
    // A failed read leaves sections off, as the import goes on without the setting.
    if (db.ExecuteSql("SELECT enableSection FROM config") && db.Fetch() && db.GetText(1, text))
        on = std::atoi(text.c_str()) != 0;
    db.CloseCursor();
    return on;
}

bool CTablePlu::ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                            std::string& error) {
    // Read once, before the rows are walked, so the whole file is matched by one rule and the
    // query does not run between the import's own statements.
    bool sections = SectionsOn();
    const ISqlDialect& d = Dialect();
    return ImportRows(
        source, table, progress,
        [&](CImportRow& row, std::string& err) {
            std::string plu = row.Text("plu");
            // Without a code there is no key to match on, so the row is skipped without an error.
            if (plu.empty()) return true;
            std::string section = row.Text("sectionId"), barCode = row.Text("barCode"), name = row.Text("pluName");
            // The file's columns are named as the table's (lock aside).
            auto sum = [&row](const char* column) { return row.Sum(column, "plu", column); };
            auto whole = [&row](const char* column) { return row.Whole(column, "plu", column); };
            double price = sum("price"), q = sum("q"), sq = sum("sq"), dq = sum("dq");
            long department = whole("department"), taxGroup = whole("taxGroup"), pluGroup = whole("pluGroup"),
                 bHours = whole("bHours"), isMarkers = whole("isMarkers"), typeMarker = whole("typeMarker");
            // The file's column is lock and the table's is lockPlu. Any non-zero number is stored
            // as 1, so 5 and -1 both lock the goods.
            int lockPlu = row.Whole("lock", "plu", "lockPlu") != 0 ? 1 : 0;
            // Goods that take no discount store none, whatever the discount column holds.
            SqlValue discount =
                row.Flag("lockDisc") ? SqlValue::Null() : SqlValue::Double(sum("discount"));
            std::optional<SqlTimestamp> date;
            if (auto b = row.Date("bDate")) date = DateAt(*b, 0, 0, 0);
            // Comes after all the reads, the discount's included, so a refused value ends the row
            // before either statement runs.
            if (row.Refused(err)) return false;
            // An empty barcode is stored as an empty text, as the page stores it.
            SqlValue barValue = SqlValue::Text(barCode);
            SqlValue hours = bHours != 0 ? SqlValue::Int(bHours) : SqlValue::Null();
            SqlValue tax = taxGroup != 0 ? SqlValue::Int(taxGroup) : SqlValue::Null();
            SqlValue group = pluGroup != 0 ? SqlValue::Int(pluGroup) : SqlValue::Null();
            std::string dateSql = TimestampSql(d, date);

            SqlFragment update;
            update.Add("UPDATE plu SET sectionId = ").Put(SqlValue::Text(section)).Add(", barCode = ").Put(barValue);
            update.Add(", pluName = ").Put(SqlValue::Text(name)).Add(", price = ").Put(SqlValue::Double(price));
            update.Add(", department = ").Put(SqlValue::Int(department)).Add(", discount = ").Put(discount);
            // A non-zero mode makes this "q = file value + q": 5 in the file and 3 in the table
            // give 8, whereas mode 0 gives 5. The insert below takes the file's quantity as it is
            // in both modes.
            update.Add(", q = ").Put(SqlValue::Double(q)).Add(quantityMode != 0 ? " + q" : "");
            update.Add(", sq = ").Put(SqlValue::Double(sq)).Add(", dq = ").Put(SqlValue::Double(dq));
            update.Add(", bHours = ").Put(hours).Add(", bDate = " + dateSql + ", taxGroup = ").Put(tax);
            update.Add(", pluGroup = ").Put(group).Add(", lockPlu = ").Put(SqlValue::Int(lockPlu));
            update.Add(", isMarkers = ")
                .Put(SqlValue::Int(isMarkers))
                .Add(", typeMarker = ")
                .Put(SqlValue::Int(typeMarker));
            update.Add(" WHERE plu = ").Put(SqlValue::Text(plu));
            // With sections on, the same code in another section is left alone. With sections off
            // the code alone finds the row, and the SET above moves it to the file's section.
            if (sections) update.Add(" AND sectionId = ").Put(SqlValue::Text(section));

            // A new row gets the empty label text and attribute a row added on the page has; an
            // existing row keeps its own (the file carries neither).
            SqlFragment insert;
            insert.Add(
                "INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, bHours, "
                "bDate, taxGroup, pluGroup, lockPlu, isMarkers, typeMarker, info, atr) VALUES (");
            // The values must follow the column list above one for one. The date goes in as SQL
            // text rather than through Put, and the two closing literals fill info and atr.
            insert.Put(SqlValue::Text(section)).Add(", ").Put(SqlValue::Text(plu)).Add(", ").Put(barValue).Add(", ");
            insert.Put(SqlValue::Text(name)).Add(", ").Put(SqlValue::Double(price)).Add(", ");
            insert.Put(SqlValue::Int(department)).Add(", ").Put(discount).Add(", ").Put(SqlValue::Double(q)).Add(", ");
            insert.Put(SqlValue::Double(sq)).Add(", ").Put(SqlValue::Double(dq)).Add(", ").Put(hours);
            insert.Add(", " + dateSql + ", ").Put(tax).Add(", ").Put(group).Add(", ").Put(SqlValue::Int(lockPlu));
            insert.Add(", ").Put(SqlValue::Int(isMarkers)).Add(", ").Put(SqlValue::Int(typeMarker)).Add(", '', '')");
            return RunUpsert(Database(), update, insert, err);
        },
        error);
}
