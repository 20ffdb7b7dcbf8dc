#pragma once
// Reports rendered to PDF and read back with the poppler tools: the text of each page, the words
// with their places, the page count, and page images kept for looking at.
#include <QString>
#include <string>
#include <vector>

#include "manager/reports/report_printer.h"

struct PdfWord {
    QString text;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;  // millimetres from the page's top left
};

struct PdfPage {
    QString text;  // pdftotext -layout
    std::vector<PdfWord> words;
};

struct RenderedReport {
    bool ok = false;
    QString error;
    QString path;
    std::vector<PdfPage> pages;
    // All pages' text.
    QString AllText() const;
    // The first word equal to text on a page (from 1); nullptr when none.
    const PdfWord* Find(int page, const QString& text) const;
    // Words of a page whose vertical middle lies within [y0, y1] mm, left to right.
    QStringList WordsBetween(int page, double y0, double y1) const;
    // The heights (mm from the page's top) of the horizontal rules of a page that run the whole
    // way from x0 to x1 mm, top to bottom, read from the page's image: a table's row boundaries.
    std::vector<double> Rules(int page, double x0, double x1) const;
};

// Renders the report into <output>/<name>.pdf, reads it back and writes the page images
// <name>-<n>.png.
RenderedReport Render(const ReportMaker& make, const std::string& name);
// The tests' output folder (RAVLEN_TEST_OUTPUT, created).
QString OutputDir();
