#pragma once
// The Omron RS28MF register on the master side of a pty.
//
// It acknowledges the server's bid (ENQ) and its 128-character request block. For a goods write
// ("R200") it takes the transparent data blocks of one or two 57-byte records into its goods
// table until "F200", then expects DLE EOT. For the goods report ("ST00") it waits for the
// server's EOT, bids itself, and sends its blocks one per acknowledgement: the "RT00" header with
// its date and time, the lines of 40 characters three to a block, a "Z032" line, "FT00", then
// EOT.
//
// Strict: blocks of the wrong size, a record count that does not fit its block, an unknown
// request and bytes out of turn are recorded as violations. Faults: silence, NAKs for the next
// blocks or for the next bid, an "EEEE" answer to the next request, a NAK out of the blue. A NAK
// of its own ends the conversation: it then expects DLE EOT.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct OmronGoods {
    std::string name;      // trailing spaces cut, OEM
    uint64_t price = 0;    // whole units of the register
    uint8_t department = 0;
};

struct OmronReportLine {
    std::string code;
    uint64_t thousandths = 0;
    uint64_t sum = 0;      // whole units of the register
};

class Omron28Sim {
public:
    explicit Omron28Sim(PtyPair& pty);
    ~Omron28Sim();
    Omron28Sim(const Omron28Sim&) = delete;
    Omron28Sim& operator=(const Omron28Sim&) = delete;

    std::map<std::string, OmronGoods> Goods();
    // The first seven characters of each data block of the last write ("0200114", "F200"...).
    std::vector<std::string> WriteBlocks();
    void SetReport(const std::string& yymmdd, const std::string& hhmm, std::vector<OmronReportLine> lines);
    // Whether the server refused a report block (BEL).
    bool Refused();
    int Conversations();

    void SetSilent(bool silent) { m_loop.SetSilent(silent); }
    void NakNext(int count);
    void NakNextBid();
    // A NAK while no conversation runs.
    void SendIdleNak();
    void AnswerErrorNext();

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    enum class State { Idle, Request, Write, AwaitEnd, AwaitEot, ReportBid, Report, ErrorBid, ErrorSent };
    void OnByte(uint8_t b);
    void OnControl(uint8_t b);
    void OnBlock(const std::string& text, bool transparent);
    void SendText(const std::string& text);
    void Send(std::initializer_list<uint8_t> bytes);
    std::vector<std::string> ReportBlocks() const;
    void Violation(const std::string& what) { m_violations->Report("omron28: " + what); }

    std::mutex m_lock;
    State m_state = State::Idle;
    std::string m_rx;
    bool m_inBlock = false, m_transparent = false, m_dle = false;
    std::map<std::string, OmronGoods> m_goods;
    std::vector<std::string> m_writeBlocks;
    std::string m_date = "261212", m_time = "1830";
    std::vector<OmronReportLine> m_report;
    std::vector<std::string> m_blocks;
    size_t m_nextBlock = 0;
    bool m_refused = false;
    int m_conversations = 0;
    int m_naks = 0;
    bool m_nakBid = false;
    bool m_error = false;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim
