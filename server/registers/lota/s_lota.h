#pragma once
// CSLadoga: the Lota register (equipment type 5) as a device of the server. SEND_PLU writes the
// register's goods table, GET_HISTORY reads its per-goods sale counters back into history,
// PRINT_TICKET registers the ticket table's lines and closes the receipt, GET_INFO gives the
// factory number. In online mode the register also asks for goods and clients and reports every
// receipt line and total, which the server dispatchers answer and store as they come.
//
// Command work and the port thread never share a database connection: the device's own
// connection belongs to the port thread (online receipts), every command opens its own.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/devkit/row_settle.h"
#include "server/registers/lota/lota.h"

class CSLadoga;

// The online register's conversation with the server (server/device/conversation.h), kept under
// the register's factory number: the number itself, a frame half received on the line and the
// open receipt (its discount marks, return mode, a cancellation to report, the client). Only the
// port thread changes the receipt, with the exchange lock held.
struct LotaState {
    static constexpr size_t kLineMarks = 42;

    std::string factoryNumber;   // empty while the register has not told it
    std::string frame;
    std::array<uint8_t, kLineMarks> lineMarks{};   // the lines whose discount is stored
    bool returnMode = false;
    bool cancel = false;
    bool receiptOpen = false;
    std::string clientCode;

    bool InTheMiddle() const {
        return !frame.empty() || receiptOpen || returnMode || cancel || !clientCode.empty() ||
               lineMarks != std::array<uint8_t, kLineMarks>{};
    }
};
using CLotaTalk = CTalkOf<LotaState>;

class CSLadogaPluDispatcher : public CLadogaPluDispatcher {
public:
    explicit CSLadogaPluDispatcher(CSLadoga* device);
    int Lookup() override;

private:
    CSLadoga* m_device;
};

class CSLadogaHistoryDispatcher : public CLadogaHistoryDispatcher {
public:
    explicit CSLadogaHistoryDispatcher(CSLadoga* device);
    void Acknowledge(std::string_view data) override;
    bool Dispatch(std::string_view data) override;

private:
    CSLadoga* m_device;
};

class CSLadogaItogDispatcher : public CLadogaItogDispatcher {
public:
    explicit CSLadogaItogDispatcher(CSLadoga* device);
    bool Dispatch(std::string_view data) override;

private:
    CSLadoga* m_device;
};

class CSLadogaClientDispatcher : public CLadogaClientDispatcher {
public:
    explicit CSLadogaClientDispatcher(CSLadoga* device);
    int Lookup() override;

private:
    CSLadoga* m_device;
};

class CSLadoga final : public ICashReg, public CLadoga {
public:
    static constexpr int kEqType = 5;
    static constexpr int kCapacity = 1560;
    static constexpr size_t kLineMarks = LotaState::kLineMarks;

    CSLadoga(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber, uint8_t lockNal);
    ~CSLadoga() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its number, asked (after its state) at its first poll and
    // again when its line moves to another device file.
    void TakeOver(const LineSeat& seat) override;
    void LineChanged(const LineSeat& seat) override;

    void OnError(const char* text) override;
    std::string FactoryNumber() const override { return Talk().Lock()->factoryNumber; }
    // The register's number as its rows carry it, stored and kept to alike.
    std::string Own() const { return m_settle.RowNumber(FactoryNumber()); }
    // The register said its number ("": none that names it): what is kept for it goes on, and
    // what it reported meanwhile is stored.
    void SetFactoryNumber(const std::string& number) override;

    // The data side of the online dispatchers (port thread, exchange lock held).
    int LookupGoods(CLadogaPluDispatcher& goods);
    int LookupClient(CLadogaClientDispatcher& client);
    uint8_t SaleAcknowledgement(std::string_view data) const;
    bool StoreSaleRecord(const CLadogaHistoryDispatcher& record);
    bool StoreReceiptTotal(const CLadogaItogDispatcher& total);
    // Until the register has said who it is, a record it reports on its own (from its code byte)
    // waits, true: it belongs to the conversation its number selects.
    bool HoldUntilAnswered(std::string_view message);

private:
    void KeepFrame(const std::string& bytes) override;
    void Spoke() override { m_talk.Spoke(); }
    void Unanswered(bool asked) override;
    // Stores what was held, in order, on the conversation the register's answer selected.
    void ServeHeld();
    bool Answering() override { return Answered(); }
    bool CheckIdentity();
    // A sale line's code, quantity, price and sum against the register's fields; false (kErrData)
    // when one does not fit.
    bool LineFits(const TicketLineRecord& line);
    bool Fail(int result);
    void LogError(const std::string& text);
    bool WriteGoods(const OfflinePluRecord& plu);
    bool ReadCounters(const OfflinePluRecord& plu);
    CTalkRef<CLotaTalk> Talk() const { return m_talk.Now(); }
    bool StorePayment(const CLadogaItogDispatcher& total, uint8_t paymentType, double amount, const SysTime& when);

    const bool m_lockNalOnline;
    CConversationOf<CLotaTalk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven, [](const std::string& n) { return "[Лота (" + n + ")]"; }};
    // What the register reported before it said who it is, in order (the exchange lock): sale
    // records and receipt totals from their code byte, a client it chose as code 4 + its code.
    std::vector<std::string> m_held;
    bool m_ended = false;   // the device ends: what was held is stored as it is (the exchange lock)
    // Command state.
    std::atomic<bool> m_historyMode{false};
    std::unique_ptr<CSqlManager> m_historySql;  // while GET_HISTORY runs
    // The shift GET_HISTORY replaces, as the register's status told it: its rows' ticket and day.
    std::string m_historyTicket;
    SysTime m_historyDay;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
