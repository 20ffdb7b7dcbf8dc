// The band engine on a report of its own: pagination, page furniture, labels and numbers,
// rendered to PDF and read back.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>

#include "manager/reports/report_template.h"
#include "tests/manager/reports/pdf_pages.h"

namespace {
// Rows "Строка<n>" under a title, a header, a summary and a footer of known heights.
class RowsReport : public CReportTemplate {
public:
    RowsReport(int rows, double detailHeight, double summaryHeight = 6) {
        m_rowCount = rows;
        m_title.AddLabel(0, 0, 190, 6, QStringLiteral("Заголовок"), DT_CENTER, QStringLiteral("Times New Roman"), 6, true,
                         true);
        m_pageHeader.AddLabel(0, 0, 190, 5, QStringLiteral("Шапка"), DT_CENTER, {}, 4, true, false);
        if (detailHeight > 0) m_detail.AddField(0, 0, 190, detailHeight, QStringLiteral("row"), DT_LEFT, {}, 4, false, false);
        m_summary.AddLabel(0, 0, 190, summaryHeight, QStringLiteral("Итог"), DT_LEFT, {}, 4, true, false);
        m_pageFooter.AddLabel(0, 0, 190, 5, QStringLiteral("Подвал"), DT_LEFT, {}, 4, false, false);
    }
    QString GetFieldText(const QString& name, int row) override {
        return name == QLatin1String("row") ? QStringLiteral("Строка%1").arg(row) : QString();
    }
};

// Where the area inside the margins starts on the PDF's paper.
constexpr double kLeft = kPdfBorderMm + 7, kTop = kPdfBorderMm + 5;

ReportMaker Made(std::shared_ptr<CReportTemplate> report) {
    return [report](QPaintDevice*) { return report; };
}

// page 100 mm: available 100 - 5 - 10 - 10 - 5 = 70 mm for rows of 10 mm; summary 15 mm.
// First page 7 rows, alone 5, last 6, middle 8.
std::shared_ptr<CReportTemplate> SmallPage(int rows, std::int16_t orientation = 1) {
    auto r = std::make_shared<CReportTemplate>();
    r->m_title.AddLine(0, 10, 190, 10);
    r->m_pageHeader.AddLine(0, 10, 190, 10);
    r->m_pageFooter.AddLine(0, 5, 190, 5);
    r->m_summary.AddLine(0, 15, 190, 15);
    r->m_detail.AddLine(0, 10, 190, 10);
    r->m_pageHeight = 100;
    r->m_rowCount = rows;
    r->m_orientation = orientation;
    return r;
}
}  // namespace

TEST(ReportPagination, PageCountFollowsTheCapacityOfEachKindOfPage) {
    auto r = SmallPage(0);
    EXPECT_EQ(r->GetRowsPerPage(1), 7);
    EXPECT_EQ(r->GetRowsPerPage(0), 5);
    EXPECT_EQ(r->GetRowsPerPage(-1), 6);
    EXPECT_EQ(r->GetRowsPerPage(2), 8);
    struct Case {
        int rows, pages;
        const char* why;
    } cases[] = {
        {0, 1, "no rows: one page"},
        {5, 1, "exactly what fits beside the summary"},
        {6, 2, "one more: the summary moves to page 2"},
        {7, 2, "a full first page, summary alone on page 2"},
        {13, 2, "first page and last page full"},
        {14, 3, "one middle page"},
        {21, 3, "first, middle and last full"},
        {22, 4, "a second middle page"},
    };
    for (const Case& c : cases) {
        r->m_rowCount = c.rows;
        EXPECT_EQ(r->GetPageCount(), c.pages) << c.why;
        EXPECT_TRUE(r->LayoutError().isEmpty()) << c.why;
    }
}

TEST(ReportPagination, LandscapeTakesTheLeftMarginOffTheHeightToo) {
    auto portrait = SmallPage(5, 1), landscape = SmallPage(5, 2);
    EXPECT_EQ(portrait->GetRowsPerPage(0), 5);
    EXPECT_EQ(landscape->GetRowsPerPage(0), 4);  // 7 mm less: 48 mm for 10 mm rows
    EXPECT_EQ(portrait->GetPageCount(), 1);
    EXPECT_EQ(landscape->GetPageCount(), 2);
}

TEST(ReportPagination, ADetailBandWithoutHeightIsRefusedInsteadOfDividingByZero) {
    for (int rows : {1, 3, 1000}) {
        auto report = std::make_shared<RowsReport>(rows, 0.0);
        report->m_pageHeight = 297;
        EXPECT_EQ(report->GetRowsPerPage(2), 0);
        EXPECT_EQ(report->GetPageCount(), 1);
        EXPECT_FALSE(report->LayoutError().isEmpty()) << rows;
        RenderedReport pdf = Render(Made(report), "engine-zero-detail");
        EXPECT_FALSE(pdf.ok);
        EXPECT_EQ(pdf.error, report->LayoutError());
    }
    // Rows taller than a page cannot be placed either.
    auto tall = std::make_shared<RowsReport>(2, 400.0);
    tall->m_pageHeight = 297;
    EXPECT_FALSE(tall->LayoutError().isEmpty());
    EXPECT_EQ(tall->GetPageCount(), 1);

    // Without rows there is nothing to place: the page prints.
    auto empty = std::make_shared<RowsReport>(0, 0.0);
    RenderedReport pdf = Render(Made(empty), "engine-zero-detail-no-rows");
    ASSERT_TRUE(pdf.ok) << pdf.error.toStdString();
    EXPECT_EQ(pdf.pages.size(), 1u);
    EXPECT_TRUE(pdf.AllText().contains(QStringLiteral("Итог")));
}

TEST(ReportPrinting, RowsRunAcrossPagesWithTitleOnceAndSummaryLast) {
    // A4 inside the border, 287 mm: 287 - 5 - 6 - 5 - 5 = 266 mm; rows of 10 mm: first 26,
    // middle 27, last 26.
    auto report = std::make_shared<RowsReport>(60, 10.0);
    RenderedReport pdf = Render(Made(report), "engine-three-pages");
    ASSERT_TRUE(pdf.ok) << pdf.error.toStdString();
    ASSERT_EQ(pdf.pages.size(), 3u);
    EXPECT_EQ(report->GetPageCount(), 3);
    struct Expect {
        int page, firstRow, lastRow;
    } expect[] = {{1, 1, 26}, {2, 27, 53}, {3, 54, 60}};
    for (const Expect& e : expect) {
        const int p = e.page;
        EXPECT_NE(pdf.Find(p, QStringLiteral("Строка%1").arg(e.firstRow)), nullptr) << p;
        EXPECT_NE(pdf.Find(p, QStringLiteral("Строка%1").arg(e.lastRow)), nullptr) << p;
        EXPECT_EQ(pdf.Find(p, QStringLiteral("Строка%1").arg(e.firstRow - 1)), nullptr) << p;
        EXPECT_EQ(pdf.Find(p, QStringLiteral("Строка%1").arg(e.lastRow + 1)), nullptr) << p;
        EXPECT_NE(pdf.Find(p, QStringLiteral("Шапка")), nullptr) << p;
        EXPECT_NE(pdf.Find(p, QStringLiteral("Подвал")), nullptr) << p;
        EXPECT_EQ(pdf.Find(p, QStringLiteral("Заголовок")) != nullptr, p == 1) << p;
        EXPECT_EQ(pdf.Find(p, QStringLiteral("Итог")) != nullptr, p == 3) << p;
        EXPECT_TRUE(pdf.pages[p - 1].text.contains(QStringLiteral("Лист %1").arg(p))) << p;
    }
    // The footer follows the last row and the summary directly: 5 + 7 × 10 + 6 mm below the
    // top margin.
    const PdfWord* footer = pdf.Find(3, QStringLiteral("Подвал"));
    ASSERT_NE(footer, nullptr);
    EXPECT_GT(footer->yMin, kTop + 81.0);
    EXPECT_LT(footer->yMax, kTop + 86.5);
    // The page number sits at the top right, inside the top margin.
    const PdfWord* number = pdf.Find(1, QStringLiteral("Лист"));
    ASSERT_NE(number, nullptr);
    EXPECT_LT(number->yMax, kTop);
    EXPECT_GT(number->xMin, 150.0);
}

TEST(ReportPrinting, APageRangePrintsOnlyThosePagesWithTheirOwnRows) {
    RowsReport report(60, 10.0);
    const QString path = OutputDir() + "/engine-page-two.pdf";
    {
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(kPdfBorderMm, kPdfBorderMm, kPdfBorderMm, kPdfBorderMm), QPageLayout::Millimeter);
        PrepareReportDevice(report, writer);
        ASSERT_TRUE(RenderReport(report, writer, nullptr, 2, 2));
    }
    QProcess text;
    text.start("pdftotext", {"-layout", path, "-"});
    ASSERT_TRUE(text.waitForFinished(30000));
    const QString page = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_EQ(page.count(QChar('\f')), 1);  // one page
    EXPECT_TRUE(page.contains(QStringLiteral("Лист 2")));
    EXPECT_TRUE(page.contains(QStringLiteral("Строка27")));
    EXPECT_TRUE(page.contains(QStringLiteral("Строка53")));
    EXPECT_FALSE(page.contains(QStringLiteral("Строка26")));
    EXPECT_FALSE(page.contains(QStringLiteral("Заголовок")));
}

TEST(ReportPrinting, SummaryThatDoesNotFitGoesAloneToTheNextPage) {
    // 26 rows fill page 1; beside a summary of 10 mm only 25 fit, so page 2 holds the summary.
    auto report = std::make_shared<RowsReport>(26, 10.0, 10.0);
    RenderedReport pdf = Render(Made(report), "engine-summary-alone");
    ASSERT_TRUE(pdf.ok);
    ASSERT_EQ(pdf.pages.size(), 2u);
    EXPECT_NE(pdf.Find(1, QStringLiteral("Строка26")), nullptr);
    EXPECT_EQ(pdf.Find(1, QStringLiteral("Итог")), nullptr);
    EXPECT_NE(pdf.Find(2, QStringLiteral("Итог")), nullptr);
    EXPECT_NE(pdf.Find(2, QStringLiteral("Шапка")), nullptr);
    EXPECT_EQ(pdf.Find(2, QStringLiteral("Строка26")), nullptr);
}

namespace {
// Three rows; the middle one's text needs more lines than a page has.
class TallRowReport : public CReportTemplate {
public:
    TallRowReport() {
        m_rowCount = 3;
        m_pageHeader.AddLine(0, 0, 190, 0);
        m_pageHeader.AddLine(0, 5, 190, 5);
        m_pageHeader.AddLabel(0, 0, 190, 5, QStringLiteral("Шапка"), DT_CENTER, {}, 4, true, false);
        m_detail.AddLine(0, 5, 190, 5);
        m_detail.AddField(0, 0, 190, 5, QStringLiteral("text"), DT_LEFT, {}, 4, false, false);
    }
    QString GetFieldText(const QString&, int row) override { return row == 2 ? LongText() : QStringLiteral("Строка%1").arg(row); }
    // Numbered words, so that a lost or repeated one shows.
    static QString LongText() {
        QStringList words;
        for (int i = 1; i <= 4000; ++i) words << QStringLiteral("слово%1").arg(i);
        return words.join(' ');
    }
};
}  // namespace

// A row that needs more than a page is printed whole on a page of its own, in a smaller font;
// the rows around it keep theirs.
TEST(ReportPrinting, ARowTallerThanAPageIsSetSmallerAndPrintedWhole) {
    auto report = std::make_shared<TallRowReport>();
    RenderedReport pdf = Render(Made(report), "engine-tall-row");
    ASSERT_TRUE(pdf.ok) << pdf.error.toStdString();
    ASSERT_EQ(pdf.pages.size(), 3u);
    EXPECT_NE(pdf.Find(1, QStringLiteral("Строка1")), nullptr);
    EXPECT_NE(pdf.Find(3, QStringLiteral("Строка3")), nullptr);
    QStringList words;
    for (const PdfWord& w : pdf.pages[1].words) {
        if (w.text == QStringLiteral("Шапка") || w.text.startsWith(QStringLiteral("Лист")) || w.text == "2") continue;
        words << w.text;
        EXPECT_LT(w.yMax, 297 - kPdfBorderMm) << w.text.toStdString();
        EXPECT_LE(w.xMax, kLeft + 190) << w.text.toStdString();
    }
    EXPECT_EQ(words.join(' '), TallRowReport::LongText());
    // Smaller than the rows' 4 mm.
    const PdfWord* word = pdf.Find(2, QStringLiteral("слово1"));
    ASSERT_NE(word, nullptr);
    EXPECT_LT(word->yMax - word->yMin, 3.5);
}

namespace {
class LabelsReport : public CReportTemplate {
public:
    explicit LabelsReport(const QString& text) {
        // One narrow one-line cell, one that wraps, one with a coloured background.
        m_title.AddLabel(0, 0, 30, 5, text, DT_LEFT, {}, 4, false, false);
        m_title.AddLabel(40, 0, 70, 60, text, DT_LEFT | DT_WORDBREAK, {}, 4, false, false);
        m_title.AddLabel(100, 0, 190, 8, QStringLiteral("Фон"), DT_CENTER, {}, 4, false, false, 0, 0x00FFFF);
        m_title.AddLabel(100, 10, 190, 18, QStringLiteral("Прозрачно"), DT_CENTER, {}, 4, false, false);
        m_pageNumber = 0;
    }
};
const QString kLongText = QStringLiteral("Колбаса докторская варёная высшего сорта в натуральной оболочке");
}  // namespace

// A label too wide for one line wraps inside its cell and its band grows to hold it: what lies
// below moves down; a word-break label wraps from its cell's top.
TEST(ReportLabels, LabelsTooWideForOneLineWrapInsideTheirCellAndTheBandGrows) {
    auto report = std::make_shared<LabelsReport>(kLongText);
    RenderedReport pdf = Render(Made(report), "engine-labels");
    ASSERT_TRUE(pdf.ok);
    QStringList narrow, wrapped;
    double narrowBottom = 0, wrappedTop = 1000;
    int lines = 0;
    double lastY = -1;
    for (const PdfWord& w : pdf.pages[0].words) {
        if (w.xMin >= kLeft + 40 - 0.1 && w.xMax <= kLeft + 70 + 0.1) {
            wrapped << w.text;
            wrappedTop = std::min(wrappedTop, w.yMin);
        }
        if (w.xMin < kLeft + 30) {
            EXPECT_LE(w.xMax, kLeft + 30 + 0.05) << w.text.toStdString();  // never past the cell
            narrow << w.text;
            narrowBottom = std::max(narrowBottom, w.yMax);
            if (w.yMin > lastY + 1) ++lines, lastY = w.yMin;
        }
    }
    // Every word of both cells is printed, the narrow one's over several lines.
    EXPECT_EQ(narrow.join(' '), kLongText);
    EXPECT_GE(lines, 3);
    EXPECT_EQ(wrapped.join(' '), kLongText);
    EXPECT_LT(wrappedTop, kTop + 1.0);
    const PdfWord* below = pdf.Find(1, QStringLiteral("Прозрачно"));
    ASSERT_NE(below, nullptr);
    EXPECT_GT(below->yMin, narrowBottom);
}

TEST(ReportLabels, OnlyANonWhiteBackgroundIsPainted) {
    LabelsReport report(QStringLiteral("x"));
    QImage image(800, 1200, QImage::Format_RGB32);
    image.setDotsPerMeterX(3780);  // 96 dpi
    image.setDotsPerMeterY(3780);
    image.fill(Qt::white);
    QPainter painter(&image);
    CPrintInfo info;
    report.PrintPage(&painter, info);
    painter.end();
    image.save(OutputDir() + "/engine-background.png");
    auto yellowIn = [&](double x0, double y0, double x1, double y1) {
        int n = 0;
        for (int y = int(y0 * 96 / 25.4); y < int(y1 * 96 / 25.4); ++y)
            for (int x = int(x0 * 96 / 25.4); x < int(x1 * 96 / 25.4); ++x)
                if (image.pixelColor(x, y) == QColor(255, 255, 0)) ++n;
        return n;
    };
    // Page origin inside the margins: 7 mm left, 5 mm top.
    EXPECT_GT(yellowIn(107, 5, 197, 13), 20);
    EXPECT_EQ(yellowIn(107, 15, 197, 23), 0);
}

TEST(ReportLabels, MeasureTextGivesTheWrappedHeight) {
    QImage device(10, 10, QImage::Format_RGB32);
    device.setDotsPerMeterX(23622);  // 600 dpi
    device.setDotsPerMeterY(23622);
    const QString face = QStringLiteral("Times New Roman");
    EXPECT_EQ(CReportLabel::MeasureText(nullptr, kLongText, face, 5, true, true, 190), 0.0);
    double one = CReportLabel::MeasureText(&device, QStringLiteral("(Код = 1)"), face, 5, true, true, 190);
    EXPECT_NEAR(one, 5.0, 0.3);
    double three = CReportLabel::MeasureText(&device, kLongText, face, 5, true, true, 60);
    EXPECT_NEAR(three / one, std::round(three / one), 0.05);
    EXPECT_GE(three / one, 2.9);
    // A word longer than the width breaks inside instead of being lost.
    double word = CReportLabel::MeasureText(&device, QString(80, QChar(0x416)), face, 5, true, true, 40);
    EXPECT_GE(word, 2 * one - 0.1);
}

TEST(ReportNumbers, FormatReportNumberDropsZerosAndGroupsThousands) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {1234567.5, 2, "1 234 567.5"}, {-1234, 2, "-1 234"},   {100, 2, "100"},
        {12.50, 2, "12.5"},            {0.0, 2, "0"},          {0.125, 3, "0.125"},
        {1000, 0, "1 000"},            {-1234567.891, 3, "-1 234 567.891"},
        {1234567.891, 2, "1 234 567.89"}, {-1234.5, 2, "-1 234.5"}, {0.250, 3, "0.25"},
        {10.00, 2, "10"},              {-123, 2, "-123"},      {1000000, 2, "1 000 000"},
        {999.999, 2, "1 000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatReportNumber(c.value, c.decimals).toStdString(), c.text) << c.value << " " << c.decimals;
}
