#pragma once
// The external tables of the list pages' export and import: a DBF file (dBASE III, code page
// 1251) or a sheet of an Excel 97-2003 workbook to export into, a DBF file to import from. The
// recordsets describe their external columns once (ExportColumn) and hand rows of typed values
// to a sink; imports read a DBF table's rows by column name.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/dbf_folder.h"
#include "manager/data/grid_rowset.h"
#include "manager/data/xls_workbook.h"

enum class ExportType { Integer, Text, Numeric, Date, Logical };

struct ExportColumn {
    std::string name;
    ExportType type = ExportType::Integer;
    int width = 0;     // Text: characters
    int decimals = 0;  // Numeric: 2 for money and percentages, 3 for quantities
};

// A value of an exported row; monostate is NULL (an empty cell or field).
using ExportValue = std::variant<std::monostate, long long, double, std::string, SqlTimestamp, bool>;

class IExportSink {
public:
    virtual ~IExportSink() = default;
    // Both throw CDBException when the target refuses.
    virtual void CreateTable(const std::vector<ExportColumn>& columns) = 0;
    virtual void AddRow(const std::vector<ExportValue>& values) = 0;
    // Completes the file (the workbook is written here); throws on failure.
    virtual void Finish() = 0;
};

// The table <name>.dbf of a folder. Field names longer than dBASE's 10 characters are cut.
class CDbfExportSink : public IExportSink {
public:
    CDbfExportSink(std::string folder, std::string table);
    ~CDbfExportSink() override;
    void CreateTable(const std::vector<ExportColumn>& columns) override;
    void AddRow(const std::vector<ExportValue>& values) override;
    void Finish() override;

private:
    CDbfFolder m_folder;
    std::string m_table;
    std::vector<ExportColumn> m_columns;
    CDbfTable m_file;
};

// One worksheet (named after the file title) of a new Excel 97-2003 workbook at path; a header
// row of the column names, then one row per exported row. The file is written at Finish.
class CXlsExportSink : public IExportSink {
public:
    CXlsExportSink(std::string path, std::string sheet);
    ~CXlsExportSink() override;
    void CreateTable(const std::vector<ExportColumn>& columns) override;
    void AddRow(const std::vector<ExportValue>& values) override;
    void Finish() override;

private:
    std::unique_ptr<CXlsWorkbook> m_book;
    std::string m_path, m_sheet;
    unsigned m_row = 0;
};

// The export frame: progress range 0..m_nRowCount, the table created, every selected row
// written in order, the progress stepped while below the count.
void ExportRows(CGridRowset& rs, IExportSink& sink, const std::vector<ExportColumn>& columns, IRowProgress* progress,
                const std::function<std::vector<ExportValue>(const RowValues&)>& row);

// One row of an imported DBF table, read by column name without regard to case. A name longer
// than 10 characters is looked up by its first 10 (what a DBF field can hold).
//
// Numbers and times are read by the strict reader (DbfReadWhole, DbfReadColumnSum, ReadTimeOfDay)
// and must fit the column they go into. A column the file lacks, or an empty field, gives the
// default: 0, no time. A value that does not read, or that its column cannot hold, refuses the
// row: the read gives the default, and Refused names the first such value (the row's place, the
// field, the value as written). Read leniently, "1e3" would be a price of 1000 and "12.5"
// department 12; stored anyway, department 258 would come back as 2. A sum with more decimals than
// its column keeps is rounded to them here, as the server's loads round it: left to the database,
// 12.345 would be kept by one and rounded by another.
class CImportRow {
public:
    // number: the row's place among the rows read (from 1), for messages.
    CImportRow(const CDbfRow& row, long number) : m_row(row), m_number(number) {}
    bool Has(std::string_view name) const;
    // A text as read; a number field as its number's text.
    std::string Text(std::string_view name) const;
    // A whole number that `table`.`column` can hold (IntegerColumnRange).
    long Whole(std::string_view name, std::string_view table, std::string_view column);
    // A yes/no: a logical field's value, or any whole number, on when it is not 0.
    bool Flag(std::string_view name);
    // A sum that `table`.`column` can hold (NumberColumnLimits), rounded to the decimals it keeps
    // (DbfReadColumnSum); one beyond its range refuses the row.
    double Sum(std::string_view name, std::string_view table, std::string_view column);
    // A time of day, "HH:MM" or "HH:MM:SS" (blanks around it aside), on 2000-01-01; none when
    // the field is empty.
    std::optional<SqlTimestamp> Time(std::string_view name);
    // A date as the field holds it (YYYYMMDD); none when the field is empty or missing. Anything
    // else is no day: the row is refused, naming the field and the value.
    std::optional<DbfDate> Date(std::string_view name);
    // True when a read above refused the row; error then names the first value refused.
    bool Refused(std::string& error) const;

private:
    int Index(std::string_view name) const;
    const DbfValue* Find(std::string_view name) const;
    // The text a number is read from (a number field's without its padding); empty for none.
    std::string NumberText(int index) const;
    long long WholeIn(std::string_view name, long long lowest, long long highest);
    void Refuse(const std::string& message);
    const CDbfRow& m_row;
    long m_number;
    std::string m_refusal;
};

// The import frame: counts the source rows (progress range), walks them in file order calling
// perRow, steps the progress after each row (skipped ones too). perRow returns false with error
// to stop. false with error when the source cannot be read or a row stopped it.
bool ImportRows(CDbfFolder& source, const std::string& table, IRowProgress* progress,
                const std::function<bool(CImportRow&, std::string&)>& perRow, std::string& error);

// Runs one statement of an import on the manager's connection; rows: the rows it changed.
bool RunStatement(ISqlDbLib& db, const SqlFragment& st, long* rows, std::string& error);
// UPDATE, and INSERT when the update changed no row (SQL Server's IF (@@ROWCOUNT = 0) batch).
bool RunUpsert(ISqlDbLib& db, const SqlFragment& update, const SqlFragment& insert, std::string& error);

// A timestamp value for SqlFragment text: the dialect's literal (numbers only) or NULL.
std::string TimestampSql(const ISqlDialect& d, const std::optional<SqlTimestamp>& ts);
SqlTimestamp DateAt(const DbfDate& date, int hour, int minute, int second);
// "HH:MM:SS" of a timestamp (a time of day stored as text).
std::string TimeOfDay(const SqlTimestamp& ts);

// path: UTF-8, as on disk.
// The list page's job around the recordset: the file kind by extension ("dbf", "xls"),
// the old file deleted first, the external table named after the file title. An empty result
// is success; otherwise the text to show ("Указанный формат не поддерживается" for another
// extension, or the failure).
std::string ExportToFile(CGridRowset& rs, const std::string& path, IRowProgress* progress);
std::string ImportFromFile(CGridRowset& rs, const std::string& path, IRowProgress* progress, int quantityMode);
// Both run on the list page's worker thread, where an escaping exception would end the manager:
// whatever is thrown (not only CDBException) becomes the returned text. CurrentExceptionText is
// that text for the exception being handled; call it only inside a catch block.
std::string CurrentExceptionText();
