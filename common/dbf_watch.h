#pragma once
// The rows of a table that a filter takes, kept up to date from call to call at the cost of what
// changed: a table that other programs append to while it is polled (the command table), whose
// finished rows pile up by the hundred thousand.
//
// Each Refresh looks at the file first (device, inode, size, modification and inode change times,
// layout) and reads
//   - nothing when none of that moved since the last whole reading;
//   - only the records appended since, when the file grew and some of them are taken: those
//     rows are at hand at once, and the rest of the file is read whole at the next change (the
//     caller's own write of an outcome), so a row changed in the middle is seen then;
//   - the whole file otherwise, a few key fields of each record and no more.
// A file's times have a granularity (a clock tick; two seconds on FAT): a change within the tick
// of the last one keeps its times. So a reading proves the file unchanged for the next polls only
// when no change can still fall into that tick, which is known in either of two ways:
//   - by the file's times: its last change lies "dbf.settle" before the reading on this clock;
//   - by this side's own clock alone: the reading was taken at least "dbf.settle" after this
//     state of the file was first seen (the change came before it was seen, so its tick is over).
// The second serves a file whose times lie ahead of this clock (a writer on a network share whose
// clock runs fast), which the first would never find settled. Until one of them holds, each poll
// reads the whole file again. A whole reading at least every "dbf.rescan" covers file systems
// whose times cannot be trusted at all.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbf_folder.h"

class CDbfWatch {
public:
    // keys: the fields that filter and the order look at (the rows hold those only); rows come
    // ascending by orderBy as a sorted select gives them (NULLs first, equal keys in file order).
    CDbfWatch(std::vector<std::string> keys, DbfFilter filter, std::string_view orderBy);

    // Brings the rows up to date with the table in folder; false (error) when it cannot be read,
    // and then the next refresh reads it whole.
    bool Refresh(const CDbfFolder& folder, std::string_view table, DbfError& error);
    // The rows taken at the last refresh (CDbfRow::Record tells each one's record).
    const std::vector<CDbfRow>& Rows() const { return m_rows; }
    // Forgets the file: the next refresh reads it whole.
    void Forget() { m_known = false; }

    // What the last refresh read (for the benchmark and its tests).
    enum class Reading { Nothing, Appended, Whole };
    Reading LastReading() const { return m_lastReading; }

private:
    struct Layout {
        uint16_t headerLength = 0, recordLength = 0;
        std::vector<DbfField> fields;
        friend bool operator==(const Layout&, const Layout&) = default;
    };
    bool Read(CDbfTable& table, uint32_t first, uint32_t end, DbfError& error);
    void Take(uint32_t record, std::vector<DbfValue>& keys);
    bool Settled() const;

    std::vector<std::string> m_keys;
    DbfFilter m_filter;
    int m_orderKey = -1;                    // of m_keys: the order's key
    std::vector<int> m_keyFields;           // the keys' fields in the table (-1: none)
    std::shared_ptr<std::vector<DbfField>> m_keyLayout;   // the fields of the rows handed out
    std::vector<CDbfRow> m_rows;

    bool m_known = false;   // the state below is of the file as last read
    bool m_whole = false;   // ... and that reading took the whole file
    DbfFileState m_state;
    Layout m_layout;
    uint32_t m_count = 0;
    std::chrono::system_clock::time_point m_readAt;
    std::chrono::steady_clock::time_point m_wholeAt;   // also the time of m_readAt on this clock
    // The state the last refresh found, and when it was first found so (steady clock).
    bool m_seen = false;
    DbfFileState m_seenState;
    std::chrono::steady_clock::time_point m_seenSince;
    Reading m_lastReading = Reading::Nothing;
};
