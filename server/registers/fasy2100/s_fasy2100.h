#pragma once
// CSFasy2100 (equipment type 3) and CSFasy1202 (type 6): two online registers on serial lines.
// The register greets, asks for goods and client cards and sends its journal line by line; the
// server answers from the database and stores the journal in history as it comes. No control
// command reaches them beyond the base's defaults.
//
// Everything runs on the port thread with the device's own database connection. The receipt under
// way, its client and the record number stored last are the conversation (Fasy2100State), kept
// under the register id of the greeting: a device made again between two records goes on with
// them, another register greeting on the cable starts afresh. The document's number, operator and
// client are also on its rows, and an announced code is its own row at quantity 0: the one place that
// outlives the server (KnowOpenDocument, KnowAnnouncedCode).
#include <string>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/devkit/row_settle.h"
#include "server/registers/fasy2100/fasy2100.h"

// What sets the two models apart.
struct Fasy2100Model {
    int eqType;
    const char* name;
    const char* logName;
    bool longGreetingId;   // the register's number comes from a long greeting at position 30
};

constexpr Fasy2100Model kFasy2100Model{3, "КСА \"Fasy 2100\"", "Fasy2100", false};
constexpr Fasy2100Model kFasy1202Model{6, "КСА \"Fasy 1202\"", "Fasy1202", true};

class CSFasy2100 : public ICashReg, public CFasy2100 {
public:
    static constexpr int kEqType = 3;

    CSFasy2100(int eqId, const char* sectionId, int penny, uint8_t eqMode,
               const Fasy2100Model& model = kFasy2100Model);
    ~CSFasy2100() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override { return m_model.name; }
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // Who the register is: the id of its greeting (TakeGreeting), which it sends at its start
    // before anything else and the server cannot ask for; until it greets this device, the one
    // that greeted last on its line (BeforeRequest). A greeting without an id is no identity.
    void TakeOver(const LineSeat& seat) override;
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    void BeforeRequest() override;
    CTalkRef<CFasy2100Talk> Talk() override { return m_talk.Now(); }

    // ---- the dispatchers' side (port thread)
    // The register's id from its greeting; the answer is the link's own.
    void TakeGreeting(const std::string& message);
    std::string GoodsAnswer(const std::string& message);
    std::string ClientAnswer(const std::string& message);
    bool StoreRecord(const std::string& record);

    std::string RegisterId();
    void LogError(const std::string& text);

private:
    void KeepFrame(const std::string& bytes) override;
    std::string ClientCard(const std::string& request, std::string& chosen);
    bool NewestOwnOpenRow(const std::string& id, HistoryRecord& row, bool& found);
    bool KnowOpenDocument();
    bool KnowAnnouncedCode();
    bool StoreRow(HistoryRecord& row, int notify);
    std::string Own();
    bool CloseOpenRows();
    bool SettleEarlierReceipt(int receipt);
    bool SaleLine(const std::string& code, uint8_t department, double price, double quantity, int notify = 3);
    bool SaleAfterCode(uint8_t department, double price, double quantity);
    bool ReceiptClose(const std::string& r);
    double Amount(const std::string& text) const;
    double LineSum(double price, double quantity) const;

    const Fasy2100Model& m_model;
    CConversationOf<CFasy2100Talk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven,
                                [this](const std::string& id) { return Format("[%s (%s)]", m_model.logName, id.c_str()); }};

    // Last, so destroyed first: the port's thread has ended before anything it calls goes.
    CSerial m_port{this};
};

// The Fasy 1202: the 2100 object with its own greeting, name and log prefix. It adds no state
// and no override.
class CSFasy1202 final : public CSFasy2100 {
public:
    static constexpr int kEqType = 6;
    CSFasy1202(int eqId, const char* sectionId, int penny, uint8_t eqMode)
        : CSFasy2100(eqId, sectionId, penny, eqMode, kFasy1202Model) {}
};
