#pragma once
// The Favorit register link (CFavorit) and its record dispatchers.
//
// Either side asks for the line with DLE ENQ when it has something to say; the other grants it
// with DLE ACK, takes one frame (DLE STX, records with DLE doubled, DLE ETX, XOR of the record
// bytes), confirms it with DLE ACK (or rejects it with DLE NAK) and the sender ends with DLE EOT.
// A frame holds records of 9, 17 or 33 bytes: the first byte b (3, 7, 15) gives the length
// 2b + 3, the second is the register's letter or the server's command.
//
// Records from the register go to the dispatcher of their letter; the answers the dispatchers
// build are collected in one outgoing frame, which goes when the register ends its turn. Which
// register's conversation a record belongs to is known only once the register has said who it is
// (its identity record, asked for while its factory number is unknown): until then its records
// wait, in order, and the question goes out at once; an error record and the identity itself are
// taken as they come. A register that names none, or not within a bound, is served as one without
// a past, and asked again at every silence. The
// fiscal commands of the server (receipt lines, payments, reports, texts) travel the same way:
// a command thread places its records and waits until the register has taken them (and, for
// lines and payments, until it has reported what it did).
//
// Dispatchers see a record with two bytes in front of it, so the record's first byte is at index
// 2 and its letter at index 3, as the register's documentation counts.
//
// One mutex guards the link's state and the dispatchers' data. The port thread holds it while it
// handles what arrived and its time-outs (the dispatchers' hooks run under it); a command holds it
// only to place its records and to read the result. What the register is in the middle of between
// its records (the step of a two-step goods answer, the receipt, the operator, a card payment) is
// the owner's conversation (FavoritState), which the link reaches through Talk(); its lock is
// taken after the link's, never the other way round. The owner runs a card payment on a worker of
// its own that holds the device's pass until the register is told and the cheque printed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/work_gate.h"
#include "server/device/conversation.h"
#include "server/devkit/device_event.h"
#include "server/devkit/serial_link.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"

class CFavorit;

enum FavoritControl : uint8_t {
    kFavStx = 0x02,
    kFavEtx = 0x03,
    kFavEot = 0x04,
    kFavEnq = 0x05,
    kFavAck = 0x06,
    kFavDle = 0x10,
    kFavNak = 0x15,
};

// Letters of the register's records (bit 7 may be set on any of them).
enum FavoritLetter : uint8_t {
    kFavSales = 'A',
    kFavGoods = 'B',
    kFavErrorC = 'C',
    kFavComment = 'D',
    kFavIdentity = 'E',
    kFavErrorO = 'O',
    kFavQuantity = '@',   // the quantity record that may follow a goods request
    kFavErrorPay = 0x7F,
};

// The server's command codes; the register's extended variant has bit 7 set.
enum FavoritCommand : uint8_t {
    kFavCmdGoods = 0x02,
    kFavCmdNoGoods = 0x03,
    kFavCmdIdentity = 0x05,
    kFavCmdStart = 8,
    kFavCmdReport = 9,
    kFavCmdText = 10,
    kFavCmdLine = 11,
    kFavCmdDiscount = 12,
    kFavCmdPayment = 13,
    kFavCmdCash = 14,
    kFavCmdFinish = 15,
    kFavCmdPaymentBusy = 0x31,
    kFavCmdPaymentDone = 0x32,
};

constexpr uint8_t kFavExtendedBit = 0x80;
// Record sizes by their first byte.
constexpr size_t kFavShort = 9, kFavMiddle = 17, kFavLong = 33;
// Bytes in front of a record as the dispatchers see it.
constexpr size_t kFavLead = 2;
constexpr size_t kFavTextLine = 16;
constexpr size_t kFavTextLines = 7;
constexpr size_t kFavMaxText = kFavTextLine * kFavTextLines;

// Results of the goods hook.
enum FavoritLookup : int { kFavFound = 0, kFavRefused = 1, kFavFoundNoSale = 2, kFavNameOnly = 3 };
// Results of the payment hook, as the register is told.
enum FavoritPayResult : uint8_t { kFavPayRunning = 0, kFavPayConfirmed = 1, kFavPayRefused = 2 };

// Record length for a first byte; 0 when it is not a record's.
size_t FavoritRecordLength(uint8_t first);
// The frame of `records`: DLE STX, the records with DLE doubled, DLE ETX, XOR of the records.
std::string FavoritFrame(std::string_view records);
// Text for the register: capitals (Latin and Cyrillic), Cyrillic in its OEM place, control
// characters as blanks.
std::string FavoritText(std::string_view text);
// Decimal digits of BCD bytes, least significant byte first, leading zeros dropped.
std::string FavoritBcdText(std::string_view bytes);

class IFavoritDispatcher {
public:
    explicit IFavoritDispatcher(CFavorit* owner) : owner(owner) {}
    virtual ~IFavoritDispatcher() = default;
    IFavoritDispatcher(const IFavoritDispatcher&) = delete;
    IFavoritDispatcher& operator=(const IFavoritDispatcher&) = delete;
    // The record with its two lead bytes; true when taken.
    virtual bool Dispatch(std::string_view record) { return !record.empty(); }
    // Appends the dispatcher's records to the outgoing frame.
    virtual void GetReply() {}

    CFavorit* owner;
};

// 'E': the register's identity in two parts.
class CFavoritInfoDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    bool Dispatch(std::string_view record) override;
    void GetReply() override;

private:
    bool m_unnamed = false;   // the record just read named no register
};

// 'A': the register's journal; a card payment among its records goes to the payment dispatcher.
class CFavoritHistoryDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    bool Dispatch(std::string_view record) override;
};

// 'P', 'Q', 'S', 'T', 'U', ']': reports and cash documents.
class CFavoritReportDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    bool Dispatch(std::string_view record) override;
};

// 'D': a payment number the register wants cancelled.
class CFavoritCommentDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    bool Dispatch(std::string_view record) override;

    uint64_t number = 0;   // 48 bits
};

// 'C', 'O', 0x7F: the register refused something.
class CFavoritErrorDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    bool Dispatch(std::string_view record) override;
    // The text of an error record; nullptr for a code without one.
    static const char* ErrorText(uint8_t letter, uint8_t code);
};

// What the register is told of its card payment: running, or the result with the amount and
// value it answers.
struct FavoritPayReply {
    uint8_t result = kFavPayRunning;
    uint32_t amount = 0;
    uint16_t value = 0;
};

// Card payments: the owner asks the terminal on a worker of its own; the register is told the
// state on every time-out of the link.
class CFavoritPaymentDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    bool Dispatch(std::string_view record) override;
    void GetReply() override;
    // The register asks for a payment (link lock held): the owner starts it, or answers it from
    // what it keeps of the same request.
    virtual void Asked(uint32_t, uint16_t) { result = kFavPayRefused; }
    // What the register is told now (link lock held).
    virtual FavoritPayReply Reply() { return {result, amount, value}; }

    // The last request, and a result given without the terminal (a refusal).
    uint32_t amount = 0;
    uint16_t value = 0;
    uint8_t result = kFavPayRunning;
};

// A goods answer in two steps (the quantity, then on the register's next request the goods with
// their discount): what the second step sends, kept between the requests. It outlives the link
// (the device's conversation holds it), so a device made between the steps goes on with step 2.
struct FavoritGoodsStep {
    std::string code;
    double quantity = 1;
    uint8_t quantityFormat = 0;
    int64_t price = 0;
    int64_t discount = 0;
    int result = kFavRefused;
    std::string record;
};

// The receipt as the port thread sees it between the register's records.
struct FavoritReceipt {
    bool open = false;
    bool clientAttached = false;
    ClientRecord client;
    PluRecord last;            // the goods of the last request, for sale lines sold by code
    double lastQuantity = 1;
};

// A card payment the register asked for and the terminal has not answered yet.
struct FavoritPayAsked {
    uint32_t amount = 0;       // as the register asked, echoed in the answer
    uint16_t value = 0;
    std::string clientCode;    // of the receipt the payment belongs to
    bool started = false;      // a work asks the terminal
};

// A card payment the terminal has answered: what the register is told, and then printed on it.
struct FavoritPayOutcome {
    uint8_t result = kFavPayRefused;
    uint32_t amount = 0;
    uint16_t value = 0;
    double money = 0;          // the amount the terminal was asked
    int eqId = 0;              // the row whose payment it is
    bool told = false;         // the register confirmed the frame with the answer
    bool cheque = false;       // text: the terminal's cheque; else the terminal's error, if any
    std::string text;
    int copies = 0;
};

// A payment cancel the register asked for ('D').
struct FavoritCancel {
    int operation = 0;
    double amount = 0;
    uint64_t number = 0;
};

// The register's conversation past one record (server/device/conversation.h), and its identity,
// which every device made on the line asks again before it goes on with the rest.
struct FavoritState {
    std::string factoryNumber;   // 14, from the identity record
    std::string identity2;       // "20" and 6, from the second identity record
    std::optional<FavoritGoodsStep> goodsStep;
    FavoritReceipt receipt;
    uint8_t operatorNo = 0;    // of the last 'P' record, for cash documents
    std::optional<FavoritPayAsked> asked;
    std::optional<FavoritPayOutcome> outcome;
    // Works the device that took their record could not start (it was ending).
    bool chequeReportDue = false;
    std::optional<FavoritCancel> cancelDue;
    bool paying = false;       // a payment's work runs for the register (here or on a device that ended)

    bool InTheMiddle() const;
    // An approval the register was not told.
    std::optional<OwedApproval> Owed() const;
    // A copy for another register than the one whose payment this is: the payment stays out.
    void PartPayment();
};
using CFavoritTalk = CTalkOf<FavoritState>;

// 'B': goods and client cards asked for while a receipt is entered.
class CFavoritPluDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    bool Dispatch(std::string_view record) override;
    void GetReply() override;
    // Fills `record` (33 bytes, bytes 2 to 31 are the hook's), price and discount.
    virtual int FindPlu(std::string&) { return kFavRefused; }

    std::string code;
    double quantity = 1;
    uint8_t quantityFormat = 0;
    int64_t price = 0;        // the goods record's price
    int64_t discount = 0;     // the discount of a sale the server enters itself

private:
    // The second step goes out next (the conversation held the first).
    void KeepStep();
    bool m_step = false;      // this request is the second step
    int m_result = kFavRefused;
    std::string m_record;
};

// The server's fiscal commands.
class CFavoritFRegDispatcher : public IFavoritDispatcher {
public:
    using IFavoritDispatcher::IFavoritDispatcher;
    void GetReply() override;

    uint8_t command = 0;      // without the extended bit
    uint8_t value1 = 0, value2 = 0;
    int64_t amount = 0;
    std::string text;         // already in the register's characters
    bool cut = false;
    // The receipt line under way: what the register's goods request gets.
    std::string lineCode;
    double lineQuantity = 1;
    double lineSum = 0;
};

// The link of a Favorit register on a serial port. The port belongs to the final device class,
// which declares it as its last member.
class CFavorit : public ISerialEvents {
public:
    static constexpr size_t kMaxRx = 290;
    static constexpr size_t kOutLimit = 240;
    static constexpr int kRetries = 3;
    static constexpr int kPollsToFail = 3;
    static constexpr int kFailuresToForget = 6;

    // requests: the owner's gate of the register's requests in hand, held by the threads that
    // serve them (the owner ends them through it).
    CFavorit(CSerial& port, CWorkGate& requests, bool extended);
    ~CFavorit() override;
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // Fiscal commands (command threads and card threads); true when the register took them.
    bool StartDocument();
    bool FinishDocument();
    bool SendAmount(uint8_t kind, double amount, uint8_t command = kFavCmdPayment);
    bool SendText(const std::string& text, bool cut);
    bool SendReport(uint8_t kind, uint8_t variant);
    bool SendLine(const std::string& code, double quantity, double sum, uint8_t kind);
    bool SendDiscount(uint8_t kind, double amount);

    // The command code as this register wants it.
    uint8_t Code(uint8_t command) const { return extended ? uint8_t(command | kFavExtendedBit) : command; }
    // Appends records to the outgoing frame (link lock held).
    void AddOut(std::string_view records);
    size_t OutLength() const { return m_out.size(); }
    // The register's identity (in the conversation); any thread.
    std::string FactoryText() const;
    std::string Identity2() const;
    void SetFactory(const std::string& text);
    void SetIdentity2(const std::string& text);
    bool FiscalActive() const { return m_fiscalActive; }
    // The register stopped answering (or the exchange failed, or the port failed) and has not
    // been heard since; not under the link lock.
    bool LineFailed() const;
    // The port failed (a hang-up, a read or write error); any thread, the link lock held or not.
    void PortFailed();
    bool PaymentBusy() const { return m_paymentBusy; }
    bool OutPending() const;
    // Ends every wait of the link at once (the device is going).
    void Stopping();
    bool IsStopping() const { return m_stopping; }

    // The register counts in kopecks (the penny flag): the command variants with bit 7.
    const bool extended;
    CSerial& port;
    CWorkGate& requests;

    std::unique_ptr<CFavoritInfoDispatcher> infoDispatcher;
    std::unique_ptr<CFavoritPluDispatcher> pluDispatcher;
    std::unique_ptr<CFavoritHistoryDispatcher> historyDispatcher;
    std::unique_ptr<CFavoritReportDispatcher> reportDispatcher;
    std::unique_ptr<CFavoritPaymentDispatcher> paymentDispatcher;
    std::unique_ptr<CFavoritCommentDispatcher> commentDispatcher;
    std::unique_ptr<CFavoritErrorDispatcher> errorDispatcher;
    std::unique_ptr<CFavoritFRegDispatcher> fregDispatcher;
    // The register's conversation: the owning device's (it overrides this), else the link's own.
    virtual CTalkRef<CFavoritTalk> Talk() const { return CTalkRef<CFavoritTalk>(m_ownTalk); }

    // State the dispatchers change (link lock held).
    bool failed = false;
    bool currentCommand = false;
    // The register refused or the exchange failed; a command under way fails.
    void SetFailed();
    void SetPaymentBusy(bool busy) { m_paymentBusy = busy; }
    // The payment's answer is in the outgoing frame: the payment is no longer busy once the
    // register confirms that frame (link lock held).
    void AnswerOut();
    // A payment's worker: waits while the register works its line until `told` (checked under the
    // link lock) holds; false when the line failed or the device ended first.
    bool WaitWhileLinkWorks(const std::function<bool()>& told);
    // A text for the owner's log that tells of no failure of the link.
    virtual void Note(const char*) {}
    // The register said who it is, before its factory number is kept; empty: it named none (link
    // lock held; no talk lock).
    virtual void Identified(const std::string&) {}
    // The register sent a well-formed frame or control pair (link lock held; no talk lock).
    virtual void Spoke() {}
    // The register has said who it is to this link, or has been taken as one without a number:
    // until then what it reports waits for it (link lock held, or any thread). The owner's
    // conversation decides; the link alone goes by the factory number.
    virtual bool Heard() const { return !FactoryText().empty(); }
    // The register may have changed on the line: who it is is asked again (link lock held).
    virtual void ForgetRegister();
    // The register confirmed the frame with its payment's answer (link lock held).
    virtual void PaymentTold() {}
    // Each time-out of the link, before its turn (link lock held): the owner starts what its
    // conversation holds for this register and no work brings yet.
    virtual void OnQuiet(bool linkWorks) { (void)linkWorks; }
    void ClearFiscal() { m_fiscalActive = false; }
    void Changed() { m_changed.notify_all(); }

protected:
    bool LinkUsable() { return !m_stopping && devkit::SerialUsable(port); }
    // Places one fiscal command and waits for its end. `record`: also wait for the register's
    // report of it.
    bool RunCommand(uint8_t command, bool needFiscal, bool waitRecord, const std::function<void()>& prepare);

    mutable std::mutex m_lock;

private:
    void Put(std::string_view bytes);
    void Control(uint8_t b);
    // The server's turn on the line has ended (its DLE EOT sent); m_lock held.
    void TurnEnded();
    void HandleFrame();
    void ReadRecords(std::string_view data);
    IFavoritDispatcher* DispatcherOf(uint8_t letter) const;
    // A record with its lead bytes to its dispatcher, and the dispatcher's answer out.
    void Serve(const std::string& record);
    // Keeps a record that needs the register's conversation while the register has not said who
    // it is; false when it is served now.
    bool Hold(uint8_t letter, const std::string& record);
    void ServeHeld();
    // Records that waited past the bound for the register's identity are served without it.
    void ServeIfIdentityLate();
    void Fail();
    void ClearOut();

    std::condition_variable m_changed;
    devkit::CDeviceEvent m_idle{true};
    std::string m_out;
    bool m_fiscalOut = false;   // m_out holds a fiscal command's records
    std::string m_rx;
    bool m_inFrame = false, m_dleSeen = false, m_etxSeen = false;
    bool m_sent = false;
    bool m_asked = false;       // DLE ENQ sent, the grant not yet come
    int m_retries = 0;
    int m_polls = 0;
    int m_failures = 0;
    bool m_stopped = false;
    std::atomic<bool> m_fiscalActive{false};
    bool m_paymentBusy = false;
    bool m_answerOut = false;   // m_out holds the payment's final answer
    bool m_commandError = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_portFailed{false};
    // What the register reported before it said who it is, in order, since when, and a pass of the
    // requests in hand: a device that ends meanwhile lets them be served first.
    std::vector<std::string> m_held;
    std::chrono::steady_clock::time_point m_heldSince;
    CWorkGate::Pass m_heldPass;
    mutable CFavoritTalk m_ownTalk;
};
