#pragma once
// CSBst003: the BST-003-F register (equipment type 29) as a device of the server, and CSBst004
// (47) and CSMtt201 (37), which differ only in name and drop RTS while they send. On-line the
// register asks for goods and reports sales, discounts, payments, closes, annulments and cash
// movements, which are answered and written at once on the port thread; a card payment it asks
// for runs on the linked payment terminal in a worker thread the device owns, and lasts until the
// register has collected its result with a later request. What lives between the register's
// requests (the last reply, the receipt's start and client, a payment until it is collected) is
// the register's conversation (Bst003State), which the device made next on its line takes over.
// The worker holds the device until the register has collected the result on this device's line
// (bounded, and only while that line works): a device that ends (a deleted row, a moved port, the
// stop) still tells its own register, and only what a dead line could not carry is left to the
// device made next. Off-line SEND_PLU writes the goods table and
// GET_HISTORY reads each goods' sales counter into history.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/devkit/row_settle.h"
#include "server/devkit/pass_worker.h"
#include "server/registers/bst003/bst003.h"

class CSBst003;
class CSqlManager;

class CSBst003RequestDispatcher : public CBst003RequestDispatcher {
public:
    CSBst003RequestDispatcher(CBst003& owner, CSBst003& device) : CBst003RequestDispatcher(owner), m_device(device) {}

    int OnRequest80(bool repeat, uint32_t amount, uint16_t, const Bst003Stamp& s, uint16_t doc, uint16_t) override;
    int OnRequest81(bool repeat, uint32_t amount, uint16_t, const Bst003Stamp& s, uint16_t doc, uint16_t) override;
    int OnRequest129(bool repeat, int64_t quantity, const std::string& code, uint8_t op, std::string& goods,
                     uint8_t* flag, std::string* value, bool cancel) override;
    int OnRequest128(bool repeat, int64_t quantity, uint32_t price, uint8_t department, uint8_t op, uint8_t,
                     bool cancel) override;
    int OnRequest131(bool repeat, int operation, int64_t amount, uint8_t op, const std::string* code,
                     std::string* client, bool cancel) override;
    int OnRequest135(bool repeat, int kind, int64_t amount, uint8_t op, uint8_t* card, std::string* paid) override;
    int OnRequest144(bool repeat, const Bst003Stamp& s, uint16_t ticket, uint16_t, std::string*) override;
    int OnRequest145(bool repeat, const Bst003Stamp& s, uint16_t, uint16_t) override;

private:
    int Cash(bool repeat, double amount, const Bst003Stamp& s, uint16_t doc);
    // Starts the worker that asks the terminal for `requested`; 0, or the answer that refuses.
    int StartWorker(int64_t requested);

    CSBst003& m_device;
    // Port thread: the register's card request went on in a payment asked on another row, which
    // its conversation already held. When the device's conversation is no longer that one (the two
    // lines turned out to be two registers), no terminal was asked for the request: it is refused,
    // so that the register asks again.
    std::optional<std::weak_ptr<IConversation>> m_joined;
};

class CSBst003 : public ICashReg, public CBst003 {
public:
    static constexpr int kEqType = 29;
    static constexpr int kCapacity = 1000;

    CSBst003(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t password, uint8_t netNumber,
             double roundingUnit);
    ~CSBst003() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }
    void OnError(const char* text) override;

    double Money(int64_t units) const { return penny ? double(units) / 100.0 : double(units); }
    double RoundingUnit() const { return m_roundingUnit; }
    // Every request that writes a receipt's rows: what another register left is settled first. The
    // first row of a receipt notifies the linked device and forgets the client.
    void ReceiptStart(bool repeat);
    // The close or annulment: the receipt and a payment the register started end with it.
    void EndReceipt();
    void ForgetPayment();
    // Starts the worker that asks the linked terminal for a card payment of `requested` (the
    // register's units) holding `inHand` for the whole of it: it leaves the terminal's result in
    // the conversation and waits for the register to collect it. False when no thread could be
    // started.
    bool StartPayment(CWorkGate::Pass inHand, int64_t requested);
    // The register collected the payment, or it was forgotten: the worker waits no more.
    void PaymentSettled();

    // The conversation: taken over before the port opens, so the port thread and the workers
    // always see the one in place.
    CTalkRef<CBst003Talk> Talk() override { return m_talk.Now(); }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its factory number, in the answer to the information request
    // (18): on-line the device asks it at its start, and again after its line moved to another
    // device file; what is kept for the register (the last reply, the receipt, a payment) is its
    // own only once it has said it. Off-line the register asks nothing and its number is read only
    // by a command.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    // Port thread: the register on the line said who it is.
    void Identified(const std::string& factory) override;
    bool Awaiting() override { return online && !m_talk.Heard(); }
    void Spoke() override { m_talk.Spoke(); }
    // Its register asks another amount than an approval owed (CConversationOf::PartFromOwed).
    bool PartFromOwed() { return m_talk.PartFromOwed(); }
    // The register's number as its rows carry it.
    std::string Own();

protected:
    virtual const char* ShortName() const { return "БСТ-003-Ф"; }

private:
    bool Answering() override { return Answered(); }
    bool Fail(int result);
    bool WriteGoods(const OfflinePluRecord& plu);
    bool ReadCounter(const OfflinePluRecord& plu);

    std::atomic<bool> m_loadMode{true};
    double m_roundingUnit = 0.01;
    std::unique_ptr<CSqlManager> m_historySql;   // while GET_HISTORY runs
    CConversationOf<CBst003Talk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven,
                                [this](const std::string& n) { return Format("[%s (%s)]", ShortName(), n.c_str()); }};
    // A card payment's worker; joined before the rest of the device goes.
    devkit::CPassWorker m_payment{"[БСТ-003-Ф]"};
    // Wakes the worker that waits for the register to collect (PaymentSettled, a line failure).
    std::mutex m_settleLock;
    std::condition_variable m_settled;

protected:
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

class CSBst004 final : public CSBst003 {
public:
    static constexpr int kEqType = 47;
    CSBst004(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t password, uint8_t netNumber,
             double roundingUnit)
        : CSBst003(eqId, sectionId, penny, eqMode, password, netNumber, roundingUnit) {
        rs485 = true;   // RTS drops while a frame goes out
    }
    ~CSBst004() override { m_port.Close(); }
    std::string GetName() override { return "КСА \"БСТ-004-Ф\""; }

protected:
    const char* ShortName() const override { return "БСТ-004-Ф"; }
};

class CSMtt201 final : public CSBst003 {
public:
    static constexpr int kEqType = 37;
    CSMtt201(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t password, uint8_t netNumber,
             double roundingUnit)
        : CSBst003(eqId, sectionId, penny, eqMode, password, netNumber, roundingUnit) {
        rs485 = true;   // RTS drops while a frame goes out
    }
    ~CSMtt201() override { m_port.Close(); }
    std::string GetName() override { return "КСА \"МТТ-201Ф\""; }

protected:
    const char* ShortName() const override { return "МТТ-201Ф"; }
};
