#pragma once
// The Kasbi register on the master side of a pty.
//
// Frames both ways are [start][length][code][data][inverted 8-bit sum]. The register answers the
// server's identification (27) with its number, and each poll (24) with 24 or with the next
// message the test queued (goods and client look-ups, sale lines, receipt ends); the server's
// answer to it is kept. Offline it keeps a goods table the server writes (26 clears, 37 writes)
// and a sale journal it reads back (38 first sale date, 40 record by index, 36 code of a goods
// number).
//
// Strict: a frame with a wrong start, length or check byte, a code it does not know, a request
// of the wrong length, a poll before identification, another frame than a poll or an
// identification while its own message waits for its answer (those two cross the message after a
// silence on the line and go unanswered), and an answer with another code than the message are
// recorded as violations and get no answer. Faults: silence, a wrong check byte, a frame in
// pieces, an answer sent late.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"

#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct KasbiFrame {
    uint8_t code = 0;
    std::string data;
};

class KasbiSim {
public:
    // afterAnotherDevice: put on a line whose device still serves the register there before it;
    // that device's polls before an identification go unanswered, as the register leaves them, and
    // are counted (PollsLeft) instead of being recorded as violations. number and identified: the
    // register as it is from the first byte it reads (one moved to another file goes on as
    // identified, knowing nothing of the move); set later, the server's first bytes could find it
    // otherwise.
    KasbiSim(PtyPair& pty, uint8_t netNumber, bool online, bool afterAnotherDevice = false,
             std::string number = "0000012345678", bool identified = false);
    ~KasbiSim() = default;
    KasbiSim(const KasbiSim&) = delete;
    KasbiSim& operator=(const KasbiSim&) = delete;

    static std::string Frame(uint8_t start, uint8_t code, const std::string& data);
    static std::string Bcd(unsigned v);

    // ---- faults
    void SetSilent(bool silent);
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayNextAnswer(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    // The next frame the register sends is this raw byte string instead.
    void SendRawNext(const std::string& bytes);

    // ---- state
    void SetNumber(const std::string& number13);
    // The server knew the register before its line went away: polls need no new identification.
    void AssumeIdentified();
    // Goods rows as the server wrote them (command 37), by number.
    std::map<uint16_t, std::string> Goods();
    int Clears();
    // Journal records of 43 bytes read by command 40, the first sale date, codes by goods number.
    void AddRecord(const std::string& record);
    void SetFirstSale(uint8_t day, uint8_t month, uint8_t year, uint8_t hour, uint8_t minute);
    void SetGoodsCode(uint16_t number, const std::string& code);
    // The register answers the next command with this code by the single result byte.
    void FailNext(uint8_t code, uint8_t result);

    // ---- online: the register's own messages, sent at the next polls
    void Queue(uint8_t code, const std::string& data, bool answered = true);
    bool QueueEmpty();
    // The server's answers to the queued messages, in order.
    std::vector<KasbiFrame> Replies();
    bool WaitReplies(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    int Polls();
    // An answer still waits to go (late, or in pieces).
    bool Sending();
    int PollsLeft();
    // Polls and identifications that came while our message waited for its answer (they crossed it).
    int Crossed();
    int Identifications();
    // Those since its number was set last.
    int IdentificationsWithNumber();

    static std::string GoodsRequest(uint64_t code, uint32_t quantity);
    static std::string SaleLine(uint8_t kind, uint8_t department, uint32_t quantity, uint32_t price,
                                uint16_t percent, uint8_t discountKind, uint32_t sum, uint64_t code, uint8_t position,
                                const std::string& oemName = "");
    static std::string ReceiptEnd(uint8_t kind, uint16_t number, uint32_t amount, uint8_t cashier, uint8_t day,
                                  uint8_t month, uint8_t year, uint8_t hour, uint8_t minute);
    static std::string ClientNumber(uint32_t amount, uint64_t card);
    static std::string JournalRecord(uint16_t goodsNumber, uint32_t quantity, uint32_t price, uint8_t cashier,
                                     uint8_t department, uint16_t markup, uint16_t discount, uint8_t kind,
                                     uint8_t hour, uint8_t minute, bool first, bool cancelled, uint32_t total,
                                     const std::string& code);

    // Every frame from the server, in order.
    std::vector<KasbiFrame> Requests();
    std::vector<std::string> ViolationsSeen() const { return m_violations->Seen(); }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void OnByte(uint8_t b);
    void OnFrame(uint8_t code, const std::string& data);
    std::string Answer(uint8_t code, const std::string& data);
    void Send(uint8_t code, const std::string& data);
    void Violation(const std::string& what) { m_violations->Report(what); }

    const uint8_t m_start;
    const bool m_online;
    const bool m_afterAnotherDevice;
    std::mutex m_lock;
    std::string m_rx;
    bool m_silent = false;
    NextFaults m_faults{m_lock};
    std::string m_raw;
    std::string m_number;
    bool m_identified;
    std::map<uint16_t, std::string> m_goods;
    int m_clears = 0;
    std::vector<std::string> m_records;
    std::string m_firstSale = std::string("\x01\x02\x25\x09\x30\x03", 6);
    std::map<uint16_t, std::string> m_codes;
    int m_failCode = -1;
    uint8_t m_failResult = 0;
    std::deque<std::pair<KasbiFrame, bool>> m_queue;
    int m_inFlight = -1;        // the code of our message that waits for its answer
    std::vector<KasbiFrame> m_replies;
    std::vector<KasbiFrame> m_requests;
    int m_polls = 0;
    int m_pollsLeft = 0;
    int m_crossed = 0;
    int m_identifications = 0;
    int m_withNumber = 0;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    // Last: its thread ends before the state above goes.
    DeviceLoop m_loop;
};

}  // namespace sim
