/*
 * Prints a report to PDF and reads it back through poppler's command line tools, so that tests can
 * ask what landed where. Render drives the whole path: the PDF comes first, then the page count,
 * the word boxes, each page's text and the page images are taken from it. Find, WordsBetween and
 * AllText work on that gathered data, while Rules rasterises the PDF again and so needs the file
 * still at its path. Pages count from 1 throughout.
 */
#include "tests/manager/reports/pdf_pages.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>

namespace {
constexpr double kMmPerPoint = 25.4 / 72.0;

// Blocks for up to 60 seconds. A tool that cannot start, runs out of time or exits with an error
// gives an empty string, the same as one that printed nothing.
QString Run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

int PageCount(const QString& pdf) {
    QRegularExpression re(QStringLiteral("Pages:\\s+(\\d+)"));
    auto m = re.match(Run(QStringLiteral("pdfinfo"), {pdf}));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

// pdftotext -bbox: one <page> per page with <word xMin.. yMin.. xMax.. yMax..> in points.
std::vector<std::vector<PdfWord>> Words(const QString& pdf) {
    std::vector<std::vector<PdfWord>> pages;
    QXmlStreamReader xml(Run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")}));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("page")) pages.emplace_back();
        if (xml.name() == QLatin1String("word") && !pages.empty()) {
            auto a = xml.attributes();
            PdfWord w;
            w.xMin = a.value("xMin").toDouble() * kMmPerPoint;
            w.yMin = a.value("yMin").toDouble() * kMmPerPoint;
            w.xMax = a.value("xMax").toDouble() * kMmPerPoint;
            w.yMax = a.value("yMax").toDouble() * kMmPerPoint;
            // Moves the reader on to the word's end tag, so the attributes have to be taken before
            // it.
            w.text = xml.readElementText();
            pages.back().push_back(w);
        }
    }
    return pages;
}
}  // namespace

QString OutputDir() {
    QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/ravlen-report-tests");
    QDir().mkpath(dir);
    return dir;
}

QString RenderedReport::AllText() const {
    QString all;
    for (const PdfPage& p : pages) all += p.text;
    return all;
}

// The pointer leads into pages and holds only while this report lives and its pages are unchanged.
const PdfWord* RenderedReport::Find(int page, const QString& text) const {
    if (page < 1 || page > static_cast<int>(pages.size())) return nullptr;
    for (const PdfWord& w : pages[page - 1].words)
        if (w.text == text) return &w;
    return nullptr;
}

QStringList RenderedReport::WordsBetween(int page, double y0, double y1) const {
    std::vector<PdfWord> hits;
    if (page >= 1 && page <= static_cast<int>(pages.size()))
        for (const PdfWord& w : pages[page - 1].words) {
            // The middle decides for a word across the edge: one from 48 to 54 mm has its middle
            // at 51 and belongs to a band of 50 to 60.
            double mid = (w.yMin + w.yMax) / 2;
            if (mid >= y0 && mid <= y1) hits.push_back(w);
        }
    // Sorted by x alone, so a band covering several text lines gives their words interleaved.
    std::sort(hits.begin(), hits.end(), [](const PdfWord& a, const PdfWord& b) { return a.xMin < b.xMin; });
    QStringList out;
    for (const PdfWord& w : hits) out << w.text;
    return out;
}

std::vector<double> RenderedReport::Rules(int page, double x0, double x1) const {
    constexpr int kDpi = 150;  // a rule is a pixel high at any resolution
    const QString base = path + QStringLiteral("-rules");
    Run(QStringLiteral("pdftoppm"), {QStringLiteral("-gray"), QStringLiteral("-singlefile"),
                                     QStringLiteral("-r"), QString::number(kDpi), QStringLiteral("-f"),
                                     QString::number(page), QStringLiteral("-l"), QString::number(page), path, base});
    const QImage image = QImage(base + ".pgm").convertToFormat(QImage::Format_Grayscale8);
    QFile::remove(base + ".pgm");
    std::vector<double> rules;
    if (image.isNull()) return rules;
    const auto px = [](double mm) { return static_cast<int>(std::lround(mm * kDpi / 25.4)); };
    const int from = std::max(0, px(x0)), to = std::min(image.width() - 1, px(x1));
    int runStart = -1;
    // Goes one row past the image, where rule stays false, so that a run touching the bottom edge
    // is closed too.
    for (int y = 0; y <= image.height(); ++y) {
        bool rule = false;
        if (y < image.height() && to > from) {
            const uchar* line = image.constScanLine(y);
            int dark = 0;
            for (int x = from; x <= to; ++x) dark += line[x] < 192;
            // Allows 2% of lighter pixels: a span of 1000 needs 980 darker than 192.
            rule = dark >= (to - from + 1) * 98 / 100;
        }
        if (rule && runStart < 0) runStart = y;
        // Here y is the first row after the run: dark rows 300 to 302 end at y = 303 and give 301,
        // or 50.97 mm.
        if (!rule && runStart >= 0) {
            // A rule a few pixels thick is one rule, at its middle.
            rules.push_back((runStart + y - 1) / 2.0 * 25.4 / kDpi);
            runStart = -1;
        }
    }
    return rules;
}

RenderedReport Render(const ReportMaker& make, const std::string& name) {
    RenderedReport out;
    const QString base = OutputDir() + '/' + QString::fromStdString(name);
    out.path = base + ".pdf";
    QFile::remove(out.path);
    out.ok = PrintReportToPdf(make, out.path, &out.error);
    if (!out.ok) return out;
    const int pages = PageCount(out.path);
    auto words = Words(out.path);
    for (int p = 1; p <= pages; ++p) {
        PdfPage page;
        page.text = Run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QStringLiteral("-f"), QString::number(p),
                                                       QStringLiteral("-l"), QString::number(p), out.path,
                                                       QStringLiteral("-")});
        // The boxes come from a separate pdftotext run; a page it did not deliver keeps an empty
        // word list.
        if (p <= static_cast<int>(words.size())) page.words = words[p - 1];
        out.pages.push_back(page);
    }
    Run(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("60"), out.path, base});
    return out;
}
