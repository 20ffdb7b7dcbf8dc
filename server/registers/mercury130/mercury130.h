#pragma once
// The Mercury-130F link (CMercury130), used unchanged by the Mercury-112F.
//
// Link layer: frames start with 0x7F 0x02 and the register's address (two packed decimal digits).
// A control frame is [7F 02 address C0|code check]; a data frame is [7F 02 address control
// header-check 00 message 7F 03 check], every 0x7F inside the message followed by an inserted
// 0x10, the check the negated 8-bit sum of the message bytes. Data frames carry a 3-bit sequence
// number in their control byte; control codes acknowledge (10), reject (6), poll (5) and reset
// the sequence numbers (3, 7, 12; confirmed with 15).
//
// Message layer: byte 0 is the class, byte 1 the type. Online the register drives the exchange:
// after each poll it may send a request (class 3: registration, goods look-up, a value exchange,
// a journal batch, end of journal) which the server answers at once through the hooks below.
// Off-Line the server sends commands (class 1 answers: device information, journal blocks, goods
// rows) one at a time and waits for the answer.
//
// Numbers in messages are packed decimal, least significant byte first.
//
// One mutex guards the link's state; the port thread holds it while it handles what arrived (the
// hooks run under it, and for an Off-Line journal the command thread runs the parser without it).
// The link's sequence numbers, the message the register still has to take and the goods positions
// of its requests are the conversation (Mercury130State), under its own lock taken inside the
// link's: a device made again goes on where the register is. The numbering belongs to the line
// (Mercury130Link): it goes with the device from conversation to conversation.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/device/conversation.h"
#include "server/devkit/answer_record.h"
#include "server/sql/sys_time.h"
#include "server/transport/serial.h"

enum Mercury130Control : uint8_t {
    kM130Reset3 = 3,
    kM130Poll = 5,
    kM130Reject = 6,
    kM130Reset7 = 7,
    kM130Ack = 10,
    kM130Reset12 = 12,
    kM130ResetDone = 15,
};

// Link results of an Off-Line command (above the register's own answer codes).
enum Mercury130Result : int {
    kM130Ok = 0,
    kM130Interrupted = 250,
    kM130BadAnswer = 251,
    kM130AnswerTooLong = 252,
    kM130Busy = 253,
    kM130NotOffline = 254,
    kM130NoAnswer = 255,
};

// Journal record types.
enum Mercury130Record : uint8_t {
    kM130SaleA1 = 0xA1, kM130SaleA3 = 0xA3, kM130SaleA6 = 0xA6, kM130SaleA8 = 0xA8, kM130SaleAC = 0xAC,
    kM130SaleAD = 0xAD, kM130ValueB6 = 0xB6, kM130ValueB7 = 0xB7, kM130ShiftC0 = 0xC0, kM130Cancel = 0xC6,
    kM130ShiftC7 = 0xC7, kM130Total = 0xC9, kM130ShiftCA = 0xCA, kM130Close = 0xCC,
};

uint64_t Mercury130Bcd(std::string_view bytes);
// Length of a journal record by its type (1 for a byte the journal skips).
size_t Mercury130RecordLength(uint8_t type);
// The number in `count` bytes; false (and nothing written) when it needs more.
bool Mercury130PutBcd(std::string& out, uint64_t value, size_t count);
std::string Mercury130Stuffed(std::string_view message);

// What a goods look-up answers.
struct Mercury130Goods {
    std::string name;          // at most 32
    int64_t price = 0;         // in kopecks
    uint8_t a = 0, b = 0, c = 0;
    double quantity2 = 0;
    std::string text;          // at most 5
};

// The link on the line: where the frames' numbering stands and what the server has to send.
struct Mercury130Link {
    uint8_t recvSeq = 0, sendSeq = 0;   // of the next data frame each way
    uint8_t repeats = 0;                // of the outgoing message after rejects
    std::string out;                    // the message the next data frame carries
    bool outSent = false;               // it went out at least once
};

// What the register and the server are in the middle of between frames.
struct Mercury130State {
    Mercury130Link link;
    // Goods positions the register's requests were given, until a shift or close record.
    std::map<uint32_t, uint64_t> positions;
    std::string who;                    // the register's number: last 8 characters of the factory number
    bool lines = false;                 // the receipt has rows
    std::string lineRegister;           // whose link a fresh conversation took (CLineLink)

    // The positions are: the register sells by the positions it was given until the receipt ends.
    bool InTheMiddle() const { return lines || !link.out.empty() || !positions.empty(); }
    // The port was closed and opened again under the conversation. The frame the server sent last
    // went out whole (a close keeps what is written), but the register's acknowledgement of it
    // may have come while the port was closed: it counts as given, as the register has it.
    void LinkReopened() {
        if (!link.outSent) return;
        ++link.sendSeq;
        link.out.clear();
        link.outSent = false;
    }
};
using CMercury130Talk = CTalkOf<Mercury130State>;

class CMercury130 : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 250;

    CMercury130(CSerial& port, uint8_t netNumber, bool online);
    ~CMercury130() override;
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // Hooks (port thread, or the command thread for an Off-Line journal).
    virtual int OnRegistration(const std::string&, const std::string&, const std::string&) { return 0; }
    virtual int LookupGoods(uint8_t, uint64_t, double&, Mercury130Goods&) { return 9; }
    virtual int ExchangeValue(uint8_t, uint64_t, uint64_t&) { return 0; }
    virtual void OnHistoryEnd() {}
    // An item: the goods (its position or number; 0 for a free-price item), the price the
    // register sold it at in kopecks, the quantity and the department.
    virtual void OnSaleRecord(uint8_t, uint64_t, uint64_t, double, uint8_t) {}
    virtual void OnTotalRecord(uint8_t, uint8_t, uint64_t, uint64_t) {}
    virtual void OnShiftRecord(uint8_t, uint8_t, uint32_t, const SysTime&, uint8_t) {}
    virtual void OnValueRecord(uint8_t, uint64_t) {}
    virtual void OnCloseRecord(uint8_t, uint8_t) {}
    // A whole data frame with this sequence number came, before its number is checked.
    virtual void BeforeFrame(uint8_t) {}

    // Off-Line commands (command threads). answer: out; the register's answer from its byte 3 on,
    // at most `limit` bytes.
    int SendCommand(std::string_view message, std::string& answer, size_t limit = 255);
    // The register answered the last Off-Line command (any thread).
    bool Answered() const { return m_answers.Answered(); }
    // The 12 characters at byte 16 of the answer to 01 01.
    int GetRegisterNumber(std::string& number);
    int GetDateTime(SysTime& when);
    // Walks a journal batch; the number of records read.
    size_t ParseHistory(std::string_view records);
    // The conversation with the register (the device's, when the link belongs to one).
    virtual CTalkRef<CMercury130Talk> Talk() { return CTalkRef<CMercury130Talk>(m_ownTalk); }

    const bool online;
    const uint8_t address;
    CSerial& port;

private:
    int Ask(std::string_view message, std::string& answer, size_t limit);
    void SendControl(uint8_t code);
    void SendData();
    void SetOut(std::string message);
    void ClearOut() { SetOut({}); }
    // The outgoing message was taken: the next one goes with the next number.
    void OutTaken();
    void ResetReceiver();
    void ResetSequence();
    void HandleControl(uint8_t code);
    void HandleData();
    void HandleMessage(std::string_view m);
    void AnswerGoods(std::string_view m);
    void Put(const std::string& bytes);

    devkit::CAnswerRecord m_answers;
    std::mutex m_lock;
    std::condition_variable m_answered;
    // One Off-Line command at a time: a flag under m_lock rather than a timed mutex, whose timed
    // wait ThreadSanitizer cannot follow.
    bool m_commandRunning = false;
    std::condition_variable m_commandEnded;
    std::string m_rx;
    bool m_escape = false, m_end = false;
    // The Off-Line command under way.
    bool m_waiting = false;
    bool m_commandSent = false;     // its frame went out
    int m_answerCode = 0;
    std::string m_answer;
    size_t m_answerLimit = 0;
    CMercury130Talk m_ownTalk;
};
