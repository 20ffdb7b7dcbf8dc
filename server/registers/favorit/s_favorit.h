#pragma once
// CSFavorit: the Favorit register (equipment type 4) as a device of the server. The register
// works online: it asks for goods and client cards while a receipt is entered and reports every
// receipt step, which the dispatchers answer and store as they come; card payments, the card
// terminal's day report and cancels go to the linked payment terminal on threads the device
// owns. On command the register also works as a fiscal printer: PRINT_TICKET prints the ticket
// table, SERVICE prints X and Z reports and registers cash in and out. SEND_PLU, SEND_CLIENT and
// GET_HISTORY are the base's refusals: the register fetches goods on demand and its sales arrive
// as they happen.
//
// The port thread owns the device's own database connection; command and card threads open
// their own. What the register is in the middle of between its records (the step of a two-step
// goods answer, the open receipt, its client, the goods of the last request, a card payment's
// outcome the register is still to be told and its cheque still to print) is the conversation
// (CFavoritTalk), which the device made next for the row goes on with.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/device/cash_reg.h"
#include "server/registers/favorit/favorit.h"

class CSFavorit;

// The receipt as the port thread sees it between the register's records.
struct FavoritReceipt {
    bool open = false;
    bool clientAttached = false;
    ClientRecord client;
    PluRecord last;            // the goods of the last request, for sale lines sold by code
    double lastQuantity = 1;
};

// A card payment the terminal has answered: what the register is told, and then printed on it.
struct FavoritPayOutcome {
    uint8_t result = kFavPayRefused;
    uint32_t amount = 0;       // as the register asked, echoed in the answer
    uint16_t value = 0;
    bool told = false;         // the register confirmed the frame with the answer
    bool cheque = false;       // text: the terminal's cheque; else the terminal's error, if any
    std::string text;
    int copies = 0;
};

class CFavoritTalk : public IConversation {
public:
    bool Idle() const override;

    devkit::CLockedValue<FavoritReceipt> receipt;
    devkit::CLockedValue<std::optional<FavoritPayOutcome>> payment;
    const std::shared_ptr<CFavoritGoodsSteps> goodsStep = std::make_shared<CFavoritGoodsSteps>();
};

class CSFavoritPluDispatcher : public CFavoritPluDispatcher {
public:
    explicit CSFavoritPluDispatcher(CSFavorit* device);
    int FindPlu(std::string& record) override;

    PluRecord last;          // the last goods found, for sale lines sold by code
    double lastQuantity = 1;

private:
    CSFavorit* m_device;
};

class CSFavoritHistoryDispatcher : public CFavoritHistoryDispatcher {
public:
    explicit CSFavoritHistoryDispatcher(CSFavorit* device);
    bool Dispatch(std::string_view record) override;

private:
    CSFavorit* m_device;
};

class CSFavoritReportDispatcher : public CFavoritReportDispatcher {
public:
    explicit CSFavoritReportDispatcher(CSFavorit* device);
    bool Dispatch(std::string_view record) override;

    uint8_t operatorNo = 0;  // of the last 'P' record

private:
    CSFavorit* m_device;
};

class CSFavoritPaymentDispatcher : public CFavoritPaymentDispatcher {
public:
    explicit CSFavoritPaymentDispatcher(CSFavorit* device);
    bool Dispatch(std::string_view record) override;
    uint8_t Pay() override;
    void Deliver() override;
    bool Known() override;

    std::string clientCode;  // of the receipt the payment belongs to

private:
    CSFavorit* m_device;
};

class CSFavoritCommentDispatcher : public CFavoritCommentDispatcher {
public:
    explicit CSFavoritCommentDispatcher(CSFavorit* device);
    bool Dispatch(std::string_view record) override;

private:
    CSFavorit* m_device;
};

class CSFavorit final : public ICashReg, public CFavorit {
public:
    static constexpr int kEqType = 4;
    // lastError of a failed fiscal command; its text is the failure's log text.
    static constexpr int kErrCommand = 1;

    CSFavorit(int eqId, const char* sectionId, int penny, uint8_t eqMode, int version);
    ~CSFavorit() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;
    void Note(const char* text) override;

    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const std::shared_ptr<IConversation>& talk) override;
    // The port thread's receipt state, from and back to the conversation around one record.
    struct ReceiptScope {
        explicit ReceiptScope(CSFavorit& d);
        ~ReceiptScope();
        CSFavorit& device;
    };

    // Prints a card terminal's cheque (CR LF lines) `copies` times.
    void PrintCheque(const std::string& text, int copies);

    // Port thread, link lock held.
    int Lookup(CSFavoritPluDispatcher& goods, std::string& record);
    bool ParseJournal(std::string_view record);
    bool ParseReport(std::string_view record, uint8_t& operatorNo);
    void AnswerCancel(uint64_t number);
    std::string AttachedClientCode() const;

    // Payment thread.
    uint8_t WorkPayment(double amount, const std::string& clientCode);
    // The outcome in the conversation: the register is told it, then the cheque is printed; left
    // there for the device made next when this one ends first.
    void DeliverPayment();
    std::optional<FavoritPayOutcome> PaymentOutcome() const { return m_talk->payment.Get(); }

private:
    bool Failed(const char* text);
    void LogError(const std::string& text);
    std::string HistoryFactory() const;
    bool Report(uint8_t kind, bool z);
    bool CashOperation(uint8_t kind, double amount);
    bool EnterFiscal();
    void PrintTerminalError(const std::string& error);
    void DropClient();
    bool StoreSale(std::string_view r, uint8_t type, HistoryRecord row);
    bool StorePayment(std::string_view r, uint8_t type, HistoryRecord row);
    bool StoreAdjustment(std::string_view r, uint8_t type, HistoryRecord row);
    bool StoreClose(std::string_view r);
    void CardChequeReport();
    void CancelPayment(int operation, double amount, uint64_t number);

    const bool m_clientCards;
    std::string m_errorText;          // of kErrCommand
    // Receipt state of the port thread.
    bool m_receiptOpen = false;
    bool m_clientAttached = false;
    ClientRecord m_client;
    CConversationOf<CFavoritTalk> m_talk;
    CFavoritWorker m_chequeReport;
    CFavoritWorker m_cancel;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
