/*
 * Builds a one-sheet Excel workbook in memory, in the BIFF8 format, and wraps it in a compound
 * file. The cell methods append finished records to m_cells as they are called, so cells must
 * arrive row by row and, within a row, by rising column; texts are gathered once each in m_strings
 * and the cells refer to them by index. Bytes then writes the globals with the shared strings,
 * fills in where the sheet starts, adds the sheet and passes the stream to CompoundFileOf. Since
 * the strings are written only there, cells can be added until Bytes is called.
 */
#include "manager/data/xls_workbook.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Record types.
enum : uint16_t {
    kBof = 0x0809,
    kEof = 0x000A,
    kCodePage = 0x0042,
    kWindow1 = 0x003D,
    kDateMode = 0x0022,
    kFont = 0x0031,
    kFormat = 0x041E,
    kXf = 0x00E0,
    kStyle = 0x0293,
    kBoundSheet = 0x0085,
    kSst = 0x00FC,
    kContinue = 0x003C,
    kExtSst = 0x00FF,
    kDimensions = 0x0200,
    kWindow2 = 0x023E,
    kLabelSst = 0x00FD,
    kNumber = 0x0203,
    kBoolErr = 0x0205,
};

constexpr size_t kMaxRecordData = 8224;  // data bytes of one record; longer data continues
constexpr uint16_t kCellXf = 15;         // the default cell format
constexpr uint16_t kDateXf = 16;         // our date format
constexpr uint16_t kDateFormatId = 164;  // first number format id free for a workbook's own

// Low byte first, by shifting, so the output does not depend on the byte order of the machine:
// 0x0809 becomes 09 08.
void Put16(std::string& out, uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
    Put16(out, uint16_t(v & 0xFFFF));
    Put16(out, uint16_t(v >> 16));
}
// The bits are copied with memcpy, since reading a double through an integer pointer is undefined
// behaviour in C++.
void PutDouble(std::string& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Put32(out, uint32_t(bits));
    Put32(out, uint32_t(bits >> 32));
}
// Overwrites four bytes that must already be in the string; it does not make it longer.
void Set32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
}
// Writes UTF-16 code units, so a character outside the basic plane takes two units and counts as
// two in each length.
void PutChars(std::string& out, std::u16string_view s) {
    for (char16_t c : s) Put16(out, uint16_t(c));
}

// The length field counts the data only, not the four bytes of type and length. Nothing is split
// here, so callers must keep the data within kMaxRecordData; the string table, which can be
// longer, goes through SstWriter.
void Record(std::string& out, uint16_t type, const std::string& data) {
    Put16(out, type);
    Put16(out, uint16_t(data.size()));
    out += data;
}

std::string Bof(uint16_t kind) {
    std::string d;
    Put16(d, 0x0600);  // BIFF8
    Put16(d, kind);
    Put16(d, 0x0DBB);  // build
    Put16(d, 0x07CC);  // year
    Put32(d, 0);       // file history
    Put32(d, 6);       // lowest version that can read the file: BIFF8
    return d;
}

// A style or cell format: font 0, the given number format, no borders, default colours.
std::string Xf(uint16_t format, bool style, bool ownFormat) {
    std::string d;
    Put16(d, 0);  // font
    Put16(d, format);
    Put16(d, style ? 0xFFF5 : 0x0001);  // locked; a style has no parent, a cell the style 0
    d.push_back(char(0x20));            // aligned at the bottom
    d.push_back(0);                     // no rotation
    // The 0x0400 bit goes with ownFormat: it makes the cell's own number format count instead of
    // the one of its parent style.
    Put16(d, style ? 0xF400 : (ownFormat ? 0x0400 : 0x0000));
    Put32(d, 0);                        // borders
    Put32(d, 0);
    Put16(d, 0x20C0);                   // pattern colours: the system's
    return d;
}

// Unicode text with a 16-bit length, always written with two bytes per character.
std::string LongText(std::u16string_view s) {
    std::string d;
    Put16(d, uint16_t(s.size()));
    d.push_back(1);
    PutChars(d, s);
    return d;
}

// The length is a single byte, so the text may have at most 255 units. It serves the font name and
// the sheet name, which the constructor has checked.
std::string ShortText(std::u16string_view s) {
    std::string d;
    d.push_back(char(s.size()));
    d.push_back(1);
    PutChars(d, s);
    return d;
}

// Days from 1970-01-01 in the Gregorian calendar. January and February count as the end of the
// year before, which puts the leap day last, and 400-year eras of 146097 days keep the division
// exact. For 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306 and day of
// era 135080; 4 * 146097 + 135080 - 719468 is 0.
long DaysFromCivil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + long(doe) - 719468;
}

// The shared string table split over SST and CONTINUE records, and the EXTSST index to it.
// A string's 3-byte header never splits; its characters may, and the part in a CONTINUE record
// starts again with the option byte.
class SstWriter {
public:
    SstWriter(std::string& out, size_t bucket) : m_out(out), m_bucket(bucket) {}

    // total counts the text cells, repeats included, while strings holds each text once; the
    // table's head carries both numbers.
    void Write(const std::vector<std::u16string>& strings, uint32_t total) {
        Begin(kSst);
        Put32(m_out, total);
        Put32(m_out, uint32_t(strings.size()));
        m_used = 8;
        for (size_t i = 0; i < strings.size(); ++i) {
            const std::u16string& s = strings[i];
            // A header needs 3 bytes, and a text that is not empty needs room for its first
            // character as well. With 4 bytes left, a non-empty string therefore starts in a new
            // record, while an empty one still fits.
            if (Room() < 3 + (s.empty() ? 0 : 2)) Continue();
            // Taken after a possible Continue, so the mark points to where the string really
            // starts. The offset includes the 4-byte record header: the first string lies at 4 + 8
            // = 12.
            if (i % m_bucket == 0) m_marks.push_back({uint32_t(m_out.size()), uint16_t(m_out.size() - m_start)});
            Put16(m_out, uint16_t(s.size()));
            m_out.push_back(1);
            m_used += 3;
            for (size_t done = 0; done < s.size();) {
                // Only whole characters are written, so an odd last byte stays unused. A first
                // string of 5000 characters finds 8224 - 11 = 8213 bytes free and puts 4106
                // characters here; the other 894 follow in a CONTINUE record after its option
                // byte.
                size_t fit = Room() / 2;
                if (fit == 0) {
                    Continue();
                    m_out.push_back(1);
                    m_used = 1;
                    continue;
                }
                size_t n = std::min(fit, s.size() - done);
                PutChars(m_out, std::u16string_view(s).substr(done, n));
                m_used += 2 * n;
                done += n;
            }
        }
        End();
    }

    // Stream position of each bucket's first string and its offset within its record.
    struct Mark {
        uint32_t position;
        uint16_t offset;
    };
    const std::vector<Mark>& Marks() const { return m_marks; }

private:
    size_t Room() const { return kMaxRecordData - m_used; }
    // The length is written as 0 and filled in by End, because it is not known until the record is
    // full or the table ends.
    void Begin(uint16_t type) {
        m_start = m_out.size();
        Put16(m_out, type);
        Put16(m_out, 0);
        m_used = 0;
    }
    void End() {
        m_out[m_start + 2] = char(m_used & 0xFF);
        m_out[m_start + 3] = char(m_used >> 8);
    }
    void Continue() {
        End();
        Begin(kContinue);
    }

    // The marks are positions in this string, so it must hold the workbook stream from its very
    // first byte.
    std::string& m_out;
    size_t m_bucket;
    size_t m_start = 0, m_used = 0;
    std::vector<Mark> m_marks;
};

}  // namespace

double ExcelSerial(int year, int month, int day, int hour, int minute, int second) {
    // Excel counts a 29 February 1900 that did not exist, so serials before 1 March 1900 would be
    // a day off. Such dates give 0, which Date takes as a sign to write text.
    if (year < 1900 || (year == 1900 && month < 3)) return 0;
    // Counting from 1899-12-30 gives 61 for 1900-03-01, as Excel does; the time is added as a
    // fraction of a day, so noon of that day is 61.5.
    long days = DaysFromCivil(year, unsigned(month), unsigned(day)) - DaysFromCivil(1899, 12, 30);
    return double(days) + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

bool CXlsWorkbook::ValidSheetName(const std::u16string& name) {
    if (name.empty() || name.size() > kMaxSheetName) return false;
    return name.find_first_of(u":\\/?*[]") == std::u16string::npos;
}

CXlsWorkbook::CXlsWorkbook(std::u16string sheet) : m_sheet(std::move(sheet)) {
    if (!ValidSheetName(m_sheet)) throw std::invalid_argument("invalid sheet name");
}

// Shared by all cell kinds; tail holds the format index and the value. The limits and the order
// are checked before the record is appended, and a second cell at the same place is refused as out
// of order.
void CXlsWorkbook::Cell(unsigned row, unsigned col, uint16_t type, const std::string& tail) {
    if (row >= kMaxRows) throw std::length_error("more rows than a worksheet holds");
    if (col >= kMaxColumns) throw std::length_error("more columns than a worksheet holds");
    // Readers expect the cells of a sheet in row order, each row's cells by column.
    if (long(row) < m_lastRow || (long(row) == m_lastRow && long(col) <= m_lastCol))
        throw std::invalid_argument("cells out of order");
    m_lastRow = row;
    m_lastCol = col;
    // Both hold one past the highest index used, which is the form the DIMENSIONS record wants: a
    // last cell at row 9, column 3 gives 10 and 4.
    m_rows = std::max(m_rows, row + 1);
    m_columns = std::max(m_columns, col + 1);
    std::string d;
    Put16(d, uint16_t(row));
    Put16(d, uint16_t(col));
    d += tail;
    Record(m_cells, type, d);
}

void CXlsWorkbook::Text(unsigned row, unsigned col, const std::u16string& text) {
    if (text.size() > kMaxText) throw std::length_error("text longer than a cell holds");
    // A new text gets the next free index and a known one keeps its own. The cells "A", "B", "A"
    // refer to 0, 1, 0, which leaves two strings and three text cells.
    auto [it, added] = m_index.try_emplace(text, uint32_t(m_strings.size()));
    std::string tail;
    Put16(tail, kCellXf);
    Put32(tail, it->second);
    Cell(row, col, kLabelSst, tail);
    if (added) m_strings.push_back(text);
    ++m_textCells;
}

void CXlsWorkbook::Number(unsigned row, unsigned col, double value) {
    std::string tail;
    Put16(tail, kCellXf);
    PutDouble(tail, value);
    Cell(row, col, kNumber, tail);
}

void CXlsWorkbook::Boolean(unsigned row, unsigned col, bool value) {
    std::string tail;
    Put16(tail, kCellXf);
    tail.push_back(value ? 1 : 0);
    tail.push_back(0);  // a boolean, not an error value
    Cell(row, col, kBoolErr, tail);
}

void CXlsWorkbook::Date(unsigned row, unsigned col, int year, int month, int day, int hour, int minute, int second) {
    double serial = ExcelSerial(year, month, day, hour, minute, second);
    // A date that has no usable serial is kept readable as text, such as "1900-02-28 00:00:00",
    // instead of showing a wrong day.
    if (serial <= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
        Text(row, col, std::u16string(text, text + std::strlen(text)));
        return;
    }
    std::string tail;
    Put16(tail, kDateXf);
    PutDouble(tail, serial);
    Cell(row, col, kNumber, tail);
}

std::string CXlsWorkbook::Globals(size_t& sheetOffsetAt) const {
    std::string out;
    Record(out, kBof, Bof(0x0005));
    std::string d;
    Put16(d, 1200);  // texts are UTF-16
    Record(out, kCodePage, d);
    d.clear();
    for (uint16_t v : {0, 0, 0x4000, 0x2000, 0x0038, 0, 0, 1, 0x0258}) Put16(d, v);
    Record(out, kWindow1, d);
    d.clear();
    Put16(d, 0);  // dates count from 1900
    Record(out, kDateMode, d);
    // Font index 4 does not exist in this format, so four fonts come before any other.
    d.clear();
    for (uint16_t v : {200, 0, 0x7FFF, 400, 0}) Put16(d, v);
    d.append(4, '\0');
    d += ShortText(u"Arial");
    for (int i = 0; i < 4; ++i) Record(out, kFont, d);
    d.clear();
    Put16(d, kDateFormatId);
    d += LongText(u"dd.mm.yyyy hh:mm:ss");
    Record(out, kFormat, d);
    // The 15 style formats take the indexes 0 to 14, so the two cell formats that follow get 15
    // and 16. kCellXf and kDateXf rely on this order.
    for (int i = 0; i < 15; ++i) Record(out, kXf, Xf(0, true, false));
    Record(out, kXf, Xf(0, false, false));
    Record(out, kXf, Xf(kDateFormatId, false, true));
    d.clear();
    Put16(d, 0x8000);  // built-in style "Normal" on format 0
    d.push_back(0);
    d.push_back(char(0xFF));
    Record(out, kStyle, d);
    d.clear();
    // The position is the first field of the record, right behind its 4-byte header, so it must be
    // taken before the record is appended.
    sheetOffsetAt = out.size() + 4;  // filled in once the globals' size is known
    Put32(d, 0);
    Put16(d, 0);  // a visible worksheet
    d += ShortText(m_sheet);
    Record(out, kBoundSheet, d);

    // Buckets of at least 8 strings, and larger ones once there are more than 1024, keep the index
    // to 128 marks: 1025 strings give buckets of 9 and 114 marks. The EXTSST record thus stays at
    // 1026 bytes or less and needs no splitting.
    size_t bucket = std::max<size_t>(8, (m_strings.size() + 127) / 128);
    SstWriter sst(out, bucket);
    sst.Write(m_strings, m_textCells);
    d.clear();
    Put16(d, uint16_t(bucket));
    for (const SstWriter::Mark& m : sst.Marks()) {
        Put32(d, m.position);
        Put16(d, m.offset);
        Put16(d, 0);
    }
    Record(out, kExtSst, d);
    Record(out, kEof, {});
    return out;
}

std::string CXlsWorkbook::Sheet() const {
    std::string out;
    Record(out, kBof, Bof(0x0010));
    std::string d;
    Put32(d, 0);
    Put32(d, m_rows);
    Put16(d, 0);
    Put16(d, uint16_t(m_columns));
    Put16(d, 0);
    Record(out, kDimensions, d);
    d.clear();
    for (uint16_t v : {0x06B6, 0, 0, 64, 0, 0, 0, 0, 0}) Put16(d, v);
    Record(out, kWindow2, d);
    out += m_cells;
    Record(out, kEof, {});
    return out;
}

std::string CXlsWorkbook::Bytes() const {
    size_t sheetOffsetAt = 0;
    std::string stream = Globals(sheetOffsetAt);
    // The sheet follows the globals directly, so their size is its position. This must be done
    // before the sheet is appended.
    Set32(stream, sheetOffsetAt, uint32_t(stream.size()));
    stream += Sheet();
    return CompoundFileOf(stream);
}

// Lays the file out as a 512-byte header, the stream, one directory sector, the allocation table
// and the sectors that list further parts of that table. Sector numbers start after the header, so
// sector n lies at byte (n + 1) * 512.
std::string CompoundFileOf(const std::string& workbook) {
    constexpr uint32_t kSector = 512, kPerSector = kSector / 4, kHeaderDifat = 109;
    constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
    constexpr uint32_t kNoStream = 0xFFFFFFFF;

    std::string stream = workbook;
    // Streams below the 4096-byte cut-off would belong in the mini stream, which this file does
    // not have, so a short one is padded up to it.
    if (stream.size() < 4096) stream.resize(4096, '\0');
    const auto streamSize = uint32_t(stream.size());
    // The size is noted before this padding: 5000 bytes are recorded as 5000 but fill 10 sectors,
    // 5120 bytes.
    stream.resize((stream.size() + kSector - 1) / kSector * kSector, '\0');
    const auto w = uint32_t(stream.size() / kSector);

    // The allocation table covers itself and the sectors that list it.
    uint32_t fat = 0, difat = 0;
    // Adding table sectors can itself call for another one, so the counts are worked out until
    // they stay the same. With 127 stream sectors the first pass needs 1 table sector for 128
    // entries, the second needs 2 for 129, and the third confirms 2.
    for (;;) {
        uint32_t total = w + 1 + fat + difat;
        uint32_t needFat = (total + kPerSector - 1) / kPerSector;
        uint32_t needDifat = needFat > kHeaderDifat ? (needFat - kHeaderDifat + kPerSector - 2) / (kPerSector - 1) : 0;
        if (needFat == fat && needDifat == difat) break;
        fat = needFat;
        difat = needDifat;
    }
    const uint32_t dirSector = w, fatStart = w + 1, difatStart = w + 1 + fat;

    std::vector<uint32_t> table(size_t(fat) * kPerSector, kFree);
    // Each stream sector names the next one and the last holds the end mark; entries beyond the
    // sectors in use stay free.
    for (uint32_t i = 0; i < w; ++i) table[i] = i + 1 < w ? i + 1 : kEnd;
    table[dirSector] = kEnd;
    for (uint32_t i = 0; i < fat; ++i) table[fatStart + i] = kFatSect;
    for (uint32_t i = 0; i < difat; ++i) table[difatStart + i] = kDifSect;

    std::string out;
    out.append("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    out.append(16, '\0');  // class id
    Put16(out, 0x003E);
    Put16(out, 0x0003);
    Put16(out, 0xFFFE);  // little-endian
    Put16(out, 9);       // 512-byte sectors
    Put16(out, 6);       // 64-byte mini sectors
    out.append(6, '\0');
    Put32(out, 0);       // directory sectors: always 0 in version 3
    Put32(out, fat);
    Put32(out, dirSector);
    Put32(out, 0);
    Put32(out, 4096);    // mini stream cut-off
    Put32(out, kEnd);    // no mini allocation table
    Put32(out, 0);
    Put32(out, difat ? difatStart : kEnd);
    Put32(out, difat);
    // These 109 entries fill the header from byte 76 up to exactly 512, where sector 0 begins.
    for (uint32_t i = 0; i < kHeaderDifat; ++i) Put32(out, i < fat ? fatStart + i : kFree);

    out += stream;

    // Builds one directory entry of 128 bytes, so the four entries below fill their sector
    // exactly. The name length is in bytes and includes the closing zero: "Workbook" gives 18.
    auto entry = [&](std::u16string_view name, uint8_t type, uint32_t child, uint32_t start, uint32_t size) {
        std::string e;
        PutChars(e, name);
        e.resize(64, '\0');
        Put16(e, name.empty() ? 0 : uint16_t((name.size() + 1) * 2));
        e.push_back(char(type));
        e.push_back(char(name.empty() ? 0 : 1));  // black
        Put32(e, kNoStream);
        Put32(e, kNoStream);
        Put32(e, child);
        e.append(16 + 4 + 8 + 8, '\0');  // class id, state, times
        Put32(e, start);
        Put32(e, size);
        Put32(e, 0);
        return e;
    };
    // The child number 1 is the index of the Workbook entry that follows, so the order of these
    // entries matters; that entry's stream starts at sector 0.
    out += entry(u"Root Entry", 5, 1, kEnd, 0);
    out += entry(u"Workbook", 2, kNoStream, 0, streamSize);
    out += entry(u"", 0, kNoStream, 0, 0);
    out += entry(u"", 0, kNoStream, 0, 0);

    for (uint32_t v : table) Put32(out, v);
    // Each of these sectors lists 127 table sectors, beginning with number 109 where the header
    // stops, and its last entry leads to the next such sector or ends the chain.
    for (uint32_t s = 0; s < difat; ++s) {
        for (uint32_t i = 0; i < kPerSector - 1; ++i) {
            uint32_t n = kHeaderDifat + s * (kPerSector - 1) + i;
            Put32(out, n < fat ? fatStart + n : kFree);
        }
        Put32(out, s + 1 < difat ? difatStart + s + 1 : kEnd);
    }
    return out;
}
