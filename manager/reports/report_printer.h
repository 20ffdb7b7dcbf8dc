#pragma once
// The print host of the reports: takes the page's report made for the printer, turns the
// printer to the report's orientation, gives the report the printable page in millimetres and
// draws its pages; printing goes through the print dialog, preview through the preview dialog.
#include <QString>
#include <functional>
#include <memory>

class CReportTemplate;
class QPagedPaintDevice;
class QPaintDevice;
class QPrintPreviewDialog;
class QWidget;

using ReportMaker = std::function<std::shared_ptr<CReportTemplate>(QPaintDevice* device)>;

// Orientation and page size: what the host does before it counts pages.
void PrepareReportDevice(CReportTemplate& report, QPagedPaintDevice& device);
// Draws every page on the prepared device; false with the reason (a layout that cannot hold its
// rows, a database error while rows are read).
// first..last: the pages asked for (0: from the first / to the last).
bool RenderReport(CReportTemplate& report, QPagedPaintDevice& device, QString* error = nullptr, int first = 0,
                  int last = 0);
// A report as a PDF file of A4 pages whose printable area leaves a border of kPdfBorderMm, as a
// printer's unprintable edge does (the page number sits at the printable area's right edge).
inline constexpr double kPdfBorderMm = 5.0;
// A read given up while the report is made (make throws CReadGivenUp) is thrown on, before any page
// is drawn.
bool PrintReportToPdf(const ReportMaker& make, const QString& path, QString* error = nullptr);
// The preview over the whole main window (parent's), its page fitted to the view's width and
// every tool bar command shown without the overflow menu.
void ShapePreview(QPrintPreviewDialog& dialog, QWidget* parent);
// The form view's Print (dialog, then the printer) and Preview; errors are shown in a box, and so
// is a read given up while the report is made (nothing is shown or printed then).
void RunReportJob(QWidget* parent, const ReportMaker& make, bool preview);
