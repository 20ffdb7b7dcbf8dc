#include "manager/reports/report_printer.h"

#include <QMessageBox>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QScreen>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <exception>

#include "common/text.h"
#include "manager/data/grid_rowset.h"
#include "manager/reports/report_template.h"
#include "manager/shell/error_box.h"

namespace {
QString ErrorCaption() { return QStringLiteral("Ошибка"); }

// Database and other failures while rows are read become the job's error, never a crash; a read
// the user gave up (CReadGivenUp) goes on to the caller, who tells it.
template <class F>
bool Guarded(F&& f, QString* error) {
    try {
        return f();
    } catch (const CReadGivenUp&) {
        throw;
    } catch (const CDBException& e) {
        if (error) *error = QString::fromStdString(Cp1251ToUtf8(e.what()));
    } catch (const std::exception& e) {
        if (error) *error = QString::fromLocal8Bit(e.what());
    } catch (...) {
        if (error) *error = QStringLiteral("Ошибка печати отчёта");
    }
    return false;
}
}  // namespace

void ShapePreview(QPrintPreviewDialog& dialog, QWidget* parent) {
    // Over the whole main window (the screen without one), so that a page can be read.
    QRect area;
    if (QWidget* owner = parent ? parent->window() : nullptr) area = owner->geometry();
    else if (QScreen* screen = dialog.screen()) area = screen->availableGeometry();
    if (area.isValid()) dialog.setGeometry(area);
    // Every command in reach on a small screen: small icons, so nothing goes to the overflow menu.
    for (QToolBar* bar : dialog.findChildren<QToolBar*>()) {
        const int icon = bar->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, bar);
        bar->setIconSize(QSize(icon, icon));
    }
    // The page as wide as the view; the tool bar's own action keeps its check mark in step.
    bool fitted = false;
    for (QAction* action : dialog.findChildren<QAction*>())
        if (action->objectName() == QLatin1String("fitWidthAction")) {
            action->trigger();
            fitted = true;
        }
    if (!fitted)
        if (auto* view = dialog.findChild<QPrintPreviewWidget*>()) view->fitToWidth();
}

void PrepareReportDevice(CReportTemplate& report, QPagedPaintDevice& device) {
    device.setPageOrientation(report.m_orientation == 2 ? QPageLayout::Landscape : QPageLayout::Portrait);
    QRectF printable = device.pageLayout().paintRect(QPageLayout::Millimeter);
    report.m_pageHeight = printable.height();
    report.m_pageWidth = printable.width();
    report.m_device = &device;
}

bool RenderReport(CReportTemplate& report, QPagedPaintDevice& device, QString* error, int first, int last) {
    if (QString why = report.LayoutError(); !why.isEmpty()) {
        if (error) *error = why;
        return false;
    }
    return Guarded(
        [&] {
            QPainter painter;
            if (!painter.begin(&device)) {
                if (error) *error = QStringLiteral("Принтер недоступен");
                return false;
            }
            CPrintInfo info;
            const int pages = report.GetPageCount();
            const int from = std::clamp(first > 0 ? first : 1, 1, pages);
            const int to = std::clamp(last > 0 ? last : pages, from, pages);
            for (int p = from; p <= to; ++p) {
                if (p > from) device.newPage();
                info.m_nCurPage = static_cast<unsigned>(p);
                report.PrintPage(&painter, info);
            }
            return painter.end();
        },
        error);
}

bool PrintReportToPdf(const ReportMaker& make, const QString& path, QString* error) {
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(kPdfBorderMm, kPdfBorderMm, kPdfBorderMm, kPdfBorderMm), QPageLayout::Millimeter);
    writer.setResolution(600);
    std::shared_ptr<CReportTemplate> report;
    if (!Guarded([&] { return (report = make(&writer)) != nullptr; }, error)) {
        if (error && error->isEmpty()) *error = QStringLiteral("Нет отчёта");
        return false;
    }
    PrepareReportDevice(*report, writer);
    const bool done = RenderReport(*report, writer, error);
    // The writer ends here; a report kept by the caller must not measure on it any more.
    report->m_device = nullptr;
    return done;
}

void RunReportJob(QWidget* parent, const ReportMaker& make, bool preview) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageSize(QPageSize(QPageSize::A4));
    std::shared_ptr<CReportTemplate> report;
    QString error;
    try {
        // The rows are read here, each window off the interface thread: given up, nothing is shown
        // or printed.
        if (!Guarded([&] { return (report = make(&printer)) != nullptr; }, &error)) {
            if (!error.isEmpty()) QMessageBox::critical(parent, ErrorCaption(), error);
            return;
        }
    } catch (const CReadGivenUp& e) {
        ReportDbError(parent, e);
        return;
    }
    PrepareReportDevice(*report, printer);
    if (QString why = report->LayoutError(); !why.isEmpty()) {
        QMessageBox::critical(parent, ErrorCaption(), why);
        return;
    }
    auto render = [&](QPrinter* target) {
        PrepareReportDevice(*report, *target);
        if (!RenderReport(*report, *target, &error, target->fromPage(), target->toPage()))
            QMessageBox::critical(parent, ErrorCaption(), error);
    };
    if (preview) {
        QPrintPreviewDialog dialog(&printer, parent);
        QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog, render);
        ShapePreview(dialog, parent);
        dialog.exec();
        return;
    }
    QPrintDialog dialog(&printer, parent);
    dialog.setMinMax(1, report->GetPageCount());
    if (dialog.exec() == QDialog::Accepted) render(&printer);
}
