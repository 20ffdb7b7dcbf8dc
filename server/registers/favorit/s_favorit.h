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
// The port thread owns the device's own database connection; command and card works open their
// own. What the register is in the middle of between its records (the step of a two-step goods
// answer, the open receipt, its client, the goods of the last request, the operator, a card
// payment asked or answered and not yet told, its cheque still to print) is the conversation
// (FavoritState in favorit.h), which the device made next on its line goes on with once the register
// has said its factory number and it is the same register (another one starts afresh). The card works
// (payment, the terminal's day report, a cancel) each run on a devkit::CPassWorker that holds the
// device's pass for the whole of it, so a device that ends tells and prints first, on its own
// line; only what a failed line could not carry is left to the device made next.
#include <memory>
#include <optional>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/pass_worker.h"
#include "server/devkit/row_settle.h"
#include "server/registers/favorit/favorit.h"

class CSFavorit;

class CSFavoritPluDispatcher : public CFavoritPluDispatcher {
public:
    explicit CSFavoritPluDispatcher(CSFavorit* device);
    int FindPlu(std::string& record) override;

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

private:
    CSFavorit* m_device;
};

class CSFavoritPaymentDispatcher : public CFavoritPaymentDispatcher {
public:
    explicit CSFavoritPaymentDispatcher(CSFavorit* device);
    void Asked(uint32_t amount, uint16_t value) override;
    FavoritPayReply Reply() override;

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
    // The register says who it is by its factory number (command 5), which the device asks at its
    // first silence, at once when a record comes first, and again after its line moved to another
    // device file or the register stayed away: what is kept for it is its own only once it has said
    // it, and what it reports meanwhile waits for it (the link holds it).
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    CTalkRef<CFavoritTalk> Talk() const override { return m_talk.Now(); }
    // Port thread: a register the device did not know voids the receipt another left open.
    void Identified(const std::string& factory) override;
    bool Heard() const override { return m_talk.Heard(); }
    void Spoke() override { m_talk.Spoke(); }
    void ForgetRegister() override { m_talk.Forget(); }

    // Prints a card terminal's cheque (CR LF lines) `copies` times; true when printed whole.
    bool PrintCheque(const std::string& text, int copies);

    // Port thread, link lock held.
    int Lookup(CSFavoritPluDispatcher& goods, std::string& record);
    bool ParseJournal(std::string_view record);
    bool ParseReport(std::string_view record);
    void AnswerCancel(uint64_t number);
    void PaymentAsked(uint32_t amount, uint16_t value);
    FavoritPayReply PaymentReply(uint8_t result, uint32_t amount, uint16_t value);
    void PaymentTold() override;
    void OnQuiet(bool linkWorks) override;

private:
    bool Failed(const char* text);
    void LogError(const std::string& text);
    // The factory number for history rows: of the register whose conversation `talk` is.
    static std::string HistoryFactory(const CFavoritTalk& talk);
    std::string HistoryFactory() const { return HistoryFactory(*Talk()); }
    // The last 10 characters of a factory number: what a history row holds of it.
    static std::string RowFactory(const std::string& factory);
    bool Report(uint8_t kind, bool z);
    // units: the amount in the register's units, held against its field already.
    bool CashOperation(uint8_t kind, double units);
    // A command's number that is malformed (kErrFormat) or does not fit its field (kErrData).
    bool Refuse(devkit::Fit fit);
    devkit::Fit AmountFits(double amount) const;
    devkit::Fit LineFits(const TicketLineRecord& line) const;
    bool EnterFiscal();
    bool PrintTerminalError(const std::string& error);
    bool StoreSale(std::string_view r, uint8_t type, HistoryRecord row, const FavoritReceipt& receipt);
    bool StorePayment(std::string_view r, uint8_t type, HistoryRecord row);
    bool StoreAdjustment(std::string_view r, uint8_t type, HistoryRecord row, const FavoritReceipt& receipt);
    bool StoreClose(std::string_view r, const FavoritReceipt& receipt);
    void SpendCredit(const FavoritReceipt& receipt, double summa);
    // A payment's work for this register runs (on this device or on the one before).
    bool PaymentRuns() const;
    // Starts the work of the payment asked, or of an outcome the register is still to get: it holds
    // the device's pass until the register is told and the cheque printed. The works write into the
    // conversation they started on (`talk`), the register's, whatever the device talks on later.
    bool StartPayment();
    void PayAsked(CFavoritTalk& talk);
    // The outcome in the conversation: the register is told it, then the cheque is printed.
    void DeliverPayment(CFavoritTalk& talk);
    void StartChequeReport();
    void CardChequeReport();
    void StartCancel();
    void CancelPayment(const FavoritCancel& cancel);
    // The printing of a work failed: true when the line or the device's end cut it (it is left to
    // be printed whole), false when the register refused it.
    bool PrintCut() const;

    const bool m_clientCards;
    std::string m_errorText;          // of kErrCommand
    CConversationOf<CFavoritTalk> m_talk;
    // The register's payment request went on in a payment its conversation already held (link
    // lock): when the device's conversation is no longer that one (it was another register's), the
    // request is refused, so that the register asks again.
    std::optional<std::weak_ptr<IConversation>> m_joinedPayment;
    devkit::CRowSettle m_settle{*this, RowFactory, [](const std::string& n) { return "[Фаворит (" + n + ")]"; }};
    devkit::CPassWorker m_payment{"[Фаворит]"};
    devkit::CPassWorker m_chequeReport{"[Фаворит]"};
    devkit::CPassWorker m_cancel{"[Фаворит]"};
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
