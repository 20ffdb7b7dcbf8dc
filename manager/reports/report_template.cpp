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

// The narrowest a text is set on one line: a number (a code, a date: all figures) keeps its
// digits on one line down to this width and then down to the smaller size; one word without a
// space down to this width; a fixed heading down to its own.
constexpr int kPieceNarrowest = 60, kHeadingNarrowest = 80;
constexpr double kFiguresSmallest = 0.5;

bool AllFigures(const QString& text) {
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); });
}

double Advance(const QFont& font, const QPaintDevice* device, const QString& text) {
    return QFontMetricsF(font, const_cast<QPaintDevice*>(device)).horizontalAdvance(text);
}

// The font of a place: the item's face and weight at the place's size and narrowing.
QFont PlaceFont(const QPaintDevice* device, const CReportLabel& label, const ReportPlace& place) {
    QFont font = MakeFont(device, label.fontFace, place.fontSize, label.bold, label.italic);
    if (place.stretch != 100) font.setStretch(place.stretch);
    return font;
}

// The narrowing (percent, not below `narrowest`) at which the text takes at most room pixels;
// 0 when none does.
int NarrowingToFit(QFont font, const QPaintDevice* device, const QString& text, double room, int narrowest) {
    const double wide = Advance(font, device, text);
    if (wide <= room) return 100;
    // Measured, not only computed: a face's narrowed glyphs need not scale exactly.
    for (int stretch = std::min(99, static_cast<int>(std::floor(100.0 * room / wide))); stretch >= narrowest; --stretch) {
        font.setStretch(stretch);
        if (Advance(font, device, text) <= room) return stretch;
    }
    return 0;
}

// A wrapped text's height in mm; a hundredth over the measure, so that its lines never lose
// their last pixel row to rounding.
double WrappedHeight(const WrappedText& wrapped, const QPaintDevice* device) {
    return report_units::YToMm(device, static_cast<int>(std::ceil(wrapped.height))) + 0.01;
}
}  // namespace

// ------------------------------------------------------------------ items

void CReportLine::Draw(QPainter* dc, CPrintInfo&) {
    ReportPlace place;
    place.top = top;
    place.bottom = bottom;
    DrawAt(dc, place);
}

void CReportLine::DrawAt(QPainter* dc, const ReportPlace& place) {
    if (!dc) return;
    const QPaintDevice* d = dc->device();
    QPen pen(ToColor(colour));
    pen.setWidth(std::max(X(d, width), Y(d, width)));
    pen.setStyle(penStyle == PS_DOT ? Qt::DotLine : Qt::SolidLine);
    dc->save();
    dc->setPen(pen);
    dc->drawLine(X(d, left), Y(d, place.top), X(d, right), Y(d, place.bottom));
    dc->restore();
}

ReportPlace CReportLabel::Fit(const QPaintDevice* d, const QString& shown, double fontScale) const {
    ReportPlace place;
    place.top = top;
    place.bottom = bottom;
    place.text = shown;
    place.fontSize = fontSize * fontScale;
    if (!d || shown.isEmpty()) return place;
    const QFont font = MakeFont(d, fontFace, place.fontSize, bold, italic);
    // The text keeps the cell's insets, on one line as over several.
    const int room = X(d, right - 0.5) - X(d, left + 0.5);
    if (!(format & DT_WORDBREAK)) {
        // Broken over lines a number, or a code of one word, would read as two values.
        const bool figures = AllFigures(shown), oneWord = !shown.contains(QLatin1Char(' '));
        const int narrowest = figures || oneWord ? kPieceNarrowest : CondensesToFit() ? kHeadingNarrowest : 100;
        if (const int stretch = NarrowingToFit(font, d, shown, room, narrowest)) {
            place.stretch = stretch;
            return place;
        }
        if (figures) {
            QFont narrow = font;
            narrow.setStretch(kPieceNarrowest);
            double scale = std::min(1.0, room / Advance(narrow, d, shown));
            for (; scale >= kFiguresSmallest; scale -= 0.01) {
                ReportPlace smaller = place;
                smaller.fontSize = place.fontSize * scale;
                smaller.stretch = kPieceNarrowest;
                if (Advance(PlaceFont(d, *this, smaller), d, shown) <= room) return smaller;
            }
        }
    }
    place.wraps = true;
    place.textHeight = WrappedHeight(Wrap(shown, font, d, room, format), d);
    return place;
}

void CReportLabel::Draw(QPainter* dc, CPrintInfo&) {
    if (!dc) return;
    DrawAt(dc, Fit(dc->device(), text));
}

void CReportLabel::DrawAt(QPainter* dc, const ReportPlace& place) {
    if (!dc) return;
    const QPaintDevice* d = dc->device();
    if (!(format & DT_WORDBREAK)) format |= DT_SINGLELINE | DT_VCENTER;
    QRect rect(QPoint(X(d, left + 0.5), Y(d, place.top)), QPoint(X(d, right - 0.5) - 1, Y(d, place.bottom) - 1));
    // Whatever a rounding leaves over never leaves the cell.
    const QRect cell(QPoint(X(d, left), Y(d, place.top)), QPoint(X(d, right) - 1, Y(d, place.bottom) - 1));
    if (rect.width() <= 0 || rect.height() <= 0 || place.text.isEmpty()) return;
    const QFont font = PlaceFont(d, *this, place);
    dc->save();
    dc->setClipRect(cell);
    dc->setFont(font);
    dc->setPen(ToColor(colour));
    const bool opaque = background != kNoBackground;
    if (place.wraps) {
        WrappedText wrapped = Wrap(place.text, font, d, rect.width(), format);
        // A wrapped field is centred in its row as its one line was; a word-break label starts at the top.
        QPointF at = rect.topLeft();
        if (!(format & DT_WORDBREAK))
            at.setY(Y(d, place.top + std::max(0.0, (place.bottom - place.top - place.textHeight) / 2)));
        if (opaque) {
            QRectF ink = wrapped.layout->boundingRect().translated(at);
            dc->fillRect(ink.intersected(QRectF(rect)), ToColor(background));
        }
        wrapped.layout->draw(dc, at);
    } else {
        const int flags = int(Horizontal(format)) | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip;
        if (opaque) {
            QRect ink = dc->boundingRect(rect, flags, place.text);
            dc->fillRect(ink.intersected(cell), ToColor(background));
        }
        dc->drawText(rect, flags, place.text);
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

BandLayout CReportBand::Layout(const QPaintDevice* device, int row, double fontScale) const {
    BandLayout out;
    out.places.reserve(m_items.size());
    // The strips: the spans between the items' tops and bottoms (and the band's own bottom).
    std::vector<double> edges = {0.0, height};
    for (const auto& item : m_items) {
        edges.push_back(item->top);
        edges.push_back(item->bottom);
        const auto* label = dynamic_cast<const CReportLabel*>(item.get());
        if (!label) {
            out.places.push_back({item->top, item->bottom});
            continue;
        }
        const auto* field = dynamic_cast<const CReportField*>(label);
        // Without a device nothing is measured, so no field's text is read either.
        const QString shown = !field ? label->text : device && m_owner ? m_owner->GetFieldText(field->fieldName, row)
                                                                       : QString();
        out.places.push_back(label->Fit(device, shown, fontScale));
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end(), [](double a, double b) { return b - a < 1e-6; }), edges.end());
    const auto edge = [&edges](double y) {
        return static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), y - 1e-6) - edges.begin());
    };
    // Each wrapped text makes the last strip of its cell taller by what its cell lacks, the cells
    // of one strip first, so that a cell over several strips counts what those already grew.
    std::vector<double> extra(edges.size(), 0.0);
    std::vector<size_t> wrapped;
    for (size_t i = 0; i < out.places.size(); ++i)
        if (out.places[i].wraps) wrapped.push_back(i);
    const auto span = [&](size_t i) { return edge(m_items[i]->bottom) - edge(m_items[i]->top); };
    std::stable_sort(wrapped.begin(), wrapped.end(), [&](size_t a, size_t b) { return span(a) < span(b); });
    for (size_t i : wrapped) {
        const auto& label = static_cast<const CReportLabel&>(*m_items[i]);
        const size_t from = edge(label.top), to = edge(label.bottom);
        if (to <= from) continue;
        // A wrapped one-line cell keeps the margin its line had (at most 1 mm); a word-break label
        // was sized to its lines.
        const double margin =
            label.format & DT_WORDBREAK ? 0.0 : std::clamp(label.bottom - label.top - out.places[i].fontSize, 0.0, 1.0);
        double have = label.bottom - label.top;
        for (size_t k = from; k < to; ++k) have += extra[k];
        const double need = out.places[i].textHeight + margin;
        if (need > have + 1e-6) extra[to - 1] += need - have;
    }
    std::vector<double> moved(edges.size());
    double grown = 0;
    for (size_t k = 0; k < edges.size(); ++k) {
        moved[k] = edges[k] + grown;
        grown += extra[k];
    }
    for (size_t i = 0; i < m_items.size(); ++i) {
        out.places[i].top = moved[edge(m_items[i]->top)];
        out.places[i].bottom = moved[edge(m_items[i]->bottom)];
    }
    out.height = moved[edge(height)];
    return out;
}

void CReportBand::Draw(QPainter* dc, CPrintInfo& info) {
    if (!dc) return;
    Draw(dc, Layout(dc->device(), info.m_lpUserData));
}

void CReportBand::Draw(QPainter* dc, const BandLayout& layout) {
    for (size_t i = 0; i < m_items.size() && i < layout.places.size(); ++i) {
        // A field holds the text it was last drawn with.
        if (auto* field = dynamic_cast<CReportField*>(m_items[i].get())) field->text = layout.places[i].text;
        m_items[i]->DrawAt(dc, layout.places[i]);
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

CReportTemplate::Plan::Key CReportTemplate::KeyFor(const QPaintDevice* device) const {
    Plan::Key key;
    key.device = device;
    key.dpi = device ? device->logicalDpiX() * 10000 + device->logicalDpiY() : 0;
    key.pageHeight = m_pageHeight;
    key.title = m_title.height;
    key.header = m_pageHeader.height;
    key.detail = m_detail.height;
    key.footer = m_pageFooter.height;
    key.summary = m_summary.height;
    key.rowCount = m_rowCount;
    key.orientation = m_orientation;
    for (const CReportBand* band : {&m_title, &m_pageHeader, &m_detail, &m_pageFooter, &m_summary})
        key.items += band->Items().size();
    return key;
}

const CReportTemplate::Plan& CReportTemplate::PlanFor(const QPaintDevice* device) const {
    const Plan::Key key = KeyFor(device);
    if (m_plan.key == key) return m_plan;
    Plan plan;
    plan.key = key;
    plan.firstRows.push_back(1);
    plan.fontScales.assign(static_cast<size_t>(std::max(0, m_rowCount)) + 1, 1.0);
    const double title = m_title.Layout(device, 0).height;
    const double summary = m_summary.Layout(device, m_rowCount).height;
    // Below the page header: every page has it, the first the title as well.
    const double page = m_pageHeight - m_topMargin - (m_orientation == 2 ? m_leftMargin : 0.0) -
                        m_pageHeader.Layout(device, 0).height - m_pageFooter.Layout(device, 0).height;
    const QString tooTall = QStringLiteral("Строка отчёта не помещается на странице: отчёт не может быть напечатан.");
    if (m_rowCount > 0 && NoDetailHeight()) plan.error = tooTall;
    double room = page - title, used = 0;
    for (int row = 1; row <= m_rowCount && plan.error.isEmpty(); ++row) {
        double scale = 1.0, height = m_detail.Layout(device, row).height;
        // A row taller than a page is set smaller, as large as still fits one: printed whole,
        // never lost. Fewer lines as well as lower ones: the height falls faster than the font,
        // so the size is searched for, not computed.
        double tooLarge = 1.0;
        for (int tries = 0; height > page + 1e-6 && tries < 40; ++tries) {
            tooLarge = scale;
            scale *= std::clamp(page / height, 0.5, 0.95);
            height = m_detail.Layout(device, row, scale).height;
        }
        for (int step = 0; scale < tooLarge && height <= page + 1e-6 && step < 8; ++step) {
            const double middle = (scale + tooLarge) / 2;
            const double tried = m_detail.Layout(device, row, middle).height;
            if (tried <= page + 1e-6) scale = middle, height = tried;
            else tooLarge = middle;
        }
        if (height > page + 1e-6) {
            plan.error = tooTall;
            break;
        }
        plan.fontScales[static_cast<size_t>(row)] = scale;
        if (used + height > room + 1e-6) {
            plan.firstRows.push_back(row);
            used = 0;
            room = page;
        }
        used += height;
    }
    if (!plan.error.isEmpty()) plan.firstRows.assign(1, 1);
    else if (summary > 0 && used + summary > room + 1e-6) plan.firstRows.push_back(m_rowCount + 1);
    m_plan = std::move(plan);
    return m_plan;
}

QString CReportTemplate::LayoutError() const { return PlanFor(m_device).error; }

int CReportTemplate::GetPageCount() const { return static_cast<int>(PlanFor(m_device).firstRows.size()); }

void CReportTemplate::PrintPage(QPainter* dc, CPrintInfo& info) {
    if (!dc) return;
    const QPaintDevice* d = dc->device();
    // Laid out on the device the pages were counted for (the painter's when the host set none).
    const QPaintDevice* measure = m_device ? m_device : d;
    const Plan& plan = PlanFor(measure);
    const int page = static_cast<int>(info.m_nCurPage);
    const auto drawBand = [&](CReportBand& band, int row, double scale) {
        const BandLayout layout = band.Layout(measure, row, scale);
        band.Draw(dc, layout);
        dc->translate(0, Y(d, layout.height));
    };
    dc->save();
    dc->setBackgroundMode(Qt::TransparentMode);
    dc->translate(X(d, m_leftMargin), Y(d, m_topMargin));
    if (page == 1) drawBand(m_title, info.m_lpUserData, 1.0);
    drawBand(m_pageHeader, info.m_lpUserData, 1.0);
    const int pages = static_cast<int>(plan.firstRows.size());
    if (plan.error.isEmpty() && page >= 1 && page <= pages) {
        const int end = page < pages ? plan.firstRows[static_cast<size_t>(page)] : m_rowCount + 1;
        for (int row = plan.firstRows[static_cast<size_t>(page - 1)]; row < end && row <= m_rowCount; ++row) {
            info.m_lpUserData = row;
            drawBand(m_detail, row, plan.fontScales[static_cast<size_t>(row)]);
        }
    }
    if (page == pages) drawBand(m_summary, info.m_lpUserData, 1.0);
    m_pageFooter.Draw(dc, m_pageFooter.Layout(measure, info.m_lpUserData));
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
