#pragma once
// An Excel 97-2003 workbook (BIFF8 records in an OLE compound file) holding one worksheet.
// Cells are written row by row in increasing order: texts in Unicode through the shared string
// table, numbers, yes/no values and dates (a number with a date format). Nothing here trusts its
// input: every limit of the format (rows, columns, text length, sheet name) is checked and a
// breach throws std::length_error or std::invalid_argument instead of writing a broken file.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CXlsWorkbook {
public:
    static constexpr unsigned kMaxRows = 65536;
    static constexpr unsigned kMaxColumns = 256;
    static constexpr size_t kMaxText = 32767;       // characters of one cell
    static constexpr size_t kMaxSheetName = 31;

    // The sheet's name: 1..31 characters, none of : \ / ? * [ ] (what the format forbids).
    explicit CXlsWorkbook(std::u16string sheet);
    static bool ValidSheetName(const std::u16string& name);

    void Text(unsigned row, unsigned col, const std::u16string& text);
    void Number(unsigned row, unsigned col, double value);
    void Boolean(unsigned row, unsigned col, bool value);
    // A date and time shown with the workbook's date format. Dates before 1 March 1900 have no
    // serial that reads back the same and are written as text.
    void Date(unsigned row, unsigned col, int year, int month, int day, int hour, int minute, int second);

    // The whole file.
    std::string Bytes() const;

private:
    void Cell(unsigned row, unsigned col, uint16_t type, const std::string& tail);
    std::string Globals(size_t& sheetOffsetAt) const;  // sheetOffsetAt: where the sheet's position goes
    std::string Sheet() const;

    std::u16string m_sheet;
    std::vector<std::u16string> m_strings;                  // shared strings, in first-use order
    std::unordered_map<std::u16string, uint32_t> m_index;   // string -> its index in m_strings
    uint32_t m_textCells = 0;
    std::string m_cells;                                    // the cell records, in order
    unsigned m_rows = 0, m_columns = 0;                     // one past the highest used
    long m_lastRow = -1, m_lastCol = -1;
};

// One stream named "Workbook" in a compound file (version 3, 512-byte sectors, no mini stream:
// the stream is padded to the 4096 bytes below which a mini stream would be required).
std::string CompoundFileOf(const std::string& workbook);

// Excel's day number (1900 system) of a date and time; 0 for a date before 1 March 1900.
double ExcelSerial(int year, int month, int day, int hour, int minute, int second);
