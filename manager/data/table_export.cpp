/*
 * Moves rows between a rowset and external tables: out to a DBF file or an Excel worksheet, in
 * from a DBF table. On export the extension picks the sink, and ExportRows drives it through
 * CreateTable, AddRow and Finish in that order. On import ImportRows wraps each fetched record in
 * a CImportRow, whose typed reads remember the first bad value, while RunStatement and RunUpsert
 * send SQL to the database. Sinks fail by CDBException, the import functions mostly by false with
 * an error text; ExportToFile and ImportFromFile turn both into the text they return.
 */
#include "manager/data/table_export.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "common/format.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "manager/data/column_limits.h"
#include "platform/atomic_file.h"
#include "sql/schema.h"

namespace {

// The state code stands in when the DBF layer gave no message, so the exception is not left blank.
[[noreturn]] void Throw(const DbfError& e) { throw CDBException(e.message.empty() ? e.state : e.message); }

DbfField DbfFieldOf(const ExportColumn& c) {
    DbfField f;
    f.name = c.name.substr(0, 10);
    switch (c.type) {
    // Eleven characters hold any 32-bit integer with its sign, such as -2147483648.
    case ExportType::Integer: f.type = 'N', f.length = 11; break;
    // A width over 254 is cut to 254 before the cast; cast directly, 300 would wrap to 44 in the
    // one-byte length.
    case ExportType::Text: f.type = 'C', f.length = static_cast<uint8_t>(c.width > 254 ? 254 : c.width); break;
    // The 18 characters include the point and the decimals: with 2 decimals, 15 are left for the
    // sign and the whole part.
    case ExportType::Numeric: f.type = 'N', f.length = 18, f.decimals = static_cast<uint8_t>(c.decimals); break;
    case ExportType::Date: f.type = 'D', f.length = 8; break;
    case ExportType::Logical: f.type = 'L', f.length = 1; break;
    }
    return f;
}

// Integers go through double, which is exact up to 2^53. A timestamp keeps its date and loses its
// time of day, as a D field has no room for it. NULL falls through to monostate.
DbfValue DbfValueOf(const ExportValue& v) {
    if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* t = std::get_if<SqlTimestamp>(&v)) return DbfDate{t->year, t->month, t->day};
    return std::monostate{};
}

// Splits a path and returns its lowercased extension: "/tmp/Goods.XLS" gives folder "/tmp/", title
// "Goods" and "xls". The last dot decides, so "a.b.dbf" has the title "a.b"; a name without a dot
// gives an empty extension, and a path without a slash the folder ".".
std::string Extension(const std::string& path, std::string& folder, std::string& title) {
    size_t slash = path.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    // The path is in its on-disk form (UTF-8); table and sheet names are 8-bit 1251.
    title = Utf8ToCp1251(dot == std::string::npos ? name : name.substr(0, dot));
    return dot == std::string::npos ? std::string() : Lower1251(name.substr(dot + 1));
}

}  // namespace

// ---------------------------------------------------------------- DBF

CDbfExportSink::CDbfExportSink(std::string folder, std::string table)
    : m_folder(std::move(folder), 1251), m_table(std::move(table)) {}

CDbfExportSink::~CDbfExportSink() = default;

void CDbfExportSink::CreateTable(const std::vector<ExportColumn>& columns) {
    m_columns = columns;
    std::vector<DbfField> fields;
    for (const ExportColumn& c : columns) fields.push_back(DbfFieldOf(c));
    DbfError e;
    if (!m_folder.CreateTable(m_table, fields, 1251, e)) Throw(e);
    // The table just created is opened by its path, and stays open for AddRow to append to until
    // Finish.
    if (!m_file.Open(m_folder.TablePath(m_table), true, 1251, e)) Throw(e);
}

// Values are matched to fields by position, so they must come in the order of the columns given to
// CreateTable.
void CDbfExportSink::AddRow(const std::vector<ExportValue>& values) {
    std::vector<DbfValue> row;
    for (const ExportValue& v : values) row.push_back(DbfValueOf(v));
    DbfError e;
    if (!m_file.Append(row, e)) Throw(e);
}

void CDbfExportSink::Finish() { m_file.Close(); }

// ---------------------------------------------------------------- xls

CXlsExportSink::CXlsExportSink(std::string path, std::string sheet) : m_path(std::move(path)), m_sheet(std::move(sheet)) {}

// An export that stopped at a row still leaves the rows written before it, as a DBF file does.
CXlsExportSink::~CXlsExportSink() {
    // Finish can throw, and an exception leaving a destructor would end the process. After an
    // earlier Finish the workbook is gone and this call does nothing.
    try {
        Finish();
    } catch (...) {
    }
}

// The checks come before the workbook is made: a refused sheet name or column count leaves m_book
// null, so the destructor writes no file.
void CXlsExportSink::CreateTable(const std::vector<ExportColumn>& columns) {
    std::u16string sheet = Utf8ToUtf16(Cp1251ToUtf8(m_sheet));
    if (!CXlsWorkbook::ValidSheetName(sheet)) throw CDBException("Invalid sheet name " + m_sheet);
    if (columns.size() > CXlsWorkbook::kMaxColumns) throw CDBException("Too many columns for a worksheet");
    m_book = std::make_unique<CXlsWorkbook>(sheet);
    for (size_t c = 0; c < columns.size(); ++c) m_book->Text(0, unsigned(c), Utf8ToUtf16(Cp1251ToUtf8(columns[c].name)));
    // Row 0 holds the column names, so data starts at row 1.
    m_row = 1;
}

void CXlsExportSink::AddRow(const std::vector<ExportValue>& values) {
    // m_row counts the header too, so a sheet takes kMaxRows - 1 data rows. The rows already added
    // still reach the file through the destructor.
    if (m_row >= CXlsWorkbook::kMaxRows) throw CDBException("Too many rows for a worksheet");
    try {
        for (size_t c = 0; c < values.size(); ++c) {
            auto col = unsigned(c);
            const ExportValue& v = values[c];
            // A NULL matches none of the branches and leaves its cell unwritten, as an empty
            // string does.
            if (auto* i = std::get_if<long long>(&v))
                m_book->Number(m_row, col, double(*i));
            else if (auto* d = std::get_if<double>(&v))
                m_book->Number(m_row, col, *d);
            else if (auto* s = std::get_if<std::string>(&v)) {
                if (!s->empty()) m_book->Text(m_row, col, Utf8ToUtf16(Cp1251ToUtf8(*s)));
            } else if (auto* b = std::get_if<bool>(&v))
                m_book->Boolean(m_row, col, *b);
            else if (auto* t = std::get_if<SqlTimestamp>(&v))
                m_book->Date(m_row, col, t->year, t->month, t->day, t->hour, t->minute, t->second);
        }
    } catch (const std::logic_error& e) {
        // The workbook's own complaints become the exception type that IExportSink promises its
        // callers.
        throw CDBException(e.what());
    }
    ++m_row;
}

void CXlsExportSink::Finish() {
    if (!m_book) return;
    // m_book is emptied before the bytes are built, so a Finish that fails here or at the write is
    // not tried again by the destructor.
    std::string bytes = std::exchange(m_book, nullptr)->Bytes();
    if (!WriteFileAtomically(m_path, bytes, 0644))
        throw CDBException("Cannot write " + Utf8ToCp1251(m_path) + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------- frames

void ExportRows(CGridRowset& rs, IExportSink& sink, const std::vector<ExportColumn>& columns, IRowProgress* progress,
                const std::function<std::vector<ExportValue>(const RowValues&)>& row) {
    long n = rs.m_nRowCount;
    if (progress) progress->SetRange(0, static_cast<int>(n));
    // Created before the count is looked at: an empty selection still gives a table with its
    // columns and no rows.
    sink.CreateTable(columns);
    if (n > 0) {
        // The rowset fetches in blocks: each Move fills a number of slots, and the inner loop
        // exports them all before the next block replaces them.
        for (rs.Move(0, CGridRowset::FetchType::First); !rs.IsEOF(); rs.Move(1, CGridRowset::FetchType::Next)) {
            for (int s = 0; s < rs.SlotsFilled(); ++s) {
                sink.AddRow(row(rs.Slot(s)));
                // The count was taken before the rows were fetched; should more rows turn up, they
                // are exported but the bar stays at n.
                if (progress && progress->GetPos() < n) progress->StepIt();
            }
        }
    }
    // Reached when no row threw; otherwise closing up is left to the sink's destructor.
    sink.Finish();
}

// Cut to 10 characters as DbfFieldOf cuts on export, so "FactoryNumber" finds the field
// "FactoryNum". Negative when the table has no such field.
int CImportRow::Index(std::string_view name) const { return m_row.Find(name.substr(0, 10)); }

// The pointer leads into the row the cursor holds, so it must not be kept past the perRow call.
const DbfValue* CImportRow::Find(std::string_view name) const {
    const int i = Index(name);
    return i < 0 ? nullptr : &m_row.At(size_t(i));
}

bool CImportRow::Has(std::string_view name) const { return Find(name) != nullptr; }

std::string CImportRow::Text(std::string_view name) const {
    const DbfValue* v = Find(name);
    if (!v) return {};
    if (auto* s = std::get_if<std::string>(v)) return *s;
    if (auto* d = std::get_if<double>(v)) {
        // Six decimals, then trailing zeros and a bare point are dropped: 12.5 goes "12.500000" to
        // "12.5", and 100 goes "100.000000" to "100." to "100". The point stops the erasing before
        // the zeros of the whole part.
        std::string t = Format("%.6f", *d);
        t.erase(t.find_last_not_of('0') + 1);
        if (!t.empty() && t.back() == '.') t.pop_back();
        return t;
    }
    if (auto* b = std::get_if<bool>(v)) return *b ? "1" : "0";
    if (auto* dt = std::get_if<DbfDate>(v)) return Format("%04d%02d%02d", dt->year, dt->month, dt->day);
    // A number field whose bytes are no number: as written.
    const int i = Index(name);
    // Index cannot be negative here, since Find returned a value above. An undecoded field of
    // another type, such as a date, gives an empty text.
    if (const char type = m_row.Fields()[size_t(i)].type; type == 'N' || type == 'F')
        return std::string(DbfNumberText(m_row.RawText(size_t(i))));
    return {};
}

// The index must be that of an existing field; callers test for a negative one first.
std::string CImportRow::NumberText(int index) const {
    const DbfField& f = m_row.Fields()[size_t(index)];
    // As written: the double a number field gave has lost the digits a message names.
    if (f.type == 'N' || f.type == 'F') return std::string(DbfNumberText(m_row.RawText(size_t(index))));
    return Text(f.name);
}

// Later refusals are dropped, so the message names the first bad value, prefixed with the record's
// number.
void CImportRow::Refuse(const std::string& message) {
    if (m_refusal.empty()) m_refusal = Format("Запись %ld: %s", m_number, message.c_str());
}

// Reads carry on after a refusal and return defaults, so perRow has to ask here before it stores
// the row. The error text is left untouched when nothing was refused.
bool CImportRow::Refused(std::string& error) const {
    if (m_refusal.empty()) return false;
    error = m_refusal;
    return true;
}

long long CImportRow::WholeIn(std::string_view name, long long lowest, long long highest) {
    const int i = Index(name);
    if (i < 0) return 0;
    // A logical value is taken before the text path, so it counts as 1 or 0 without a range check.
    if (auto* b = std::get_if<bool>(&m_row.At(size_t(i)))) return *b ? 1 : 0;
    const std::string text = NumberText(i);
    long long value = 0;
    DbfError e;
    if (!text.empty() && !DbfReadWhole(m_row.Fields()[size_t(i)], text, lowest, highest, value, e)) Refuse(e.message);
    return value;
}

long CImportRow::Whole(std::string_view name, std::string_view table, std::string_view column) {
    long long lowest = 0, highest = 0;
    // An unknown column is a mistake in the calling code, not in the file, so it throws instead of
    // refusing the row.
    if (!IntegerColumnRange(table, column, lowest, highest))
        throw std::logic_error("no integer column " + std::string(table) + "." + std::string(column));
    return long(WholeIn(name, lowest, highest));
}

// The widest bounds are passed because no column limits the value: 2 or -1 is as much a yes as 1.
bool CImportRow::Flag(std::string_view name) { return WholeIn(name, LLONG_MIN, LLONG_MAX) != 0; }

double CImportRow::Sum(std::string_view name, std::string_view table, std::string_view column) {
    const ColumnLimits limits = NumberColumnLimits(table, column);
    const int i = Index(name);
    if (i < 0) return 0;
    if (auto* b = std::get_if<bool>(&m_row.At(size_t(i)))) return *b ? 1 : 0;
    const std::string text = NumberText(i);
    if (text.empty()) return 0;
    double value = 0;
    DbfError e;
    if (!DbfReadColumnSum(m_row.Fields()[size_t(i)], text, limits.scale, limits.highest, value, e)) Refuse(e.message);
    return value;
}

// The date 2000-01-01 is a fixed carrier for the time: "08:30" becomes 2000-01-01 08:30:00. A
// field of blanks counts as empty and refuses nothing.
std::optional<SqlTimestamp> CImportRow::Time(std::string_view name) {
    const int i = Index(name);
    if (i < 0) return std::nullopt;
    const std::string text = TrimBlanks(Text(name));
    if (text.empty()) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (ReadTimeOfDay(text, hour, minute, second)) return DateAt(DbfDate{2000, 1, 1}, hour, minute, second);
    // Another hour than the file says would give the discount at other times.
    Refuse(Format("Значение \"%s\" поля %s не является временем ЧЧ:ММ или ЧЧ:ММ:СС", text.c_str(),
                  m_row.Fields()[size_t(i)].name.c_str()));
    return std::nullopt;
}

std::optional<DbfDate> CImportRow::Date(std::string_view name) {
    const int i = Index(name);
    if (i < 0) return std::nullopt;
    const DbfValue& v = m_row.At(size_t(i));
    if (auto* d = std::get_if<DbfDate>(&v)) return *d;
    // As written: a D field whose bytes are no date decodes as empty, and taken so the row would
    // store no date at all (a period discount given every day).
    const std::string* text = std::get_if<std::string>(&v);
    std::optional<DbfDate> date;
    DbfError e;
    // Text fields are parsed from their decoded string, other types from the raw bytes, so a
    // damaged date is refused rather than passed over as empty.
    if (!DbfReadDate(m_row.Fields()[size_t(i)], text ? *text : m_row.RawText(size_t(i)), date, e)) Refuse(e.message);
    return date;
}

// Reads the table twice, once to count for the progress range and once to walk it. Refusals are
// not looked at here: perRow must turn them into false to stop the import, and rows it handled
// earlier are not undone by this function.
bool ImportRows(CDbfFolder& source, const std::string& table, IRowProgress* progress,
                const std::function<bool(CImportRow&, std::string&)>& perRow, std::string& error) {
    DbfError e;
    long n = 0;
    if (!source.Count(table, {}, n, e)) {
        error = e.message.empty() ? e.state : e.message;
        return false;
    }
    if (progress) progress->SetRange(0, static_cast<int>(n));
    CDbfCursor cursor;
    if (!source.Select(table, {}, "", cursor, e)) {
        error = e.message.empty() ? e.state : e.message;
        return false;
    }
    for (long number = 1; cursor.Fetch(e); ++number) {
        CImportRow row(cursor.Row(), number);
        if (!perRow(row, error)) return false;
        if (progress && progress->GetPos() < n) progress->StepIt();
    }
    // Fetch returns false both at the end of the table and on a failure; a filled state marks the
    // failure.
    if (!e.state.empty()) {
        error = e.message.empty() ? e.state : e.message;
        return false;
    }
    return true;
}

// The connection's statement buffer is shared, so the previous cursor and text are cleared before
// the new text and its parameters go in.
bool RunStatement(ISqlDbLib& db, const SqlFragment& st, long* rows, std::string& error) {
    db.CloseCursor();
    db.ClearSql();
    db.AppendSql(st.sql);
    BindValues(db, st.params);
    bool ok = db.Execute();
    // The row count is taken before the cursor is closed. On failure the caller's rows keeps its
    // old value.
    if (ok && rows) *rows = db.GetRowCount();
    db.CloseCursor();
    if (!ok) error = LastSqlError();
    return ok;
}

// A failed update returns before the insert is tried. No transaction is opened here, so the pair
// belongs to whichever one the caller holds.
bool RunUpsert(ISqlDbLib& db, const SqlFragment& update, const SqlFragment& insert, std::string& error) {
    long changed = 0;
    if (!RunStatement(db, update, &changed, error)) return false;
    return changed > 0 || RunStatement(db, insert, nullptr, error);
}

// The result is spliced into the SQL text, not bound as a parameter. Fractions of a second are
// left out.
std::string TimestampSql(const ISqlDialect& d, const std::optional<SqlTimestamp>& ts) {
    if (!ts) return "NULL";
    return d.TimestampLiteral(ts->year, ts->month, ts->day, ts->hour, ts->minute, ts->second);
}

// The casts narrow without checking, so the caller must pass a real date and time; the fraction is
// set to 0.
SqlTimestamp DateAt(const DbfDate& date, int hour, int minute, int second) {
    return SqlTimestamp{static_cast<int16_t>(date.year),
                        static_cast<uint16_t>(date.month),
                        static_cast<uint16_t>(date.day),
                        static_cast<uint16_t>(hour),
                        static_cast<uint16_t>(minute),
                        static_cast<uint16_t>(second),
                        0};
}

// Zero padding gives a fixed width, 8:05 becoming "08:05:00", so such texts sort in time order.
std::string TimeOfDay(const SqlTimestamp& ts) { return Format("%02u:%02u:%02u", ts.hour, ts.minute, ts.second); }

// ---------------------------------------------------------------- the page's job

std::string CurrentExceptionText() {
    // Rethrowing lets the handlers below sort the exception by type. With none being handled, the
    // bare throw would call std::terminate.
    try {
        throw;
    } catch (const std::exception& e) {
        // Database errors carry the driver's text; the rest (a rowset's out_of_range ...) their own.
        return e.what();
    } catch (...) {
        return "Неизвестная ошибка";
    }
}

std::string ExportToFile(CGridRowset& rs, const std::string& path, IRowProgress* progress) {
    std::string folder, title;
    std::string ext = Extension(path, folder, title);
    // Tested before the unlink, so a path with an unsupported extension loses no file.
    if (ext != "dbf" && ext != "xls") return "Указанный формат не поддерживается";
    // The old file goes first (a missing one is no failure): the table is written afresh.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return "Cannot delete " + Utf8ToCp1251(path);
    try {
        if (ext == "dbf") {
            CDbfExportSink sink(folder, title);
            rs.ExportTable(sink, progress);
        } else {
            // The sink lives inside the try block, so when a row throws, its destructor has
            // written the partial workbook before the error text is returned.
            CXlsExportSink sink(path, title);
            rs.ExportTable(sink, progress);
        }
    } catch (...) {
        return CurrentExceptionText();
    }
    return {};
}

// The extension is not checked: the title names the table to look for in the folder, whatever the
// path ends in.
std::string ImportFromFile(CGridRowset& rs, const std::string& path, IRowProgress* progress, int quantityMode) {
    std::string folder, title;
    Extension(path, folder, title);
    CDbfFolder source(folder, 866);
    std::string error;
    try {
        // ImportTable may fail by returning false with a text or by throwing; both end up as the
        // returned text.
        if (!rs.ImportTable(source, title, progress, quantityMode, error)) return error;
    } catch (...) {
        return CurrentExceptionText();
    }
    return {};
}
