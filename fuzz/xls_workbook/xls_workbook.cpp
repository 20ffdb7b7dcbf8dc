// A workbook written from any sequence of cells: the input is a list of operations. Whatever the
// cells hold, the file must be a well-formed compound file whose Workbook stream is a chain of
// whole records ending in the sheet's end record, or the writer must refuse with an exception.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/reached.h"
#include "manager/data/xls_workbook.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

uint32_t Get32(const std::string& s, size_t at) {
    Require(at + 4 <= s.size());
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t Get16(const std::string& s, size_t at) {
    Require(at + 2 <= s.size());
    return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

// Follows the Workbook stream through the allocation table (header DIFAT and DIFAT sectors).
std::string WorkbookStream(const std::string& file) {
    Require(file.size() >= 512 && file.size() % 512 == 0);
    Require(file.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0);
    const size_t sectors = file.size() / 512 - 1;
    auto sector = [&](uint32_t n) {
        Require(n < sectors);
        return 512 + size_t(n) * 512;
    };
    std::vector<uint32_t> fatSectors;
    uint32_t fatCount = Get32(file, 44);
    for (uint32_t i = 0; i < 109 && fatSectors.size() < fatCount; ++i) fatSectors.push_back(Get32(file, 76 + 4 * i));
    for (uint32_t d = Get32(file, 68); fatSectors.size() < fatCount;) {
        for (uint32_t i = 0; i < 127 && fatSectors.size() < fatCount; ++i)
            fatSectors.push_back(Get32(file, sector(d) + 4 * i));
        d = Get32(file, sector(d) + 508);
    }
    auto next = [&](uint32_t n) {
        Require(n / 128 < fatSectors.size());
        return Get32(file, sector(fatSectors[n / 128]) + 4 * (n % 128));
    };
    size_t dir = sector(Get32(file, 48));
    size_t entry = dir + 128;  // the Workbook entry
    Require(Get16(file, entry + 64) == 18 && file[entry + 66] == 2);
    uint32_t size = Get32(file, entry + 120);
    std::string stream;
    for (uint32_t s = Get32(file, entry + 116); stream.size() < size; s = next(s)) stream += file.substr(sector(s), 512);
    stream.resize(size);
    return stream;
}

void CheckRecords(const std::string& stream) {
    size_t at = 0;
    int eofs = 0;
    while (eofs < 2) {
        uint16_t type = Get16(stream, at), length = Get16(stream, at + 2);
        Require(length <= 8224);
        at += 4 + length;
        Require(at <= stream.size());
        if (type == 0x000A) ++eofs;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::u16string sheet;
    size_t at = 1;
    for (size_t n = data[0] % 40; n > 0 && at + 1 < size; --n, at += 2) sheet.push_back(char16_t(data[at] | data[at + 1] << 8));
    try {
        CXlsWorkbook book(sheet);
        unsigned row = 0, col = 0;
        while (at < size) {
            uint8_t op = data[at++];
            // The top bits move on: a new row, or a jump, so that limits are reached quickly.
            if (op & 0x80) ++row, col = 0;
            if (op & 0x40) row += 4096;
            switch (op & 0x07) {
            case 0: {
                size_t n = at < size ? data[at++] * 64u : 0;
                std::u16string text;
                for (size_t i = 0; i < n; ++i) text.push_back(char16_t(at < size ? data[at++] + 0x400 : u'x'));
                book.Text(row, col, text);
                break;
            }
            case 1: {
                double v = 0;
                if (at + sizeof v <= size) std::memcpy(&v, data + at, sizeof v), at += sizeof v;
                book.Number(row, col, v);
                break;
            }
            case 2: book.Boolean(row, col, op & 0x08); break;
            case 3: book.Date(row, col, 1890 + (op >> 3), 1 + op % 12, 1 + op % 28, op % 24, op % 60, op % 60); break;
            case 4: col += 16; break;
            default: book.Text(row, col, u"общий"); break;
            }
            ++col;
        }
        std::string file = book.Bytes();
        CheckRecords(WorkbookStream(file));
        fuzz::Reached();
    } catch (const std::logic_error&) {
        // A refused sheet name or a cell past the format's limits.
    }
    return 0;
}
