#pragma once
// CSPos6200: the Fasy Pos6200 register (equipment type 1) as a device of the server, and
// CSFasy2200 (type 15), the same register object with the differences of its model table.
//
// SEND_PLU and GET_HISTORY ride as pending commands on the register's next interactive answer:
// the register then pulls goods records (B81) that the command thread hands over one at a time,
// or reports its per-goods counters (C04). PRINT_TICKET and the SERVICE reports are fiscal
// commands (fiscal-printer mode). While a cashier works, the dispatchers answer goods and client
// look-ups, store the electronic journal (C01) in history, hand receipt lines to up to three
// linked printers and card payments to the linked payment terminal on a payment thread.
//
// Database: the port thread (dispatchers) uses the device's own connection; every command opens
// its own. Works: a card operation and the linked printers' documents run on workers of the
// device (devkit::CPassWorker), each holding the device's pass for the whole of it (a card
// operation until its last text is on the register, a document until it is printed), so that a
// device that ends finishes them first, on its own line. The device joins them (after the port's
// thread) before any of its state goes.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/device_event.h"
#include "server/devkit/pass_worker.h"
#include "server/devkit/row_settle.h"
#include "server/registers/pos6200/pos6200.h"

// What sets the models of the family apart.
struct Pos6200Model {
    int eqType;
    const char* name;
    const char* logName;
    const char* threadPrefix;   // of what a work throws
    bool cutCheque;        // a card cheque ends with a cut, else with seven line feeds
    bool goodsDiscount;    // the goods answer carries the discount
    bool saleDiscountKeys; // B14 types the discount of the goods just sold
};

constexpr Pos6200Model kPos6200Model{1, "КСА \"Fasy Pos6200\"", "Pos6200", "[Pos6200]", true, true, false};
constexpr Pos6200Model kFasy2200Model{15, "КСА \"Fasy 2200\"", "Fasy2200", "[Fasy2200]", false, false, true};

// One card operation for the payment work; kDeliverOnly brings the outcome the conversation keeps.
struct Pos6200PaymentJob {
    static constexpr int kDeliverOnly = -1;
    int operation = 0;
    double amount = 0;  // for the terminal (a sale's rounded to the step)
    std::string text;   // at most 20 characters
    double asked = 0;   // the amount as the register asked it: a request said again has the same
};

constexpr size_t kPos6200Printers = 3;

// What the journal (C01) keeps from record to record.
struct Pos6200Journal {
    std::string key;   // of the last record stored
    int operatorId = 0;
    int document = 0;
    bool defaultDocument = false;
    std::array<bool, kPos6200Printers> printerUsed{};
    std::string clientCode;
};

// A card operation's outcome that the register has not taken whole: the texts still to go (in
// order) and the request they answer.
struct Pos6200Outcome {
    int operation = 0;
    double asked = 0;
    std::string text;
    std::vector<std::string> texts;
    bool lineFailed = false;   // the line failed under them: only the request said again brings them
    int eqId = 0;              // the row whose operation it is
};

// The register's conversation past one message (conversation.h): the client attached from B03 to
// B18, the journal's state from record to record, the card-cheque flag (the amount of the approved
// payment, until the register repeats that payment or ends the receipt), a card operation's outcome
// not yet on the register, the linked printers whose documents are due, the greetings counted
// towards the next clock question, whether a card operation's work runs for the register (on this
// device or on one that ended), and the register's identity from its greeting, which every device
// made on the line waits for before it goes on with the rest.
struct Pos6200State {
    std::optional<ClientRecord> client;
    Pos6200Journal journal;
    std::optional<double> cardCheque;
    std::optional<Pos6200Outcome> outcome;
    std::array<bool, kPos6200Printers> printersDue{};
    int hellos = 0;
    bool paying = false;
    std::string identity;

    bool InTheMiddle() const;
    // An approved sale the register has not taken.
    std::optional<OwedApproval> Owed() const {
        if (!outcome || !cardCheque) return std::nullopt;
        return OwedApproval{outcome->asked, outcome->eqId};
    }
    // A copy for another register than the one whose card operation this is: the operation, its
    // outcome and the flag that answers its repeat stay out.
    void PartPayment() {
        outcome.reset();
        cardCheque.reset();
        paying = false;
    }
};
using CPos6200Talk = CTalkOf<Pos6200State>;

class CSPos6200 : public ICashReg, public CPos6200 {
public:
    static constexpr int kEqType = 1;
    static constexpr int kCapacity = 30000;
    static constexpr size_t kPrinters = kPos6200Printers;

    // The linked printers of eqInfo in its order: eqId and department filter of each.
    using LinkedPrinters = std::array<int, 2 * kPrinters>;
    CSPos6200(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber,
              const LinkedPrinters& printers, const Pos6200Model& model = kPos6200Model);
    ~CSPos6200() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override { return m_model.name; }
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }
    void OnError(const char* text) override;

    static const char* ResultText(int result);
    void LogError(const std::string& text);
    const Pos6200Model& Model() const { return m_model; }

    // ---- the dispatchers' side (port thread)
    std::string GoodsProgramAnswer();
    std::string GoodsReportAnswer(std::string_view payload);
    std::string GoodsAnswer(std::string_view payload);
    std::string CustomerAnswer(std::string_view payload);
    std::string EndTicketAnswer();
    std::string PaymentAnswer(std::string_view payload);
    std::string TerminalDayAnswer();
    std::string FunctionAnswer(std::string_view payload);
    std::string SaleDiscountAnswer(std::string_view payload);
    std::string HelloAnswer();
    // The discount of found goods, or the attached client's where the goods take one.
    double GoodsDiscount(const PluRecord& plu) const;
    // The register's number from its last greeting on this line, for its rows and the log.
    std::string RegisterIdentity() const;
    // The register's number as its rows carry it, stored and kept to alike.
    std::string Own() const;
    // A number a record gives, in the form the rows carry (blanks or zeros: none).
    std::string RowNumberOf(const std::string& given) const { return m_settle.RowNumber(given); }
    // Before a journal record's rows are stored (CRowSettle::BeforeRows).
    void SettleBeforeRows();
    // The register begins a receipt: one of its own still open is one it left
    // (CRowSettle::LeftBehind). False: the database refused it.
    bool SettleLeftReceipt();
    CTalkRef<CPos6200Talk> Talk() const { return m_talk.Now(); }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by the number in its greeting, which every device asks for at its
    // start (and again after its line moved to another device file): what is kept for it is its own
    // only once it has greeted.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    bool Awaiting() const override { return !m_talk.Heard(); }
    void Spoke() override { m_talk.Spoke(); }

    // Linked printers of the journal.
    int PrinterId(size_t i) const { return m_printerIds[i]; }
    int PrinterFilter(size_t i) const { return m_printerFilters[i]; }
    // The document of printer i is due: its printing starts (port thread).
    void SignalPrinter(size_t i);

    // Port thread, after each quiet period: what the conversation holds for this register that
    // no work brings yet (an outcome the device before could not bring, documents due).
    void OnTimeout() override;

private:
    enum class Asked { Started, Busy, Failed };

    bool Answering() override { return Answered(); }
    bool Fail(int result);
    int Command(const std::string& text);
    // A card operation's work runs for this register (on this device or on the one before).
    bool PaymentRuns() const;
    // A card operation the register asks for: the outcome kept for the same request said again
    // is brought to it; any other request drops that outcome and asks the terminal.
    Asked AskPayment(Pos6200PaymentJob job);
    // Starts the work of a card operation: it holds the device's pass until the register has its
    // outcome (or the line can carry no more), so a device that ends tells its own register. The
    // works write into the conversation they started on (`talk`), the register's, whatever the
    // device talks on later.
    bool StartPayment(Pos6200PaymentJob job);
    // Asks the terminal and leaves the texts of its outcome in the conversation.
    void RunPayment(CPos6200Talk& talk, const Pos6200PaymentJob& job);
    // Brings the outcome's texts to the register, one at a time.
    void Deliver(CPos6200Talk& talk);
    void StartPrinting();
    void PrintDue(CPos6200Talk& talk);
    int64_t Units(double amount) const;
    // A command's number that is malformed (kErrFormat) or does not fit its field (kErrData).
    bool Refuse(devkit::Fit fit);
    // A sum of a fiscal command: 32 bits, from `lo`.
    devkit::Fit CommandUnits(double amount, int64_t lo) const;
    devkit::Fit LineFits(const TicketLineRecord& line) const;

    const Pos6200Model& m_model;
    int m_result = 0;
    double m_receiptTotal = 0;
    const uint8_t m_roundingStep;

    // SEND_PLU: the command thread hands records to B81 one at a time.
    devkit::CDeviceEvent m_recordConsumed{true};
    devkit::CDeviceEvent m_recordReady{true};
    std::atomic<bool> m_finished{true};
    std::atomic<bool> m_loading{false};
    std::mutex m_recordLock;
    std::optional<OfflinePluRecord> m_record;
    // GET_HISTORY
    devkit::CDeviceEvent m_historyDone{true};

    // Linked printers.
    std::array<int, kPrinters> m_printerIds{};
    std::array<int, kPrinters> m_printerFilters{};

    std::atomic<bool> m_stopping{false};
    CConversationOf<CPos6200Talk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven,
                                [this](const std::string& n) { return Format("[%s (%s)]", m_model.logName, n.c_str()); }};
    // Card operations, one at a time; the linked printers' documents.
    devkit::CPassWorker m_payment;
    devkit::CPassWorker m_printing;

    // Last, so destroyed first; the destructor closes it before anything else stops.
    CSerial m_port{this, EventTimeoutMs()};
};

// The Fasy 2200: the Pos6200 object with its own model. It adds no state and no override, so
// the base's destructor ends every thread before any part goes.
class CSFasy2200 final : public CSPos6200 {
public:
    static constexpr int kEqType = 15;
    CSFasy2200(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber,
               const LinkedPrinters& printers)
        : CSPos6200(eqId, sectionId, penny, eqMode, netNumber, printers, kFasy2200Model) {}
};
