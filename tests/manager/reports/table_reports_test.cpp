// Every list report over its real recordset on SQLite and PostgreSQL, with Cyrillic rows:
// rendered to PDF, read back with pdftotext and kept as page images.
#include <gtest/gtest.h>

#include <QImage>
#include <QRegularExpression>
#include <QSysInfo>

#include "common/format.h"
#include "common/text.h"
#include "manager/reports/list_report.h"
#include "tests/manager/reports/pdf_pages.h"
#include "tests/support/device/sql_test_db.h"

namespace {

// Fixture for the list report tests, run once per database backend through the test parameter. A
// test writes rows with literal SQL, opens the real recordset over them, hands Render a function
// that builds the report, and then compares the words read back from the PDF by text and by
// position in millimetres. Cells that need no paper are asked for directly with GetFieldText on a
// second report over the same open recordset. The row builders return SQL text instead of running
// it, so that Insert can commit a whole set of rows in one transaction.
class TableReportTest : public SqlCase {
protected:
    // Statements are written in UTF-8 here; the database connection speaks 1251.
    void Insert(const std::vector<std::string>& statements) {
        // ASSERT_TRUE inside a void helper returns from this helper alone, so after a failed
        // insert the calling test goes on, and its later checks fail as well. The first failure in
        // the log is the one to read. A failed statement also leaves before Commit.
        ASSERT_TRUE(db->Db().BeginTransaction());
        // The whole statement is converted, SQL and values together, so test texts must keep to
        // characters that code page 1251 has, such as № and «». The failure message streams the
        // UTF-8 form, which stays readable in the log.
        for (const std::string& s : statements) ASSERT_TRUE(db->Exec(Utf8ToCp1251(s))) << s << ": " << LastSqlError();
        ASSERT_TRUE(db->Db().Commit());
    }
    // eqId is not among the columns: the database numbers the devices in the order of insertion,
    // and the tests count on that, taking the first inserted device as 1, the second as 2. prim
    // and port are put between single quotes as they are, so they must not contain an apostrophe.
    static std::string Equipment(int serverId, const std::string& prim = "", int eqType = 1, const std::string& port = "") {
        return "INSERT INTO equipment (serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber, "
               "compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId, "
               "lockNal, prim) VALUES (" +
               std::to_string(serverId) + ", '', " + std::to_string(eqType) + ", 0, 0, 0, 0, 'F', '', '" + port +
               "', 9600, 0, 8, 0, 0, '', 0, 0, 0, '" + prim + "')";
    }
    // discount and lock are SQL text, not numbers, so that a caller can pass NULL as well as a
    // value. The other figures are fixed: department 7, quantities 2.5, 0.005 and 0.25. The
    // expected lines further down repeat them, so changing one here breaks those comparisons.
    static std::string Goods(const std::string& plu, const std::string& name, const std::string& discount = "NULL",
                             const std::string& lock = "NULL", double price = 10) {
        // The price goes into the SQL with two decimals, 1234567.5 as 1234567.50. The report is
        // expected to drop the trailing zero again and print 1 234 567.5.
        return "INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, lockPlu, isMarkers, "
               "typeMarker) VALUES ('', '" + plu + "', '" + name + "', " + Format("%.2f", price) + ", 7, " + discount +
               ", 2.5, 0.005, 0.25, " + lock + ", 0, 0)";
    }
    template <class Rowset>
    static ReportMaker Maker(Rowset& rs, const QString& filter = {}) {
        // The rowset is captured by reference and the filter by value. The report is created when
        // the returned function is called, so the rowset must still be alive, and open, at that
        // moment.
        return [&rs, filter](QPaintDevice* d) { return CreateListReport(rs, d, filter); };
    }
    // The backend is part of the name, so the same report rendered on two backends gets two
    // different names.
    std::string Name(const char* what) const { return std::string(what) + "-" + BackendParamName(GetParam()); }
    static QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
};

// The words of a page in reading order.
QString Line(const RenderedReport& pdf, int page, const PdfWord* anchor) {
    // Find gives a null pointer for a word that is not on the page. The empty string returned for
    // it makes the comparison fail with a readable message instead of crashing the test. Otherwise
    // the line is whatever lies within the anchor word's own height on that page.
    return anchor ? pdf.WordsBetween(page, anchor->yMin, anchor->yMax).join(' ') : QString();
}

TEST_P(TableReportTest, ClientListPrintsLandscapeWithNumbersAndEmptyNulls) {
    // The first row has fractions that need rounding or trimming and a negative sum, the second
    // has round numbers and a NULL note. Between them they cover how a number and a missing value
    // look on paper.
    Insert({"INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES "
            "('101', 'Иванов Пётр', 12.50, 1234567.891, -1234.5, '', 'Постоянный покупатель')",
            "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES "
            "('102', 'Сидорова Анна', 10.00, 0, 1000000, '', NULL)"});
    CTableClient rs(db->Db());
    ASSERT_TRUE(rs.Open());
    RenderedReport pdf = Render(Maker(rs), Name("client"));
    ASSERT_TRUE(pdf.ok) << pdf.error.toStdString();
    ASSERT_EQ(pdf.pages.size(), 1u);
    const QString text = pdf.AllText();
    for (const char* s : {"Список клиентов", "Код клиента", "Название клиента", "Скидка", "Кредит", "Сумма", "Примечание",
                          "Лист 1"})
        EXPECT_TRUE(text.contains(Q(s))) << s;
    // Thousands are set apart by spaces, trailing zeros go and two decimals at most remain: 12.50
    // becomes 12.5, 1234567.891 becomes 1 234 567.89.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Иванов"))), Q("101 Иванов Пётр 12.5 1 234 567.89 -1 234.5 Постоянный покупатель"));
    // The NULL note leaves no word at all, so the line simply ends with the sum.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Сидорова"))), Q("102 Сидорова Анна 10 0 1 000 000"));
    // Landscape: the last column ends 7 + 270 mm from the paper's left edge.
    const PdfWord* note = pdf.Find(1, Q("Примечание"));
    ASSERT_NE(note, nullptr);
    // 210 mm is the full width of a portrait A4 sheet, so a word that starts beyond it can exist
    // only on a landscape page.
    EXPECT_GT(note->xMin, 210.0);

    // A second report over the same open recordset, used for its cell texts without printing. Rows
    // count from 1 and field names match in any letter case.
    CReportClient report(rs);
    // Orientation 2 goes with the reports 270 mm wide and 1 with those 190 mm wide.
    EXPECT_EQ(report.m_orientation, 2);
    EXPECT_EQ(report.GetFieldText("CODE", 1), report.GetFieldText("code", 1));
    EXPECT_EQ(report.GetFieldText("AccumSumma", 2), Q("1 000 000"));
    EXPECT_EQ(report.GetFieldText("track2", 1), QString());
    // QString compares a null string and an empty one as equal, so this check, like the others
    // against QString(), accepts either.
    EXPECT_EQ(report.GetFieldText("prim", 2), QString());
    EXPECT_EQ(report.GetFieldText("code", 3), QString());  // beyond the rows
}

TEST_P(TableReportTest, AnEmptyTablePrintsTitleHeadingsAndPageNumberOnly) {
    // Nothing is inserted first: the recordset opens with no rows, and the report must still come
    // out as one complete page.
    CTableClientDiscount rs(db->Db());
    ASSERT_TRUE(rs.Open());
    RenderedReport pdf = Render(Maker(rs), Name("client-discount-empty"));
    ASSERT_TRUE(pdf.ok);
    ASSERT_EQ(pdf.pages.size(), 1u);
    const PdfWord* heading = pdf.Find(1, Q("Время"));
    ASSERT_NE(heading, nullptr);
    // The anchor is one word of the headings, yet the whole line is compared, which also fixes the
    // order of the columns.
    EXPECT_EQ(Line(pdf, 1, heading), Q("Скидка Код клиента Сумма Дата с Дата по Время с Время по"));
    EXPECT_TRUE(pdf.AllText().contains(Q("Список скидок (надбавок) клиентов")));
    // The page number is expected even without rows. As the check below finds nothing under the
    // headings, it has to stand above them.
    EXPECT_TRUE(pdf.AllText().contains(Q("Лист 1")));
    // Nothing below the headings.
    EXPECT_TRUE(pdf.WordsBetween(1, heading->yMax + 0.5, 297).isEmpty());
}

TEST_P(TableReportTest, DiscountListsPrintDatesTimesAndUnsignedBytes) {
    // The time columns hold full timestamps whose date, 2000-01-01, must not reach the paper. The
    // second client discount sets one column and leaves the rest out, to see a nearly empty row.
    // Department 200 does not fit a signed byte: read as one it would print as -56.
    Insert({"INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES "
            "(5, 'К-1', 100, '2024-03-01 00:00:00', '2024-03-31 00:00:00', '2000-01-01 09:05:00', "
            "'2000-01-01 20:30:00')",
            "INSERT INTO clientDiscount (discount) VALUES (-7.5)",
            "INSERT INTO discounts (discount, sectionId, plu, price, department, q, summa, dateFrom, timeFrom) VALUES "
            "(2.5, '01', 'Т100', 1234.5, 200, 0.250, 1000000, '2024-03-01 00:00:00', '2000-01-01 09:05:00')"});
    CTableClientDiscount clients(db->Db());
    ASSERT_TRUE(clients.Open());
    // The filter text is only a caption here: it is printed in parentheses under the title and
    // does not select rows, so the -7.5 row is still found below.
    RenderedReport pdf = Render(Maker(clients, Q("Код = К-1")), Name("client-discount"));
    ASSERT_TRUE(pdf.ok);
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("К-1"))), Q("5 К-1 100 01.03.2024 31.03.2024 09:05:00 20:30:00"));
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("-7.5"))), Q("-7.5"));
    EXPECT_TRUE(pdf.AllText().contains(Q("(Код = К-1)")));
    EXPECT_EQ(CReportClientDiscount(clients).m_orientation, 1);

    CTableDiscounts goods(db->Db());
    ASSERT_TRUE(goods.Open());
    pdf = Render(Maker(goods), Name("discount"));
    ASSERT_TRUE(pdf.ok);
    // dateTo and timeTo were not inserted, so the start time follows the start date directly. The
    // quantity 0.250 loses its last zero and the department stays 200.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Т100"))), Q("2.5 01 Т100 1 234.5 200 0.25 1 000 000 01.03.2024 09:05:00"));
    EXPECT_EQ(CReportDiscount(goods).m_orientation, 2);
}

TEST_P(TableReportTest, GoodsListMarksMissingDiscountAndLockedGoodsAndWrapsLongNames) {
    // 60 capitals: wider than the 140 mm cell, as long as the column holds.
    const std::string longName = "СЫР ТВЁРДЫЙ ВЫДЕРЖАННЫЙ ПАРМЕЗАН В ВАКУУМНОЙ УПАКОВКЕ ШИРОКИ";
    // The three rows pair the cases that differ: discount NULL, 0 and a value, lock 1, 0 and NULL.
    // A discount of 0 is a real value and must not look like a missing one.
    Insert({Goods("1", "Молоко 3,2%", "NULL", "1"), Goods("2", "Кефир", "0", "0", 1234567.5),
            Goods("3", longName, "12.50", "NULL")});
    CTablePlu rs(db->Db());
    ASSERT_TRUE(rs.Open());
    RenderedReport pdf = Render(Maker(rs), Name("plu"));
    ASSERT_TRUE(pdf.ok);
    CReportPlu report(rs);
    // X has a different sense in the two columns. Under discount it stands for a NULL, under
    // lockPlu for a flag that is set, while an unset and a NULL lock both give an empty text.
    struct Case {
        int row;
        const char* discount;
        const char* lock;
    } cases[] = {{1, "X", "X"}, {2, "0", ""}, {3, "12.5", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(report.GetFieldText("discount", c.row), Q(c.discount)) << c.row;
        EXPECT_EQ(report.GetFieldText("lockPlu", c.row), Q(c.lock)) << c.row;
    }
    EXPECT_EQ(report.GetFieldText("price", 2), Q("1 234 567.5"));
    EXPECT_EQ(report.GetFieldText("sq", 1), Q("0.005"));
    // The values line under the name: price, department, discount, quantities, lock.
    const PdfWord* name = pdf.Find(1, Q("Кефир"));
    ASSERT_NE(name, nullptr);
    // The band starts 0.3 mm below the name, to leave out the name's own line, and ends within the
    // same row. The lock is 0 and adds no word, so the line ends with the last quantity.
    EXPECT_EQ(pdf.WordsBetween(1, name->yMax + 0.3, name->yMax + 4).join(' '), Q("1 234 567.5 7 0 2.5 0.005 0.25"));
    // The long name is printed whole inside its cell, over two lines, with its values below them.
    const PdfWord* cheese = pdf.Find(1, Q("СЫР"));
    ASSERT_NE(cheese, nullptr);
    // Collects the words that start to the right of the name column's left edge, 50 mm into the
    // report, and whose middle lies between the two heights. Going by the middle keeps out a
    // neighbouring line whose box overlaps the band slightly.
    const auto nameCell = [&](double y0, double y1) {
        QStringList words;
        for (const PdfWord& w : pdf.pages[0].words)
            if (w.xMin > kPdfBorderMm + 7 + 50 && (w.yMin + w.yMax) / 2 > y0 && (w.yMin + w.yMax) / 2 < y1)
                words << w.text;
        return words.join(' ');
    };
    // Lines in this cell are about 4 mm apart, so the next 4 mm below the first line hold the
    // second part of the name, and the 4 mm after that hold the values, pushed down by the extra
    // line.
    const QString first = nameCell(cheese->yMin, cheese->yMax), second = nameCell(cheese->yMax, cheese->yMax + 4);
    // Shows that the name really was broken. Had it fitted on one line, the second band would hold
    // the figures and the joined text would not match.
    EXPECT_LT(first.size(), static_cast<int>(Q(longName.c_str()).size()));
    EXPECT_EQ(first + ' ' + second, Q(longName.c_str()));
    EXPECT_EQ(nameCell(cheese->yMax + 4, cheese->yMax + 8), Q("10 7 12.5 2.5 0.005 0.25"));
    for (const PdfWord& w : pdf.pages[0].words) {
        // The page number at the top is not part of the table, so it is left out of the check
        // against the table's right edge.
        if (w.yMin > kPdfBorderMm + 5) {  // below the page number
            EXPECT_LE(w.xMax, kPdfBorderMm + 7 + 190 + 0.1) << w.text.toStdString();
        }
    }
}

TEST_P(TableReportTest, ALongGoodsListRunsOverPagesInTheRowsetsOrder) {
    std::vector<std::string> rows;
    // The expected pages rely on the order 1, 2, 3 up to 100. Sorted as text the codes would run
    // 1, 10, 100, 11, and the first page would hold other goods.
    for (int i = 1; i <= 100; ++i) rows.push_back(Goods(std::to_string(i), "Товар №" + std::to_string(i)));
    Insert(rows);
    CTablePlu rs(db->Db());
    // 30 is fewer than the 33 rows of the first page, so already that page has to read past one
    // window.
    rs.SetRowsetSize(30);  // the report walks several windows
    ASSERT_TRUE(rs.Open());
    // No device is given, as this report is used for its arithmetic and is not printed. Its page
    // height is therefore set by hand on the next line.
    auto report = CreateListReport(rs, nullptr, {});
    report->m_pageHeight = 297;
    // 297 - 5 - 8 (title) - 8 (heading) = 276 mm: first page 34 rows of 8 mm, then 35 a page;
    // inside the PDF's border, 287 mm: 33, then 34.
    EXPECT_EQ(report->GetRowsPerPage(1), 34);
    // The title is printed on the first page only, which leaves 297 - 5 - 8 = 284 mm here: 284 / 8
    // = 35.5, so 35 whole rows.
    EXPECT_EQ(report->GetRowsPerPage(2), 35);
    RenderedReport pdf = Render(Maker(rs), Name("plu-long"));
    ASSERT_TRUE(pdf.ok);
    ASSERT_EQ(pdf.pages.size(), 3u);
    // 33 rows on the first page and 34 on the second make 67, and the remaining 33, rows 68 to
    // 100, go to the third.
    struct Expect {
        int page, first, last;
    } expect[] = {{1, 1, 33}, {2, 34, 67}, {3, 68, 100}};
    for (const Expect& e : expect) {
        const QString& text = pdf.pages[e.page - 1].text;
        for (int row = 1; row <= 100; ++row) {
            const bool here = row >= e.first && row <= e.last;
            // The word boundary after the number keeps row 1 from matching №10 or №100. Presence
            // is compared with what is expected in both directions, so a row repeated on a second
            // page fails as surely as a lost one.
            EXPECT_EQ(text.contains(QRegularExpression(QStringLiteral("Товар №%1\\b").arg(row))), here)
                << "page " << e.page << " row " << row;
        }
    }
    EXPECT_TRUE(pdf.pages[2].text.contains(Q("Лист 3")));
    // The first word of the title must be missing here, since later pages repeat the column
    // headings but not the title.
    EXPECT_EQ(pdf.Find(2, Q("Список")), nullptr);
}

TEST_P(TableReportTest, DeviceListsPrintStoredPositionsUnderTheDeviceLine) {
    // The positions 3, 7 and 8 have gaps on purpose: a report that numbered its rows itself would
    // print 1, 2 and 3. The names, prices and departments come from the goods with the same codes,
    // while q is stored with the position.
    Insert({Equipment(1), Goods("11", "Хлеб"), Goods("12", "Батон"), Goods("13", "Сушки"),
            "INSERT INTO offlineplu (eqId, npp, plu, q, bDate) VALUES (1, 3, '11', 5, '2024-03-01 00:00:00')",
            "INSERT INTO offlineplu (eqId, npp, plu, q, bDate) VALUES (1, 7, '12', NULL, NULL)",
            "INSERT INTO offlineplu (eqId, npp, plu, q, bDate) VALUES (1, 8, '13', 0.25, NULL)",
            "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES "
            "('77', 'Кузнецов', 3, 500, 0, '')",
            "INSERT INTO offlineclient (eqId, npp, code) VALUES (1, 4, '77')"});
    CTableOfflinePlu goods(db->Db(), false);
    // The device is chosen before Open, because the rows to be read are those of this device.
    goods.m_nEqId = 1;
    ASSERT_TRUE(goods.Open());
    const QString device = Q("Весы 1: Отдел кулинарии");
    // Maker passes no device caption, so the report is made by a lambda of its own that gives both
    // the filter and the device's line.
    RenderedReport pdf = Render([&](QPaintDevice* d) { return CreateListReport(goods, d, Q("Код > 10"), device); },
                                Name("offline-plu"));
    ASSERT_TRUE(pdf.ok);
    // "Отд" is a little wider than its 7 mm column: narrowed, not cut.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Отд"))), Q("№п/п Код товара Название товара Цена Отд Кол-во Годен до"));
    // The quantity is the 5 stored with the position, not the 2.5 of the goods row.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Хлеб"))), Q("3 11 Хлеб 10 7 5 01.03.2024"));
    // Both the quantity and the date are NULL, so nothing follows the department.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Батон"))), Q("7 12 Батон 10 7"));
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Сушки"))), Q("8 13 Сушки 10 7 0.25"));
    // Title, the device's line, then the filter line, each below the other.
    const PdfWord* title = pdf.Find(1, Q("переданных"));
    const PdfWord* line = pdf.Find(1, Q("кулинарии"));
    const PdfWord* filter = pdf.Find(1, Q("(Код"));
    // The three pointers are used below without another check, so the test has to stop here if a
    // line was not found.
    ASSERT_TRUE(title && line && filter);
    // The half millimetre lets the boxes of neighbouring lines overlap a little, as text boxes are
    // taller than the letters in them.
    EXPECT_LT(title->yMax, line->yMin + 0.5);
    EXPECT_LT(line->yMax, filter->yMin + 0.5);

    CTableOfflineClient clients(db->Db());
    clients.m_nEqId = 1;
    ASSERT_TRUE(clients.Open());
    pdf = Render([&](QPaintDevice* d) { return CreateListReport(clients, d, {}, device); }, Name("offline-client"));
    ASSERT_TRUE(pdf.ok);
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("Кузнецов"))), Q("4 77 Кузнецов 3 500"));
    EXPECT_TRUE(pdf.AllText().contains(Q("Список клиентов переданных в устройство")));
}

TEST_P(TableReportTest, EquipmentListNamesTheComputerAndTheModels) {
    // The third device belongs to server 2 and must not appear in the list of server 1. Type 99
    // falls to the second branch of the name function.
    Insert({Equipment(1, "Касса у входа", 1, "COM1"), Equipment(1, "Весы в цеху", 99, "TCP/IP"),
            Equipment(2, "Чужой сервер", 1, "COM2")});
    CTableEquipment rs(db->Db(), 1);
    ASSERT_TRUE(rs.Open());
    ModelNameFn names = [](int type) { return type == 1 ? Q("Модель первая") : Q("Неизвестная модель"); };
    RenderedReport pdf = Render(
        [&](QPaintDevice*) {
            // The report is built here directly to give it a fixed computer name, and its caption
            // is then added by the test itself, with an empty filter. The expected title would
            // otherwise depend on the machine that runs the test.
            auto report = std::make_shared<CReportEquipment>(rs, names, Q("SHOP1"));
            AddFilterCaption(*report, nullptr, {}, 6, 190);
            return report;
        },
        Name("equipment"));
    ASSERT_TRUE(pdf.ok);
    const QString text = pdf.AllText();
    EXPECT_TRUE(text.contains(Q("Список оборудования,")));
    // The title takes two lines on paper, so its halves are looked for separately.
    EXPECT_TRUE(text.contains(Q("подключенного к серверу \"SHOP1\"")));
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("входа"))), Q("1 Модель первая Касса у входа COM1"));
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("цеху"))), Q("2 Неизвестная модель Весы в цеху TCP/IP"));
    EXPECT_FALSE(text.contains(Q("Чужой")));
    CReportEquipment report(rs, names, Q("SHOP1"));
    // Two title lines of 6 mm.
    EXPECT_DOUBLE_EQ(report.m_title.height, 12.0);
    EXPECT_EQ(report.m_orientation, 1);
}

// A port name or a note longer than its cell wraps within the cell, in the report's column widths,
// and its row grows to hold it; the rows that fit stay one line high, and rows never leave the
// page: the pages take as many grown rows as fit.
TEST_P(TableReportTest, EquipmentListWrapsLongTextsInGrowingRows) {
    // As long as the columns hold: 60 characters of note, 10 of port.
    const std::string note = "(у холодильника с молочной продукцией в торговом зале слева)";
    // The first row holds the long texts, the next two are short and measure the ordinary row
    // height. They must stay next to each other, as the distance between them is checked below.
    std::vector<std::string> rows = {Equipment(1, note, 1, "COM1234567"), Equipment(1, "Весы", 99, "COM2"),
                                     Equipment(1, "Весы-2", 99, "COM3")};
    // These 77 rows fill more than a page. Each note carries one № word, by which the printed rows
    // are counted at the end.
    for (int i = 4; i <= 80; ++i)
        rows.push_back(Equipment(1, "касса №" + std::to_string(i) + " у холодильника с молочной продукцией", 1,
                                 "COM" + std::to_string(i)));
    Insert(rows);
    CTableEquipment rs(db->Db(), 1);
    ASSERT_TRUE(rs.Open());
    ModelNameFn names = [](int type) {
        return type == 1 ? Q("Фискальный регистратор \"Штрих-М-ФР-К\" с весовым модулем") : Q("Весы");
    };
    RenderedReport pdf = Render(
        [&](QPaintDevice*) {
            auto report = std::make_shared<CReportEquipment>(rs, names, Q("SHOP1"));
            AddFilterCaption(*report, nullptr, {}, 6, 190);
            return report;
        },
        Name("equipment-wrapped"));
    ASSERT_TRUE(pdf.ok) << pdf.error.toStdString();
    // The rule that rows stay inside the page means something only if the list really runs on to a
    // second page.
    ASSERT_GE(pdf.pages.size(), 2u);
    // The columns' edges on the paper: the border, the report's left margin, then the columns'.
    const double left = kPdfBorderMm + 7.0;
    // The cells' edges in page coordinates, with the report's own column limits of 15, 80, 170 and
    // 190 mm added to the left edge.
    const struct {
        double from, to;
    } model{left + 15, left + 80}, prim{left + 80, left + 170}, port{left + 170, left + 190};
    // The text of one cell, its lines joined, between two heights (a line may break at any
    // character of a long word: the gaps between the lines are not compared).
    const auto cell = [&](int page, double from, double to, double y0, double y1) {
        // A word counts only if its whole box lies between the column's edges, give or take 0.3
        // mm. A word that runs over an edge is dropped from the result, and the comparison with
        // the full text then fails.
        QStringList words;
        for (const PdfWord& w : pdf.pages[size_t(page - 1)].words)
            if (w.xMin >= from - 0.3 && w.xMax <= to + 0.3 && (w.yMin + w.yMax) / 2 > y0 && (w.yMin + w.yMax) / 2 < y1)
                words << w.text;
        return words.join("").toStdString();
    };
    // cell() joins the words without spaces, so the expected text must lose its spaces too before
    // the two are compared.
    const auto solid = [](std::string text) {
        std::erase(text, ' ');
        return text;
    };
    // The first row's area is measured between the headings above it and the short row below it,
    // so both words must be on page 1.
    const PdfWord* heading = pdf.Find(1, Q("Порт"));
    const PdfWord* scales = pdf.Find(1, Q("Весы"));
    ASSERT_NE(heading, nullptr);
    ASSERT_NE(scales, nullptr);
    // The first row is several lines high; its cells hold their whole texts within their columns.
    const double rowTop = heading->yMax + 0.5, rowBottom = scales->yMin - 0.5;
    // A row of one line is 5 mm high. More than 7 mm between the neighbours means that the first
    // row has grown.
    EXPECT_GT(rowBottom - rowTop, 7.0);
    EXPECT_EQ(cell(1, port.from, port.to, rowTop, rowBottom), "COM1234567");
    EXPECT_EQ(cell(1, prim.from, prim.to, rowTop, rowBottom), solid(note));
    EXPECT_EQ(cell(1, model.from, model.to, rowTop, rowBottom), solid(names(1).toStdString()));
    // The scales' rows fit one line: 5 mm from one to the next.
    const PdfWord* second = pdf.Find(1, Q("Весы-2"));
    ASSERT_NE(second, nullptr);
    EXPECT_NEAR(second->yMin - scales->yMin, 5.0, 0.2);
    // Every row is printed once, whole, and nothing runs past the printable area.
    int printed = 0;
    for (size_t p = 0; p < pdf.pages.size(); ++p)
        for (const PdfWord& w : pdf.pages[p].words) {
            // A word that starts with № stands for one of the counted rows. The first three rows
            // have no such word in their notes.
            if (w.text.startsWith(Q("№"))) ++printed;
            EXPECT_LT(w.yMax, 297.0 - kPdfBorderMm) << w.text.toStdString();
        }
    // Rows 4 to 80 make 77. A smaller count means a lost row, a larger one a row printed twice.
    EXPECT_EQ(printed, 77);
    EXPECT_TRUE(pdf.AllText().contains(Q("COM80")));
}

// The computer is named as the main window's title names it: in capitals ("VM", not "vm").
TEST_P(TableReportTest, EquipmentListNamesThisComputerAsTheWindowTitleDoes) {
    Insert({Equipment(1, "Касса у входа", 1, "COM1")});
    CTableEquipment rs(db->Db(), 1);
    ASSERT_TRUE(rs.Open());
    // The expected name is read from the system at run time, because the report too takes the name
    // of the machine it runs on.
    const QString host = QSysInfo::machineHostName();
    ASSERT_FALSE(host.isEmpty());
    RenderedReport pdf = Render(
        [&](QPaintDevice*) {
            // No computer name is passed, in contrast to the tests with SHOP1, so the report has
            // to find the name itself.
            auto report = std::make_shared<CReportEquipment>(rs, nullptr);
            AddFilterCaption(*report, nullptr, {}, 6, 190);
            return report;
        },
        Name("equipment-computer"));
    ASSERT_TRUE(pdf.ok);
    EXPECT_TRUE(pdf.AllText().contains(Q("подключенного к серверу \"") + host.toUpper() + "\""))
        << pdf.AllText().toStdString();
    // The name is cut to its first 100 characters and put in capitals. For a host name shorter
    // than that only the letter case changes.
    EXPECT_EQ(CReportEquipment::ComputerName(), host.left(100).toUpper());
}

TEST_P(TableReportTest, EventListDescribesEventsByType) {
    // Three kinds of input meet here: a receipt number padded with spaces, a NULL number of the
    // same event type, and types whose description needs no number. Type 4 has no description at
    // all.
    Insert({Equipment(1),
            "INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber) VALUES "
            "(3, '2024-03-05 14:07:31', 1, 'ЗН-1', '  000123  ')",
            "INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber) VALUES "
            "(3, '2024-03-05 14:08:00', 1, 'ЗН-1', NULL)",
            "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (1, '2024-03-05 14:09:00', 1, 'ЗН-1')",
            "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (2, '2024-03-05 14:10:00', 1, 'ЗН-1')",
            "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (4, '2024-03-05 14:11:00', 1, 'ЗН-1')"});
    CTableEvents rs(db->Db(), 1);
    ASSERT_TRUE(rs.Open());
    RenderedReport pdf = Render(Maker(rs, Q("Дата = 05.03.2024")), Name("events"));
    ASSERT_TRUE(pdf.ok);
    CReportEvents report(rs);
    // eventTime and EVENTDESCR are not stored columns. The time is cut from eventDate without
    // rounding, 14:07:31 giving 14:07, and the description is put together from the type and the
    // trimmed receipt number. With a NULL number the text keeps its trailing space after №.
    struct Case {
        int row;
        const char* time;
        const char* type;
        const char* descr;
    } cases[] = {{1, "14:07", "3", "Ошибка суммы по чеку № 000123"},
                 {2, "14:08", "3", "Ошибка суммы по чеку № "},
                 {3, "14:09", "1", "Отмена или сторно в незакрытом чеке"},
                 {4, "14:10", "2", "Аннулирование незакрытого чека"},
                 {5, "14:11", "4", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(report.GetFieldText("eventDate", c.row), Q("05.03.2024")) << c.row;
        EXPECT_EQ(report.GetFieldText("eventTime", c.row), Q(c.time)) << c.row;
        EXPECT_EQ(report.GetFieldText("eventType", c.row), Q(c.type)) << c.row;
        EXPECT_EQ(report.GetFieldText("EVENTDESCR", c.row), Q(c.descr)) << c.row;
    }
    // The padded number is found without its spaces. Between the serial number and the description
    // stand the device, 1, and the event type, 3.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("000123"))), Q("05.03.2024 14:07 ЗН-1 1 3 Ошибка суммы по чеку № 000123"));
    EXPECT_TRUE(pdf.AllText().contains(Q("(Дата = 05.03.2024)")));
}

TEST_P(TableReportTest, HistoryTotalsFollowTheFilterAndTheRowsSpanTwoLines) {
    // The devices get the numbers 1, 2 and 3, the third on server 2. Its sale of 500 is there to
    // spoil the totals if it were let in: the sum would be 1 001 734.5 instead of 1 001 234.5.
    Insert({Equipment(1), Equipment(1), Equipment(2), Goods("501", "Конфеты «Мишка»"),
            "INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, department, paymentType, "
            "documentType, operator, ticketNumber, factoryNumber, clientCode) VALUES (1, '2024-03-05 14:05:59', '', "
            "'501', 823, 1.5, 1234.50, 1, 7, 0, 0, 3, '42', 'ЗН-7', 'К-1')",
            "INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa) VALUES "
            "(2, '2024-03-06 09:00:00', '', '501', 1000000, 1, 1000000)",
            "INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa) VALUES "
            "(3, '2024-03-06 10:00:00', '', '501', 5, 100, 500)"});
    CTableHistory rs(db->Db(), 1, false);
    ASSERT_TRUE(rs.Open());
    ASSERT_EQ(rs.m_nRowCount, 2);  // the other server's device is not this page's
    const QString filter = Q("Все устройства, дата с 01.03.2024 по 31.03.2024, код товара 501, чек 42, кассир 3, клиент К-1");
    RenderedReport pdf = Render(Maker(rs, filter), Name("history"));
    ASSERT_TRUE(pdf.ok) << pdf.error.toStdString();
    ASSERT_EQ(pdf.pages.size(), 1u);
    // The filter line is wider than a portrait page but fits the landscape one: one line, and
    // the headings follow it directly.
    const PdfWord* filterStart = pdf.Find(1, Q("(Все"));
    const PdfWord* heading = pdf.Find(1, Q("Дата"));
    // A null check on both words, as their heights are compared below.
    ASSERT_TRUE(filterStart && heading);
    EXPECT_EQ(Line(pdf, 1, filterStart), '(' + filter + ')');
    EXPECT_LT(heading->yMin - filterStart->yMax, 7.0);  // a second, empty line would add 5 mm
    const PdfWord* total = pdf.Find(1, Q("ИТОГО"));
    ASSERT_NE(total, nullptr);
    // 1.5 + 1 = 2.5 and 1234.50 + 1000000 = 1001234.50, over the two rows that belong to server 1.
    EXPECT_EQ(Line(pdf, 1, total), Q("ИТОГО 2.5 1 001 234.5"));
    // Upper line: the left columns and the goods name; lower line: the codes.
    const PdfWord* sweets = pdf.Find(1, Q("Конфеты"));
    ASSERT_NE(sweets, nullptr);
    EXPECT_EQ(Line(pdf, 1, sweets), Q("Конфеты «Мишка»"));
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("823"))), Q("05.03.2024 14:05 42 501 823 1.5 1 234.5"));
    // In printed order: department 7, operation type 1, operator 3, the serial number, two zero
    // type codes, the client and finally the device, 1.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("ЗН-7"))), Q("7 1 3 ЗН-7 0 0 К-1 1"));

    CReportHistory report(rs);
    EXPECT_EQ(report.m_orientation, 2);
    // Totals belong to no row, so they are asked for with row 0.
    EXPECT_EQ(report.GetFieldText("SUMQ", 0), Q("2.5"));
    EXPECT_EQ(report.GetFieldText("sumsumma", 0), Q("1 001 234.5"));
    EXPECT_EQ(report.GetFieldText("hTime", 1), Q("14:05"));
    EXPECT_EQ(report.GetFieldText("summa", 2), Q("1 000 000"));
    EXPECT_EQ(report.GetFieldText("client", 2), QString());  // NULL

    // A bound filter value: totals and rows of one device only, then of none.
    rs.SetCondition({"eqId = ?", {SqlValue::Int(2)}});
    // The new condition reaches the rows through Requery. The totals are read while a report is
    // being constructed, so a new report has to be made afterwards, and the one above is not
    // reused.
    ASSERT_TRUE(rs.Requery());
    CReportHistory one(rs);
    EXPECT_EQ(one.m_rowCount, 1);
    EXPECT_EQ(one.GetFieldText("sumQ", 0), Q("1"));
    EXPECT_EQ(one.GetFieldText("sumSumma", 0), Q("1 000 000"));
    // The value contains quotes and an OR, but as a bound parameter it is compared as one piece of
    // text. No client has such a code, so the list comes out empty.
    rs.SetCondition({"clientCode = ?", {SqlValue::Text(Utf8ToCp1251("Нет' OR '1'='1"))}});
    ASSERT_TRUE(rs.Requery());
    pdf = Render(Maker(rs), Name("history-none"));
    ASSERT_TRUE(pdf.ok);
    ASSERT_EQ(pdf.pages.size(), 1u);
    // Without rows the totals are printed as zeros, not left blank.
    EXPECT_EQ(Line(pdf, 1, pdf.Find(1, Q("ИТОГО"))), Q("ИТОГО 0 0"));
    EXPECT_TRUE(pdf.AllText().contains(Q("Лист 1")));
}

TEST_P(TableReportTest, HistoryTotalsThatCannotBeReadMakeNoReport) {
    // One sale is enough here: the recordset must open normally first, so that the failure comes
    // from the totals alone.
    Insert({Equipment(1), "INSERT INTO history (eqId, hDate, sectionId, plu, q, summa) VALUES "
                          "(1, '2024-03-05 10:00:00', '', '1', 1, 1)"});
    CTableHistory rs(db->Db(), 1, false);
    ASSERT_TRUE(rs.Open());
    // The table goes after the recordset has been opened. What fails next is the query for the
    // totals, which the report runs in its constructor.
    ASSERT_TRUE(db->Exec("DROP TABLE history"));
    EXPECT_THROW(CReportHistory report(rs), CDBException);
    // The maker creates the report inside Render, which turns the exception into a false ok and an
    // error text. Maker itself builds nothing, so it does not throw.
    RenderedReport pdf = Render(Maker(rs), Name("history-broken"));
    EXPECT_FALSE(pdf.ok);
    EXPECT_FALSE(pdf.error.isEmpty());
}

TEST_P(TableReportTest, HistoryOnAPageOfRowsCountsItsLandscapeCapacity) {
    std::vector<std::string> rows = {Equipment(1)};
    // 40 rows with one-line names of their own, Ч1 to Ч40, so that a page can be checked by the
    // first and last name on it.
    for (int i = 1; i <= 40; ++i)
        rows.push_back("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa) VALUES (1, '2024-03-05 10:" +
                       Format("%02d", i) + ":00', '', 'Ч" + std::to_string(i) + "', 1, 1, 1)");
    Insert(rows);
    CTableHistory rs(db->Db(), 1, false);
    ASSERT_TRUE(rs.Open());
    RenderedReport pdf = Render(Maker(rs), Name("history-long"));
    ASSERT_TRUE(pdf.ok);
    // A4 landscape inside the border, 200 mm: 200 - 5 - 7 - 8 (title and its 2 mm) - 10 = 170 mm:
    // 17 rows of 10 mm, 17 on the next page, and 6 with the summary on the last.
    auto report = CreateListReport(rs, nullptr, {});
    // 200 is the 210 mm height of a landscape A4 sheet less the border at the top and the bottom.
    report->m_pageHeight = 200;
    EXPECT_EQ(report->GetRowsPerPage(1), 17);
    // 16 is what remains of the 170 mm once the 6 mm summary is taken off: 164 / 10 = 16.4.
    EXPECT_EQ(report->GetRowsPerPage(0), 16);
    // 17 + 17 + 6 = 40, and the last page still has room for the summary.
    EXPECT_EQ(report->GetPageCount(), 3);
    ASSERT_EQ(pdf.pages.size(), 3u);
    EXPECT_NE(pdf.Find(1, Q("Ч17")), nullptr);
    EXPECT_NE(pdf.Find(2, Q("Ч18")), nullptr);
    EXPECT_NE(pdf.Find(3, Q("Ч35")), nullptr);
    // Ч34 closes the second page, so finding it on the third would mean that the break came a row
    // early or that the row was repeated.
    EXPECT_EQ(pdf.Find(3, Q("Ч34")), nullptr);
    EXPECT_NE(pdf.Find(3, Q("ИТОГО")), nullptr);
    EXPECT_EQ(Line(pdf, 3, pdf.Find(3, Q("ИТОГО"))), Q("ИТОГО 40 40"));
}

TEST_P(TableReportTest, EveryReportHasItsBandsWidthAndOrientation) {
    // None of these recordsets is opened: the bands and the orientation must be settled by
    // construction alone, and the row count must be 0.
    CTableClient client(db->Db());
    CTableClientDiscount clientDiscount(db->Db());
    CTableDiscounts discount(db->Db());
    CTablePlu plu(db->Db());
    CTableOfflinePlu offlinePlu(db->Db(), false);
    CTableOfflineClient offlineClient(db->Db());
    CTableEquipment equipment(db->Db(), 1);
    CTableEvents events(db->Db(), 1);
    CTableHistory history(db->Db(), 1, false);
    // The five figures are millimetres. The summary is 0 for every report but the history, the one
    // list with totals, and the equipment title is twice as high because it has two lines.
    struct Case {
        const char* name;
        std::shared_ptr<CReportTemplate> report;
        double title, header, detail, summary, width;
        int orientation;
    } cases[] = {
        {"client", std::make_shared<CReportClient>(client), 6, 5, 5, 0, 270, 2},
        {"client discount", std::make_shared<CReportClientDiscount>(clientDiscount), 6, 5, 4, 0, 190, 1},
        {"discount", std::make_shared<CReportDiscount>(discount), 6, 5, 4, 0, 270, 2},
        {"plu", std::make_shared<CReportPlu>(plu), 6, 8, 8, 0, 190, 1},
        {"offline plu", std::make_shared<CReportOfflinePlu>(offlinePlu), 6, 5, 4, 0, 190, 1},
        {"offline client", std::make_shared<CReportOfflineClient>(offlineClient), 6, 5, 4, 0, 190, 1},
        {"equipment", std::make_shared<CReportEquipment>(equipment, nullptr, Q("X")), 12, 5, 5, 0, 190, 1},
        {"events", std::make_shared<CReportEvents>(events), 6, 5, 5, 0, 190, 1},
        {"history", std::make_shared<CReportHistory>(history), 6, 10, 10, 6, 270, 2},
    };
    for (const Case& c : cases) {
        const CReportTemplate& r = *c.report;
        EXPECT_DOUBLE_EQ(r.m_title.height, c.title) << c.name;
        EXPECT_DOUBLE_EQ(r.m_pageHeader.height, c.header) << c.name;
        EXPECT_DOUBLE_EQ(r.m_detail.height, c.detail) << c.name;
        EXPECT_DOUBLE_EQ(r.m_summary.height, c.summary) << c.name;
        EXPECT_DOUBLE_EQ(r.m_pageFooter.height, 0) << c.name;
        EXPECT_EQ(r.m_orientation, c.orientation) << c.name;
        EXPECT_EQ(r.m_rowCount, 0) << c.name;
        // Collects the farthest right edge over all items. The exact comparison after the loops
        // means that no item passes the table's width and at least one reaches it.
        double right = 0;
        for (const CReportBand* band : {&r.m_title, &r.m_pageHeader, &r.m_detail, &r.m_summary}) {
            for (const auto& item : band->Items()) {
                right = std::max(right, item->right);
                EXPECT_GE(item->left, 0) << c.name;
                // Items refer back to the report they were put in. A pointer to some other report
                // would take the text from the wrong rows.
                EXPECT_EQ(item->owner, c.report.get()) << c.name;
                // Columns share inner rules; the table has no outer vertical border.
                if (auto* line = dynamic_cast<const CReportLine*>(item.get()); line && line->left == line->right) {
                    // A vertical line is one whose two ends share the same x. It has to stand
                    // strictly inside the table, so 0 and the full width are both refused.
                    EXPECT_GT(line->left, 0) << c.name;
                    EXPECT_LT(line->left, c.width) << c.name;
                }
            }
        }
        EXPECT_DOUBLE_EQ(right, c.width) << c.name;
    }
}

// ------------------------------------------------------------------ the widest values on paper

// A cell as the paper must show it: its whole text inside its column (mm from the report's left
// edge) and inside its row. `upper`: the upper line of a two-line row, above the cells that share
// its columns.
struct PrintedCell {
    double left, right;
    QString text;
    bool upper = false;
};
using PrintedRow = std::vector<PrintedCell>;

// The report's left edge on the PDF's paper: the printer's border, then the report's margin.
constexpr double kReportLeft = kPdfBorderMm + 7;

// A wide letter n times: a word with no space to break it at.
std::string Times(const char* letter, int n) {
    // The letter is passed as a string because a Cyrillic letter takes two bytes in UTF-8: 60
    // times Ж is 120 bytes but 60 characters, which is the length the column counts.
    std::string out;
    for (int i = 0; i < n; ++i) out += letter;
    return out;
}

QString Solid(QString text) {
    // Removes the spaces that separate words and thousands alike. A text that wraps at an unknown
    // place can then be compared with its words simply joined, but the grouping of digits is not
    // checked this way.
    text.remove(' ');
    return text;
}

// Words in reading order: lines (tops within 1 mm of the one before) from the top, each left to right.
std::vector<PdfWord> ReadingOrder(std::vector<PdfWord> words) {
    // The first sort puts the words in order of their tops, so that the words of one line become
    // neighbours. Their order within the line is still arbitrary.
    std::sort(words.begin(), words.end(), [](const PdfWord& a, const PdfWord& b) { return a.yMin < b.yMin; });
    for (size_t i = 0; i < words.size();) {
        // A line grows as long as the next top is less than 1 mm below the one before it, not
        // below the first. Tops at 10.0, 10.8 and 11.6 therefore make one line, although the outer
        // two are 1.6 mm apart.
        size_t j = i + 1;
        while (j < words.size() && words[j].yMin - words[j - 1].yMin < 1.0) ++j;
        std::sort(words.begin() + long(i), words.begin() + long(j),
                  [](const PdfWord& a, const PdfWord& b) { return a.xMin < b.xMin; });
        i = j;
    }
    return words;
}

// One row's words against its cells: each cell's words lie inside its column and read, joined, as
// its whole text; an upper cell's words lie above the rest of its columns; no word is left over.
void ExpectRow(std::vector<PdfWord> words, const PrintedRow& row, const std::string& where) {
    // Upper cells are handled first. They lie over the columns of the lower cells, and a lower
    // cell that came first would claim the upper line's words as its own.
    std::vector<const PrintedCell*> cells;
    for (const PrintedCell& c : row)
        if (c.upper) cells.push_back(&c);
    for (const PrintedCell& c : row)
        if (!c.upper) cells.push_back(&c);
    for (const PrintedCell* c : cells) {
        // Cell limits are given from the report's edge and shifted here to the paper's, with 0.3
        // mm of tolerance on either side.
        const double from = kReportLeft + c->left - 0.3, to = kReportLeft + c->right + 0.3;
        std::vector<PdfWord> inside, outside;
        // A word must lie in the column with its whole box. One that sticks out goes to the
        // remainder and in the end shows up as a word without a cell.
        for (const PdfWord& w : words) (w.xMin >= from && w.xMax <= to ? inside : outside).push_back(w);
        inside = ReadingOrder(inside);
        const QString want = Solid(c->text);
        QString got;
        // An ordinary cell takes all the words in its columns. An upper cell stops once it has as
        // many characters as expected and leaves the rest to the cells below. The 60-character
        // name has 9 spaces, so it stops at 51 characters, before the first figure of the lower
        // line.
        size_t taken = 0;
        while (taken < inside.size() && (!c->upper || got.size() < want.size())) got += inside[taken++].text;
        EXPECT_EQ(got.toStdString(), want.toStdString()) << where << ", column " << c->left << "-" << c->right;
        // The lowest edge of the words just taken. What is left in the same columns has to start
        // below it, allowing 0.3 mm. For an ordinary cell nothing is left, and the loop after this
        // does not run.
        double bottom = 0;
        for (size_t i = 0; i < taken; ++i) bottom = std::max(bottom, inside[i].yMax);
        for (size_t i = taken; i < inside.size(); ++i) {
            EXPECT_GE(inside[i].yMin, bottom - 0.3) << where << ": " << inside[i].text.toStdString()
                                                     << " runs into the line above it";
            // The words go back to the remainder, so that the lower cells can still claim them.
            outside.push_back(inside[i]);
        }
        // The next cell sees only the words that no cell has taken yet, so a word cannot count for
        // two cells.
        words = std::move(outside);
    }
    // A leftover word was printed across a column's edge or in a cell expected to be empty. That
    // is why the expected rows can leave out their empty cells without losing the check on them.
    for (const PdfWord& w : words) ADD_FAILURE() << where << ": " << w.text.toStdString() << " is in no cell of its own";
}

// The rows of every page's table, in order: a row lies between two rules that cross the whole table
// (the page header's two, then one under each row), whole on one page; nothing is printed below
// the last of them.
void ExpectRowsPrintedWhole(const RenderedReport& pdf, double width, const std::vector<PrintedRow>& rows,
                            const std::string& what) {
    size_t next = 0;
    for (int page = 1; page <= static_cast<int>(pdf.pages.size()); ++page) {
        // Half a millimetre is taken off both ends so that a rule still counts as crossing the
        // table when its ends are slightly short. The lines within a row or a heading that cover a
        // part of the width do not.
        const std::vector<double> rules = pdf.Rules(page, kReportLeft + 0.5, kReportLeft + width - 0.5);
        // The header's two rules must be there, as the subtraction below would wrap around with
        // fewer. The assertion leaves this helper but not the calling test.
        ASSERT_GE(rules.size(), 2u) << what << " page " << page;
        std::vector<std::vector<PdfWord>> bands(rules.size() - 2);
        for (const PdfWord& w : pdf.pages[size_t(page - 1)].words) {
            // The middle of a word decides its row, so a word that touches a rule is still
            // assigned to one row and then reported for crossing.
            const double mid = (w.yMin + w.yMax) / 2;
            if (mid < rules[1]) continue;  // title and headings
            const auto below = std::upper_bound(rules.begin() + 2, rules.end(), mid);
            // The middle lies under the last rule, so the word belongs to no row.
            if (below == rules.end()) {
                ADD_FAILURE() << what << " page " << page << ": " << w.text.toStdString() << " below the table";
                continue;
            }
            // With rules at 20, 30, 40 and 50 mm, a word with its middle at 34 finds the rule at
            // 40, index 2, and goes to band 0. The rule above band 0 is rules[1], at 30, which is
            // what the next check uses.
            const size_t band = size_t(below - rules.begin()) - 2;
            EXPECT_GE(w.yMin, rules[band + 1] - 0.3) << what << ": " << w.text.toStdString() << " crosses a rule";
            EXPECT_LE(w.yMax, *below + 0.3) << what << ": " << w.text.toStdString() << " crosses a rule";
            bands[band].push_back(w);
        }
        // next runs on over the pages, so the rows are matched in one sequence wherever the page
        // breaks fall.
        for (const auto& band : bands) {
            if (next >= rows.size()) {
                ADD_FAILURE() << what << " page " << page << ": more rows than printed";
                break;
            }
            ExpectRow(band, rows[next], what + " page " + std::to_string(page) + " row " + std::to_string(next + 1));
            ++next;
        }
    }
    // Catches rows missing at the end. One lost in the middle has already shown up as a mismatch
    // with its successor.
    EXPECT_EQ(next, rows.size()) << what << ": rows missing";
}

// Every report with the widest values its columns hold: the longest receipt, 18-digit codes that
// differ in their last digit only, quantities and sums of every digit the columns store (negative
// too), 60-character names, a 100-character note, the widest letters where a code may hold letters.
// Each value is printed whole in its own cell, rows grow to hold them and never overlap.
TEST_P(TableReportTest, EveryReportPrintsTheWidestValuesWhole) {
    const std::string name60 = "ШОКОЛАД ГОРЬКИЙ ЭКСТРА С ЦЕЛЬНЫМ ФУНДУКОМ И ИЗЮМОМ ВЕСОВОЙ Ш";
    const std::string zh60 = Times("Ж", 60), zh40 = Times("Ж", 40), zh13 = Times("Ж", 13), zh10 = Times("Ш", 10),
                      zh4 = Times("Ж", 4), sh100 = Times("Ш", 100);
    const std::string note100 =
        "Постоянный покупатель, скидка по дисконтной карте до конца года, звонить заранее по телефону офиса 1";
    const std::string name40 = "ОБЩЕСТВО С ОГРАНИЧЕННОЙ ОТВЕТСТВЕННОСТЬЮ";
    const std::string prim60 = "(у холодильника с молочной продукцией в торговом зале слева)";
    // As long as their columns hold.
    ASSERT_EQ(Q(name60.c_str()).size(), 60);
    ASSERT_EQ(Q(prim60.c_str()).size(), 60);
    ASSERT_EQ(Q(name40.c_str()).size(), 40);
    ASSERT_EQ(Q(note100.c_str()).size(), 100);
    // Unlike Equipment, this one sets eqId itself, to reach the largest 32-bit signed number. The
    // device inserted second has the lower number and is expected first in the list.
    const auto equipment = [](const char* eqId, const std::string& prim, const std::string& port) {
        return "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, "
               "factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, "
               "paymTermId, videoTermId, lockNal, prim) VALUES (" + std::string(eqId) + ", 1, '', 1, 0, 0, 0, 0, "
               "'F', '', '" + port + "', 9600, 0, 8, 0, 0, '', 0, 0, 0, '" + prim + "')";
    };
    // One argument fills both sq and dq, and the department is 255, the largest unsigned byte.
    const auto goods = [&](const char* plu, const std::string& name, const char* price, const char* discount,
                           const char* q, const char* sq, int lock) {
        return "INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, lockPlu, isMarkers, "
               "typeMarker) VALUES ('" + zh4 + "', '" + plu + "', '" + name + "', " + price + ", 255, " + discount +
               ", " + q + ", " + sq + ", " + sq + ", " + std::to_string(lock) + ", 0, 0)";
    };
    const auto client = [](const std::string& code, const std::string& name, const char* discount, const char* credit,
                           const char* sum, const std::string& note) {
        return "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES ('" + code +
               "', '" + name + "', " + discount + ", " + credit + ", " + sum + ", '" + code + "', '" + note + "')";
    };
    // Device number and byte columns are at their largest throughout. The caller varies the fields
    // whose width depends on the sign or on the letters.
    const auto history = [&](const char* date, const std::string& ticket, const char* plu, const char* price,
                             const char* q, const char* summa, const std::string& factory, const std::string& code) {
        return "INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, department, "
               "paymentType, documentType, operator, ticketNumber, factoryNumber, clientCode) VALUES (2147483647, '" +
               std::string(date) + "', '" + zh4 + "', '" + plu + "', " + price + ", " + q + ", " + summa +
               ", 255, 255, 255, 255, 255, '" + ticket + "', '" + factory + "', '" + code + "')";
    };
    // Devices, goods and clients come before the rows that refer to them by number or code. Most
    // tables get two rows, which exchange positive and negative or digits and wide letters between
    // their columns.
    std::vector<std::string> rows = {
        equipment("2147483647", prim60, "COM1234567"), equipment("2147483646", zh60, zh10),
        goods("123456789012300085", name60, "99999999999.99", "-999.99", "9999999999.999", "999.999", 1),
        goods("123456789012300086", zh60, "-99999999999.99", "NULL", "-9999999999.999", "-999.999", 0),
        client("1234567890123", name40, "-999.99", "9999999999999.99", "-9999999999999.99", note100),
        client(zh13, zh40, "999.99", "-9999999999999.99", "9999999999999.99", sh100),
        "INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES (-999.99, '" +
            zh13 + "', -9999999999999.99, '2024-12-31 00:00:00', '2025-12-31 00:00:00', '2000-01-01 23:59:59', "
                   "'2000-01-01 00:00:00')",
        "INSERT INTO discounts (discount, sectionId, plu, price, department, q, summa, dateFrom, dateTo, timeFrom, "
        "timeTo) VALUES (-999.99, '" + zh4 + "', '123456789012300085', -99999999999.99, 255, -9999999999.999, "
        "-9999999999999.99, '2024-12-31 00:00:00', '2025-12-31 00:00:00', '2000-01-01 23:59:59', "
        "'2000-01-01 00:00:00')",
        "INSERT INTO offlineplu (eqId, npp, plu, q, bDate) VALUES (2147483647, 2147483646, '123456789012300085', "
        "9999999999.999, '2024-12-31 00:00:00')",
        "INSERT INTO offlineplu (eqId, npp, plu, q, bDate) VALUES (2147483647, 2147483647, '123456789012300086', "
        "-9999999999.999, NULL)",
        "INSERT INTO offlineclient (eqId, npp, code) VALUES (2147483647, 2147483646, '1234567890123')",
        "INSERT INTO offlineclient (eqId, npp, code) VALUES (2147483647, 2147483647, '" + zh13 + "')",
        "INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber) VALUES (3, "
        "'2024-12-31 23:59:59', 2147483647, '" + zh10 + "', '1000000028')",
        "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (255, '2025-01-01 00:00:00', "
        "2147483646, '1234567890')",
        history("2024-12-31 23:59:59", "1000000028", "123456789012300085", "99999999999.99", "123456.789",
                "10032276451.92", "1234567890", "1234567890123"),
        history("2025-01-01 00:00:00", zh10, "123456789012300086", "-99999999999.99", "9999999999.999",
                "-9999999999999.99", zh10, zh13),
    };
    Insert(rows);

    const QString n60 = Q(name60.c_str()), z60 = Q(zh60.c_str()), z13 = Q(zh13.c_str()), z10 = Q(zh10.c_str()),
                  z4 = Q(zh4.c_str()), z40 = Q(zh40.c_str());
    // The two codes differ in the last digit. Doubles of this size are 16 apart, so a code that
    // passed through one would come out as 123456789012300080 in both rows.
    const QString code85 = "123456789012300085", code86 = "123456789012300086", big = "2147483647",
                  big6 = "2147483646";
    // The spaces here are for the reader of the test. ExpectRow removes them before it compares,
    // so what counts is each digit, the sign and the point.
    const QString price = "99 999 999 999.99", qty = "9 999 999 999.999", sum = "9 999 999 999 999.99";
    const auto minus = [](const QString& v) { return "-" + v; };
    const QString model = Q("Фискальный регистратор \"Штрих-М-ФР-К\" с весовым модулем");
    ModelNameFn names = [model](int) { return model; };

    // The recordsets are declared before the cases, because the makers and the pointers in the
    // table refer to them. They are opened one by one in the loop, after the device numbers below
    // have been set.
    CTableClient clients(db->Db());
    CTableClientDiscount clientDiscounts(db->Db());
    CTableDiscounts discounts(db->Db());
    CTablePlu plu(db->Db());
    CTableOfflinePlu offlinePlu(db->Db(), false);
    offlinePlu.m_nEqId = 2147483647;
    CTableOfflineClient offlineClient(db->Db());
    offlineClient.m_nEqId = 2147483647;
    CTableEquipment equipmentRows(db->Db(), 1);
    CTableEvents events(db->Db(), 1);
    CTableHistory historyRows(db->Db(), 1, false);
    // The page's lines under the title: a device's whole name and note, a filter of every part.
    const QString device = Q("Весы \"Масса-К\" (ВПМ) №2147483647 ") + Q(prim60.c_str());
    const QString filter = Q("Все устройства, дата с 31.12.2024 по 01.01.2025, код товара 123456789012300085, чек "
                             "1000000028, кассир 255, клиент 1234567890123, зав. номер 1234567890, сумма от "
                             "-9 999 999 999 999.99 до 9 999 999 999 999.99");
    // A case lists its rows in printed order, with empty cells left out. The history's summary is
    // listed as a last row, since it too lies between two rules: 123456.789 + 9999999999.999 =
    // 10000123456.788, and 10032276451.92 - 9999999999999.99 = -9989967723548.07.
    struct Case {
        const char* name;
        CGridRowset* rowset;
        ReportMaker make;
        double width;
        std::vector<PrintedRow> rows;
        QString title;  // every line above the table; empty: not compared
    } cases[] = {
        {"clients", &clients, Maker(clients), 270,
         {{{0, 30, "1234567890123"}, {30, 115, Q(name40.c_str())}, {115, 130, "-999.99"}, {130, 155, sum},
           {155, 180, minus(sum)}, {180, 270, Q(note100.c_str())}},
          {{0, 30, z13}, {30, 115, z40}, {115, 130, "999.99"}, {130, 155, minus(sum)}, {155, 180, sum},
           {180, 270, Q(sh100.c_str())}}}},
        {"client discounts", &clientDiscounts, Maker(clientDiscounts), 190,
         {{{0, 20, "-999.99"}, {20, 65, z13}, {65, 100, minus(sum)}, {100, 125, "31.12.2024"}, {125, 150, "31.12.2025"},
           {150, 170, "23:59:59"}, {170, 190, "00:00:00"}}}},
        {"discounts", &discounts, Maker(discounts), 270,
         {{{0, 20, "-999.99"}, {20, 35, z4}, {35, 75, code85}, {75, 105, minus(price)}, {105, 120, "255"},
           {120, 145, minus(qty)}, {145, 180, minus(sum)}, {180, 205, "31.12.2024"}, {205, 230, "31.12.2025"},
           {230, 250, "23:59:59"}, {250, 270, "00:00:00"}}}},
        {"goods", &plu, Maker(plu), 190,
         {{{0, 15, z4}, {15, 50, code85}, {50, 190, n60, true}, {50, 80, price}, {80, 95, "255"}, {95, 115, "-999.99"},
           {115, 140, qty}, {140, 160, "999.999"}, {160, 180, "999.999"}, {180, 190, "X"}},
          {{0, 15, z4}, {15, 50, code86}, {50, 190, z60, true}, {50, 80, minus(price)}, {80, 95, "255"}, {95, 115, "X"},
           {115, 140, minus(qty)}, {140, 160, "-999.999"}, {160, 180, "-999.999"}}}},
        {"device goods", &offlinePlu,
         [&](QPaintDevice* d) { return CreateListReport(offlinePlu, d, {}, device); }, 190,
         {{{0, 10, big6}, {10, 36, code85}, {36, 124, n60}, {124, 144, price}, {144, 151, "255"}, {151, 171, qty},
           {171, 190, "31.12.2024"}},
          {{0, 10, big}, {10, 36, code86}, {36, 124, z60}, {124, 144, minus(price)}, {144, 151, "255"},
           {151, 171, minus(qty)}}},
         Q("Список товаров переданных в устройство ") + device},
        {"device clients", &offlineClient,
         [&](QPaintDevice* d) { return CreateListReport(offlineClient, d, {}, device); }, 190,
         {{{0, 10, big6}, {10, 36, "1234567890123"}, {36, 124, Q(name40.c_str())}, {124, 144, "-999.99"},
           {144, 171, sum}},
          {{0, 10, big}, {10, 36, z13}, {36, 124, z40}, {124, 144, "999.99"}, {144, 171, minus(sum)}}}},
        {"equipment", &equipmentRows,
         [&](QPaintDevice* d) { return CreateListReport(equipmentRows, d, names); }, 190,
         {{{0, 15, big6}, {15, 80, model}, {80, 170, z60}, {170, 190, z10}},
          {{0, 15, big}, {15, 80, model}, {80, 170, Q(prim60.c_str())}, {170, 190, "COM1234567"}}}},
        {"events", &events, Maker(events), 190,
         {{{0, 20, "31.12.2024"}, {20, 35, "23:59"}, {35, 56, z10}, {56, 70, big}, {70, 80, "3"},
           {80, 190, Q("Ошибка суммы по чеку № 1000000028")}},
          {{0, 20, "01.01.2025"}, {20, 35, "00:00"}, {35, 56, "1234567890"}, {56, 70, big6}, {70, 80, "255"}}}},
        {"sales history", &historyRows, Maker(historyRows, filter), 270,
         {{{0, 20, "31.12.2024"}, {20, 32, "23:59"}, {32, 45, "1000000028"}, {45, 72, code85}, {72, 92, price},
           {92, 112, "123 456.789"}, {112, 135, "10 032 276 451.92"}, {135, 270, n60, true}, {135, 143, "255"},
           {143, 153, "255"}, {153, 167, "255"}, {167, 181, z4}, {181, 202, "1234567890"}, {202, 216, "255"},
           {216, 228, "255"}, {228, 255, "1234567890123"}, {255, 270, big}},
          {{0, 20, "01.01.2025"}, {20, 32, "00:00"}, {32, 45, z10}, {45, 72, code86}, {72, 92, minus(price)},
           {92, 112, qty}, {112, 135, minus(sum)}, {135, 270, z60, true}, {135, 143, "255"}, {143, 153, "255"},
           {153, 167, "255"}, {167, 181, z4}, {181, 202, z10}, {202, 216, "255"}, {216, 228, "255"}, {228, 255, z13},
           {255, 270, big}},
          // The totals of the two rows, every digit.
          {{0, 92, Q("ИТОГО")}, {92, 112, "10 000 123 456.788"}, {112, 135, "-9 989 967 723 548.07"}}},
         Q("Список истории продаж (") + filter + ')'},
    };
    for (Case& c : cases) {
        // The maker was stored earlier but creates its report inside Render, so opening the
        // recordset here is early enough.
        ASSERT_TRUE(c.rowset->Open()) << c.name;
        RenderedReport pdf = Render(c.make, Name(("widest-" + QString(c.name).replace(' ', '-').toStdString()).c_str()));
        ASSERT_TRUE(pdf.ok) << c.name << ": " << pdf.error.toStdString();
        ExpectRowsPrintedWhole(pdf, c.width, c.rows, c.name);
        if (c.title.isEmpty()) continue;
        // Below the page number, above the table's first rule.
        const std::vector<double> rules = pdf.Rules(1, kReportLeft + 0.5, kReportLeft + c.width - 0.5);
        // Needed although the helper has looked at the rules as well: its assertions do not stop
        // this test, and rules[0] is read below.
        ASSERT_FALSE(rules.empty()) << c.name;
        std::vector<PdfWord> title;
        for (const PdfWord& w : pdf.pages[0].words)
            if (w.yMin > kPdfBorderMm + 4.5 && w.yMax < rules[0]) title.push_back(w);
        QString shown;
        // The lines are joined in reading order without spaces, so the title may wrap anywhere and
        // still match, as long as no character is lost.
        for (const PdfWord& w : ReadingOrder(title)) shown += w.text;
        EXPECT_EQ(shown.toStdString(), Solid(c.title).toStdString()) << c.name;
    }
}

// The sales history's ИТОГО with every digit of its sums: amounts of 16 and 17 significant digits
// and quantities of 14 and 15, negative too. Summed as binary fractions they lose their last
// kopecks (SQLite writes such a sum with 15 digits: 10 010 032 276 451.9; a 17-digit sum read as a
// double lands a kopeck off on any backend).
TEST_P(TableReportTest, HistoryTotalsPrintEveryDigit) {
    // The amounts are kept as text and go into the SQL as written. A double here could change the
    // last digit before the database saw it.
    struct Sale {
        const char* summa;
        const char* q;
    };
    // 15 significant digits in the sum and 13 in the quantity.
    const Sale largest = {"9999999999999.99", "9999999999.999"}, lowest = {"-9999999999999.99", "-9999999999.999"};
    // Ten of the widest values, and one more.
    const auto tenAnd = [](Sale ten, Sale last) {
        // Ten times the same sale and a different last one: ten of the largest give 99 999 999 999
        // 999.90, one digit more than a single value has.
        std::vector<Sale> sales(10, ten);
        sales.push_back(last);
        return sales;
    };
    // In the 17-digit case 99999999999999.90 + 9999999999999.11 = 109999999999999.01. Doubles of
    // that size are 1/64 apart, so the nearest one ends in .015625 and would print as .02.
    struct Case {
        const char* name;
        std::vector<Sale> sales;
        const char* q;
        const char* summa;
    } cases[] = {
        {"16 digits", {{"10032276451.92", "123456.790"}, largest}, "10 000 123 456.789", "10 010 032 276 451.91"},
        {"negative", {{"10032276451.92", "123456.789"}, lowest}, "-9 999 876 543.21", "-9 989 967 723 548.07"},
        {"17 digits", tenAnd(largest, {"9999999999999.11", "9999999999.999"}), "109 999 999 999.989",
         "109 999 999 999 999.01"},
        {"17 digits below zero", tenAnd(lowest, {"-9999999999999.14", "-0.001"}), "-99 999 999 999.991",
         "-109 999 999 999 999.04"},
    };
    Insert({Equipment(1)});
    for (const Case& c : cases) {
        // The history is emptied at the start of a case. The sales of the case before would
        // otherwise be added to its totals.
        std::vector<std::string> rows = {"DELETE FROM history"};
        // The index serves as the minute of the sale, so a case may have at most 60 sales.
        for (size_t i = 0; i < c.sales.size(); ++i)
            rows.push_back("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa) VALUES (1, "
                           "'2024-03-05 10:" + Format("%02zu", i) + ":00', '', '501', 1, " + c.sales[i].q + ", " +
                           c.sales[i].summa + ")");
        Insert(rows);
        CTableHistory rs(db->Db(), 1, false);
        ASSERT_TRUE(rs.Open()) << c.name;
        const std::string file = "history-totals-" + QString(c.name).replace(' ', '-').toStdString();
        RenderedReport pdf = Render(Maker(rs), Name(file.c_str()));
        ASSERT_TRUE(pdf.ok) << c.name << ": " << pdf.error.toStdString();
        // The summary: the last row of the last page, between the table's last two rules.
        const int page = static_cast<int>(pdf.pages.size());
        const std::vector<double> rules = pdf.Rules(page, kReportLeft + 0.5, kReportLeft + 269.5);
        // Two rules for the header and at least one more under a row. With fewer, the rule above
        // the summary could not be told.
        ASSERT_GE(rules.size(), 3u) << c.name;
        std::vector<PdfWord> summary;
        for (const PdfWord& w : pdf.pages[size_t(page - 1)].words)
            if ((w.yMin + w.yMax) / 2 > rules[rules.size() - 2]) summary.push_back(w);
        // The cells cover the 135 mm up to the sum's column. A word of the summary to the right of
        // that would be reported as being in no cell.
        ExpectRow(summary, {{0, 92, Q("ИТОГО")}, {92, 112, Q(c.q)}, {112, 135, Q(c.summa)}}, c.name);
    }
}

// Grown rows are paginated as laid out: each page takes the rows that fit, a row that does not
// fit goes whole to the next page, and the summary follows the last row.
TEST_P(TableReportTest, GrownRowsGoWholeToTheNextPage) {
    // 60 characters of capitals and spaces: two lines in the name's cell.
    const std::string wide = "ШОКОЛАД ГОРЬКИЙ ЭКСТРА С ЦЕЛЬНЫМ ФУНДУКОМ И ИЗЮМОМ ВЕСОВОЙ Ш";
    // Goods 1 has the name that needs two lines and goods 2 a short one, so high and ordinary rows
    // can alternate in the history.
    std::vector<std::string> rows = {Equipment(1), Goods("1", wide), Goods("2", "Хлеб")};
    constexpr int kRows = 36;
    // Odd rows get the wide name, even ones the short name. The receipt number ends in the row's
    // number, so a row that is lost or out of place is recognised by it.
    for (int i = 1; i <= kRows; ++i)
        rows.push_back("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, ticketNumber) VALUES (1, "
                       "'2024-03-05 10:" + Format("%02d", i) + ":00', '', '" + std::to_string(i % 2 ? 1 : 2) +
                       "', 823, 1.5, 1234567.89, '10000000" + Format("%02d", i) + "')");
    Insert(rows);
    CTableHistory rs(db->Db(), 1, false);
    ASSERT_TRUE(rs.Open());
    RenderedReport pdf = Render(Maker(rs), Name("history-grown"));
    ASSERT_TRUE(pdf.ok) << pdf.error.toStdString();
    EXPECT_GE(pdf.pages.size(), 3u);
    // The first page holds fewer rows than it would of one-line rows (A4 landscape inside the
    // border is 200 mm high).
    auto nominal = CreateListReport(rs, nullptr, {});
    nominal->m_pageHeight = 200;
    // The rules of the page less the header's two give the number of rows printed on it, as there
    // is one rule under each row.
    const size_t firstPageRows = pdf.Rules(1, kReportLeft + 0.5, kReportLeft + 269.5).size() - 2;
    // 17 rows of 10 mm would fit by the nominal height. A smaller count shows that the pages were
    // broken by the grown heights.
    EXPECT_LT(firstPageRows, size_t(nominal->GetRowsPerPage(1)));
    EXPECT_GT(firstPageRows, 0u);
    // One list for all pages, because the row order must survive the page breaks. Columns the
    // insert left NULL are not listed, so a word printed in one of them fails the test.
    std::vector<PrintedRow> expected;
    for (int i = 1; i <= kRows; ++i)
        expected.push_back({{0, 20, "05.03.2024"}, {20, 32, QStringLiteral("10:%1").arg(i, 2, 10, QChar('0'))},
                            {32, 45, QStringLiteral("10000000%1").arg(i, 2, 10, QChar('0'))},
                            {45, 72, i % 2 ? "1" : "2"}, {72, 92, "823"}, {92, 112, "1.5"}, {112, 135, "1 234 567.89"},
                            {135, 270, i % 2 ? Q(wide.c_str()) : Q("Хлеб"), true}, {255, 270, "1"}});
    // 36 x 1.5 = 54 and 36 x 1234567.89 = 44444444.04. The summary is checked as one more row
    // after the last sale.
    expected.push_back({{0, 92, Q("ИТОГО")}, {92, 112, "54"}, {112, 135, "44 444 444.04"}});
    ExpectRowsPrintedWhole(pdf, 270, expected, "sales history");
}

// TEST_P only defines the tests. They run once the suite is given its parameters, here the
// database backends.
SQL_BACKENDS(TableReportTest);

}  // namespace
