#include "tests/manager/shell/grid_test.h"

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <functional>
#include <vector>
#include <QTest>
#include <QToolTip>

#include "common/fault_point.h"
#include "common/text.h"
#include "manager/data/table_plu.h"
#include "manager/shell/grid.h"
#include "tests/manager/shell/goods_db.h"
#include "tests/manager/shell/shell_test.h"
#include "tests/support/manager/test_bounds.h"

#define REQUIRE_DB(db)                                                                                       \
    do {                                                                                                     \
        if (!(db).Ready())                                                                                   \
            QFAIL(qPrintable((db).Why()));                                                                   \
    } while (0)

namespace {

// A shown goods grid over the database's plu table.
void ShowGoods(CGrid& grid, GoodsDb& db, QSize size = QSize(420, 300))
{
    AddGoodsColumns(grid);
    grid.SetRowset(std::make_unique<CTablePlu>(db.Db()));
    grid.resize(size);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
}

QModelIndex Cell(CGrid& grid, int row)
{
    return grid.model()->index(row, 0);
}

void Click(CGrid& grid, int row)
{
    grid.scrollTo(Cell(grid, row));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(Cell(grid, row)).center());
}

QList<int> SelectedRows(CGrid& grid)
{
    QList<int> rows;
    for (const QModelIndex& i : grid.selectionModel()->selectedRows())
        rows << i.row();
    return rows;
}

// Paints the grid until the rows it shows are read: a scroll's rows are read off the interface
// thread, and come in with a later paint.
void Painted(CGrid& grid)
{
    grid.grab();
    for (int i = 0; i < 10 && grid.Fetching(); ++i) {
        QVERIFY(QTest::qWaitFor([&] { return !grid.Fetching(); }, ScaledMs(10000)));
        grid.grab();
    }
}

int LastVisibleRow(CGrid& grid)
{
    const int row = grid.rowAt(grid.viewport()->height() - 1);
    return row < 0 ? grid.ItemCount() - 1 : row;
}

// Fills slot 0 of the goods rowset as a page does before adding a row.
void FillNewGoods(CGridRowset& rs, const QString& plu, const QString& name, double price)
{
    RowValues& s = rs.Slot(0);
    for (FieldValue& v : s)
        v = FieldValue{};
    s[CTablePlu::kPlu].s = plu.toStdString();
    s[CTablePlu::kPluName].s = Utf8ToCp1251(name.toStdString());
    s[CTablePlu::kPrice].d = price;
    s[CTablePlu::kDepartment].i = 1;
}

class KeyRecorder : public QWidget {
public:
    QList<int> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys << event->key(); }
};

} // namespace

void GridTest::formatNumber_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<bool>("trim");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<QString>("text");
    const QChar blank(QLatin1Char(' ')), none;
    QTest::newRow("groups, zero cut") << 1234.50 << 2 << blank << true << false << "1 234.5";
    QTest::newRow("fraction") << 0.10 << 2 << blank << true << false << "0.1";
    QTest::newRow("negative") << -1500.0 << 2 << blank << true << false << "-1 500";
    QTest::newRow("zero shown") << 0.0 << 2 << blank << true << false << "0";
    QTest::newRow("zero blank") << 0.0 << 2 << blank << true << true << "";
    QTest::newRow("point cut") << 2.00 << 2 << none << true << false << "2";
    QTest::newRow("zeros kept") << 2.50 << 2 << none << false << false << "2.50";
    QTest::newRow("millions") << 1234567.5 << 1 << blank << false << false << "1 234 567.5";
    QTest::newRow("no separator after minus") << -123.0 << 0 << blank << false << false << "-123";
    QTest::newRow("comma groups") << -123456.0 << 0 << QChar(QLatin1Char(',')) << false << false << "-123,456";
    QTest::newRow("integer zeros stay") << 100.0 << 0 << blank << true << false << "100";
    QTest::newRow("trim only the decimals") << 10.0 << 1 << none << true << false << "10";
    QTest::newRow("blank zero, value") << 5.0 << 0 << none << false << true << "5";
}

void GridTest::formatNumber()
{
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QChar, separator);
    QFETCH(bool, trim);
    QFETCH(bool, blank);
    QFETCH(QString, text);
    QCOMPARE(FormatNumber(value, decimals, separator, trim, blank), text);
}

// Exact totals in units of 10^-scale: every digit, halves rounded away from zero.
void GridTest::formatUnits_data()
{
    QTest::addColumn<qlonglong>("high");   // units = high * 10^9 + low
    QTest::addColumn<qlonglong>("low");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<bool>("trim");
    QTest::addColumn<QString>("text");
    QTest::newRow("past a double's digits") << 30898950LL << 7462761LL << 2 << 2 << true << "308 989 500 074 627.61";
    QTest::newRow("products to kopecks") << 1234567889999LL << 901302436LL << 5 << 2 << true
                                         << "12 345 678 899 999 013.02";
    QTest::newRow("half up") << 0LL << 1234565LL << 3 << 2 << false << "1 234.57";
    QTest::newRow("half away below zero") << 0LL << -5LL << 3 << 2 << false << "-0.01";
    QTest::newRow("less than half") << 0LL << -4LL << 3 << 2 << false << "0.00";
    QTest::newRow("zeros cut") << 0LL << 500LL << 3 << 2 << true << "0.5";
    QTest::newRow("thousandths") << 0LL << 3827160459LL << 3 << 3 << true << "3 827 160.459";
    QTest::newRow("zero") << 0LL << 0LL << 2 << 2 << true << "0";
}

void GridTest::formatUnits()
{
    QFETCH(qlonglong, high);
    QFETCH(qlonglong, low);
    QFETCH(int, scale);
    QFETCH(int, decimals);
    QFETCH(bool, trim);
    QFETCH(QString, text);
    const __int128 units = static_cast<__int128>(high) * 1000000000 + low;
    QCOMPARE(FormatUnits(units, scale, decimals, QLatin1Char(' '), trim, false), text);
}

void GridTest::cellTextsByType()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.Exec(QStringLiteral(
        "INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, bHours, bDate, taxGroup, "
        "lockPlu, isMarkers, typeMarker) VALUES "
        "('', '1', '  Молоко 3,2%  ', 1234.5, 0, NULL, 0, 0, 0, NULL, '2024-03-05 14:07:09', NULL, 1, 0, 0), "
        "('', '2', 'Хлеб', 0, 7, 0.1, 0, 0, 0, 1500, NULL, 0, 0, 0, 0)")));

    struct ColumnCase {
        const char* header;
        tagColumn::Type type;
        int field, decimals;
        bool trim, blank;
        char separator;
        const char* nullText;
        tagColumn::DateStyle style = tagColumn::DateStyle::DateAndTime;
    };
    const ColumnCase cases[] = {
        {"name", tagColumn::Type::Text, CTablePlu::kPluName, 0, false, false, 0, nullptr},
        {"price", tagColumn::Type::Real, CTablePlu::kPrice, 2, true, false, ' ', nullptr},
        {"price blank", tagColumn::Type::Real, CTablePlu::kPrice, 2, true, true, ' ', nullptr},
        {"discount", tagColumn::Type::Real, CTablePlu::kDiscount, 2, true, false, 0, nullptr},
        {"discount or text", tagColumn::Type::Real, CTablePlu::kDiscount, 2, false, false, 0, "нет"},
        {"hours", tagColumn::Type::Integer, CTablePlu::kBHours, 0, false, false, ' ', nullptr},
        {"tax", tagColumn::Type::Byte, CTablePlu::kTaxGroup, 0, false, false, 0, nullptr},
        {"tax blank", tagColumn::Type::Byte, CTablePlu::kTaxGroup, 0, false, true, 0, nullptr},
        {"department blank", tagColumn::Type::Byte, CTablePlu::kDepartment, 0, false, true, 0, nullptr},
        {"lock", tagColumn::Type::Boolean, CTablePlu::kLockPlu, 0, false, false, 0, nullptr},
        {"date and time", tagColumn::Type::DateTime, CTablePlu::kBDate, 0, false, false, 0, nullptr, tagColumn::DateStyle::DateAndTime},
        {"date", tagColumn::Type::DateTime, CTablePlu::kBDate, 0, false, false, 0, nullptr, tagColumn::DateStyle::DateOnly},
        {"time", tagColumn::Type::DateTime, CTablePlu::kBDate, 0, false, false, 0, nullptr, tagColumn::DateStyle::TimeOnly},
        {"unbound", tagColumn::Type::Text, -1, 0, false, false, 0, nullptr},
        {"no type", tagColumn::Type::None, CTablePlu::kPlu, 0, false, false, 0, nullptr},
    };
    CGrid grid;
    for (const ColumnCase& s : cases) {
        tagColumn& c = grid.AddColumn(grid.ColumnCount(), QString::fromUtf8(s.header), Align::Left, 60, Align::Left);
        c.type = s.type;
        c.field = s.field;
        c.decimals = s.decimals;
        c.dateStyle = s.style;
        c.trimZeros = s.trim;
        c.blankZero = s.blank;
        if (s.separator)
            c.separator = QLatin1Char(s.separator);
        if (s.nullText)
            c.nullText = QString::fromUtf8(s.nullText);
    }
    grid.SetRowset(std::make_unique<CTablePlu>(db.Db()));
    QCOMPARE(grid.ItemCount(), 2);

    auto texts = [&](int row) {
        QStringList out;
        for (int c = 0; c < grid.ColumnCount(); ++c)
            out << grid.CellText(row, c);
        return out;
    };
    // NULL numbers show as a formatted 0 unless the column has a NULL text or blank zero.
    QCOMPARE(texts(0), QStringList({"  Молоко 3,2%  ", "1 234.5", "1 234.5", "0", "нет", "0", "0", "", "", "X",
                                    "05.03.2024 14:07:09", "05.03.2024", "14:07", "", ""}));
    QCOMPARE(texts(1), QStringList({"Хлеб", "0", "", "0.1", "0.10", "1 500", "0", "", "7", "", "", "", "", "", ""}));

    // A format function gets the value in its column's form, the rowset and the row's slot.
    tagColumn& dep = grid.AddColumn(grid.ColumnCount(), QStringLiteral("fmt"), Align::Left, 60, Align::Left);
    dep.type = tagColumn::Type::Byte;
    dep.field = CTablePlu::kDepartment;
    dep.format = [](const GridValue& v, CGridRowset& rs, int slot) {
        return QStringLiteral("%1/%2").arg(v.number).arg(QString::fromStdString(rs.Slot(slot)[CTablePlu::kPlu].s));
    };
    tagColumn& when = grid.AddColumn(grid.ColumnCount(), QStringLiteral("fmt date"), Align::Left, 60, Align::Left);
    when.type = tagColumn::Type::DateTime;
    when.field = CTablePlu::kBDate;
    when.format = [](const GridValue& v, CGridRowset&, int) { return QString::number(v.date ? v.date->year : -1); };
    QCOMPARE(grid.CellText(1, grid.ColumnCount() - 2), QStringLiteral("7/2"));
    QCOMPARE(grid.CellText(0, grid.ColumnCount() - 1), QStringLiteral("2024"));
    // The painted text is trimmed; a row the rowset does not have shows nothing.
    QCOMPARE(grid.CellText(5, 0), QString());

    // A descriptor can go again; the ones after it move down.
    grid.DeleteColumn(0);
    QCOMPARE(grid.CellText(0, 0), QStringLiteral("1 234.5"));
    QCOMPARE(grid.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("price"));
}

void GridTest::windowsFollowTheVisibleRows()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(10000));
    CGrid grid;
    ShowGoods(grid, db);
    CGridRowset* rs = grid.Rowset();
    QCOMPARE(grid.ItemCount(), 10000);
    QCOMPARE(rs->m_nFirstRow, 0L);
    QCOMPARE(rs->m_nLastRow, 99L);
    QCOMPARE(grid.CurrentRow(), -1);

    for (int target : {5000, 5001, 9995, 120, 0, 7777}) {
        grid.scrollTo(Cell(grid, target), QAbstractItemView::PositionAtTop);
        Painted(grid);
        const int top = grid.rowAt(0), bottom = LastVisibleRow(grid);
        QVERIFY2(rs->m_nFirstRow <= top && rs->m_nLastRow >= bottom,
                 qPrintable(QStringLiteral("rows %1..%2, window %3..%4").arg(top).arg(bottom).arg(rs->m_nFirstRow).arg(rs->m_nLastRow)));
        QVERIFY(rs->SlotsFilled() <= CGrid::kRowsetSize);
        QCOMPARE(grid.CellText(top, kNameCol), QStringLiteral("Goods %1").arg(top + 1));
        QCOMPARE(grid.CellText(bottom, kCodeCol), QString::number(bottom + 1));
    }

    // Scrolling within the window reads nothing new.
    grid.scrollTo(Cell(grid, 5000), QAbstractItemView::PositionAtTop);
    Painted(grid);
    const long first = rs->m_nFirstRow;
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->value() + 3);
    Painted(grid);
    QCOMPARE(rs->m_nFirstRow, first);

    // A cell asked for outside the window moves the window first.
    QCOMPARE(grid.CellText(8321, kPriceCol), QStringLiteral("8 322"));
    QVERIFY(rs->m_nFirstRow <= 8321 && rs->m_nLastRow >= 8321);
}

// Scrolled down and up a few rows at a time, and to the end, in orders whose windows meet inside
// runs of equal values and of missing bar codes: every row shows the database's row there.
void GridTest::scrollingKeepsTheOrderAcrossTiesAndNulls()
{
    GoodsDb db;
    REQUIRE_DB(db);
    const int n = 1000;
    QVERIFY(db.Exec(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
        "INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
        "SELECT '', CAST(i AS TEXT), CASE WHEN i % 4 = 0 THEN NULL ELSE CAST(1000 + i % 13 AS TEXT) END, "
        "'Goods ' || i, i % 7, 1, 0, 0, 0, 0, 0 FROM n").arg(n)));
    const ISqlDialect& d = db.Db().Dialect();
    for (const std::string& sort : {PaddedOrder(d, "barCode", 18), d.Ident("price") + " DESC"}) {
        ISqlDbLib& c = db.Db();
        QVERIFY(c.ExecuteSql("SELECT plu FROM plu ORDER BY " + sort + ", pluId"));
        QStringList expected;
        std::string code;
        while (c.Fetch())
            expected << (c.GetText(1, code) ? QString::fromStdString(code) : QString());
        c.CloseCursor();
        QCOMPARE(expected.size(), n);

        CGrid grid;
        AddGoodsColumns(grid);
        auto rowset = std::make_unique<CTablePlu>(db.Db());
        rowset->m_strSort = sort;
        grid.SetRowset(std::move(rowset));
        grid.resize(420, 300);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        auto showsAt = [&](int top) {
            grid.scrollTo(Cell(grid, top), QAbstractItemView::PositionAtTop);
            Painted(grid);
            const int first = grid.rowAt(0), last = LastVisibleRow(grid);
            for (int row = first; row <= last; ++row)
                if (grid.CellText(row, kCodeCol) != expected[row])
                    return QStringLiteral("row %1: %2, not %3").arg(row).arg(grid.CellText(row, kCodeCol), expected[row]);
            return QString();
        };
        for (int top = 0; top < n; top += 7)
            QCOMPARE(showsAt(top), QString());
        for (int top = n - 1; top >= 0; top -= 7)
            QCOMPARE(showsAt(top), QString());
        QTest::keyClick(&grid, Qt::Key_End);
        Painted(grid);
        QCOMPARE(grid.CellText(n - 1, kCodeCol), expected[n - 1]);
    }
}

void GridTest::currentRowFollowsSelection()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(10000));
    CGrid grid;
    ShowGoods(grid, db);
    QSignalSpy changed(&grid, &CGrid::CurrentRowChanged);

    Click(grid, 3);
    QCOMPARE(grid.CurrentRow(), 3);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toInt(), 3);
    QCOMPARE(SelectedRows(grid), QList<int>{3});
    // The same row again is no change.
    Click(grid, 3);
    QCOMPARE(changed.count(), 1);

    QTest::keyClick(&grid, Qt::Key_Down);
    QCOMPARE(grid.CurrentRow(), 4);
    QTest::keyClick(&grid, Qt::Key_End);
    QCOMPARE(grid.CurrentRow(), 9999);
    Painted(grid);
    QCOMPARE(grid.CellText(9999, kNameCol), QStringLiteral("Goods 10000"));
    QTest::keyClick(&grid, Qt::Key_PageUp);
    QVERIFY(grid.CurrentRow() < 9999 && grid.CurrentRow() > 9900);
    QTest::keyClick(&grid, Qt::Key_Home);
    QCOMPARE(grid.CurrentRow(), 0);
    QCOMPARE(changed.count(), 5);
    QCOMPARE(changed.last().at(0).toInt(), 0);
    QCOMPARE(SelectedRows(grid), QList<int>{0});
    Painted(grid);
    QCOMPARE(grid.Rowset()->m_nFirstRow, 0L);
}

void GridTest::refreshAndFilterClampCurrentRow()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(20));
    QVERIFY(db.InsertGood(QStringLiteral("21"), QStringLiteral("Молоко"), 21));
    CGrid grid;
    ShowGoods(grid, db);
    grid.SelectRow(15);
    QSignalSpy changed(&grid, &CGrid::CurrentRowChanged);

    // Rows deleted elsewhere: the current row stays within the rows, on the last one.
    QVERIFY(db.Exec(QStringLiteral("DELETE FROM plu WHERE price > 10 AND price < 21")));
    QVERIFY(grid.Refresh());
    QCOMPARE(grid.ItemCount(), 11);
    QCOMPARE(grid.CurrentRow(), 10);
    QCOMPARE(SelectedRows(grid), QList<int>{10});
    QCOMPARE(changed.count(), 0);

    // A filter selects its first row.
    QVERIFY(grid.SetFilter(CSqlCondition{"price < 4", {}}));
    QCOMPARE(grid.ItemCount(), 3);
    QCOMPARE(grid.CurrentRow(), 0);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(SelectedRows(grid), QList<int>{0});
    // A filter dialog's condition carries UTF-8 values.
    QVERIFY(grid.SetFilter(CSqlCondition{"pluName = ?", {"Молоко"}}));
    QCOMPARE(grid.ItemCount(), 1);
    QCOMPARE(grid.CellText(0, kNameCol), QStringLiteral("Молоко"));
    QCOMPARE(changed.count(), 1);
    // Nothing left: no current row.
    QVERIFY(grid.SetFilter(CSqlCondition{"price > 1000", {}}));
    QCOMPARE(grid.ItemCount(), 0);
    QCOMPARE(grid.CurrentRow(), -1);
    QVERIFY(SelectedRows(grid).isEmpty());
    QVERIFY(grid.SetFilter(CSqlCondition{}));
    QCOMPARE(grid.ItemCount(), 11);

    // Without a rowset every operation is a success that does nothing.
    CGrid bare;
    QVERIFY(bare.Refresh() && bare.SetFilter(CSqlCondition{}) && bare.AddRow() && bare.UpdateRow() &&
            bare.DeleteCurrentRow());
    QCOMPARE(bare.ItemCount(), 0);
}

void GridTest::deleteCurrentRow()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(5));
    MessageBoxCatcher boxes;
    CGrid grid;
    ShowGoods(grid, db);

    // No current row: nothing to delete.
    QVERIFY(!grid.DeleteCurrentRow());
    QCOMPARE(db.Count(), 5L);

    // The last row: the new last row becomes current and selected.
    grid.SelectRow(4);
    QVERIFY(grid.DeleteCurrentRow());
    QCOMPARE(db.Count(QStringLiteral("plu = '5'")), 0L);
    QCOMPARE(grid.ItemCount(), 4);
    QCOMPARE(grid.CurrentRow(), 3);
    QCOMPARE(SelectedRows(grid), QList<int>{3});

    // A middle row: the row after it takes its place and stays current.
    grid.SelectRow(1);
    QVERIFY(grid.DeleteCurrentRow());
    QCOMPARE(grid.CurrentRow(), 1);
    QCOMPARE(grid.CellText(1, kCodeCol), QStringLiteral("3"));
    QCOMPARE(SelectedRows(grid), QList<int>{1});

    // A row someone else deleted first: false, and no message.
    QVERIFY(db.Exec(QStringLiteral("DELETE FROM plu WHERE plu = '3'")));
    QVERIFY(!grid.DeleteCurrentRow());
    QCOMPARE(grid.ItemCount(), 3);
    QVERIFY(boxes.texts.isEmpty());

    // Down to the last row of the table: an empty list without a current row.
    QVERIFY(grid.Refresh());
    QCOMPARE(grid.ItemCount(), 2);
    grid.SelectRow(0);
    QVERIFY(grid.DeleteCurrentRow());
    QVERIFY(grid.DeleteCurrentRow());
    QCOMPARE(grid.ItemCount(), 0);
    QCOMPARE(grid.CurrentRow(), -1);
    QVERIFY(SelectedRows(grid).isEmpty());
    QCOMPARE(db.Count(), 0L);
}

void GridTest::addAndUpdateRow()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(3));
    CGrid grid;
    ShowGoods(grid, db);
    CGridRowset& rs = *grid.Rowset();

    FillNewGoods(rs, QStringLiteral("77"), QStringLiteral("Новый товар"), 12.5);
    QVERIFY(grid.AddRow());
    QCOMPARE(grid.ItemCount(), 4);
    QCOMPARE(db.Scalar(QStringLiteral("SELECT pluName FROM plu WHERE plu = '77'")), QStringLiteral("Новый товар"));
    QCOMPARE(grid.CellText(0, kNameCol), QStringLiteral("Goods 1"));
    QCOMPARE(grid.CellText(3, kNameCol), QStringLiteral("Новый товар"));
    QCOMPARE(grid.CellText(3, kPriceCol), QStringLiteral("12.5"));

    grid.SelectRow(1);
    rs.At(1, CTablePlu::kPrice).d = 1099.5;
    QVERIFY(grid.UpdateRow());
    QCOMPARE(db.Scalar(QStringLiteral("SELECT price FROM plu WHERE plu = '2'")).toDouble(), 1099.5);
    QCOMPARE(grid.CellText(1, kPriceCol), QStringLiteral("1 099.5"));

    // What the write stored, not what the slot held: a discount out of range is stored as NULL,
    // and the row then reads NULL, ready for the next edit.
    FieldValue& discount = rs.At(1, CTablePlu::kDiscount);
    discount.null = false;
    discount.d = -200;
    QVERIFY(grid.UpdateRow());
    QVERIFY(rs.At(1, CTablePlu::kDiscount).null);
}

void GridTest::failedWritesShowTheTableAgain()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(3));
    QVERIFY(db.Exec(QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON plu BEGIN "
                                   "SELECT RAISE(ABORT, 'insert refused'); END")));
    QVERIFY(db.Exec(QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE ON plu BEGIN "
                                   "SELECT RAISE(ABORT, 'update refused'); END")));
    MessageBoxCatcher boxes;
    CGrid grid;
    ShowGoods(grid, db);
    CGridRowset& rs = *grid.Rowset();

    // The database's message is shown; the list keeps its rows and row 0 its own values again.
    FillNewGoods(rs, QStringLiteral("77"), QStringLiteral("Чужой"), 5);
    QVERIFY(!grid.AddRow());
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains(QStringLiteral("insert refused")), qPrintable(boxes.texts.at(0)));
    QCOMPARE(grid.ItemCount(), 3);
    QCOMPARE(grid.CellText(0, kNameCol), QStringLiteral("Goods 1"));

    grid.SelectRow(1);
    rs.At(1, CTablePlu::kPrice).d = 55;
    QVERIFY(!grid.UpdateRow());
    QCOMPARE(boxes.texts.size(), 2);
    QVERIFY(boxes.texts.at(1).contains(QStringLiteral("update refused")));
    QCOMPARE(grid.CellText(1, kPriceCol), QStringLiteral("2"));
    QCOMPARE(grid.CurrentRow(), 1);
}

void GridTest::emptyTablePaintsWhite()
{
    GoodsDb db;
    REQUIRE_DB(db);
    CGrid grid;
    ShowGoods(grid, db);
    QCOMPARE(grid.ItemCount(), 0);
    QCOMPARE(grid.CurrentRow(), -1);
    QVERIFY(grid.showGrid());
    const QImage image = grid.viewport()->grab().toImage();
    for (const QPoint p : {QPoint(5, 5), QPoint(image.width() / 2, image.height() / 2),
                           QPoint(image.width() - 5, image.height() - 5)})
        QCOMPARE(image.pixelColor(p), CGrid::kBackColor);
    SaveScreenshot(&grid, "grid_empty");
}

void GridTest::rebindingAndClosedRowset()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(300));
    CGrid grid;
    ShowGoods(grid, db);
    grid.SelectRow(250);
    QCOMPARE(grid.CurrentRow(), 250);

    // Another recordset replaces the first, opened anew, with no current row yet.
    auto next = std::make_unique<CTablePlu>(db.Db());
    next->m_strBaseFilter = SqlFragment{"price <= ?", {SqlValue::Int(10)}};
    next->Open();
    grid.SetRowset(std::move(next));
    QCOMPARE(grid.ItemCount(), 10);
    QCOMPARE(grid.CurrentRow(), -1);
    QVERIFY(SelectedRows(grid).isEmpty());
    QCOMPARE(grid.Rowset()->RowsetSize(), CGrid::kRowsetSize);
    Painted(grid);
    QCOMPARE(grid.CellText(9, kNameCol), QStringLiteral("Goods 10"));

    // A recordset closed under the grid empties the list once painting is over.
    grid.Rowset()->Close();
    grid.viewport()->update();
    QTRY_COMPARE(grid.ItemCount(), 0);
}

void GridTest::paintFailureIsReportedOnce()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(1000));
    CGrid grid;
    ShowGoods(grid, db);
    QVERIFY(db.Exec(QStringLiteral("DROP TABLE plu")));
    MessageBoxCatcher boxes;

    grid.scrollTo(Cell(grid, 800), QAbstractItemView::PositionAtTop);
    Painted(grid);
    QTRY_COMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains(QStringLiteral("plu")), qPrintable(boxes.texts.at(0)));
    QCOMPARE(grid.CellText(800, kNameCol), QString());
    // Painting on does not pile up boxes.
    grid.scrollTo(Cell(grid, 400), QAbstractItemView::PositionAtTop);
    Painted(grid);
    QTest::qWait(100);
    QCOMPARE(boxes.texts.size(), 1);
    // A refresh shows its own failure in the same box and leaves no stale rows.
    QVERIFY(!grid.Refresh());
    QCOMPARE(boxes.texts.size(), 2);
    QCOMPARE(grid.ItemCount(), 0);
    QCOMPARE(grid.CurrentRow(), -1);
}

void GridTest::busyRowsetIsNotRead()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(10000));
    CGrid grid;
    ShowGoods(grid, db);
    Painted(grid);
    CGridRowset* rs = grid.Rowset();

    grid.SetRowsetBusy(true);
    rs->FetchWindow(9000);   // the worker walks the rowset
    const long first = rs->m_nFirstRow;
    Painted(grid);
    grid.scrollTo(Cell(grid, 500), QAbstractItemView::PositionAtTop);
    Painted(grid);
    QCOMPARE(rs->m_nFirstRow, first);
    QCOMPARE(grid.CellText(0, kNameCol), QStringLiteral("Goods 1"));
    QCOMPARE(grid.CellText(500, kNameCol), QString());
    QCOMPARE(rs->m_nFirstRow, first);

    grid.SetRowsetBusy(false);
    Painted(grid);
    QVERIFY(rs->m_nFirstRow <= 500 && rs->m_nLastRow >= 500);
    QCOMPARE(grid.CellText(500, kNameCol), QStringLiteral("Goods 501"));
}

// The rows a scroll brings in past the window are read on a connection of their own, off the
// interface thread: with that read held at its login, the grid still scrolls by the bar, the wheel
// and the keys, shows the rows it had and "…" for the others; a use of the rowset cuts the read at
// once, and once reads pass again the rows come in. Before, the paint read them on the page's
// connection, and a host that did not answer held the window.
void GridTest::aScrollReadsItsRowsOffTheInterfaceThread()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(10000));
    CGrid grid;
    ShowGoods(grid, db, QSize(420, 300));
    Painted(grid);
    QCOMPARE(grid.ShownText(0, kNameCol), QStringLiteral("Goods 1"));
    QTemporaryDir dir;
    const std::string held = (dir.path() + QStringLiteral("/read_login")).toStdString();
    const auto disarm = qScopeGuard([&] {
        ArmFaultPoint("");
        QFile::remove(QString::fromStdString(held));
    });
    const auto isHeld = [&] { return QFile::exists(QString::fromStdString(held)); };

    struct Move {
        const char* how;
        std::function<void()> scroll;
    };
    const std::vector<Move> moves = {
        {"bar", [&] { grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum() / 2); }},
        {"wheel", [&] {
             for (int i = 0; i < 60; ++i) {
                 QWheelEvent wheel(QPointF(50, 50), grid.viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120),
                                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                 QApplication::sendEvent(grid.viewport(), &wheel);
             }
         }},
        {"keys", [&] {
             Click(grid, grid.rowAt(0));
             for (int i = 0; i < 30; ++i)
                 QTest::keyClick(&grid, Qt::Key_PageDown);
         }},
    };
    for (const Move& m : moves) {
        ArmFaultPoint("");
        QFile::remove(QString::fromStdString(held));
        grid.scrollToTop();
        Painted(grid);
        ArmFaultPoint("manager.read_login=hold:" + held);
        m.scroll();
        grid.grab();
        QVERIFY2(grid.Fetching(), m.how);
        QVERIFY2(QTest::qWaitFor(isHeld, ScaledMs(5000)), m.how);
        const int top = grid.rowAt(0);
        QVERIFY2(top > 150, qPrintable(QString::number(top)));
        // The window answers while the read waits: the view scrolls on, and rows not read show "…".
        QCOMPARE(grid.ShownText(top, kNameCol), CGridModel::kRowComing);
        grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->value() + 1);
        grid.grab();
        QCOMPARE(grid.rowAt(0), top + 1);
        QCOMPARE(grid.ShownText(top + 1, kCodeCol), CGridModel::kRowComing);
        // A use of the rowset cuts the read at once, though its login is still held.
        QVERIFY(grid.Rowset());
        QVERIFY(!grid.Fetching());
        QVERIFY(isHeld());
        QCOMPARE(grid.ShownText(top + 1, kCodeCol), CGridModel::kRowComing);
    }
    // Reads pass again: the rows scrolled to come in.
    ArmFaultPoint("");
    QFile::remove(QString::fromStdString(held));
    Painted(grid);
    const int top = grid.rowAt(0), bottom = LastVisibleRow(grid);
    for (int row : {top, bottom})
        QCOMPARE(grid.ShownText(row, kNameCol), QStringLiteral("Goods %1").arg(row + 1));
    QVERIFY(grid.Rowset()->SlotsFilled() <= CGrid::kRowsetSize);
}

void GridTest::doubleClickIsEnterForTheParent()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(5));
    KeyRecorder page;
    auto* grid = new CGrid(&page);
    AddGoodsColumns(*grid);
    grid->SetRowset(std::make_unique<CTablePlu>(db.Db()));
    grid->resize(400, 200);
    page.resize(400, 200);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(Cell(*grid, 2)).center());
    QTRY_COMPARE(page.keys, QList<int>{Qt::Key_Return});
    QCOMPARE(grid->CurrentRow(), 2);
}

void GridTest::demoScreenshot()
{
    GoodsDb db;
    REQUIRE_DB(db);
    const QStringList names = {"Молоко 3,2% 1 л", "Хлеб «Дарницкий»", "Масло сливочное 82,5%", "Сахар-песок 1 кг",
                               "Кефир 1%", "Сыр «Российский» весовой", "Чай чёрный 100 пакетиков"};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(db.InsertGood(QString::number(1000 + i), names[i], 45.9 * (i + 1) * (i + 1)));
    QVERIFY(db.Exec(QStringLiteral("UPDATE plu SET bDate = '2026-12-31 00:00:00', department = 2 WHERE plu > '1003'")));
    QVERIFY(db.Exec(QStringLiteral("UPDATE plu SET lockPlu = 1 WHERE plu = '1002'")));

    CGrid grid;
    AddGoodsColumns(grid);
    tagColumn& dep = grid.AddColumn(3, QStringLiteral("Отдел"), Align::Centre, 60, Align::Centre);
    dep.type = tagColumn::Type::Byte;
    dep.field = CTablePlu::kDepartment;
    tagColumn& date = grid.AddColumn(4, QStringLiteral("Годен до"), Align::Centre, 90, Align::Centre);
    date.type = tagColumn::Type::DateTime;
    date.dateStyle = tagColumn::DateStyle::DateOnly;
    date.field = CTablePlu::kBDate;
    tagColumn& lock = grid.AddColumn(5, QStringLiteral("Блок."), Align::Centre, 50, Align::Centre);
    lock.type = tagColumn::Type::Boolean;
    lock.field = CTablePlu::kLockPlu;
    grid.SetRowset(std::make_unique<CTablePlu>(db.Db()));
    grid.resize(600, 220);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    grid.SelectRow(2);

    // The selected row is filled with the selection colour, the others with white.
    const QImage image = grid.viewport()->grab().toImage();
    QCOMPARE(image.pixelColor(2, grid.visualRect(Cell(grid, 2)).center().y()), CGrid::kSelectedColor);
    QCOMPARE(image.pixelColor(2, grid.visualRect(Cell(grid, 1)).center().y()), CGrid::kBackColor);
    // Headers and cells read one alignment the same way.
    const struct {
        int column;
        Qt::Alignment expected;
    } aligns[] = {{kNameCol, Qt::AlignLeft}, {kPriceCol, Qt::AlignRight}, {3, Qt::AlignHCenter}};
    for (const auto& a : aligns) {
        const int header = grid.model()->headerData(a.column, Qt::Horizontal, Qt::TextAlignmentRole).toInt();
        const int cell = grid.model()->index(0, a.column).data(Qt::TextAlignmentRole).toInt();
        QCOMPARE(header & Qt::AlignHorizontal_Mask, int(a.expected));
        QCOMPARE(cell & Qt::AlignHorizontal_Mask, int(a.expected));
    }
    SaveScreenshot(&grid, "grid");
}

// Marking codes of one product share a long start: cut at their end, every row would look the
// same. A code column loses the middle instead, so rows stay apart, and a cut cell's tooltip is
// the whole code; a cell that fits has none.
void GridTest::codesLoseTheirMiddleAndShowWholeInATooltip()
{
    GoodsDb db;
    REQUIRE_DB(db);
    const QString common = QStringLiteral("010460043993125621JgXJ5.GtAbCdEfGhIjKlMnOpQrStUv91EE06");
    const QStringList codes = {common + QStringLiteral("92Kq1"), common + QStringLiteral("92Zx9"),
                               QStringLiteral("4601234567890")};
    for (int i = 0; i < codes.size(); ++i)
        QVERIFY(db.InsertGood(QString::number(1001 + i), codes[i], 10));
    CGrid grid;
    ShowGoods(grid, db);
    const auto cell = [&grid](int row) { return grid.visualRect(grid.model()->index(row, kNameCol)); };
    const auto shot = [&grid, &cell](int row) {
        grid.viewport()->repaint();
        return grid.viewport()->grab().toImage().copy(cell(row));
    };
    QVERIFY(grid.fontMetrics().horizontalAdvance(codes[0]) > cell(0).width());
    QCOMPARE(shot(0), shot(1));   // cut at the end, as a text column is: the fault a code column avoids
    grid.Column(kNameCol).elide = Qt::ElideMiddle;
    QVERIFY(shot(0) != shot(1));
    SaveScreenshot(&grid, "grid_codes");

    const auto tooltipAt = [&grid, &cell](int row) {
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
            return QStringLiteral("(a tooltip that does not go)");
        const QPoint at = cell(row).center();
        QHelpEvent help(QEvent::ToolTip, at, grid.viewport()->mapToGlobal(at));
        QApplication::sendEvent(grid.viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    QCOMPARE(tooltipAt(0), codes[0]);
    QCOMPARE(tooltipAt(1), codes[1]);
    QCOMPARE(tooltipAt(2), QString());
    QToolTip::hideText();
}

void GridTest::typicalTexts_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<bool>("grouped");
    QTest::addColumn<int>("style");
    QTest::addColumn<int>("fieldWidth");
    QTest::addColumn<bool>("formatted");
    QTest::addColumn<QString>("typical");
    using T = tagColumn::Type;
    using S = tagColumn::DateStyle;
    QTest::newRow("money") << int(T::Real) << 2 << true << 0 << 0 << false << "888 888.89";
    QTest::newRow("quantity") << int(T::Real) << 3 << false << 0 << 0 << false << "888888.889";
    QTest::newRow("integer") << int(T::Integer) << 0 << true << 0 << 0 << false << "88 888";
    QTest::newRow("byte") << int(T::Byte) << 0 << false << 0 << 0 << false << "888";
    QTest::newRow("flag") << int(T::Boolean) << 0 << false << 0 << 0 << false << "X";
    QTest::newRow("date") << int(T::DateTime) << 0 << false << int(S::DateOnly) << 0 << false << "28.12.2088";
    QTest::newRow("time") << int(T::DateTime) << 0 << false << int(S::TimeOnly) << 0 << false << "23:58";
    QTest::newRow("date and time") << int(T::DateTime) << 0 << false << int(S::DateAndTime) << 0 << false
                                   << "28.12.2088 23:58:58";
    QTest::newRow("goods code") << int(T::Text) << 0 << false << 0 << 19 << false << QString(18, '8');
    QTest::newRow("client code") << int(T::Text) << 0 << false << 0 << 14 << false << QString(13, '8');
    QTest::newRow("name") << int(T::Text) << 0 << false << 0 << 61 << false << "";
    QTest::newRow("page's own text") << int(T::Integer) << 0 << false << 0 << 0 << true << "";
}

void GridTest::typicalTexts()
{
    QFETCH(int, type);
    QFETCH(int, decimals);
    QFETCH(bool, grouped);
    QFETCH(int, style);
    QFETCH(int, fieldWidth);
    QFETCH(bool, formatted);
    QFETCH(QString, typical);
    tagColumn c;
    c.type = static_cast<tagColumn::Type>(type);
    c.decimals = decimals;
    c.separator = grouped ? QChar(' ') : QChar();
    c.dateStyle = static_cast<tagColumn::DateStyle>(style);
    if (formatted)
        c.format = [](const GridValue&, CGridRowset&, int) { return QStringLiteral("Весы"); };
    QCOMPARE(CGrid::TypicalText(c, fieldWidth), typical);
}

// In a font far larger than the one the widths were laid out for, every column still holds its
// header and its values; the name takes the rest; a width the user drags is kept by the next
// grid with the same columns, until the program ends.
void GridTest::columnsFitALargeFontAndKeepTheUsersWidth()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
                    "VALUES ('9999', '123456789012345678', 'name', 1234567.89, 1, 12345.678, 0, 0, 0, 0)"));
    // The goods columns and the quantity: columns of their own, whose dragged widths no other
    // test meets.
    const auto show = [&db](CGrid& grid, const QFont& font) {
        grid.setFont(font);
        grid.horizontalHeader()->setFont(font);
        tagColumn& q = grid.AddColumn(0, QStringLiteral("Кол-во"), Align::Right, 60, Align::Right);
        q.type = tagColumn::Type::Real;
        q.decimals = 3;
        q.field = CTablePlu::kQ;
        ShowGoods(grid, db, QSize(1400, 300));
    };
    CGrid grid;
    QFont large = grid.font();
    large.setPointSize(16);
    show(grid, large);
    const QFontMetrics fm(large);
    const int name = grid.NameColumn();
    QVERIFY(name >= 0);
    int sum = 0;
    for (int c = 0; c < grid.ColumnCount(); ++c) {
        const int width = grid.horizontalHeader()->sectionSize(c);
        sum += width;
        const QString header = grid.Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        QVERIFY2(fm.horizontalAdvance(header) + 10 <= width, qPrintable(header));
        for (int row = 0; row < grid.ItemCount() && c != name; ++row)
            QVERIFY2(fm.horizontalAdvance(grid.CellText(row, c).trimmed()) + 12 <= width, qPrintable(grid.CellText(row, c)));
    }
    QVERIFY(sum >= grid.viewport()->width());

    // The user's width survives the grid; the fitted width comes back for other columns.
    const int dragged = grid.horizontalHeader()->sectionSize(0) + 33;
    grid.horizontalHeader()->resizeSection(0, dragged);
    CGrid again;
    show(again, large);
    QCOMPARE(again.horizontalHeader()->sectionSize(0), dragged);
    QCOMPARE(again.horizontalHeader()->sectionSize(1), grid.horizontalHeader()->sectionSize(1));
}

// The columns are fitted to the first window of rows; a wider price or section further down
// widens its column when it is scrolled into view, instead of being cut while the name has
// room to give. Columns do not narrow again.
void GridTest::columnsGrowToTheRowsScrolledTo()
{
    GoodsDb db;
    REQUIRE_DB(db);
    QVERIFY(db.InsertGoods(300));
    QVERIFY(db.Exec(QStringLiteral("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                                   "typeMarker) VALUES ('ЖЖЖЖ', '999', 'Икра лососевая зернистая', 99999999999.99, 1, "
                                   "0, 0, 0, 0, 0)")));
    CGrid grid;
    ShowGoods(grid, db, QSize(700, 300));
    tagColumn& section = grid.AddColumn(3, QStringLiteral("Сек"), Align::Right, 37, Align::Right);
    section.type = tagColumn::Type::Text;
    section.field = CTablePlu::kSectionId;
    QTest::qWait(30);   // the new column is fitted
    const QString price = QStringLiteral("99 999 999 999.99"), sectionText = QStringLiteral("ЖЖЖЖ");
    const auto fits = [&grid](int column, const QString& text) {
        return grid.fontMetrics().horizontalAdvance(text) + 12 <= grid.horizontalHeader()->sectionSize(column);
    };
    // Neither value is in the first window: the columns were made for the rows there.
    QVERIFY(!fits(kPriceCol, price));
    QVERIFY(!fits(3, sectionText));

    grid.setFocus();
    QTest::keyClick(&grid, Qt::Key_End);
    const int last = grid.ItemCount() - 1;
    QTRY_COMPARE(grid.CellText(last, kPriceCol), price);
    QTRY_VERIFY(fits(kPriceCol, price));
    QTRY_VERIFY(fits(3, sectionText));
    int sum = 0;
    for (int c = 0; c < grid.ColumnCount(); ++c)
        sum += grid.horizontalHeader()->sectionSize(c);
    QVERIFY(sum >= grid.viewport()->width());   // the name took what was left, no more
    SaveScreenshot(&grid, "grid_grown_to_rows");

    QTest::keyClick(&grid, Qt::Key_Home);
    QTest::qWait(50);
    QVERIFY(fits(kPriceCol, price));
    QVERIFY(fits(3, sectionText));
}
