#pragma once
// CSBst003: the BST-003-F register (equipment type 29) as a device of the server, and CSBst004
// (47) and CSMtt201 (37), which differ only in name and drop RTS while they send. On-line the
// register asks for goods and reports sales, discounts, payments, closes, annulments and cash
// movements, which are answered and written at once on the port thread; a card payment it asks
// for runs on the linked payment terminal in a worker thread the device owns, and lasts until the
// register has collected its result with a later request. What lives between the register's
// requests (the last reply, the receipt's start and client, a payment until it is collected) is
// the register's conversation, which the device made next for the row takes over: a device that
// ends waits only for the terminal's answer. Off-line SEND_PLU writes the goods table and
// GET_HISTORY reads each goods' sales counter into history.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/device/cash_reg.h"
#include "server/registers/bst003/bst003.h"

class CSBst003;
class CSqlManager;

// The register's conversation with the server: besides the link's last reply, the receipt in
// progress and a card payment from the request that starts it until the register has collected
// its result (or a close or annulment forgot it). The worker that asks the terminal leaves the
// result here, so that a register that comes back on the device made next collects it there.
class CSBst003Talk : public CBst003Talk {
public:
    bool Idle() const override;

    // ---- the receipt
    // True for the first row of a receipt: it is open from now on, without a client.
    bool OpenReceipt();
    void EndReceipt();
    void SetClient(const ClientRecord& c);
    ClientRecord Client() const;

    // ---- the card payment
    // The register has started one and not collected it yet.
    bool PaymentRunning() const;
    // No worker of this conversation is on the terminal.
    bool TerminalFree() const;
    // A payment of `requested` (the register's units) goes to the terminal.
    void StartPayment(int64_t requested);
    // The worker's last act: the terminal's result (0 approved).
    void PaymentEnded(int result);
    // The register collects a payment whose worker has ended: its result and the amount asked.
    bool Collect(int& result, int64_t& requested);
    // A close or annulment: the register no longer waits for the payment.
    void ForgetPayment();

private:
    mutable std::mutex m_lock;
    bool m_receiptOpen = false;
    ClientRecord m_client;
    bool m_running = false;
    bool m_terminalFree = true;
    int m_result = 0;
    int64_t m_requested = 0;
};

class CSBst003RequestDispatcher : public CBst003RequestDispatcher {
public:
    CSBst003RequestDispatcher(CBst003& owner, CSBst003& device) : CBst003RequestDispatcher(owner), m_device(device) {}
    ~CSBst003RequestDispatcher() override;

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
    // The worker of the last payment this device started (port thread). It ends with the
    // terminal's answer, which it leaves in the conversation.
    std::thread m_worker;
};

class CSBst003 : public ICashReg, public CBst003 {
public:
    static constexpr int kEqType = 29;
    static constexpr int kCapacity = 1000;

    CSBst003(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t password, uint8_t netNumber,
             const std::string& factoryNumber);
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
    // The first row of a receipt notifies the linked device and forgets the client.
    void ReceiptStart(bool repeat);

    // The conversation: taken over before the port opens, so the port thread and the workers
    // always see the one in place.
    CSBst003Talk& Talk() override { return *m_talk; }
    std::shared_ptr<CSBst003Talk> SharedTalk() const { return std::static_pointer_cast<CSBst003Talk>(m_talk.Get()); }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const std::shared_ptr<IConversation>& talk) override { m_talk.TakeOver(talk); }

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
    CConversationOf<CSBst003Talk> m_talk;

protected:
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

class CSBst004 final : public CSBst003 {
public:
    static constexpr int kEqType = 47;
    CSBst004(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t password, uint8_t netNumber,
             const std::string& factoryNumber)
        : CSBst003(eqId, sectionId, penny, eqMode, password, netNumber, factoryNumber) {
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
             const std::string& factoryNumber)
        : CSBst003(eqId, sectionId, penny, eqMode, password, netNumber, factoryNumber) {
        rs485 = true;   // RTS drops while a frame goes out
    }
    ~CSMtt201() override { m_port.Close(); }
    std::string GetName() override { return "КСА \"МТТ-201Ф\""; }

protected:
    const char* ShortName() const override { return "МТТ-201Ф"; }
};
