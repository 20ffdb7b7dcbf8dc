#pragma once
// A pseudo-terminal standing in for a serial cable: the code under test opens the slave path
// as its port; the simulator talks on the master. A pty carries no modem lines and keeps
// neither data bits nor the parity-enable flag (it is always 8 bits, no parity); the other
// line settings the port applied can be read back with SlaveTermios().
//
// Parity as a protocol signal (devices that tell address from data by MARK and SPACE parity): a
// pty carries no parity, and the slave's termios shows only the parity in force when it is read,
// which a simulator scheduled late reads for bytes written under another. Each pair makes a
// record file for its slave that the server's serial port appends to after every write, with
// the parity and baud rate the bytes went under (platform/line_record.h; the pair names the
// folder in RAVLEN_LINE_RECORDS for this process and the servers it starts). BySettings splits
// what the master read by those records, in the order the port wrote, however late it is read.
#include "platform/line_record.h"
#include "platform/unique_fd.h"
#include "tests/sim/harness/byte_link.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <utility>
#include <vector>

namespace sim {

// Parity as the slave's termios shows it. None and even cannot be told apart on a pty.
enum class PtyParity { NoneOrEven, Odd, Mark, Space };

class PtyPair {
public:
    PtyPair();
    bool Valid() const { return m_master.Valid(); }
    const std::string& SlavePath() const { return m_slavePath; }
    ByteLink& Master() { return m_master; }
    // The termios the slave side has now (read through the master).
    termios SlaveTermios() const;
    PtyParity SlaveParity() const;
    // What the master read, in runs of the parity each byte was written with, taken in order
    // from the port's record. Where the record is off (a port that opened no record), the rest
    // goes under SlaveParity.
    std::vector<std::pair<PtyParity, std::string>> ByParity(const std::string& bytes);
    // The same with the baud rate each byte was written at (0 where the record is off).
    struct Run {
        PtyParity parity;
        uint32_t baudRate;
        std::string bytes;
    };
    std::vector<Run> BySettings(const std::string& bytes);
    // When the port began the write of each byte the master read, in order, from the same record
    // (a simulator that reads this instead of BySettings). A port that keeps no record leaves
    // them unknown (nullopt); a record that was seen waits (bounded) to cover what was read.
    using TimePoint = std::chrono::steady_clock::time_point;
    std::vector<std::optional<TimePoint>> WrittenAt(const std::string& bytes);
    // The device goes away: the slave sees a hang-up.
    void HangUp() { m_master.Close(); }
    // The line goes dead and comes back on the same device (a cable pulled and put back): every
    // open of the slave side sees a hang-up, the master stays, and the slave opens again at the
    // same path; what the port wrote before is dropped. False when the system does not permit
    // it (it needs CAP_SYS_ADMIN).
    bool CutLine();
    // Whether CutLine is permitted here (a test that needs it skips otherwise).
    static bool CanCutLines();
    // Opens the slave for the simulator as well, before the code under test opens its port (and
    // claims it for itself alone), so that UnreadBySlave can see into the port's input queue.
    bool WatchSlave();
    // The slave opened raw, for a test that plays the server's end of the line itself.
    ByteLink OpenSlave() const;
    // Bytes the master wrote that the port has not read yet; -1 unless the slave is watched.
    int UnreadBySlave() const;
    // Bytes the port wrote that the simulator has not read yet (-1 when it cannot be told).
    int UnreadByMaster() const;

private:
    // The record file of the slave: made with the pair, removed with it.
    class RecordFile {
    public:
        RecordFile() = default;
        explicit RecordFile(const std::string& slavePath);
        ~RecordFile();
        RecordFile(RecordFile&& other) noexcept { *this = std::move(other); }
        RecordFile& operator=(RecordFile&& other) noexcept;
        bool Valid() const { return m_fd.Valid(); }
        // Waits (bounded) until the records cover `count` bytes more than those taken already.
        bool Cover(size_t count);
        // Takes up to `count` bytes of the front record: its settings, with how many it gave.
        LineRecord Take(size_t count);
        // Everything recorded so far is of bytes gone.
        void Skip();
        // Reads what was appended (without waiting); true when a record was ever seen.
        bool Seen();
        // Bytes read before the port's first record came: the first records that come are theirs.
        void Owe(size_t count) { m_owed += count; }

    private:
        bool ReadMore();
        std::string m_path;
        UniqueFd m_fd;
        std::string m_text;
        std::deque<LineRecord> m_records;
        bool m_seen = false;
        size_t m_owed = 0;
    };

    ByteLink m_master;
    std::string m_slavePath;
    UniqueFd m_slave;
    // The simulator's thread reads the record, a test's CutLine skips it.
    std::unique_ptr<std::mutex> m_recordLock = std::make_unique<std::mutex>();
    RecordFile m_record;
};

}  // namespace sim
