#pragma once
// The Kasbi register link (CKasbi).
//
// Every frame, both ways, is [start][data length][code][data][check]: the start byte is the
// register's network number in packed decimal, the check is the inverted 8-bit sum of the bytes
// before it. The register works on its own: in On-Line mode the server identifies it (27) until
// it gives its number, then polls it (24) after each silence; the register answers a poll with
// 24 or with a message of its own (goods and client look-ups, sale lines, shift reports), which
// the link parses, hands to a hook and answers with the same code. A server command goes only
// while the line is free (the register answered the last poll) and pairs with the next message
// that is not one of the register's own.
//
// A device made on a line identifies the register before it polls: what is kept for a register is
// its own only once it has given its number.
//
// The hooks do nothing here; the server-side class fills them in. They run on the port thread,
// and their answer is written before the next byte is taken.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/device/conversation.h"
#include "server/devkit/answer_record.h"
#include "server/sql/sys_time.h"
#include "server/transport/serial.h"

// Names of the time-outs in the time-out table.
constexpr char kKasbiEventTimeout[] = "kasbi.event";     // silence before a poll
constexpr char kKasbiLineTimeout[] = "kasbi.line";       // a command waits for the line
constexpr char kKasbiAnswerTimeout[] = "kasbi.answer";   // a command waits for its answer
constexpr char kKasbiClearTimeout[] = "kasbi.clear";     // the goods table is cleared

// Message codes.
enum KasbiCode : uint8_t {
    kKasbiGoods = 8,
    kKasbiGoods2 = 9,
    kKasbiPoll = 24,
    kKasbiClearGoods = 26,
    kKasbiIdentify = 27,
    kKasbiMessage28 = 28,
    kKasbiSale = 30,
    kKasbiMessage32 = 32,
    kKasbiShiftReport = 33,
    kKasbiClientNumber = 34,
    kKasbiClientText = 35,
    kKasbiGoodsCode = 36,
    kKasbiWriteGoods = 37,
    kKasbiFirstSaleDate = 38,
    kKasbiReadSale = 40,
    kKasbiClientNumber2 = 162,
    kKasbiClientText2 = 163,
};

// Results of SendCommand beyond the register's own codes.
enum KasbiResult : int {
    kKasbiOk = 0,
    kKasbiBadLength = 253,
    kKasbiOtherAnswer = 254,
    kKasbiNoAnswer = 255,
};

// Results of the look-up hooks.
enum KasbiLookup : uint8_t {
    kKasbiFound = 0,
    kKasbiRefused = 1,
    kKasbiNotFound = 2,
    kKasbiNoCredit = 3,
};

// One sale line (message 30) as the register sent it.
struct KasbiSale {
    uint8_t kind = 0;           // record type
    uint8_t byte1 = 0;          // department
    uint32_t quantity = 0;      // thousandths
    uint32_t price = 0;
    uint16_t number = 0;        // discount percent × 100
    uint8_t byte12 = 0;         // discount kind
    uint32_t sum = 0;
    uint64_t code = 0;
    uint8_t position = 0;
    std::string name;           // server text
};

// One shift report or receipt end (message 33).
struct KasbiShiftReport {
    uint8_t byte0 = 0;          // kind
    SysTime when;
    uint16_t number = 0;        // ticket number
    uint64_t amount40 = 0;
    uint32_t amount32 = 0;
    uint8_t byte10 = 0, byte11 = 0;
};

// The client look-up's answer texts.
struct KasbiClientAnswer {
    uint16_t value = 0;         // discount percent × 100
    std::string lines[3];       // server text, at most 26 characters each
};

// What the register and the server are in the middle of between messages: the goods code the
// last look-up found (the sale line after it carries it) and the receipt under way with its
// client; and the register's number, which it gives once it is identified and which every row
// carries. The port thread sets and reads it; log lines read the number on any thread.
struct KasbiState {
    std::string registerNumber;   // empty until the register gave it
    uint64_t goodsCode = 0;    // of the last successful look-up, 0 when none
    bool lineDue = false;      // a look-up waits for its sale line
    bool lines = false;        // the receipt has rows
    std::string client;        // the receipt's client code

    bool InTheMiddle() const { return lineDue || lines || !client.empty(); }
};
using CKasbiTalk = CTalkOf<KasbiState>;

class CKasbi : public ISerialEvents {
public:
    static constexpr size_t kMaxData = 250;
    static constexpr size_t kBuffer = 255;
    static constexpr size_t kNumberWidth = 13;
    static constexpr size_t kNameWidth = 16;
    static constexpr size_t kClientLine = 26;
    static constexpr int kForgetAfter = 300;   // time-outs in a row before identifying again
    static constexpr int kIdentifyEvery = 10;

    // port: the owner's port, only bound here (it is constructed after this part).
    CKasbi(CSerial& port, uint8_t netNumber, bool online);
    ~CKasbi() override = default;

    static uint32_t EventTimeoutMs();
    static uint8_t StartByte(uint8_t netNumber);
    // One byte of packed decimal digits (0x59 is 59).
    static uint16_t FromBcd(uint8_t b);

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    bool SendFrame(uint8_t code, std::string_view data);
    // 0 when the register answered with the same code; 254 another code; 255 the line stayed
    // busy or no answer came. The answer's data is in `answer`.
    int SendCommand(uint8_t code, std::string_view data, std::chrono::milliseconds limit, std::string& answer);
    // The register answered the last command (any thread).
    bool Answered() const { return m_answers.Answered(); }
    int GetRegisterNumber(std::string& number);
    int GetDateTime(SysTime& when);
    // The designed wait for a command's answer.
    static std::chrono::milliseconds AnswerTimeout();

    // The number is the conversation's: log lines read it on every thread, a failed write on the
    // port included (which may come while m_lock is held, never while the talk's lock is).
    std::string RegisterNumber();
    void ForgetRegisterNumber();
    // Where the conversation with the register is kept (the device's, when the link belongs to
    // one; server/device/conversation.h): the link says there who the register is.
    virtual CConversationOf<CKasbiTalk>& TalkHold() { return m_ownTalk; }
    CTalkRef<CKasbiTalk> Talk() { return TalkHold().Now(); }

    // ---- hooks (port thread)
    // The register said `number` (no lock of the link held). `askedAgain`: it is the answer of the
    // register this device went on serving without a number.
    virtual void OnRegisterHeard(const std::string& number, bool askedAgain) { (void)number, (void)askedAgain; }
    // code and quantity (thousandths) in and out. Result kKasbiFound fills the rest.
    virtual uint8_t LookupGoods(uint64_t& code, uint32_t& quantity, uint8_t& department, uint32_t& price,
                                std::string& name) {
        (void)code, (void)quantity, (void)department, (void)price, (void)name;
        return kKasbiNotFound;
    }
    virtual void OnSale(const KasbiSale&) {}
    virtual void OnShiftReport(const KasbiShiftReport&) {}
    virtual void OnMessage32(const SysTime&, uint64_t) {}
    virtual void OnMessage28(const SysTime&, uint64_t) {}
    // track: the card text for messages 35 and 163, else null.
    virtual uint8_t LookupClient(uint64_t code, uint32_t amount, const std::string* track, KasbiClientAnswer& out) {
        (void)code, (void)amount, (void)track, (void)out;
        return kKasbiNotFound;
    }

    const uint8_t start;
    const bool polling;
    bool oem = true;            // texts go in the OEM code page

protected:
    CSerial& m_port;

private:
    // True when the message was one of the register's own requests (answered here).
    bool HandleRequest(uint8_t code, std::string_view data);
    void HandleFrame();
    void Answer(uint8_t code, std::string_view data) { SendFrame(code, data); }
    // m_lock held.
    void Forget();
    void SetNumber(std::string number);
    std::string ToWire(std::string_view text) const;
    std::string FromWire(std::string_view text) const;

    int Ask(uint8_t code, std::string_view data, std::chrono::milliseconds limit, std::string& answer);

    devkit::CAnswerRecord m_answers;
    std::mutex m_commandLock;   // one command on the line at a time
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_answerSet = true;    // no command waits
    bool m_lineFree = true;
    std::string m_answer;
    uint8_t m_answerCode = 0;
    int m_silence = 11;
    int m_sinceAsked = 0;        // time-outs since a register that gave no number was asked again
    // Port thread only.
    std::string m_rx;
    CConversationOf<CKasbiTalk> m_ownTalk;
};
