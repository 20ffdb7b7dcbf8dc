/*
 * Presents the markers table as a grid and moves its rows out to an export target and in from a
 * file. The constructor sets the columns, the write table, the source and the sort orders;
 * FixUpColumn decides which columns of a row are written as NULL. ExportTable hands ExportRows a
 * column list and a row converter, while ImportTable gives ImportRows a callback that builds an
 * UPDATE and an INSERT for a file row and passes both to RunUpsert. Row values are read by Col
 * number, so the constructor's column list must keep the order of that enum.
 */
#include "manager/data/table_markers.h"

#include "manager/data/table_columns.h"

using namespace rowset;

CTableMarkers::CTableMarkers(ISqlDbLib& db) : CGridRowset(db) {
    SetColumns(
        SchemaColumns("markers", {"markersId", "plu", "mark1", "mark2", "dtSold", "priceSold", "percDiscountSold"}));
    SetWriteTable("markers");
    const ISqlDialect& d = Dialect();
    m_strSource = d.Table("markers");
    m_strSort = PaddedOrder(d, "mark1", 120) + ", " + PaddedOrder(d, "mark2", 120);
    AddSort("По коду", "plu", PaddedOrder(d, "plu", 18));
    AddSort("По маркировке 1", "mark1", PaddedOrder(d, "mark1", 120));
    AddSort("По маркировке 2", "mark2", PaddedOrder(d, "mark2", 120));
}

FixUp CTableMarkers::FixUpColumn(int column, const RowValues& r) const {
    switch (column) {
    case kMark2: return NullIfEmpty(r[kMark2]);
    case kDtSold: return NullIf(r[kDtSold].ts.AllZero());
    case kPriceSold: return NullIf(r[kPriceSold].d == 0);
    case kPercDiscountSold: {
        double v = r[kPercDiscountSold].d;
        // The range is tested and then negated so that a NaN, which fails both range tests,
        // becomes NULL as well. 0 and 150 become NULL, while -100 and 100 are kept.
        return NullIf(!(v >= -100 && v <= 100 && v != 0));
    }
    default: return FixUp::Present;
    }
}

void CTableMarkers::ExportTable(IExportSink& target, IRowProgress* progress) {
    ExportRows(*this, target,
               {XInteger("markersId"), XTextCol("plu", 18), XTextCol("mark1", 120), XTextCol("mark2", 120),
                XDateCol("dtSold"), XMoney("priceSold"), XMoney("percDiscountSold")},
               progress, [](const RowValues& r) {
                   // The values carry no names, so they must stand in the order of the column list
                   // above.
                   return std::vector<ExportValue>{XInt(r[kMarkersId]),       XText(r[kPlu]),    XTextOrNull(r[kMark1]),
                                                   XTextOrNull(r[kMark2]),    XDate(r[kDtSold]), XDbl(r[kPriceSold]),
                                                   XDbl(r[kPercDiscountSold])};
               });
}

bool CTableMarkers::ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int,
                                std::string& error) {
    const ISqlDialect& d = Dialect();
    return ImportRows(
        source, table, progress,
        [this, &d](CImportRow& row, std::string& err) {
            std::string plu = row.Text("plu");
            // A row without a goods code is skipped but still counts as handled, so it raises no
            // error.
            if (plu.empty()) return true;
            std::string mark1 = row.Text("mark1"), mark2 = row.Text("mark2");
            std::optional<SqlTimestamp> sold;
            if (auto date = row.Date("dtSold")) sold = DateAt(*date, 0, 0, 0);
            SqlValue price = SqlValue::Double(row.Sum("priceSold", "markers", "priceSold"));
            SqlValue discount = SqlValue::Double(row.Sum("percDiscountSold", "markers", "percDiscountSold"));
            // Asked after the last read and before any SQL is built, so a refused value stops the
            // row before it is written.
            if (row.Refused(err)) return false;
            SqlFragment update;
            update.Add("UPDATE markers SET plu = ")
                .Put(SqlValue::Text(plu))
                .Add(", mark2 = ")
                .Put(SqlValue::Text(mark2));
            update.Add(", dtSold = " + TimestampSql(d, sold) + ", priceSold = ").Put(price);
            update.Add(", percDiscountSold = ").Put(discount);
            if (!mark1.empty())
                update.Add(" WHERE mark1 = ").Put(SqlValue::Text(mark1));
            else
                update.Add(" WHERE mark2 = ").Put(SqlValue::Text(mark2));
            SqlFragment insert;
            insert.Add("INSERT INTO markers (plu, mark1, mark2, dtSold, priceSold, percDiscountSold) VALUES (");
            insert.Put(SqlValue::Text(plu)).Add(", ").Put(SqlValue::Text(mark1)).Add(", ").Put(SqlValue::Text(mark2));
            insert.Add(", " + TimestampSql(d, sold) + ", ").Put(price).Add(", ").Put(discount).Add(")");
            return RunUpsert(Database(), update, insert, err);
        },
        error);
}
