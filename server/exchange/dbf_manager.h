#pragma once
// Access of the server to a folder of DBF files (the command-file exchange, the exchange
// devices): CDBFManager works on the folder's tables, CreateDbfFile writes an empty table,
// SetDbfCodePage patches a file's language byte. Paths and texts are 8-bit (code page 1251);
// the files hold their text in code page 866 or 1251 after DBFCodePage.
#include <climits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/dbf_folder.h"
#include "common/dbf_watch.h"

// The numeric value of the configuration's DBFCodePage ("866" -> 866), or nothing while no
// configuration is loaded (ServerConfig()).
std::optional<int> ConfiguredDbfCodePage();

class CDBFManager {
public:
    static constexpr size_t kLastErrorSize = 251;

    // Connects to the folder; an empty or missing folder leaves the object unconnected.
    explicit CDBFManager(const std::string& folder);
    CDBFManager(const CDBFManager&) = delete;
    CDBFManager& operator=(const CDBFManager&) = delete;

    bool IsConnected() const { return m_connected; }
    // The message of the last failure (at most 250 bytes), kept until the next failure.
    const std::string& LastError() const { return m_lastError; }
    // The log line of a failure (the caller logs what it must, e.g. once per cause).
    std::string LastErrorLine() const { return m_lastLine; }
    // Failures are not logged while quiet; LastError and LastErrorLine still tell them.
    void SetQuiet(bool quiet) { m_quiet = quiet; }
    bool Quiet() const { return m_quiet; }
    // A failure of a file of the folder worked on directly (an export's working file), logged
    // and kept as LastError like the manager's own; always false.
    bool Fail(const DbfError& error) { return CheckError(error); }
    // The folder's tables grow while read (the command table): records past a header's count
    // are not read yet, where a data file holding them is refused (CDbfTable::SetGrowing).
    void SetGrowing(bool growing) { m_folder.SetGrowing(growing); }

    // SELECT * FROM table [WHERE ...] [ORDER BY orderBy]: opens the cursor on the rows that the
    // filter takes (every row when empty). True when it ran.
    bool Select(const std::string& table, const DbfFilter& where = {}, const std::string& orderBy = {});
    // The same for one record of the table (a row a watch took).
    bool SelectRecord(const std::string& table, uint32_t record, const DbfFilter& where);
    // Brings a watch of a table of the folder up to date (CDbfWatch::Refresh).
    bool Refresh(CDbfWatch& watch, const std::string& table);
    // The file of a table as the first select of it read it; none before.
    std::optional<DbfFileStamp> ReadStamp(const std::string& table) const;
    // True when a row was fetched; false at the end or on an error (FetchFailed tells which).
    bool Fetch();
    bool FetchFailed() const { return m_fetchFailed; }
    // The 1-based number of the cursor's column with this name, compared in capital letters; 0 when none.
    int FindColumn(const std::string& name) const;
    bool IsNull(int column) const;
    // Text (SQL_C_CHAR): the value cut to size - 1 bytes, trimmed of trailing and then leading
    // blanks, single quotes replaced by double quotes. Numbers come as written with the field's
    // decimals, dates as YYYY-MM-DD, logicals as 1 or 0, NULL as an empty text.
    bool GetData(int column, std::string& out, size_t size);
    // Numbers are read as the strict reader reads them (strict_number.h): a number field's value
    // is its digits, right-aligned after blanks (DbfNumberText), a text field's is its text; no
    // blank, exponent, hex or comma stands in a number's place. A failure names the column and
    // the value as written, and out is 0.
    // Whole number (SQL_C_LONG) within [lowest, highest]: a fraction fails ("12.5"), never cut;
    // only a field with decimals may write one with a fraction of zeros ("5.00"). NULL (a blank
    // field) reads as 0, a logical as 1 or 0.
    bool GetData(int column, long& out, long lowest = LONG_MIN, long highest = LONG_MAX);
    // Number (SQL_C_DOUBLE); NULL reads as 0. A value that is no number (text such as "12,5", a
    // number field holding letters) fails.
    bool GetData(int column, double& out);
    // A sum for a column keeping `scale` decimals and at most `highest` either way (DbfReadColumnSum):
    // rounded to those decimals, halves away from zero; one beyond the column fails.
    bool GetSum(int column, int scale, double highest, double& out);
    // Date (SQL_C_DATE), as DbfReadDate takes it from the field as written (a D field or a text
    // field): an empty field reads as the date 0-0-0; a value that is no calendar date fails.
    bool GetData(int column, DbfDate& out);
    // The same by column name; a missing column empties out (0) and returns false.
    bool GetDataByName(const std::string& name, std::string& out, size_t size);
    bool GetDataByName(const std::string& name, long& out, long lowest = LONG_MIN, long highest = LONG_MAX);
    bool GetDataByName(const std::string& name, double& out);
    bool GetDataByName(const std::string& name, DbfDate& out);
    // The cursor's columns and current row, for callers that read every column.
    const std::vector<DbfField>& Columns() const;
    const CDbfRow& Row() const { return m_cursor.Row(); }
    void CloseCursor();

    // INSERT INTO table (fields) VALUES (values). With overflowed given, numbers too wide for
    // their fields are written as dBASE marks an overflow and listed there.
    bool Insert(const std::string& table, const std::vector<DbfAssign>& values,
                std::vector<DbfOverflow>* overflowed = nullptr);
    // UPDATE table SET ... WHERE ...; changed gets the number of rows changed.
    bool Update(const std::string& table, const DbfFilter& where, const std::vector<DbfAssign>& set,
                long* changed = nullptr);
    // The same on one record (Row().Record()) alone, locking only that record.
    bool UpdateRecord(const std::string& table, uint32_t record, const DbfFilter& where,
                      const std::vector<DbfAssign>& set, long* changed = nullptr);
    // DELETE FROM table WHERE ...: the rows are marked deleted.
    bool Delete(const std::string& table, const DbfFilter& where, long* deleted = nullptr);
    // DROP TABLE table: removes the file. With unchanged given, only while the file is still the
    // one of that stamp; another one stays, with changed set.
    bool DropTable(const std::string& table, const DbfFileStamp* unchanged = nullptr, bool* changed = nullptr);

private:
    // The log line and lastError of a failure; always false.
    bool CheckError(const DbfError& error);
    bool ColumnValue(int column, const DbfValue*& value);
    // A number of the column (a logical as 1 or 0, an empty field as 0), its text read by `read`.
    template <typename Read>
    bool ReadNumber(int column, double& out, Read read);
    bool ByName(const std::string& name, int& column);
    // The column's value as the file holds it, for messages.
    std::string ColumnText(int column) const;
    // The column's value as the numeric reads take it: a number field's text without its
    // padding, a text field's text, a date as written; empty for none.
    std::string NumberText(int column) const;

    bool m_connected = false;
    bool m_fetchFailed = false;
    bool m_quiet = false;
    std::string m_lastError;
    std::string m_lastLine;
    std::vector<std::pair<std::string, DbfFileStamp>> m_read;   // tables selected, as first read
    // Columns found by name for the cursor open now: a load asks for the same names every row.
    std::vector<std::pair<std::string, int>> m_byName;
    CDbfFolder m_folder;
    CDbfCursor m_cursor;
};

// Writes an empty DBF file (header and field descriptors only). The extension of fileName is
// replaced by ".dbf" (appended when it has none); field names are upper-cased in the list too.
// codePage 0 takes DBFCodePage. False without a configuration, fields or name, or when the file
// cannot be written (logged with the system's error text). With onlyNew, a file already there is
// never opened (CDbfTable::Create), and finding one is not logged: the caller judges it.
bool CreateDbfFile(const std::string& fileName, std::span<DbfField> fields, int codePage, bool onlyNew = false);

// Sets the language byte of an existing file when it has none (or clears it with -1). Failures
// are not reported.
void SetDbfCodePage(const std::string& fileName, int codePage);

// Replaces every single quote by a double quote.
void ReplaceQuotes(std::string& text);
