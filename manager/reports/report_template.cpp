#include "manager/reports/report_template.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace report_units {
int Himetric(double mm) { return static_cast<int>(mm * 100.0); }

static int ToPixels(int himetric, int dpi) { return static_cast<int>(std::llround(double(himetric) * dpi / 2540.0)); }

int X(const QPaintDevice* device, double mm) { return device ? ToPixels(Himetric(mm), device->logicalDpiX()) : 0; }
int Y(const QPaintDevice* device, double mm) { return device ? ToPixels(Himetric(mm), device->logicalDpiY()) : 0; }

double YToMm(const QPaintDevice* device, int pixels) {
    if (!device || device->logicalDpiY() <= 0) return 0;
    long long himetric = std::llround(double(pixels) * 2540.0 / device->logicalDpiY());
    return double(himetric) / 100.0;
}
}  // namespace report_units

using report_units::X;
using report_units::Y;

namespace {
QColor ToColor(COLORREF c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// The font of a label: the size is the height of the character cell in mm. An empty face is the
// engine's sans-serif family; other faces go through fontconfig (so "Times New Roman" finds its
// metric twin from the font packages).
QFont MakeFont(const QPaintDevice* device, const QString& face, double sizeMm, bool bold, bool italic) {
    QFont font(face.isEmpty() ? QStringLiteral("Liberation Sans") : face);
    font.setStyleHint(face.isEmpty() ? QFont::SansSerif : QFont::AnyStyle);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setItalic(italic);
    int cell = std::max(1, Y(device, sizeMm));
    font.setPixelSize(cell);
    // Qt sizes the em; scale so that ascent plus descent is the cell.
    double h = QFontMetricsF(font, const_cast<QPaintDevice*>(device)).height();
    if (h > 0) font.setPixelSize(std::max(1, int(std::lround(cell * cell / h))));
    return font;
}

Qt::Alignment Horizontal(unsigned format) {
    if (format & DT_RIGHT) return Qt::AlignRight;
    if (format & DT_CENTER) return Qt::AlignHCenter;
    return Qt::AlignLeft;
}

// Word-wrapped lines of a width: at word boundaries, inside a word only when it is wider than
// the line, so no text is lost to a long word.
struct WrappedText {
    std::unique_ptr<QTextLayout> layout;
    double height = 0;
};

WrappedText Wrap(const QString& text, const QFont& font, const QPaintDevice* device, int width, unsigned format) {
    WrappedText out;
    out.layout = std::make_unique<QTextLayout>(text, font, const_cast<QPaintDevice*>(device));
    QTextOption option(Horizontal(format));
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    out.layout->setTextOption(option);
    out.layout->beginLayout();
    double y = 0;
    for (QTextLine line = out.layout->createLine(); line.isValid(); line = out.layout->createLine()) {
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    out.layout->endLayout();
    out.height = y;
    return out;
}

// A field's text as a growing row shows it: whether it needs more than the one line a label
// has (the room a one-line label gets), and then the mm its lines need wrapped into the width a
// wrapped label gets.
struct CellText {
    bool wraps = false;
    double height = 0;
};

CellText MeasureCell(const QPaintDevice* d, const CReportLabel& field, const QString& text) {
    if (!d || text.isEmpty()) return {};
    const QFont font = MakeFont(d, field.fontFace, field.fontSize, field.bold, field.italic);
    const int oneLine = X(d, field.right) - X(d, field.left + 0.5);
    if (QFontMetricsF(font, const_cast<QPaintDevice*>(d)).horizontalAdvance(text) <= oneLine) return {};
    const int width = X(d, field.right - 0.5) - X(d, field.left + 0.5);
    const WrappedText wrapped = Wrap(text, font, d, width, field.format);
    // A hundredth over the measure: the lines never lose their last pixel row to rounding.
    return {true, report_units::YToMm(d, static_cast<int>(std::ceil(wrapped.height))) + 0.01};
}

// The longest start of a one-line text that fits the width: a cell shows what fits and cuts the
// rest at its edge.
QString FitOneLine(const QString& text, const QFontMetricsF& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    int lo = 0, hi = static_cast<int>(text.size());
    while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if (metrics.horizontalAdvance(text.left(mid)) <= width) lo = mid;
        else hi = mid - 1;
    }
    return text.left(lo);
}
}  // namespace

// ------------------------------------------------------------------ items

void CReportLine::Draw(QPainter* dc, CPrintInfo&) {
    if (!dc) return;
    const QPaintDevice* d = dc->device();
    QPen pen(ToColor(colour));
    pen.setWidth(std::max(X(d, width), Y(d, width)));
    pen.setStyle(penStyle == PS_DOT ? Qt::DotLine : Qt::SolidLine);
    dc->save();
    dc->setPen(pen);
    dc->drawLine(X(d, left), Y(d, top), X(d, right), Y(d, bottom));
    dc->restore();
}

void CReportLabel::Draw(QPainter* dc, CPrintInfo&) {
    if (!dc) return;
    const QPaintDevice* d = dc->device();
    if (!(format & DT_WORDBREAK)) format |= DT_SINGLELINE | DT_VCENTER;
    QRect rect(QPoint(X(d, left + 0.5), Y(d, top)), QPoint(X(d, right - 0.5) - 1, Y(d, bottom) - 1));
    // The text may use the insets but never leaves its cell.
    const QRect cell(QPoint(X(d, left), Y(d, top)), QPoint(X(d, right) - 1, Y(d, bottom) - 1));
    if (rect.width() <= 0 || rect.height() <= 0 || text.isEmpty()) return;
    QFont font = MakeFont(d, fontFace, fontSize, bold, italic);
    dc->save();
    dc->setClipRect(cell);
    dc->setFont(font);
    dc->setPen(ToColor(colour));
    const bool opaque = background != kNoBackground;
    if (format & DT_WORDBREAK) {
        WrappedText wrapped = Wrap(text, font, d, rect.width(), format);
        if (opaque) {
            QRectF ink = wrapped.layout->boundingRect().translated(rect.topLeft());
            dc->fillRect(ink.intersected(QRectF(rect)), ToColor(background));
        }
        wrapped.layout->draw(dc, rect.topLeft());
    } else {
        const int room = X(d, right) - X(d, left + 0.5);
        QFontMetricsF metrics(font, const_cast<QPaintDevice*>(d));
        const double wide = metrics.horizontalAdvance(text);
        if (CondensesToFit() && wide > room && wide * 0.8 <= room) {
            // A heading a little wider than its column is narrowed rather than cut.
            font.setStretch(std::max(80, static_cast<int>(std::floor(100.0 * room / wide))));
            dc->setFont(font);
            metrics = QFontMetricsF(font, const_cast<QPaintDevice*>(d));
        }
        QString shown = FitOneLine(text, metrics, room);
        int flags = int(Horizontal(format)) | Qt::AlignVCenter | Qt::TextSingleLine;
        if (opaque) {
            QRect ink = dc->boundingRect(rect, flags, shown);
            dc->fillRect(ink.intersected(cell), ToColor(background));
        }
        dc->drawText(rect, flags, shown);
    }
    dc->restore();
}

double CReportLabel::MeasureText(const QPaintDevice* device, const QString& text, const QString& fontFace,
                                 double fontSize, bool bold, bool italic, double width) {
    if (!device) return 0.0;
    QFont font = MakeFont(device, fontFace, fontSize, bold, italic);
    WrappedText wrapped = Wrap(text, font, device, X(device, width), DT_LEFT);
    return report_units::YToMm(device, static_cast<int>(std::ceil(wrapped.height)));
}

void CReportField::Draw(QPainter* dc, CPrintInfo& info) {
    if (!owner) return;
    text = owner->GetFieldText(fieldName, info.m_lpUserData);
    CReportLabel::Draw(dc, info);
}

// ------------------------------------------------------------------ bands

void CReportBand::Append(std::unique_ptr<IReportItem> item) {
    item->owner = m_owner;
    height = std::max(height, item->bottom);
    m_items.push_back(std::move(item));
}

void CReportBand::AddLine(double left, double top, double right, double bottom, double width, int penStyle) {
    auto line = std::make_unique<CReportLine>();
    line->left = left, line->top = top, line->right = right, line->bottom = bottom;
    line->width = width;
    line->penStyle = penStyle;
    Append(std::move(line));
}

namespace {
void SetLabel(CReportLabel& l, double left, double top, double right, double bottom, unsigned format,
              const QString& face, double size, bool bold, bool italic, COLORREF text, COLORREF back) {
    l.left = left, l.top = top, l.right = right, l.bottom = bottom;
    l.format = format;
    l.fontFace = face;
    l.fontSize = size;
    l.bold = bold;
    l.italic = italic;
    l.colour = text;
    l.background = back;
}
}  // namespace

void CReportBand::AddLabel(double left, double top, double right, double bottom, const QString& text, unsigned format,
                           const QString& fontFace, double fontSize, bool bold, bool italic, COLORREF textColour,
                           COLORREF backColour) {
    auto label = std::make_unique<CReportLabel>();
    SetLabel(*label, left, top, right, bottom, format, fontFace, fontSize, bold, italic, textColour, backColour);
    label->text = text;
    Append(std::move(label));
}

void CReportBand::AddField(double left, double top, double right, double bottom, const QString& fieldName,
                           unsigned format, const QString& fontFace, double fontSize, bool bold, bool italic,
                           COLORREF textColour, COLORREF backColour) {
    auto field = std::make_unique<CReportField>();
    SetLabel(*field, left, top, right, bottom, format, fontFace, fontSize, bold, italic, textColour, backColour);
    field->fieldName = fieldName;
    Append(std::move(field));
}

void CReportBand::Draw(QPainter* dc, CPrintInfo& info) {
    for (auto& item : m_items) item->Draw(dc, info);
}

void CReportBand::DrawGrown(QPainter* dc, CPrintInfo& info, double rowHeight) {
    if (!dc || rowHeight <= height + 1e-6) return Draw(dc, info);
    const auto stretched = [this, rowHeight](double y) { return y >= height - 1e-6 ? rowHeight : y; };
    for (auto& item : m_items) {
        const double top = item->top, bottom = item->bottom;
        item->top = stretched(top);
        item->bottom = stretched(bottom);
        auto* field = dynamic_cast<CReportField*>(item.get());
        const unsigned format = field ? field->format : 0;
        if (field && m_owner) {
            const CellText cell = MeasureCell(dc->device(), *field, m_owner->GetFieldText(field->fieldName, info.m_lpUserData));
            if (cell.wraps) {
                field->top = top + (field->bottom - top - cell.height) / 2;
                field->bottom = field->top + cell.height;
                field->format = (format & ~(DT_SINGLELINE | DT_VCENTER)) | DT_WORDBREAK;
            }
        }
        item->Draw(dc, info);
        item->top = top;
        item->bottom = bottom;
        if (field) field->format = format;
    }
}

// ------------------------------------------------------------------ template

CReportTemplate::CReportTemplate() = default;

QString CReportTemplate::GetFieldText(const QString&, int) { return {}; }

bool CReportTemplate::NoDetailHeight() const { return std::lround(m_detail.height * 1000.0) == 0; }

double CReportTemplate::AvailableHeight() const {
    return m_pageHeight - m_topMargin - (m_orientation == 2 ? m_leftMargin : 0.0) - m_title.height -
           m_pageHeader.height - m_pageFooter.height;
}

int CReportTemplate::GetRowsPerPage(int kind) const {
    double available = AvailableHeight();
    if (NoDetailHeight()) return 0;
    double room;
    switch (kind) {
    case 1: room = available; break;
    case 0: room = available - m_summary.height; break;
    case -1: room = available + m_title.height - m_summary.height; break;
    default: room = available + m_title.height; break;
    }
    return static_cast<int>(std::trunc(room / m_detail.height));
}

const CReportTemplate::GrownPlan& CReportTemplate::Plan() const {
    if (m_plan.device == m_device && m_plan.pageHeight == m_pageHeight && m_plan.rowCount == m_rowCount)
        return m_plan;
    GrownPlan plan;
    plan.device = m_device;
    plan.pageHeight = m_pageHeight;
    plan.rowCount = m_rowCount;
    // A row's texts come through the rowset's window, which moves: that is all that changes.
    auto* self = const_cast<CReportTemplate*>(this);
    plan.heights.assign(static_cast<size_t>(std::max(0, m_rowCount)) + 1, m_detail.height);
    for (int row = 1; row <= m_rowCount; ++row)
        for (const auto& item : m_detail.Items()) {
            const auto* field = dynamic_cast<const CReportField*>(item.get());
            if (!field) continue;
            const CellText cell = MeasureCell(m_device, *field, self->GetFieldText(field->fieldName, row));
            // The lines keep the margin the one line had in its row.
            const double margin = std::max(0.0, field->bottom - field->top - field->fontSize);
            if (cell.wraps) plan.heights[row] = std::max(plan.heights[row], cell.height + margin);
        }
    plan.firstRows.push_back(1);
    double room = AvailableHeight(), used = 0;
    for (int row = 1; row <= m_rowCount; ++row) {
        const double height = plan.heights[row];
        if (used + height > room + 1e-6) {
            plan.firstRows.push_back(row);
            used = 0;
            room = AvailableHeight() + m_title.height;
            if (height > room + 1e-6) {
                plan.rowTooTall = true;
                break;
            }
        }
        used += height;
    }
    if (m_summary.height > 0 && used + m_summary.height > room + 1e-6) plan.firstRows.push_back(m_rowCount + 1);
    m_plan = std::move(plan);
    return m_plan;
}

double CReportTemplate::DetailHeight(int row) const {
    if (!Grows() || row < 1 || row > m_rowCount) return m_detail.height;
    return Plan().heights[static_cast<size_t>(row)];
}

QString CReportTemplate::LayoutError() const {
    const QString error = QStringLiteral("Строка отчёта не помещается на странице: отчёт не может быть напечатан.");
    if (Grows()) return Plan().rowTooTall ? error : QString();
    if (m_rowCount <= 0 || m_rowCount <= GetRowsPerPage(0)) return {};
    // Rows beyond the first page go to middle pages: without room there they would be lost.
    if (GetRowsPerPage(2) < 1) return error;
    return {};
}

int CReportTemplate::GetPageCount() const {
    if (Grows()) return static_cast<int>(Plan().firstRows.size());
    if (m_rowCount <= GetRowsPerPage(0)) return 1;
    int middle = GetRowsPerPage(2);
    // A layout whose rows fit no page is refused by LayoutError; counting stays defined.
    if (middle < 1) return 1;
    int first = std::max(0, GetRowsPerPage(1));
    int last = std::max(0, GetRowsPerPage(-1));
    long long rest = static_cast<long long>(m_rowCount) - first - last;
    long long middlePages = rest > 0 ? (rest + middle - 1) / middle : 0;
    return static_cast<int>(middlePages + 2);
}

int CReportTemplate::FirstRowOf(int page) const {
    if (Grows()) {
        const std::vector<int>& first = Plan().firstRows;
        return page >= 1 && page <= static_cast<int>(first.size()) ? first[static_cast<size_t>(page - 1)] : m_rowCount + 1;
    }
    if (page <= 1) return 1;
    return std::max(0, GetRowsPerPage(1)) + (page - 2) * std::max(0, GetRowsPerPage(2)) + 1;
}

int CReportTemplate::CapacityOf(int page) const {
    if (!LayoutError().isEmpty()) return 0;
    if (Grows()) return FirstRowOf(page + 1) - FirstRowOf(page);
    return std::max(0, GetRowsPerPage(page == 1 ? 1 : 2));
}

void CReportTemplate::PrintPage(QPainter* dc, CPrintInfo& info) {
    if (!dc) return;
    const QPaintDevice* d = dc->device();
    const int page = static_cast<int>(info.m_nCurPage);
    dc->save();
    dc->setBackgroundMode(Qt::TransparentMode);
    dc->translate(X(d, m_leftMargin), Y(d, m_topMargin));
    if (page == 1) {
        m_title.Draw(dc, info);
        dc->translate(0, Y(d, m_title.height));
    }
    m_pageHeader.Draw(dc, info);
    dc->translate(0, Y(d, m_pageHeader.height));
    const int capacity = CapacityOf(page);
    int row = FirstRowOf(page);
    for (int n = 0; n < capacity && row <= m_rowCount; ++n, ++row) {
        info.m_lpUserData = row;
        const double height = DetailHeight(row);
        m_detail.DrawGrown(dc, info, height);
        dc->translate(0, Y(d, height));
    }
    if (page == GetPageCount()) {
        m_summary.Draw(dc, info);
        dc->translate(0, Y(d, m_summary.height));
    }
    m_pageFooter.Draw(dc, info);
    dc->restore();
    if (m_pageNumber) DrawPageNumber(dc, info);
}

void CReportTemplate::DrawPageNumber(QPainter* dc, const CPrintInfo& info) {
    if (!dc) return;
    const QPaintDevice* d = dc->device();
    dc->save();
    dc->setFont(MakeFont(d, QString(), 4.0, false, false));
    dc->setPen(Qt::black);
    QRect rect(0, 0, X(d, m_pageWidth), Y(d, 4.0));
    dc->drawText(rect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                 QStringLiteral("Лист %1").arg(info.m_nCurPage));
    dc->restore();
}

// ------------------------------------------------------------------ numbers

QString FormatReportNumber(double value, int decimals) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.*f", std::max(0, decimals), value);
    std::string text(buffer);
    for (int i = 0; i < decimals && !text.empty() && text.back() == '0'; ++i) text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    // Group the integer digits by three from the point leftwards; never after the sign.
    const size_t point = std::min(text.find('.'), text.size());
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    std::string out = text.substr(0, digits);
    for (size_t i = digits; i < point; ++i) {
        if (i > digits && (point - i) % 3 == 0) out += ' ';
        out += text[i];
    }
    out += text.substr(point);
    return QString::fromStdString(out);
}
