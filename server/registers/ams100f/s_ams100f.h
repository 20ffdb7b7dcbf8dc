#pragma once
// CSAms100F: the AMS-100F register (equipment type 11) as a device of the server. The register
// asks for goods, reports sales, closed receipts and cancellations; the server-side dispatchers
// answer from the database and store the history as it happens. PRINT_TICKET drives a receipt
// of the ticket table through the register's keys. What the register is in the middle of between
// its messages (the goods a sale needs, the receipt begun) is its conversation (Ams100State).
#include <atomic>
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/row_settle.h"
#include "server/registers/ams100f/ams100f.h"

class CSAms100F;

class CSAms100PluDispatcher : public CAms100PluDispatcher {
public:
    explicit CSAms100PluDispatcher(CSAms100F* device);
    bool FindPlu(int refund) override;

private:
    CSAms100F* m_device;
};

class CSAms100HistoryDispatcher : public CAms100HistoryDispatcher {
public:
    explicit CSAms100HistoryDispatcher(CSAms100F* device);
    void OnSale(unsigned number, uint8_t documentType, uint8_t department, int refund, int amount,
                const std::string& code, double quantity) override;
    void OnReceiptClosed(unsigned number, int byteD, int paymentFlag, uint8_t discountFlag, uint8_t operatorNo,
                         int amountA, int amountB) override;

private:
    CSAms100F* m_device;
};

class CSAms100CancelDispatcher : public CAms100CancelDispatcher {
public:
    explicit CSAms100CancelDispatcher(CSAms100F* device);
    void OnCancel(uint8_t documentType) override;

private:
    CSAms100F* m_device;
};

class CSAms100F final : public ICashReg, public CAms100F {
public:
    static constexpr int kEqType = 11;
    // Errors of this device (texts in GetErrorText).
    enum : int { kErrDiscount = 1, kErrZeroSum = 2, kErrPrint = 3, kErrNoLink = 4 };

    CSAms100F(int eqId, const char* sectionId, int penny, uint8_t eqMode, int netNumber, int version);
    ~CSAms100F() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its factory number and second identity, read from its memory
    // before the first poll (again after its line moved to another device file): what is kept for
    // it goes on only then.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    CConversationOf<CAms100Talk>& TalkHold() override { return m_talk; }

    // The data side of the dispatchers (port thread).
    bool FindPlu(CAms100PluDispatcher& goods, int refund);
    void OnSale(unsigned number, uint8_t documentType, uint8_t department, int refund, int amount,
                const std::string& code, double quantity);
    void OnReceiptClosed(unsigned number, int paymentFlag, uint8_t discountFlag, uint8_t operatorNo, int amountA,
                         int amountB);
    void OnCancel(uint8_t documentType);
    // Rows another register left open are its own: voided, never taken into this one's receipt.
    void RegisterHeard(const std::string& who) override;

private:
    std::string LogPrefix();
    bool Keys(const char* keys, size_t length);
    bool NoLink();
    bool LineFits(const TicketLineRecord& line);   // the register did not answer: lastError kErrNoLink, false
    bool FinishReceipt();
    void AbandonReceipt();
    // The register's number as its rows carry it, stored and kept to alike.
    std::string Own();

    devkit::CReceiptJournal m_journal{*this, [this] { return Own(); }};
    // The register's conversation, handed to the device made next on its line once the register
    // there is read to be the same.
    CConversationOf<CAms100Talk> m_talk;
    devkit::CRowSettle m_settle{*this, RowNumber, [this](const std::string&) { return LogPrefix(); }};
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{&exchange, EventTimeoutMs()};
};
