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
// its own. Threads: the printer thread and the payment thread belong to the device, which ends
// and joins them (after the port's thread) before any of its state goes. Each holds the device's
// pass for the register's request it serves (a card operation until its last text is on the
// register, a document's printing until it is printed), so that a device that ends finishes it
// first.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/devkit/device_event.h"
#include "server/devkit/locked_value.h"
#include "server/registers/pos6200/pos6200.h"

// What sets the models of the family apart.
struct Pos6200Model {
    int eqType;
    const char* name;
    const char* logName;
    bool cutCheque;        // a card cheque ends with a cut, else with seven line feeds
    bool goodsDiscount;    // the goods answer carries the discount
    bool saleDiscountKeys; // B14 types the discount of the goods just sold
};

constexpr Pos6200Model kPos6200Model{1, "КСА \"Fasy Pos6200\"", "Pos6200", true, true, false};
constexpr Pos6200Model kFasy2200Model{15, "КСА \"Fasy 2200\"", "Fasy2200", false, false, true};

// One card operation for the payment thread; kDeliverOnly brings what an earlier one left.
struct Pos6200PaymentJob {
    static constexpr int kDeliverOnly = -1;
    int operation = 0;
    double amount = 0;
    std::string text;   // at most 20 characters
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

// The register's conversation past one message: the client attached from B03 to B18, the
// journal's header, the card-cheque flag from an approved card payment to the next B17 or B18,
// and the texts of a card operation's outcome that the register has not taken yet (in order).
class CPos6200Talk : public IConversation {
public:
    bool Idle() const override;

    devkit::CLockedValue<std::optional<ClientRecord>> client;
    devkit::CLockedValue<Pos6200Journal> journal;
    devkit::CLockedValue<bool> cardCheque;

    // The outcome of one card operation (replaces what was left of an earlier one).
    void SetTexts(std::vector<std::string> texts);
    // The next text for the register, if any.
    std::optional<std::string> NextText() const;
    // The register took `text`: it leaves the front (unless a newer outcome replaced it).
    void TextTaken(const std::string& text);
    void DropTexts();
    bool TextsWaiting() const;

private:
    mutable std::mutex m_lock;   // the texts
    std::vector<std::string> m_texts;
};

class CSPos6200 : public ICashReg, public CPos6200 {
public:
    static constexpr int kEqType = 1;
    static constexpr int kCapacity = 30000;
    static constexpr size_t kPrinters = kPos6200Printers;

    CSPos6200(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber,
              const std::string& eqInfo, const Pos6200Model& model = kPos6200Model);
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
    CPos6200Talk& Talk() const { return *m_talk; }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const std::shared_ptr<IConversation>& talk) override { m_talk.TakeOver(talk); }

    // Linked printers of the journal.
    int PrinterId(size_t i) const { return m_printerIds[i]; }
    int PrinterFilter(size_t i) const { return m_printerFilters[i]; }
    void SignalPrinter(size_t i);

private:
    bool Answering() override { return Answered(); }
    bool Fail(int result);
    int Command(const std::string& text);
    // A card operation runs, or the outcome of the last one is not on the register yet.
    bool PaymentBusy() const;
    bool StartPayment(Pos6200PaymentJob job);
    void PaymentThread(Pos6200PaymentJob job, CWorkGate::Pass inHand);
    // Asks the terminal and leaves the texts of its outcome in the conversation.
    void RunPayment(const Pos6200PaymentJob& job);
    // Brings the conversation's texts to the register, one at a time.
    void Deliver();
    void PrinterThread();
    int64_t Units(double amount) const;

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

    // Linked printers and their thread.
    std::array<int, kPrinters> m_printerIds{};
    std::array<int, kPrinters> m_printerFilters{};
    std::mutex m_printerLock;
    std::condition_variable m_printerWake;
    std::array<bool, kPrinters> m_printerSignalled{};
    std::array<CWorkGate::Pass, kPrinters> m_printerInHand;   // a signalled document until printed
    bool m_stop = false;   // under m_printerLock
    std::thread m_printerThread;

    // Card payments: one at a time.
    std::mutex m_paymentLock;
    std::thread m_paymentThread;
    std::atomic<bool> m_paymentRunning{false};
    std::atomic<bool> m_stopping{false};
    int m_hellos = 0;   // port thread
    CConversationOf<CPos6200Talk> m_talk;

    // Last, so destroyed first; the destructor closes it before anything else stops.
    CSerial m_port{this, EventTimeoutMs()};
};

// The Fasy 2200: the Pos6200 object with its own model. It adds no state and no override, so
// the base's destructor ends every thread before any part goes.
class CSFasy2200 final : public CSPos6200 {
public:
    static constexpr int kEqType = 15;
    CSFasy2200(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber,
               const std::string& eqInfo)
        : CSPos6200(eqId, sectionId, penny, eqMode, netNumber, eqInfo, kFasy2200Model) {}
};
