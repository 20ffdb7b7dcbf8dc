#pragma once
// The report engine: a report is five bands of items (rules, fixed texts, data fields) laid out
// in millimetres, paginated for the printer's page and drawn page by page with a QPainter.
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

class IReportItem {
public:
    virtual ~IReportItem() = default;
    // Draws in its band's coordinates (the painter's origin is the band's top left); nothing
    // without a painter.
    virtual void Draw(QPainter* dc, CPrintInfo& info) = 0;

    CReportTemplate* owner = nullptr;
    double left = 0, top = 0, right = 0, bottom = 0;
    COLORREF colour = 0;
};

class CReportLine : public IReportItem {
public:
    void Draw(QPainter* dc, CPrintInfo& info) override;
    int penStyle = PS_SOLID;
    double width = 0;  // 0: the thinnest line the device draws
};

class CReportLabel : public IReportItem {
public:
    void Draw(QPainter* dc, CPrintInfo& info) override;
    // The height in mm the text needs word-wrapped into width mm; 0 without a device.
    static double MeasureText(const QPaintDevice* device, const QString& text, const QString& fontFace,
                              double fontSize, bool bold, bool italic, double width);

    QString text;
    QString fontFace;  // empty: the engine's sans-serif family
    double fontSize = 4;
    bool bold = false;
    bool italic = false;
    unsigned format = DT_LEFT;  // without DT_WORDBREAK: one line, cut at the edge, centred vertically
    COLORREF background = kNoBackground;

protected:
    // A fixed text slightly too wide for one line is narrowed; data is only ever cut.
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
    void Draw(QPainter* dc, CPrintInfo& info);
    // Draws the band as a row `rowHeight` mm high (CReportTemplate::m_detailGrows): what reaches
    // the band's bottom reaches the row's, and each field's text, wrapped into its width when it
    // needs more than one line, is centred in the row.
    void DrawGrown(QPainter* dc, CPrintInfo& info, double rowHeight);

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

    // Detail rows that fit on a page of a kind: 1 first, 0 first and last, -1 last, else middle.
    int GetRowsPerPage(int kind) const;
    // Pages the rows need; at least 1.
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
    // Detail rows grow to hold their fields' texts wrapped into the fields' widths, so that
    // nothing printed is cut; a row whose texts fit on one line keeps the band's height. Off:
    // every row is one line, cut at its cells' edges.
    bool m_detailGrows = false;
    // The device the report is printed on, set by the print host: growing rows are measured on it.
    const QPaintDevice* m_device = nullptr;

    // The height of a data row's detail band, in mm.
    double DetailHeight(int row) const;

private:
    // The detail height is 0 to the thousandth of a millimetre.
    bool NoDetailHeight() const;
    // The page's height for the page header, the rows and the summary, with the title on it.
    double AvailableHeight() const;
    // The first row on page p (from 1), and how many detail rows page p may hold.
    int FirstRowOf(int page) const;
    int CapacityOf(int page) const;

    // Growing rows: the first row of every page, laid out once for a device, a page and a row
    // count (each page takes the rows that fit; the summary goes below the last row, or on a page
    // of its own). Reading a row's texts moves the rowset's window only: the plan is a cache.
    struct GrownPlan {
        const QPaintDevice* device = nullptr;
        double pageHeight = -1;
        int rowCount = -1;
        std::vector<double> heights;  // by row, from 1
        std::vector<int> firstRows;   // by page, from 1 (index 0 is page 1)
        bool rowTooTall = false;
    };
    const GrownPlan& Plan() const;
    bool Grows() const { return m_detailGrows && m_device; }
    mutable GrownPlan m_plan;
};

// A number as the reports print it: at most decimals places, trailing zeros and a trailing
// point dropped, integer digits grouped by three with spaces ("-1 234 567.891").
QString FormatReportNumber(double value, int decimals);
