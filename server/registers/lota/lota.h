#pragma once
// The Lota register link (CLadoga) and its message dispatchers.
//
// The line is half duplex and passes a token. Outside a frame single bytes go both ways: the
// register polls with address|0xF0, the server asks for the line with address|0xE0 and the
// register grants it with the same byte; 0x00 acknowledges a frame. A frame is
// [length][header][code][data][sum of every byte before it]; the register's header is
// 0x0F, address|0xF0 and the server's address|0xF0, 0x0F.
//
// Frames the register sends on its own (goods and client look-ups, sale records, receipt
// totals) go to the dispatcher of their code. A server request (state, number, sale line, last
// receipt, goods table rows) makes its dispatcher current and waits: the register grants the
// line, takes the frame (0x00) and answers; the answer goes to the current dispatcher.
//
// One mutex guards the exchange state and the dispatchers' records. The port thread holds it for
// the whole handling of what arrived (the dispatchers' hooks run under it); a command holds it
// only to place a request and to read its result.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/answer_record.h"
#include "server/devkit/sum_frame.h"
#include "server/transport/serial.h"

class CLadoga;

// Codes of the register's own messages (frame byte 3).
enum LotaCode : uint8_t {
    kLotaItog = 1,
    kLotaClientNumberCredit = 2,
    kLotaClientTextCredit = 3,
    kLotaClientNumber = 4,
    kLotaClientText = 5,
    kLotaSale = 30,
    kLotaReturn = 31,
    kLotaStorno32 = 32,
    kLotaCancel33 = 33,
    kLotaStorno34 = 34,
    kLotaCancel35 = 35,
    kLotaDiscount = 36,
    kLotaGoods = '0',
    kLotaGoodsRefund = '1',
    kLotaGoods2 = '2',
    kLotaGoodsRefund2 = '3',
};

// First bytes of the server's requests.
enum LotaRequest : uint8_t {
    kLotaStatus = 'z',
    kLotaNumber = 0x60,
    kLotaSell = 'g',
    kLotaLastReceipt = 'h',
    kLotaReadItem = '|',
    kLotaWriteItem = '}',
};

// Result codes: 0 done, 1 to 11 the register's, 15 no answer or no usable link.
// Goods and card codes travel as 48-bit numbers.
constexpr unsigned kLotaCodeBits = 48;

constexpr int kLotaOk = 0;
constexpr int kLotaNoAnswer = 15;

// Lookup results of the goods and client dispatchers.
enum LotaLookup : int { kLotaFound = 0, kLotaNotFound = 1, kLotaRefused = 2 };

class ILadogaDispatcher {
public:
    explicit ILadogaDispatcher(CLadoga* owner) : owner(owner) {}
    virtual ~ILadogaDispatcher() = default;
    ILadogaDispatcher(const ILadogaDispatcher&) = delete;
    ILadogaDispatcher& operator=(const ILadogaDispatcher&) = delete;
    // The frame from its code byte to its check byte; true when Send is to follow.
    virtual bool Dispatch(std::string_view data) = 0;
    virtual void Send() {}
    // Runs before Dispatch on the register's own messages.
    virtual void Acknowledge(std::string_view) {}

    CLadoga* owner;
    int result = kLotaNoAnswer;
};

// State ('z') and number (0x60) of the register.
class CLadogaInfoDispatcher : public ILadogaDispatcher {
public:
    using ILadogaDispatcher::ILadogaDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
    // Both parts of the information are wanted again.
    void Reset();
};

// Goods request (codes '0' to '3').
class CLadogaPluDispatcher : public ILadogaDispatcher {
public:
    static constexpr size_t kAnswerSize = 45;
    using ILadogaDispatcher::ILadogaDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
    virtual int Lookup() { return kLotaNotFound; }

    std::string answer = std::string(kAnswerSize, '\0');
    double quantity = 1;
    std::string code;
};

// Sale records (codes 30 to 36).
class CLadogaHistoryDispatcher : public ILadogaDispatcher {
public:
    using ILadogaDispatcher::ILadogaDispatcher;
    bool Dispatch(std::string_view data) override;
    void Acknowledge(std::string_view data) override;

    uint8_t code = 0;
    uint8_t kind = 0;          // byte 1: the department the line was sold in
    double quantity = 1, price = 0, amount2 = 0, amount3 = 0, sum = 0;
    uint8_t byte42 = 0, byte43 = 0;
    std::string goodsCode;
    uint8_t position = 0;      // the line's place in the receipt (last data byte)
    bool complete = false;     // the record held every field
};

// Receipt total (code 1).
class CLadogaItogDispatcher : public ILadogaDispatcher {
public:
    using ILadogaDispatcher::ILadogaDispatcher;
    bool Dispatch(std::string_view data) override;
    void Acknowledge(std::string_view data) override;

    uint16_t number = 0;
    std::string date;          // 20YYMMDD
    std::string time;          // hhmm
    uint8_t operatorNo = 0;    // byte 11
    uint8_t kind = 0;          // byte 12
    double amount = 0;
    bool complete = false;
};

// Client request (codes 2 to 5).
class CLadogaClientDispatcher : public ILadogaDispatcher {
public:
    static constexpr size_t kAnswerSize = 191;
    using ILadogaDispatcher::ILadogaDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
    virtual int Lookup() { return kLotaNotFound; }

    std::string answer = std::string(kAnswerSize, '\0');
    double amount = 0;
    std::string card;
    bool numeric = false;
    bool credit = false;       // codes 2 and 3 ask for credit
};

// Sale line ('g') and last receipt ('h').
class CLadogaCommandDispatcher : public ILadogaDispatcher {
public:
    static constexpr size_t kRecordSize = 86;
    static constexpr size_t kLastReceiptSize = 10;
    using ILadogaDispatcher::ILadogaDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;

    std::string record = std::string(kRecordSize, '\0');
    uint16_t number = 0;
    std::string date, time;
    uint8_t byte11 = 0, byte12 = 0;
};

// Goods table rows: read ('|') and write ('}').
class CLadogaOfflineDispatcher : public ILadogaDispatcher {
public:
    static constexpr size_t kRecordSize = 45;
    static constexpr size_t kReadAnswerSize = 42;
    using ILadogaDispatcher::ILadogaDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;

    std::string record = std::string(kRecordSize, '\0');
    std::string item;          // the read answer's first 42 bytes
};

// One row of the register's goods table as read back.
struct LotaItem {
    std::string code;
    std::string name;
    double price = 0;
    double quantity = 0;       // sold since the counters were cleared
    uint8_t department = 0;
};

// The register's last receipt.
struct LotaReceipt {
    unsigned number = 0;
    std::string date;          // 20YYMMDD
    std::string time;          // hhmm
    uint8_t operatorNo = 0;
};

// The link of a register on a serial port. The port belongs to the final device class, which
// declares it as its last member: it stops before anything it calls into goes.
class CLadoga : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 250;
    static constexpr size_t kNameLine = 17;
    static constexpr uint8_t kFrameMark = 0x0F;
    static constexpr uint8_t kAck = 0x00;

    // port: the owner's port, only bound here (it is constructed after this part).
    CLadoga(CSerial& port, bool online, uint8_t address);
    // The port's event time-out for this register.
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // Frames data (at most 250 bytes) in the server's form and writes it.
    virtual bool SendFrame(std::string_view data);
    // A frame the register had begun on the line of the device before (port thread not running).
    void ResumeFrame(const std::string& bytes);
    virtual ILadogaDispatcher* GetDispatcher(uint8_t code);

    int RequestInfo();
    int RegisterSale(uint8_t department, const std::string& code, const std::string& name, bool penny,
                     double quantity, double price, double sum);
    int ReadItem(uint16_t item, LotaItem& out);
    int WriteItem(uint16_t item, const std::string& code, const std::string& name, int64_t price,
                  uint8_t decimals, uint8_t byte);
    // Asks for the last receipt ('h'), which closes the open one.
    int LastReceipt(LotaReceipt& out);
    static const char* GetResultText(int code);

    // The register's factory number (a device keeps it in its conversation).
    virtual std::string FactoryNumber() const;
    // The register answered the last server request (any thread).
    bool Answered() const { return m_answers.Answered(); }
    std::string ShiftDate() const;
    uint16_t ShiftNumber() const;
    // The shift number and date of the register's status answer since the information was last
    // reset (RequestInfo resets it); false while that answer has not come.
    bool AnsweredShift(uint16_t& number, std::string& date) const;
    // The last receipt total the register sent on its own.
    LotaReceipt LastItog() const;

    const bool online;
    const uint8_t address;
    CSerial& port;
    bool statusPending = true;   // under the exchange lock
    bool numberPending = true;

    std::unique_ptr<CLadogaInfoDispatcher> infoDispatcher;
    std::unique_ptr<CLadogaPluDispatcher> pluDispatcher;
    std::unique_ptr<CLadogaHistoryDispatcher> historyDispatcher;
    std::unique_ptr<CLadogaItogDispatcher> itogDispatcher;
    std::unique_ptr<CLadogaClientDispatcher> clientDispatcher;
    std::unique_ptr<CLadogaCommandDispatcher> commandDispatcher;
    std::unique_ptr<CLadogaOfflineDispatcher> offlineDispatcher;

    // Set by the information dispatcher; a number that is not all decimal digits gives "".
    virtual void SetFactoryNumber(const std::string& number);
    void SetShift(uint16_t number, const std::string& date);

protected:
    // The line went quiet (asked: while the question of the register's state or number was out),
    // or the register took its turn back an event time-out after that question without answering
    // it (port thread, exchange lock held).
    virtual void Unanswered(bool /*asked*/) {}

    // The port is open and working, not the virtual one (CSerial::Usable: one whose thread failed
    // is closed by the holder of the device).
    bool LinkUsable();
    // Runs one server request: `prepare` fills the dispatcher's record under the lock.
    int RunExchange(ILadogaDispatcher* dispatcher, const std::function<void()>& prepare);
    // What is held of a frame not yet whole ("" when none) after the port thread took its bytes:
    // the device made next completes it when this device ends in between.
    virtual void KeepFrame(const std::string& /*bytes*/) {}
    // The register sent a whole frame or its poll or grant token (port thread, link lock held).
    virtual void Spoke() {}

    mutable std::mutex m_lock;

private:
    int Exchange(ILadogaDispatcher* dispatcher, const std::function<void()>& prepare);
    void SendToken(uint8_t token);
    bool TakeToken(uint8_t b);
    void HandleFrame();
    void RunOwnMessage(std::string_view data);
    void EndExchange();
    void KeepPartial();

    devkit::CAnswerRecord m_answers;
    // The identity texts have a lock of their own: log lines read them on every thread.
    mutable std::mutex m_identityLock;
    std::string m_factoryNumber;
    std::string m_shiftDate;
    uint16_t m_shiftNumber = 0;
    std::condition_variable m_changed;
    ILadogaDispatcher* m_current = nullptr;
    devkit::CSumFrameReader m_reader;
    bool m_kept = false;   // KeepFrame holds bytes
    bool m_busy = false;
    bool m_request = false;
    bool m_timedOut = false;
    int m_timeouts = 0;
    std::chrono::steady_clock::time_point m_busySince{};
};
