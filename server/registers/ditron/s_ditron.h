#pragma once
// CSDitron: the Ditron registers (equipment types 22 EU200CS and 60 Ditron 258) as devices of the
// server. The register asks for goods by code ('F') and sends its journal record by record ('Y'),
// on its own while the cashier works and on request during GET_HISTORY; the server answers and
// turns the records into history. SEND_PLU writes the device's goods into the register; GET_INFO
// gives its factory number. The 258 takes names in code page 1251 as they are. What the register
// told of itself and the receipt under way (operator, client) are the conversation (DitronState):
// a device made again between two records goes on with them once the register has said its
// factory number and is the one the conversation is with.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/row_settle.h"
#include "server/registers/ditron/ditron.h"

class CSDitron;

class CSDitronFDispatcher : public CDitronFDispatcher {
public:
    explicit CSDitronFDispatcher(CSDitron* device);
    void OnGoods(const std::string& code, int64_t quantity, bool text) override;
private:
    CSDitron* m_device;
};

class CSDitronYDispatcher : public CDitronYDispatcher {
public:
    explicit CSDitronYDispatcher(CSDitron* device);
    void Dispatch(std::string_view record) override;

private:
    CSDitron* m_device;
};

// One class for both models (the catalogue's CSDitron258 is this class with its flag): no
// subclass can change the object's virtual table while its port thread still runs.
class CSDitron final : public ICashReg, public CDitron {
public:
    static constexpr int kTypeEu200 = 22, kType258 = 60;

    CSDitron(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool model258);
    ~CSDitron() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its factory number ('T'), asked at the device's start and
    // again after its line moved to another device file: what is kept for it goes on only then.
    void TakeOver(const LineSeat& seat) override;
    void LineChanged(const LineSeat& seat) override;
    CTalkRef<CDitronTalk> Talk() override { return m_talk.Now(); }
    // Port thread, link lock held: a register the device did not know voids what another one left
    // open on the row.
    RegisterOnLine Identified(const std::string& number) override;
    bool StillHeard() override { return m_talk.Heard(); }
    void Spoke() override { m_talk.Spoke(); }

    // Hooks (port thread, link lock held).
    void AnswerGoods(const std::string& code, int64_t quantity, bool text);
    void StoreRecord(std::string_view r);

    const bool model258;

private:
    std::string Own();
    bool Answering() override { return Answered(); }
    // "[Ditron EU200CS (number)]" or "[Ditron 258 (number)]", the family's log lines start with.
    std::string LogPrefix(const std::string& number) const;
    // The numbering the register last on the line announced (a device before heard it).
    void TakeLineNumbering();
    bool Fail(int code);
    double Money(uint64_t units) const { return penny ? double(units) / 100 : double(units); }
    // A signed amount: a first byte whose high nibble is D makes it negative.
    double SignedAmount(std::string_view field) const;
    void InsertRow(HistoryRecord& row, int notice);
    void StoreSale(std::string_view r, double s, const DitronLayout& layout);
    void StoreDiscount(std::string_view r, uint8_t kind, double s, const DitronLayout& layout);
    void StoreClose(std::string_view r, const DitronLayout& layout);
    void StorePayment(std::string_view r, const DitronLayout& layout);

    CConversationOf<CDitronTalk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven, [this](const std::string& n) { return LogPrefix(n); }};

    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
