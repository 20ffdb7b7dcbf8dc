#pragma once
// The Mercury-130F register on the master side of a pty.
//
// Online it answers each poll of the server (control 5) with its next queued request as a data
// frame and keeps the server's answer to it. Off-Line it answers a poll with a poll of its own,
// takes the server's command, and at the next poll sends its answer: its identity (01 01), a
// block of its journal (01 0F and the record number) or the goods row it stored (01 11). Data
// frames are acknowledged with control 10; sequence numbers are checked both ways.
//
// Strict: a frame with a wrong header, address, sum or sequence number, a control code out of
// turn, and a command it does not know are recorded as violations; the link still answers them as
// the register does (a wrong sum with control 6, a wrong number with control 12 and its numbers
// started afresh). A rejected frame of its own is repeated, and so is one whose acknowledgement is
// overdue at a poll: 300 ms (times the test scale) from the frame's going to the moment the server
// wrote the poll, by the port's record of its writes, however late it is read. Faults: silence, a wrong sum or
// sequence number on its next frame, pieces, a goods row refused, the answer to a goods row spoiled
// once, silence right after taking a goods row (its answer kept for the next poll).
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/own_messages.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

// Packed decimal, least significant byte first.
std::string M130Bcd(uint64_t value, size_t count);
uint64_t M130Number(const std::string& bytes);

struct M130GoodsRow {
    uint8_t flags = 0;
    std::string name;          // 32 bytes, zeros stripped
    uint64_t price = 0;        // kopecks
    uint8_t department = 0;
    uint64_t code = 0;
};

class Mercury130Sim {
public:
    Mercury130Sim(PtyPair& pty, uint8_t netNumber, bool online);
    ~Mercury130Sim();
    Mercury130Sim(const Mercury130Sim&) = delete;
    Mercury130Sim& operator=(const Mercury130Sim&) = delete;

    // ---- state
    void SetFactoryNumber(const std::string& number12);
    // Bytes of the identity answer after its code (41 by default; the number is at 16 to 27).
    void SetIdentityAnswerSize(size_t bytes);
    std::map<uint32_t, M130GoodsRow> Goods();
    // Journal records the register gives Off-Line, from record 0.
    void SetJournal(const std::vector<std::string>& records, size_t perBlock);

    // ---- online requests (whole messages)
    static std::string Registration(const std::string& text16);
    static std::string GoodsRequest(uint8_t department, uint64_t code, double quantity);
    static std::string PositionRequest(uint8_t department, uint32_t position, double quantity);
    static std::string JournalBatch(const std::string& records);
    // Records.
    // An item at a price of the register's own (0xA1, 0xA6, 0xAC: 15 bytes, no goods).
    static std::string FreeSale(uint8_t type, uint64_t kopecks, double quantity, uint8_t department);
    // An item of goods (0xA3, 0xA8, 0xAD: 18 bytes): the position of an online request, or the
    // goods number in the register Off-Line, and the price it was sold at.
    static std::string GoodsSale(uint8_t type, uint32_t position, uint64_t kopecks, double quantity,
                                 uint8_t department);
    static std::string Value(uint8_t type, uint64_t amount);
    static std::string Total(uint8_t kind, uint64_t amount);
    static std::string Shift(uint8_t type, uint32_t number, uint8_t day, uint8_t month, uint8_t year, uint8_t hour,
                             uint8_t minute, uint8_t operatorNo);
    static std::string CancelMark();
    static std::string Annul();

    void Queue(const std::string& message);
    std::string ReplyTo(size_t nth) { return m_own.ReplyTo(nth); }
    bool WaitReply(size_t nth, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return m_own.WaitReply(nth, limit);
    }
    // Every queued message sent and acknowledged.
    bool Settled();
    // The link's numbering, each way the next data frame's number: a register whose cable went to
    // another line goes on in it there (GoOnFrom on a simulator of that line).
    std::pair<uint8_t, uint8_t> Numbering();
    void GoOnFrom(std::pair<uint8_t, uint8_t> numbering);
    int Rejects();           // control 6 the server sent
    int SequenceResets();    // control 12 the server sent

    void SetSilent(bool silent) { m_loop.SetSilent(silent); }
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void MisnumberNextFrame();
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    // The next frame goes `delay` late; after it the register reads nothing for `pause` (a device
    // slow to answer and then slow to read what came meanwhile).
    void SlowAroundNextFrame(std::chrono::milliseconds delay, std::chrono::milliseconds pause);
    // The next goods row is not stored and is answered with the register's code.
    void RefuseNextGoods(uint8_t code);
    // The first answer to goods row `npp` goes with a wrong check.
    void SpoilAnswerTo(uint32_t npp);
    // Goods row `npp` is stored and acknowledged, then the register falls silent (SetSilent(false)
    // wakes it) with the row's answer still to send.
    void FallSilentAfter(uint32_t npp);

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void OnByte(uint8_t b);
    void OnControl(uint8_t code);
    void OnData(uint8_t control, const std::string& message);
    void SendControl(uint8_t code);
    void SendData(const std::string& message);
    std::string Answer(const std::string& command);
    void Violation(const std::string& what) { m_violations->Report("mercury130: " + what); }

    const uint8_t m_address;
    const bool m_online;
    std::mutex m_lock;
    std::string m_rx;
    bool m_escape = false, m_end = false;
    uint8_t m_sendSeq = 0, m_recvSeq = 0;
    std::string m_lastTaken;   // sequence number and message of the last data frame taken
    bool m_linkReset = false;  // the numbers were started afresh since then
    // Online.
    std::deque<std::pair<std::string, size_t>> m_queue;
    std::pair<std::string, size_t> m_inFlight{"", 0};
    bool m_sent = false;                  // m_inFlight went and waits for its acknowledgement
    int m_awaitReply = -1;
    OwnMessages m_own{m_lock};
    size_t m_count = 0;
    // Off-Line.
    std::string m_pendingAnswer;
    std::string m_factory = "000012345678";
    size_t m_identitySize = 41;
    std::map<uint32_t, M130GoodsRow> m_goods;
    std::vector<std::string> m_journal;
    size_t m_perBlock = 3;
    // Faults and counts.
    bool m_misnumber = false;
    uint8_t m_refuseCode = 0;
    uint32_t m_spoilAt = 0, m_silentAfter = 0;
    bool m_spoilNext = false;
    NextFaults m_faults{m_lock};
    int m_rejects = 0, m_resets = 0;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim
