#pragma once
// CSVM8117: the VM 8117 (type 41) and VM 8119 (type 51) registers as devices of the server, over
// a serial line or the network (UDP messages, TCP block transfers in block mode).
//
// SEND_PLU and SEND_CLIENT load the register's tables one record a message, or in block mode as
// one file; GET_HISTORY re-reads the register's receipt records (four a message, or the whole
// file in block mode), deleting what the server already holds of each period it gets again, so
// nothing is imported twice. While it works the register asks for goods, clients and goods by
// price, reports each receipt step (stored at once) and asks what to do at payment steps (card
// payments through the linked terminal, online payments through the payment service).
//
// Threads: the link's receiving thread runs the hooks; commands run on control threads; the
// clock thread and the payment job are the link's and the device's own, joined when it goes. A
// payment job is the register's request in hand (`requestsInHand`) until the payment device has
// answered (or, asking none, until it ends); what the register is then still to get (shown, paid,
// printed, let go) is sent one message in hand at a time. The device's own database connection is shared by the hooks and the
// re-read under one lock. The client the register asked for, the payment number the cashier
// entered for the next payment and the messages a payment job still owes the register are the
// conversation (vm8117::CTalk): a device made again meanwhile goes on with them.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/devkit/locked_value.h"
#include "server/registers/vm8117/receipt_import.h"
#include "server/registers/vm8117/vm8117.h"

namespace devkit {
class IOnlinePayment;
struct CardPayment;
}

namespace vm8117 {

// What tells the two models apart.
struct Model {
    int eqType;
    const char* name;
    const char* logPrefix;
    uint8_t lineWidth;
    uint8_t columnWidth;
    const std::array<const char*, 23>* dialogue;
};
const Model& ModelOf(int eqType);

// The payment job of one dialogue step.
struct PaymentJob {
    std::string text;            // at most 20 characters, or "REPEAT"
    double amount = 0;
    int code = 0;
    bool viaService = false;
    uint32_t annulled = 0;
};

// A message the register is still to get once the payment device has answered.
struct RegisterStep {
    explicit RegisterStep(std::string m, std::string f = {}, bool unit = false, long wait = 0)
        : message(std::move(m)), failure(std::move(f)), untilUnitFree(unit), timeoutMs(wait) {}

    std::string message;
    std::string failure;           // logged after the result when it fails; empty: not logged
    bool untilUnitFree = false;    // sent again while the register's tax-office unit is busy
    long timeoutMs = 0;            // 0: the link's own wait
    long busyRepeats = 0;
};

// What a payment job owes the register after the payment device's answer: its messages in order,
// then (a day close through the payment service) the same job on the linked terminal.
struct JobRest {
    std::vector<RegisterStep> steps;
    std::optional<PaymentJob> then;
};

// What the register is in the middle of past one message: the client it asked for last (until the
// payment step of its receipt), the payment number the cashier entered for the next payment, and
// what a payment job still owes it (sent once, by whichever device serves the register).
class CTalk : public IConversation {
public:
    bool Idle() const override { return !storedClient.Get() && pendingPaymentId.Get() == 0 && !rest.Get(); }

    devkit::CLockedValue<std::optional<ClientRecord>> storedClient;
    devkit::CLockedValue<uint64_t> pendingPaymentId;
    devkit::CLockedValue<std::optional<JobRest>> rest;
};

}  // namespace vm8117

class CSVM8117 final : public ICashReg, public vm8117::CKormin {
public:
    // host empty and port 0: the register is on a serial line.
    CSVM8117(const vm8117::Model& model, int eqId, const char* sectionId, int penny, uint8_t mode,
             const std::string& eqInfo, bool cashLock, const std::string& host, int port);
    ~CSVM8117() override;

    CSerial* GetSerial() override { return Network() ? nullptr : &m_port; }
    CServerSocket* GetServerSocket() override { return Network() ? &m_socket : nullptr; }
    std::string GetName() override { return m_model.name; }
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool SendClient(const OfflineClientRecord& client) override;
    bool LoadClients(bool markedOnly) override;
    bool ReadHistory() override;
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }

    void OnError(const char* text) override;
    std::string DialogueText(int index) const;

    bool BlockMode() const { return m_blockMode.load(); }
    bool PaymentRunning() const { return m_jobRunning.load(); }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const std::shared_ptr<IConversation>& talk) override { m_talk.TakeOver(talk); }

protected:
    void OnGoodsRequest(std::string& record, bool refund) override;
    void OnReceiptData(const std::string& record80, bool full) override;
    void OnClientRequest(uint8_t kind, std::string& record) override;
    uint8_t OnInteractive(const std::string& record80, bool full, std::string& out16) override;
    void OnClock() override;
    // The link's idle tick: a payment job's rest that the device before left is carried on.
    void OnTimeout() override;
    void OnGoodsSearch(uint16_t index, std::string& record) override;

private:
    bool Answering() override { return Answered(); }
    bool Fail(int result, bool log = true);
    bool FactoryFirst();
    bool PrepareRegister(bool money);
    std::string FactoryText() const;
    // Clears a register table; results 136 and 144 count as done.
    int ClearFile(uint8_t kind, uint8_t part);
    bool AppendBlock(const std::string& record);
    // Walks the database rows into the register (block mode: into `file`, padded to its blocks).
    bool Walk(bool block, const std::function<bool(CSqlManager&)>& walk, std::string& file);
    // Clears the marks of goods (or clients) a finished file upload put on the register.
    bool ClearMarks(const std::vector<int>& delivered, bool clients = false);
    std::string RoundedBlocks() const;
    void FillGoods(const PluRecord& plu, vm8117::GoodsFields& g, bool withFlags) const;
    int64_t Units(double amount) const;
    bool ReadByMessages();
    bool DownloadHistory();
    void ImportRecord(const std::string& record, bool full, bool reread);
    bool Progress(int done, int total);

    // ---- payment dialogue
    uint8_t StartJob(vm8117::PaymentJob job);
    // The job thread runs `work` (false: one runs, the device ends, or no thread could be made).
    bool StartJobThread(std::function<void()> work);
    uint8_t OnPaymentRecord(const vm8117::ReceiptRecord& r);
    uint8_t OnNumberEntered(const vm8117::ReceiptRecord& r, std::string& out16);
    void RunJob(const vm8117::PaymentJob& job, CWorkGate::Pass& inHand);
    // The jobs that only talk to the register (credit, refusal, comment); false for the others.
    bool RunRegisterJob(const vm8117::PaymentJob& job);
    // The register waits for a code the cashier entered instead of a payment: kept, job ends.
    bool TakesEnteredCode(const vm8117::PaymentJob& job, const std::string& local);
    // The job up to the payment device's answer; then what the register is still to get, if any.
    std::optional<vm8117::JobRest> AskPaymentDevice(const vm8117::PaymentJob& job);
    vm8117::JobRest RestAfter(const vm8117::PaymentJob& job, const devkit::CardPayment& p);
    // What the register is shown and paid after the payment device's success.
    void AddAfterPayment(const vm8117::PaymentJob& job, bool hasSlip, std::vector<vm8117::RegisterStep>& steps);
    void AddSlip(const std::string& slip, int copies, std::vector<vm8117::RegisterStep>& steps) const;
    void AddZReport(std::vector<vm8117::RegisterStep>& steps) const;
    vm8117::RegisterStep ShowStep(int left, const std::string& right) const;
    vm8117::RegisterStep ShowStep(int left, int right) const { return ShowStep(left, DialogueText(right)); }
    // Sends the rest in the conversation, one message in hand at a time, while this device serves
    // the register.
    void CarryOnRest(CWorkGate::Pass held = {});
    void Show(int left, int right);
    void Show(int left, const std::string& right);
    bool HasTerminal() const { return paymTermId != 0; }
    bool HasService() const { return m_service != nullptr; }

    const vm8117::Model& m_model;
    bool m_option1 = false, m_option2 = false;
    std::atomic<bool> m_blockMode{false};
    const bool m_cashLock;
    std::atomic<bool> m_reread{false};
    std::string m_block;                     // the file of a block-mode load
    bool m_blockOpen = false;

    // The hooks' and the re-read's use of the device's connection and receipt state.
    std::mutex m_sqlLock;
    vm8117::CReceiptImport m_import;
    CConversationOf<vm8117::CTalk> m_talk;

    std::unique_ptr<devkit::IOnlinePayment> m_service;
    std::mutex m_jobLock;
    std::thread m_jobThread;
    std::atomic<bool> m_jobRunning{false};
    std::atomic<bool> m_stopping{false};

    // Last, so destroyed first: their threads have ended before anything they call goes.
    CSerial m_port;
    CServerSocket m_socket;
};

// CSVM8119: the same register with its own name, widths and texts (type 51).
using CSVM8119 = CSVM8117;
