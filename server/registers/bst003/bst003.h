#pragma once
// The BST-003 register link (CBst003), shared by the BST-003-F, BST-004-F and MTT-201F.
//
// Frames both ways: 0x7E, then sender, receiver, type, counter, sequence, length, data and a
// 16-bit check (low byte first), with 0x7E and 0x7D stuffed as 0x7D 0x9E and 0x7D 0x9D. The
// server sends its commands as type 0 and waits for the register's answer; the register sends
// its requests as type 0 and the server replies with type 1. A request the register sends again
// (the same counter as the last one heard) is a repeat: it gets the reply already given (kept in
// the conversation, which outlives the device); one that differs from the request answered reaches
// the hooks marked as a repeat, and they answer as before and write nothing. The first request of
// a conversation repeats nothing, whatever its counter (the register's counter wraps through 0).
// Which conversation a request belongs to is known only once the register has said its number: a
// device made on the line asks it first, and requests that come before are left unanswered, to be
// said again. A register that answers the question short, or whose requests have twice left it
// unanswered past its answer wait, is served as one without a past (its number asked again at
// each silence) rather than cut off.
//
// The command dispatcher takes the answers (18 information, 28 to 31); the request dispatcher
// parses the register's requests into its hooks, which do nothing here and are filled in by the
// server-side class, and sends the reply. Both run on the port thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/device/conversation.h"
#include "server/devkit/answer_record.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"

class CBst003;

// Names of the time-outs in the time-out table.
constexpr char kBst003EventTimeout[] = "bst003.event";     // silence before asking for the number
constexpr char kBst003LineTimeout[] = "bst003.line";       // a command waits for the one before
constexpr char kBst003AnswerTimeout[] = "bst003.answer";   // a command waits for its answer
constexpr char kBst003CollectTimeout[] = "bst003.collect"; // a card payment's result waits for the register

enum Bst003Code : uint8_t {
    kBstInfo = 18,
    kBstCounter = 28,
    kBstResetCounter = 29,
    kBstWriteGoods = 30,
    kBstRead = 31,
    kBstCashIn = 80,
    kBstCashOut = 81,
    kBstRequest82 = 82,
    kBstFreeSale = 128,
    kBstGoods = 129,
    kBstGoodsText = 130,
    kBstDiscount = 131,
    kBstClientCard = 132,
    kBstClientText = 133,
    kBstDiscount134 = 134,
    kBstPayment = 135,
    kBstCardPayment = 136,
    kBstClose = 144,
    kBstAnnul = 145,
    kBstPing = 146,
};

enum Bst003Result : int {
    kBst003Ok = 0,
    kBst003NotSupported = 201,
    kBst003ServerError = 205,
    kBst003NotFound = 206,
    kBst003NotAvailable = 207,
    kBst003LineBusy = 253,
    kBst003BadLength = 254,
    kBst003Timeout = 255,
};

// A date and time and the operator as the register's messages carry them.
struct Bst003Stamp {
    uint8_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, operatorId = 0;
};

// The register's conversation with the server (server/device/conversation.h), under the talk's
// lock. The link keeps the counter of the register's last request and the reply it got: the
// register says a request again with the same counter when the reply did not reach it, on this
// device or the one made next on its line, so the reply is kept until its next request (a key kept
// to spot repeats: nothing the register is in the middle of). The device keeps the receipt it rings
// up and a card payment from the request that starts it until the register collects its result.
struct Bst003State {
    // ---- the register's identity, from the answer to the information command (18): the rows of
    // its requests carry the factory number
    std::string factoryNumber;   // eight digits; empty until read
    uint16_t factoryWord = 0;    // the shift number

    // ---- the link
    bool heard = false;   // a request came: a repeat needs one to repeat
    uint8_t replyCounter = 0, replySequence = 0;
    int repeatCount = 0;
    std::string request, reply;   // the last request answered and its reply (message data both)

    // ---- the receipt: open from its first row to its close or annulment
    bool receiptOpen = false;
    ClientRecord client;

    // ---- a card payment the register started and has not collected
    bool paying = false;
    int64_t requested = 0;        // in the register's units: only a request of it collects it
    std::optional<int> outcome;   // the terminal's result (0 approved), once the worker has it
    double money = 0;             // what the terminal was asked
    int eqId = 0;                 // the row whose payment it is

    // A request with `counter` arrived: true when it repeats the last one.
    bool Arrived(uint8_t counter);
    // After a request: past two repeats in a row the counter is no longer taken as the last one.
    void Settle();
    // Counter and sequence of a reply; the sequence moves on unless the reply repeats the last.
    std::pair<uint8_t, uint8_t> ReplyNumbers(bool repeat);
    // The reply given to the last request when `request` is that same request, else empty.
    std::string AnswerAgain(std::string_view request) const;

    bool InTheMiddle() const { return receiptOpen || paying; }
    // An approval the register has not collected.
    std::optional<OwedApproval> Owed() const {
        if (!paying || !outcome || *outcome != 0) return std::nullopt;
        return OwedApproval{money, eqId};
    }
    // A copy for another register than the one whose payment this is: the payment stays out.
    void PartPayment() {
        paying = false;
        requested = 0;
        outcome.reset();
        money = 0;
        eqId = 0;
    }
};
using CBst003Talk = CTalkOf<Bst003State>;

class IBst003Dispatcher {
public:
    explicit IBst003Dispatcher(CBst003& owner) : owner(owner) {}
    virtual ~IBst003Dispatcher() = default;
    IBst003Dispatcher(const IBst003Dispatcher&) = delete;
    IBst003Dispatcher& operator=(const IBst003Dispatcher&) = delete;
    virtual void Dispatch(bool repeat, std::string_view message) = 0;

    CBst003& owner;
};

class CBst003CommandDispatcher : public IBst003Dispatcher {
public:
    using IBst003Dispatcher::IBst003Dispatcher;
    void Dispatch(bool repeat, std::string_view message) override;
};

class CBst003RequestDispatcher : public IBst003Dispatcher {
public:
    static constexpr size_t kGoodsRecord = 50;
    static constexpr size_t kClientRecord = 45;
    static constexpr size_t kValue = 5;

    using IBst003Dispatcher::IBst003Dispatcher;
    void Dispatch(bool repeat, std::string_view message) override;

    // ---- hooks: 0 or a code of the error table. Outputs are filled on success.
    virtual int OnRequest80(bool, uint32_t, uint16_t, const Bst003Stamp&, uint16_t, uint16_t) { return 0; }
    virtual int OnRequest81(bool, uint32_t, uint16_t, const Bst003Stamp&, uint16_t, uint16_t) { return 0; }
    virtual int OnRequest82(bool, uint32_t, uint16_t, const Bst003Stamp&, uint16_t, uint16_t) { return 0; }
    // 129 and 130: a goods request; flag and value only for 130.
    virtual int OnRequest129(bool, int64_t, const std::string&, uint8_t, std::string&, uint8_t*, std::string*, bool) {
        return kBst003NotFound;
    }
    virtual int OnRequest128(bool, int64_t, uint32_t, uint8_t, uint8_t, uint8_t, bool) { return 0; }
    // 131 to 134: operation 0 amount, 1 client card, 2 other; code and output where given.
    virtual int OnRequest131(bool, int, int64_t, uint8_t, const std::string*, std::string*, bool) { return 0; }
    // 135 and 136: payment kind, amount, operator; card flag and paid amount only for 136.
    virtual int OnRequest135(bool, int, int64_t, uint8_t, uint8_t*, std::string*) { return 0; }
    virtual int OnRequest144(bool, const Bst003Stamp&, uint16_t, uint16_t, std::string*) { return 0; }
    virtual int OnRequest145(bool, const Bst003Stamp&, uint16_t, uint16_t) { return 0; }

private:
    void Reply(bool repeat, std::string data);
};

class CBst003 : public ISerialEvents {
public:
    static constexpr size_t kMaxRx = 290;
    static constexpr size_t kMaxData = 255;

    // port: the owner's port, only bound here (it is constructed after this part).
    CBst003(CSerial& port, uint8_t peerAddress, uint8_t ownAddress, bool online);
    ~CBst003() override = default;

    static uint32_t EventTimeoutMs();
    static uint16_t Check(std::string_view bytes);
    static const char* GetErrorText(int code);

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    bool SendFrame(std::string_view data, uint8_t type, bool repeat);
    // The register's result byte, or 253 (line busy), 254 (answer of a wrong length), 255
    // (no answer). `answer`: where the data of answers 28 and 31 go.
    int Command(std::string_view data, std::string* answer = nullptr);
    int SetValue29(uint16_t value);
    // The register answered the last command that went out (any thread).
    bool Answered() const { return m_answers.Answered(); }

    std::string FactoryNumber();
    uint16_t FactoryWord();
    void ForgetFactoryNumber();

    // ---- for the command dispatcher (port thread)
    void TakeAnswer(int result, const std::string* data, const std::string* factory, uint16_t word);
    // The answer to the information command named no register (of a wrong length).
    void TakeNoNumber();
    // ---- the register's conversation: the device's, when the link belongs to one.
    virtual CTalkRef<CBst003Talk> Talk() { return CTalkRef<CBst003Talk>(m_ownTalk); }
    // The register said its factory number, before it is kept (port thread; no talk lock held).
    virtual void Identified(const std::string&) {}
    // A well-formed frame of the register arrived (port thread).
    virtual void Spoke() {}
    // The register has not yet said who it is: its requests are left unanswered (it says them
    // again) and its number is asked for, since what the line keeps may not be its own.
    virtual bool Awaiting() { return false; }

    const uint8_t peerAddress;
    const uint8_t ownAddress;
    const bool online;
    bool rs485 = false;
    std::unique_ptr<CBst003CommandDispatcher> commandDispatcher;
    std::unique_ptr<CBst003RequestDispatcher> requestDispatcher;

protected:
    CSerial& m_port;

private:
    void HandleFrame();
    // The information request, unless a command of the server waits for its answer.
    void AskNumber();
    // A register still unheard whose requests have twice left the question unanswered past its
    // answer wait is taken as one without a number (port thread); true when it is served now.
    bool ServedWithoutNumber();
    // The register answered the information command, whatever it said (port thread).
    void NumberAnswered();
    int Ask(std::string_view data, std::string* answer);

    devkit::CAnswerRecord m_answers;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_answerSet = true;
    int m_result = 0;
    std::string* m_answerBuffer = nullptr;
    // Port thread, and the writer under m_writeLock.
    std::mutex m_writeLock;
    uint8_t m_cmdCounter = 0, m_cmdSequence = 0;
    CBst003Talk m_ownTalk;
    // Port thread: when the information request a request of the register's drew went out, still
    // unanswered, and how many such went unanswered past the answer wait in a row.
    std::optional<std::chrono::steady_clock::time_point> m_numberAsked;
    int m_asksUnanswered = 0;
    std::string m_rx;
    bool m_escape = false;
};
