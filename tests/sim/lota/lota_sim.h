#pragma once
// The Lota registers on the master side of a pty.
//
// LotaSim plays the register of type 5. It grants the line when the server asks for it
// (address|0xE0), takes the server's request frame (0x00) and answers it: state, number, sale
// lines, the last receipt (which closes the open one), reading and writing its goods table with
// per-goods sale counters. In online mode it polls (address|0xF0) and sends the messages queued
// by the test on its own: goods and client requests, sale records, receipt totals; the server's
// reply to each is kept. It takes its turns without waiting for the answer to its poll, so a
// go-ahead answering that poll may cross its message before the server acknowledges it: counted,
// not granted; any other go-ahead while its message is open is a violation.
//
// LotaOnSim plays the type 8 register: it grants the line when asked, answers each request
// frame from its goods table, journal and configuration bytes.
//
// Both are strict: a frame with a wrong header, length or check byte, a frame or token that the
// conversation does not expect, and a request they do not know or that breaks its layout are
// recorded as violations (tests/sim/harness/violations.h) and get no answer.
// Faults: silence, a wrong check byte, a frame in pieces, a frame cut until the test lets its rest
// go, an answer sent late.
//
// What the registers read means the same however late they read it. A frame they sent with a
// wrong check byte is known dropped as it goes: the register says its own message again at its
// next turn, and expects no acknowledgement of an answer so spoiled. Their own time-outs (a line
// granted and not used, a frame not acknowledged, a reply that never comes) are the devices'
// behaviour and stay, but each is judged as of the moment a read began that brought nothing more
// for it: whatever the server wrote before that moment was in the read and taken first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

// [length][header][data][8-bit sum], the length counting the whole frame.
std::string LotaFrame(uint8_t h1, uint8_t h2, const std::string& data);
// value × 10^decimals as 7 big-endian bytes and the decimals byte.
std::string LotaAmount(double value, uint8_t decimals);
std::string BigEndian(uint64_t value, size_t width);

// The byte stream of one Lota link: tokens and frames, faults on what the device writes, and the
// violations seen.
class LotaLinkSim {
public:
    LotaLinkSim(PtyPair& pty, uint8_t address);
    virtual ~LotaLinkSim();
    LotaLinkSim(const LotaLinkSim&) = delete;
    LotaLinkSim& operator=(const LotaLinkSim&) = delete;

    void SetSilent(bool silent);
    // The next frame the device sends carries a wrong check byte.
    void CorruptNextFrame() { m_faults.Corrupt(); }
    // The next frame goes in pieces of `chunk` bytes, `gap` apart.
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    // The next answer to a request goes only after `delay`.
    void DelayNextAnswer(std::chrono::milliseconds delay) {
        m_answerWaiting = true;
        m_faults.Delay(delay);
    }
    // Only the first `head` bytes of the next frame go; the rest waits for SendRest.
    void HoldNextFrame(size_t head);
    bool FrameHeld();
    void SendRest();

    // The data of every request frame from the server, in order.
    std::vector<std::string> Requests();
    size_t RequestCount();
    bool WaitForRequest(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next answer waits, the device's reading with it, until SendKeptAnswer: the test decides
    // what the server is doing when it comes.
    void KeepNextAnswer();
    bool WaitAnswerKept(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void SendKeptAnswer();
    // An answer ordered late (DelayNextAnswer, KeepNextAnswer) has not gone yet.
    bool AnswerWaiting() const { return m_answerWaiting; }
    // What broke the protocol; a test expects none.
    std::vector<std::string> ViolationsSeen() const { return m_violations->Seen(); }

    // The reading thread scheduled late: the first read after one that brought bytes, if it brings
    // nothing, stops before the register judges its time-outs, until ReleaseRead.
    void HoldQuietRead();
    bool WaitReadHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void ReleaseRead();
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

protected:
    // Starts the reading thread; the derived class calls it last in its constructor.
    void Start();
    // Stops it; the derived class calls it first in its destructor.
    void Stop();
    // Called with the lock held.
    virtual void OnToken(uint8_t token) = 0;
    virtual void OnFrame(const std::string& data) = 0;
    virtual void OnIdle() {}
    void SendBytes(const std::string& bytes);
    // False when the frame went with a wrong check byte (the fault ordered): the server drops it.
    bool SendFrame(uint8_t h1, uint8_t h2, const std::string& data);
    // An answer late by the fault ordered: the lock is let go while it waits.
    void WaitOrderedDelay();
    // When the read that found nothing more began (the lock held): the time-outs are judged by it.
    std::chrono::steady_clock::time_point ReadAt() const { return m_readAt; }
    void Violation(const std::string& what);
    size_t ViolationCount() const { return m_violationCount; }
    void RecordRequest(const std::string& data);
    bool Silent() const { return m_silent; }
    // A frame is cut (its rest waits); the lock held.
    bool Cut() const { return !m_rest.empty(); }
    // The rest of a cut frame went; the lock held.
    virtual void OnRestSent() {}

    std::mutex m_lock;
    NextFaults m_faults{m_lock};
    const uint8_t m_address;
    uint8_t m_serverHeader1 = 0;   // what the server's frames must start with after the length
    uint8_t m_serverHeader2 = 0;

private:
    void Run();
    void OnBytes(const std::string& bytes);
    void PauseIfHeld(bool quiet);

    PtyPair& m_pty;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answerWaiting{false};
    bool m_lateTaken = false;
    std::chrono::steady_clock::time_point m_readAt{};
    std::mutex m_holdLock;
    std::condition_variable m_holdChanged;
    bool m_holdArmed = false;
    bool m_holdAfterBytes = false;
    bool m_holding = false;
    bool m_keepAnswer = false;     // under m_lock
    bool m_answerKept = false;     // under m_holdLock
    std::thread m_thread;
    std::string m_rx;
    bool m_silent = false;
    size_t m_holdHead = 0;
    std::string m_rest;
    std::vector<std::string> m_requests;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    size_t m_violationCount = 0;
};

// One row of the type 5 register's goods table.
struct LotaGoodsRow {
    uint64_t code = 0;
    std::string name;          // 17 bytes as the register keeps them (OEM)
    uint64_t price = 0;
    uint8_t decimals = 0;
    uint8_t department = 0;
    double sold = 0;           // quantity sold since the counters were cleared
};

// A sale line the server registered ('g'), as the register read it.
struct LotaSaleLine {
    uint8_t department = 0;
    double quantity = 1;
    double price = 0;
    double sum = 0;
    uint64_t code = 0;
    std::string name;          // OEM bytes, zeros stripped
};

// Who the type 5 register is: its factory number (8 digits), shift and date.
struct LotaIdentity {
    std::string digits8 = "00000000";
    uint16_t shift = 0;
    uint8_t day = 1, month = 1, year = 25;
};

class LotaSim : public LotaLinkSim {
public:
    // identity, and heldRequest as HoldAnswers takes it (-1 none): the register as it is from the
    // first byte it reads. One put on a line the server already writes to is made so; set later,
    // the server's first bytes could find it another.
    LotaSim(PtyPair& pty, uint8_t address, bool online, const LotaIdentity& identity = {}, int heldRequest = -1);
    ~LotaSim() override;

    // ---- the register's state
    void SetIdentity(const std::string& digits8, uint16_t shift, uint8_t day, uint8_t month, uint8_t year);
    void SetGoods(uint16_t item, const LotaGoodsRow& row);
    std::map<uint16_t, LotaGoodsRow> Goods();
    // Lines of the open receipt, then of the receipts closed.
    std::vector<LotaSaleLine> OpenLines();
    std::vector<std::vector<LotaSaleLine>> ClosedReceipts();
    // The number the next closed receipt gets, its date and time, the operator.
    void SetReceipt(uint16_t number, uint8_t day, uint8_t month, uint8_t year, uint8_t hour, uint8_t minute,
                    uint8_t cashier);
    // The register refuses the next request beginning with `request` with this result code.
    void FailNext(uint8_t request, uint8_t result);
    // The register answers the next request beginning with `request` with `data` (from its first
    // byte on), as when the answer of an earlier request comes late, in that one's place.
    void AnswerNext(uint8_t request, const std::string& data);
    // Requests beginning with `request` are acknowledged and left unanswered (the register goes on
    // polling and reporting) until ReleaseAnswers, which sends the answer to the last of them.
    void HoldAnswers(uint8_t request);
    void ReleaseAnswers();
    // The answer to the number request (0x60) of a register of that number.
    static std::string NumberAnswer(const std::string& digits8);

    // ---- online: messages from the code byte on, sent at the next turns
    void Queue(const std::string& message);
    // Nothing queued, nothing under way, every reply settled.
    bool QueueEmpty();
    // Once that is so, queues the message and waits until the server has done all it does for it.
    bool Say(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(10));
    static std::string GoodsRequest(uint8_t code, uint64_t goods, double quantity);
    static std::string ClientRequest(uint8_t code, uint64_t card, double amount);
    static std::string SaleRecord(uint8_t code, uint8_t department, double quantity, double price, double amount3,
                                  double sum, uint64_t goods, uint8_t position);
    static std::string ItogMessage(uint16_t number, uint8_t kind, double amount, uint8_t cashier = 1);
    // The server's frame that answered the nth queued message with this code ("" when none yet).
    std::string ReplyTo(uint8_t code, size_t nth = 0);
    bool WaitReply(uint8_t code, size_t nth = 0, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // How many polls the server answered with address|0xE0.
    int Granted();
    // How many go-aheads (address|0xE0) answered a poll after the register had begun its own
    // message at its next turn; they crossed the message and went ungranted.
    int Crossed();
    // How many own messages the register had to say again (not acknowledged in time).
    int Repeats();
    // How many own messages were answered and followed by a further token of the server: the
    // server has done all it does for them.
    size_t Settled();

private:
    enum class State { Idle, WaitRequest, WaitAck, WaitReply };
    void OnToken(uint8_t token) override;
    void OnFrame(const std::string& data) override;
    void OnIdle() override;
    void OnRestSent() override;
    std::string Answer(const std::string& request);
    void SendAnswer(const std::string& data);
    void SendOwn();
    std::string StatusAnswer();
    std::string ReceiptAnswer();
    std::string ItemAnswer(uint16_t item);

    const bool m_online;
    State m_state = State::Idle;
    bool m_answerAcked = true;      // the server acknowledged our last answer
    std::string m_factory;
    uint16_t m_shift;
    uint8_t m_day, m_month, m_year;
    std::map<uint16_t, LotaGoodsRow> m_goods;
    std::vector<LotaSaleLine> m_open;
    std::vector<std::vector<LotaSaleLine>> m_closed;
    uint16_t m_receipt = 1;
    uint8_t m_hour = 12, m_minute = 0, m_cashier = 1;
    int m_nextRequest = -1;
    std::string m_nextAnswer;
    int m_heldRequest;
    std::string m_heldAnswer;
    std::deque<std::string> m_queue;
    std::string m_inFlight;         // own message awaiting the server's reply
    std::string m_pendingAnswer;    // the answer to 'h' once the total went through (online)
    std::vector<std::pair<std::string, std::string>> m_replies;
    std::chrono::steady_clock::time_point m_lastTurn{};
    std::chrono::steady_clock::time_point m_sentOwnAt{};
    int m_granted = 0;
    int m_repeats = 0;
    int m_crossed = 0;
    int m_pollsOpen = 0;            // polls sent that no go-ahead has answered yet (it polls at its own pace)
    size_t m_settled = 0;
    bool m_unsettled = false;
};

// One journal record of the type 8 register from its type byte on (byte 0, the status, is added).
struct LotaOnRecord {
    std::string bytes;
};

class LotaOnSim : public LotaLinkSim {
public:
    static constexpr size_t kGoodsRecord = 66;
    LotaOnSim(PtyPair& pty, uint8_t address);
    ~LotaOnSim() override;

    void SetIdentity(const std::string& digits8, uint8_t day, uint8_t month, uint8_t year, uint8_t hour,
                     uint8_t minute);
    void SetConfig(uint8_t first, uint8_t model);
    std::pair<uint8_t, uint8_t> Config();
    // Goods records by number (66 bytes each as written by the server or set by the test).
    void SetGoods(uint16_t number, const std::string& record);
    std::map<uint16_t, std::string> Goods();
    static std::string GoodsRecord(uint64_t code, const std::string& name, double price, uint8_t decimals,
                                   uint8_t department, double sold);
    // Journal records from the type byte on.
    void AddJournal(const std::string& record);
    size_t JournalSize();
    static std::string SaleRecord(uint8_t type, uint64_t code, double quantity, double price, uint8_t department);
    static std::string DiscountRecord(double amount);
    static std::string CloseRecord(uint8_t type, uint64_t client, double total, uint16_t number, uint8_t day,
                                   uint8_t month, uint8_t year, uint8_t hour, uint8_t minute, uint8_t cashier);
    // Access mode as last set (1 open for the exchange, 0 closed; -1 never set).
    int Access();
    // The device answers the next request beginning with `request` with this status byte, after
    // answering `skip` such requests as usual.
    void FailNext(uint8_t request, uint8_t status, int skip = 0);
    // The device still grants the line but leaves every request beginning with `request`
    // unanswered (-1: answers all again).
    void IgnoreRequests(int request);

private:
    void OnToken(uint8_t token) override;
    void OnFrame(const std::string& data) override;
    void OnIdle() override;
    std::string Answer(const std::string& request);

    bool m_granted = false;
    std::chrono::steady_clock::time_point m_grantedAt{};
    std::string m_factory = "00000000";
    uint8_t m_day = 1, m_month = 1, m_year = 25, m_hour = 12, m_minute = 0;
    uint8_t m_config1 = 0, m_model = 0;
    std::map<uint16_t, std::string> m_goods;
    std::vector<std::string> m_journal;
    int m_access = -1;
    int m_failRequest = -1;
    uint8_t m_failStatus = 0;
    int m_failSkip = 0;
    int m_ignoredRequest = -1;
};

}  // namespace sim
