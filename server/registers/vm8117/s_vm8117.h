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
// payment job (devkit::CPassWorker) is the register's request in hand (`requestsInHand`) from the
// dialogue step that starts it to the last message it owes the register (shown, paid, printed,
// let go), the waits for the register's tax-office unit included: a device that ends tells its
// register first, within the table's bound and the stop's deadline. What its line could no longer
// carry (the device ended past its bound) is left in the conversation, and the device made next on
// the same line tells it. The device's own database connection is shared by the hooks and the
// re-read under one lock. The conversation is vm8117::TalkState (vm8117.h).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/pass_worker.h"
#include "server/devkit/row_settle.h"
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

}  // namespace vm8117

class CSVM8117 final : public ICashReg, public vm8117::CKormin {
public:
    // host empty and port 0: the register is on a serial line.
    // options: the row's three options (eqInfo), each on when its field is 1.
    CSVM8117(const vm8117::Model& model, int eqId, const char* sectionId, int penny, uint8_t mode,
             const std::array<bool, 3>& options, bool cashLock, const std::string& host, int port);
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
    bool RefuseDocumentType() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }

    void OnError(const char* text) override;
    std::string DialogueText(int index) const;

    bool BlockMode() const { return m_blockMode.load(); }
    bool PaymentRunning() const { return m_worker.Running(); }
    CConversationOf<vm8117::CTalk>& TalkHold() const override { return m_talk; }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const LineSeat& seat) override;
    void LineChanged(const LineSeat& seat) override;

protected:
    void OnGoodsRequest(std::string& record, bool refund) override;
    void OnReceiptData(const std::string& record80, bool full) override;
    void OnClientRequest(uint8_t kind, std::string& record) override;
    uint8_t OnInteractive(const std::string& record80, bool full, std::string& out16) override;
    void OnClock() override;
    // The link's idle tick: what a payment job of the device before left for this line is told.
    void OnTimeout() override;
    void OnGoodsSearch(uint16_t index, std::string& record) override;
    std::unique_lock<std::mutex> HoldStores() override { return std::unique_lock(m_sqlLock); }
    // Rows another register left open are its own: voided, never closed into this one's receipt.
    void RegisterHeard(const std::string& number, bool askedAgain) override;
    void NamelessHeard() override;

private:
    bool Answering() override { return Answered(); }
    bool Fail(int result, bool log = true);
    bool FactoryFirst();
    bool PrepareRegister(bool money);
    // Clears a register table; results 136 and 144 count as done.
    int ClearFile(uint8_t kind, uint8_t part);
    bool AppendBlock(const std::string& record);
    // Walks the database rows into the register (block mode: into `file`, padded to its blocks).
    bool Walk(bool block, const std::function<bool(CSqlManager&)>& walk, std::string& file);
    // Clears the marks of goods (or clients) a finished file upload put on the register.
    bool ClearMarks(const std::vector<int>& delivered, bool clients = false);
    std::string RoundedBlocks() const;
    void FillGoods(const PluRecord& plu, vm8117::GoodsFields& g, bool withFlags) const;
    // The price a look-up answers: the price to charge, or the goods' own when it has none.
    static double ChargedPrice(const PluRecord& plu);
    int64_t Units(double amount) const;
    // A command's number that is malformed (kErrFormat) or outside its field (kWrongParameters).
    bool Refuse(devkit::Fit fit);
    devkit::Fit FieldUnits(double amount, uint32_t& units) const;
    devkit::Fit LineUnits(const TicketLineRecord& line, uint32_t& units) const;
    bool ReadByMessages();
    bool DownloadHistory();
    // live: a report the register sends as it works (not a record read back).
    void ImportRecord(const std::string& record, bool full, bool reread, bool live = false);
    bool Progress(int done, int total);

    // ---- payment dialogue
    uint8_t StartJob(vm8117::PaymentJob job);
    uint8_t OnPaymentRecord(const vm8117::ReceiptRecord& r);
    uint8_t OnNumberEntered(const vm8117::ReceiptRecord& r, std::string& out16);
    // The job writes what it owes the register into `talk`, the conversation it started on.
    void RunJob(const vm8117::PaymentJob& job, vm8117::CTalk& talk);
    // The jobs that only talk to the register (credit, refusal, comment); false for the others.
    bool RunRegisterJob(const vm8117::PaymentJob& job);
    // The register waits for a code the cashier entered instead of a payment: kept, job ends.
    bool TakesEnteredCode(const vm8117::PaymentJob& job, const std::string& local, vm8117::CTalk& talk);
    // The job up to the payment device's answer; then what the register is still to get, if any.
    std::optional<vm8117::JobRest> AskPaymentDevice(const vm8117::PaymentJob& job, vm8117::CTalk& talk);
    vm8117::JobRest RestAfter(const vm8117::PaymentJob& job, const devkit::CardPayment& p);
    // What the register is shown and paid after the payment device's success.
    void AddAfterPayment(const vm8117::PaymentJob& job, bool hasSlip, std::vector<vm8117::RegisterStep>& steps);
    void AddSlip(const std::string& slip, int copies, std::vector<vm8117::RegisterStep>& steps) const;
    void AddZReport(std::vector<vm8117::RegisterStep>& steps) const;
    vm8117::RegisterStep ShowStep(int left, const std::string& right) const;
    vm8117::RegisterStep ShowStep(int left, int right) const { return ShowStep(left, DialogueText(right)); }
    // Tells the register the rest in the conversation, in order, each message taken off once sent;
    // what a closed line could not carry stays for the device made next.
    void TellRest(vm8117::CTalk& talk);
    // Whether a message the register's unit refused is sent again: up to the repeats' limit, and at
    // the process's stop only while the stop leaves time to tell the register the rest.
    bool SendAgain(const vm8117::RegisterStep& step) const;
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

    // The register (as its rows carry its number) now on the line goes on with the client of its
    // receipt that was open when the device was made, if its conversation has none.
    void OpenClientHeard(const std::string& rowNumber);

    // The hooks' and the re-read's use of the device's connection and receipt state.
    std::mutex m_sqlLock;
    // The client of each register's receipt open when the device was made, by the register's
    // number as its rows carry it ("": the rows without a number); each taken once, by its register.
    std::mutex m_openClientsLock;
    std::map<std::string, std::string> m_openClients;
    vm8117::CReceiptImport m_import;
    // A handle: what it changes is under the shelf's and its own locks.
    mutable CConversationOf<vm8117::CTalk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven, [this](const std::string& n) {
        return "[" + std::string(m_model.eqType == 41 ? "ВМ 8117" : "ВМ 8119") + " (" + n + ")]";
    }};

    std::unique_ptr<devkit::IOnlinePayment> m_service;
    devkit::CPassWorker m_worker{"[ВМ 8117]"};

    // Last, so destroyed first: their threads have ended before anything they call goes.
    CSerial m_port;
    CServerSocket m_socket;
};

// CSVM8119: the same register with its own name, widths and texts (type 51).
using CSVM8119 = CSVM8117;
