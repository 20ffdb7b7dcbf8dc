#pragma once
// What the per-table reports share: the page's rowset (not owned: the page's grid owns it, the
// report only moves its fetched window), the rows it selects kept in a file of the report's own, the field table that turns one row into texts, and the
// builders of the common look (a centred title, ruled column headings and ruled detail rows).
#include <QTemporaryFile>
#include <vector>

#include "manager/data/grid_rowset.h"
#include "manager/reports/report_template.h"

// How a column's value is printed.
enum class ReportText {
    Text,        // 8-bit text as stored, not trimmed
    Number,      // FormatReportNumber with the field's decimals
    Integer,     // "%d"
    Byte,        // "%u"
    Date,        // dd.mm.yyyy
    Time,        // hh:mm:ss
    HourMinute,  // hh:mm
};

struct ReportField {
    const char* name;
    int column;
    ReportText kind;
    int decimals = 0;
};

// One printed column: heading (nullptr: none), field (nullptr: none), right edge in mm and the
// field's alignment.
struct ReportColumn {
    const char* heading;
    const char* field;
    double right;
    unsigned align;
};

class CRowsetReport : public CReportTemplate {
public:
    QString GetFieldText(const QString& fieldName, int row) override;

protected:
    CRowsetReport(CGridRowset& rowset, std::vector<ReportField> fields, std::int16_t orientation);

    // The value of a column in a data row (from 1), as kept (Spool); nullptr when the row is gone.
    const FieldValue* Value(int row, int column);
    // The field table's entry for a name (case-insensitive); nullptr when none.
    const ReportField* Find(const QString& fieldName) const;
    QString Format(const FieldValue& value, const ReportField& def) const;
    double Numeric(const FieldValue& value, int column) const;

    // A title line of "Times New Roman" 6 mm bold italic, centred across the width.
    void AddTitle(const QString& text, double top, double width);
    // Headings between rules at the band's top and bottom, a rule at each inner boundary.
    void AddHeadings(const std::vector<ReportColumn>& columns, double height, double width);
    // Fields between inner rules over a rule at the row's bottom (and its top when asked).
    void AddDetail(const std::vector<ReportColumn>& columns, double height, double width, bool ruleOnTop);

    CGridRowset& m_rowset;

private:
    // Reads every row the rowset selects, window by window off the interface thread with the wait
    // window and Отмена (ReadWaiting), into a file of the report's own, before anything is drawn:
    // a report given up (CReadGivenUp) or failed (CDBException) is not made, nothing of it shown or
    // printed, and drawing (the preview again at each change) asks the database nothing. One window
    // and one file offset a row are held, however long the list.
    void Spool();

    std::vector<ReportField> m_fields;
    QTemporaryFile m_spool;
    std::vector<qint64> m_offsets;
    RowValues m_row;  // the row read from the file last
    long m_loaded = -1;
};

// Rowset text (8-bit 1251) as the manager shows it.
QString ReportString(const std::string& cp1251);
