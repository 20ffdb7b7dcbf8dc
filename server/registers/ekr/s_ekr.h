#pragma once
// CSEkr3102: the EKR registers (equipment types 2 BelEKR 3102, 7 EKR 3110, 62 EKR 2102) as devices
// of the server. They work online: the register asks for every scanned code (goods, or a client
// card beginning with 9999) and reports cancels, annulments, receipt discounts, entered prices
// and receipt closes; the hooks answer from the database and write history as it happens. No
// command beyond the register defaults is taken. The open receipt and its client belong to the
// conversation (EkrState), kept under the register's hello: a device made again goes on with it,
// another register saying hello on the line starts afresh.
#include <atomic>
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/row_settle.h"
#include "server/registers/ekr/ekr.h"
#include "server/sql/sql_records.h"

enum class EkrModel { Bel3102, Ekr3110, Ekr2102 };

class CSEkr3102;

class CSEkr31020902Dispatcher : public C0902Dispatcher {
public:
    explicit CSEkr31020902Dispatcher(CSEkr3102* device);
    void Dispatch(std::string_view message) override;
private:
    CSEkr3102* m_device;
};

class CSEkr31020A01Dispatcher : public C0A01Dispatcher {
public:
    explicit CSEkr31020A01Dispatcher(CSEkr3102* device);
    uint8_t FindPlu(const std::string& code, int64_t quantity, uint8_t kind, EkrGoods& goods) override;
private:
    CSEkr3102* m_device;
};

class CSEkr31020A03Dispatcher : public C0A03Dispatcher {
public:
    explicit CSEkr31020A03Dispatcher(CSEkr3102* device);
    void Dispatch(std::string_view message) override;
private:
    CSEkr3102* m_device;
};

class CSEkr31020A04Dispatcher : public C0A04Dispatcher {
public:
    explicit CSEkr31020A04Dispatcher(CSEkr3102* device);
    void Dispatch(std::string_view message) override;
private:
    CSEkr3102* m_device;
};

class CSEkr31020A05Dispatcher : public C0A05Dispatcher {
public:
    explicit CSEkr31020A05Dispatcher(CSEkr3102* device);
    void Dispatch(std::string_view message) override;
private:
    CSEkr3102* m_device;
};

class CSEkr31020A07Dispatcher : public C0A07Dispatcher {
public:
    explicit CSEkr31020A07Dispatcher(CSEkr3102* device);
    void Dispatch(std::string_view message) override;
private:
    CSEkr3102* m_device;
};

class CSEkr31020A08Dispatcher : public C0A08Dispatcher {
public:
    explicit CSEkr31020A08Dispatcher(CSEkr3102* device);
    void OnSale(const std::string& code, int64_t value, uint8_t department, uint8_t kind) override;
private:
    CSEkr3102* m_device;
};

// One class for the three models (the catalogue's CSEkr2102 and CSEkr3110 are this class with
// their model): what differs is set by the constructor, and no subclass can change the object's
// virtual table while its port thread still runs.
class CSEkr3102 final : public ICashReg, public CEkr3102 {
public:
    static constexpr int kTypeBel3102 = 2, kType3110 = 7, kType2102 = 62;

    // rounding: receipt totals are rounded to tens.
    CSEkr3102(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber, int version,
              EkrModel model, bool rounding);
    ~CSEkr3102() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    void OnError(const char* text) override;
    // How its log lines of the register `number` begin.
    std::string LogPrefix(const std::string& number) const;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // Who the register is: the factory and register number of its hello (Identified), which it
    // sends at its start and the server cannot ask for; until it says hello to this device, the
    // register heard last on its line (BeforeMessage). A hello without either is no identity.
    void TakeOver(const LineSeat& seat) override;
    void LineChanged(const LineSeat& seat) override;
    void Identified(const std::string& factory, const std::string& number) override;
    // Until then, when the line's last register is not known either (the server started again),
    // the register whose receipt was open on the row last: a register that started since would
    // have said hello, and its hello ends its own receipt.
    void BeforeMessage() override;
    std::optional<std::string> AnswerOwed() override;
    bool AnswerOwedByRows() override;
    CTalkRef<CEkrTalk> Talk() override { return m_talk.Now(); }
    CTalkRef<CEkrTalk> LineTalk() override;

    // Hooks (port thread).
    void OnHello();
    uint8_t Lookup(const std::string& code, int64_t quantity, uint8_t kind, EkrGoods& goods);
    void OnItemCancel();
    void OnAnnul();
    void OnReceiptDiscount(const std::string& data);
    void OnReceiptClose(const std::string& data);
    void SetItemPrice(const std::string& code, int64_t price, uint8_t department);

    const EkrModel model;

private:
    bool Usable() const;
    // The register's number as its rows carry it, stored and kept to alike: its receipt statements
    // act on its own open rows alone (a numbered one's never on those without a number), never on
    // what another register left.
    std::string Own();
    // The register's newest row on the device (of the receipt statements' rows); false without one.
    bool NewestOwnRow(const std::string& own, HistoryRecord& row);
    // What a hook reads of the receipt is what the conversation held when it began (only the port
    // thread changes it); what it changes goes to the conversation at once.
    bool ClientKnown(const EkrReceipt& r) const;
    bool CreditOn(const EkrReceipt& r) const;
    double Money(double v) const;
    double Tens(double v) const;
    // Register amounts in whole units to money.
    double Amount(double units) const { return penny || dialect ? units / 100 : units; }
    HistoryRecord Row(const EkrReceipt& r);
    // An item's sums as its rows take them, signed: the item, its discount and its total.
    struct ItemSums {
        double sum = 0, discount = 0, total = 0;
    };
    // The answer for goods `p` at `q` with the client of `r`, and the item's sums; false when a value
    // does not fit its field of the answer.
    bool PriceItem(const PluRecord& p, double q, const EkrReceipt& r, EkrGoods& goods, ItemSums& sums);
    // The row of the last item while it is the last ("+"); false without one or when it cannot be read.
    bool LastItem(const std::string& own, TicketRowRecord& last);
    // The answer the last item's rows were written with, `p` being their goods, as the goods and the
    // rows' client are now; false when the rows are priced otherwise (a price entered since, or the
    // goods changed).
    bool AnswerOfLastItem(const PluRecord& p, const TicketRowRecord& last, EkrGoods& goods);
    // The row's newest history row is an open receipt discount.
    bool NewestIsReceiptDiscount(const std::string& own);
    // The answer the newest rows tell the register waits for (AnswerOwed); `item`: a goods answer.
    std::optional<std::string> OwedByRows(const std::string& own, bool& item);
    uint8_t RefuseItem(const EkrReceipt& r, double q, const std::string& plu, double credit);
    // Gives the client's credit back (or takes it, for a negative amount).
    void CreditBack(const EkrReceipt& r, double amount);

    const bool dialect;   // the EKR 2102's way of sending amounts and dates
    bool m_rounding = false;
    int32_t m_clientCards = 0;
    CConversationOf<CEkrTalk> m_talk;
    // The row's device before this one (in this process) sat on another line: the register here is
    // not the one whose messages the row's open rows hold (its port moved).
    std::atomic<bool> m_otherLine{false};
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven, [this](const std::string& n) { return LogPrefix(n); }};
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port;
};
