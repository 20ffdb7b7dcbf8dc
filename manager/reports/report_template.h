#pragma once
// The report engine: a report is five bands of items (rules, fixed texts, data fields) laid out
// in millimetres, paginated for the printer's page and drawn page by page with a QPainter.
//
// Nothing printed is cut: each band is laid out for its row on the printer's device, where a
// text too wide for its cell is narrowed (a number, a code) or wrapped, and the row grows to hold it.
//
// Positions convert as sizes, each on its own axis: millimetres to whole 0.01 mm, then to the
// device's pixels, so a row's place on the page is the sum of the converted heights above it
// (the same rounding the preview and the printer see). Fonts and pens are made per drawing.
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class QPainter;
class QPaintDevice;
class CReportTemplate;

using COLORREF = std::uint32_t;  // 0x00BBGGRR

// Text formats of labels and fields.
inline constexpr unsigned DT_LEFT = 0, DT_CENTER = 1, DT_RIGHT = 2, DT_VCENTER = 4, DT_WORDBREAK = 16,
                          DT_SINGLELINE = 32;
// Pen styles of rules.
inline constexpr int PS_SOLID = 0, PS_DOT = 2;
// A background of white is no background: the text is drawn transparently.
inline constexpr COLORREF kNoBackground = 0xFFFFFF;

// What the print host hands to every page: the page to draw (from 1) and the row the detail
// band draws now (0 until a detail row has been drawn with this object).
struct CPrintInfo {
    unsigned m_nCurPage = 1;
    int m_lpUserData = 0;
};

// Millimetres to a device's pixels as sizes.
namespace report_units {
int Himetric(double mm);
int X(const QPaintDevice* device, double mm);
int Y(const QPaintDevice* device, double mm);
// Device pixels of height back to millimetres (through whole 0.01 mm).
double YToMm(const QPaintDevice* device, int pixels);
}  // namespace report_units

// Where an item goes when its band is laid out for one row (mm from the top of the band as laid
// out), and how a label or field shows its text there.
struct ReportPlace {
    double top = 0, bottom = 0;
    QString text;           // the label's text, or the field's for the row
    double fontSize = 0;    // mm; smaller than the item's for a number too wide or a row too tall
    int stretch = 100;      // one line narrowed to this percentage of its width
    bool wraps = false;     // word-wrapped over lines in the cell's width
    double textHeight = 0;  // mm the wrapped lines take
};

// A band laid out for one row: its height and the place of each of its items, in their order.
struct BandLayout {
    double height = 0;
    std::vector<ReportPlace> places;
};

class IReportItem {
public:
    virtual ~IReportItem() = default;
    // Draws in its band's coordinates (the painter's origin is the band's top left), in its own
    // rectangle; nothing without a painter.
    virtual void Draw(QPainter* dc, CPrintInfo& info) = 0;
    // Draws at its place in a laid-out band.
    virtual void DrawAt(QPainter* dc, const ReportPlace& place) = 0;

    CReportTemplate* owner = nullptr;
    double left = 0, top = 0, right = 0, bottom = 0;
    COLORREF colour = 0;
};

class CReportLine : public IReportItem {
public:
    void Draw(QPainter* dc, CPrintInfo& info) override;
    void DrawAt(QPainter* dc, const ReportPlace& place) override;
    int penStyle = PS_SOLID;
    double width = 0;  // 0: the thinnest line the device draws
};

class CReportLabel : public IReportItem {
public:
    void Draw(QPainter* dc, CPrintInfo& info) override;
    void DrawAt(QPainter* dc, const ReportPlace& place) override;
    // How a text shows in the item's width, never cut: on one line when it fits; all figures (a
    // number, a code, a date) narrowed and then set smaller to stay on one line; one word without
    // a space, or a fixed text, narrowed a little; anything else, and what is too wide even so,
    // wrapped over lines at its words (inside a word longer than the width). fontScale: every
    // text smaller (a row too tall for a page). A format with DT_WORDBREAK always wraps. Without
    // a device nothing is measured.
    ReportPlace Fit(const QPaintDevice* device, const QString& shown, double fontScale = 1) const;
    // The height in mm the text needs word-wrapped into width mm; 0 without a device.
    static double MeasureText(const QPaintDevice* device, const QString& text, const QString& fontFace,
                              double fontSize, bool bold, bool italic, double width);

    QString text;
    QString fontFace;  // empty: the engine's sans-serif family
    double fontSize = 4;
    bool bold = false;
    bool italic = false;
    unsigned format = DT_LEFT;  // without DT_WORDBREAK: one line centred vertically, while it fits
    COLORREF background = kNoBackground;

protected:
    // A fixed text slightly too wide for one line is narrowed; a data text of several words
    // wraps instead, so that a column's words keep one look.
    virtual bool CondensesToFit() const { return true; }
};

class CReportField : public CReportLabel {
public:
    // Takes the owner's text for its name and the current row, then draws as a label.
    void Draw(QPainter* dc, CPrintInfo& info) override;
    QString fieldName;

protected:
    bool CondensesToFit() const override { return false; }
};

class CReportBand {
public:
    explicit CReportBand(CReportTemplate* owner) : m_owner(owner) {}
    CReportBand(const CReportBand&) = delete;
    CReportBand& operator=(const CReportBand&) = delete;

    void AddLine(double left, double top, double right, double bottom, double width = 0, int penStyle = PS_SOLID);
    void AddLabel(double left, double top, double right, double bottom, const QString& text, unsigned format,
                  const QString& fontFace, double fontSize, bool bold, bool italic, COLORREF textColour = 0,
                  COLORREF backColour = kNoBackground);
    void AddField(double left, double top, double right, double bottom, const QString& fieldName, unsigned format,
                  const QString& fontFace, double fontSize, bool bold, bool italic, COLORREF textColour = 0,
                  COLORREF backColour = kNoBackground);
    // The band laid out for a data row (fields take their texts for it): a text that needs more
    // lines than its cell holds makes the strip of the band it lies in taller, and with it every
    // item beside it (rules, cells) and everything below; a text that fits leaves the band as
    // built. The band's strips are the spans between the tops and bottoms of its items.
    BandLayout Layout(const QPaintDevice* device, int row, double fontScale = 1) const;
    // Laid out for the current row on the painter's device, then drawn.
    void Draw(QPainter* dc, CPrintInfo& info);
    void Draw(QPainter* dc, const BandLayout& layout);

    const std::vector<std::unique_ptr<IReportItem>>& Items() const { return m_items; }
    double height = 0;  // the largest bottom of its items; a page may raise the title's

private:
    void Append(std::unique_ptr<IReportItem> item);
    CReportTemplate* m_owner;
    std::vector<std::unique_ptr<IReportItem>> m_items;
};

class CReportTemplate {
public:
    CReportTemplate();
    virtual ~CReportTemplate() = default;
    CReportTemplate(const CReportTemplate&) = delete;
    CReportTemplate& operator=(const CReportTemplate&) = delete;

    // The text of a data field for a data row (from 1, in the rowset's order); empty for a name
    // the report does not know.
    virtual QString GetFieldText(const QString& fieldName, int row);

    // Detail rows of the band's own height that fit on a page of a kind: 1 first, 0 first and
    // last, -1 last, else middle.
    int GetRowsPerPage(int kind) const;
    // Pages the rows need, as laid out on the report's device; at least 1.
    int GetPageCount() const;
    // Why the report cannot be printed (empty: it can): rows that would land on no page.
    QString LayoutError() const;
    // Draws page info.m_nCurPage; the painter's origin is the printable area's top left.
    void PrintPage(QPainter* dc, CPrintInfo& info);
    void DrawPageNumber(QPainter* dc, const CPrintInfo& info);

    // Destroyed in reverse: summary first, title last.
    CReportBand m_title{this};
    CReportBand m_pageHeader{this};
    CReportBand m_detail{this};
    CReportBand m_pageFooter{this};
    CReportBand m_summary{this};
    double m_pageHeight = 0;  // printable mm, set by the print host
    double m_pageWidth = 0;
    double m_topMargin = 5.0;
    double m_leftMargin = 7.0;
    std::uint8_t m_pageNumber = 1;
    std::int16_t m_orientation = 1;  // 1 portrait, 2 landscape
    int m_rowCount = 0;
    // The device the report is printed on, set by the print host: its texts are measured there,
    // and rows grow to hold them. Without one every band keeps the height it was built with.
    const QPaintDevice* m_device = nullptr;

private:
    // The detail height is 0 to the thousandth of a millimetre.
    bool NoDetailHeight() const;
    // The page's height for the page header, the rows and the summary, with the title on it.
    double AvailableHeight() const;

    // The pages as laid out on a device: each page takes the rows that fit below its header
    // (the title too on the first), and the summary goes below the last row, or alone on a page
    // when it does not fit there. With bands as built this is the count of GetRowsPerPage. A
    // row taller than a page is set in a smaller font until it fits one. Laid out once for a
    // device and a report's shape; reading the rows' texts only moves the rowset's window.
    struct Plan {
        struct Key {
            const QPaintDevice* device = nullptr;
            int dpi = 0;
            double pageHeight = -1, title = 0, header = 0, detail = 0, footer = 0, summary = 0;
            int rowCount = -1, orientation = 0;
            size_t items = 0;
            bool operator==(const Key&) const = default;
        } key;
        std::vector<double> fontScales;  // by row, from 1
        std::vector<int> firstRows;      // by page, from 1 (index 0 is page 1)
        QString error;
    };
    Plan::Key KeyFor(const QPaintDevice* device) const;
    const Plan& PlanFor(const QPaintDevice* device) const;
    mutable Plan m_plan;
};

// A number as the reports print it: at most decimals places, trailing zeros and a trailing
// point dropped, integer digits grouped by three with spaces ("-1 234 567.891").
QString FormatReportNumber(double value, int decimals);
