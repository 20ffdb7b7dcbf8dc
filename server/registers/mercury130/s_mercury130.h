#pragma once
// CSMercury130 and CSMerkury112F: the Mercury-130F (equipment type 43) and Mercury-112F (type 49)
// registers as devices of the server. On-Line (mode not 0) the register asks for every scanned
// code and reports its journal records as they happen; the hooks answer and write history at
// once. Off-Line (mode 0) SEND_PLU loads the goods list into the register and GET_HISTORY reads
// its journal into history, mapping the register's goods numbers back to codes by walking the
// goods list first. The two models differ only in their names. The goods positions of the
// register's requests are the conversation (Mercury130State), kept under the register's number;
// the link's numbering is the line's and goes with the device.
#include <cstdint>
#include <map>
#include <string>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/device/line_link.h"
#include "server/devkit/row_settle.h"
#include "server/registers/mercury130/mercury130.h"

struct Mercury130Model {
    const char* name;
    const char* logPrefix;
};

class CSMercury130 : public ICashReg, public CMercury130 {
public:
    static const Mercury130Model kM130, kM112F;
    static constexpr int kCapacity = 2000;

    // rounding: receipt totals are rounded to tens (the row's eqInfo).
    CSMercury130(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber, bool rounding,
                 const Mercury130Model& model = kM130);
    ~CSMercury130() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    // Off-line, GET_INFO asks the register for its number; on-line it only says so.
    bool InfoTalks() const override { return !online; }
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const LineSeat& seat) override;
    void LineChanged(const LineSeat& seat) override;
    CTalkRef<CMercury130Talk> Talk() override { return m_talk.Now(); }

    // The register's own hooks.
    int OnRegistration(const std::string& a, const std::string& b, const std::string& c) override;
    int LookupGoods(uint8_t department, uint64_t code, double& quantity, Mercury130Goods& goods) override;
    void OnSaleRecord(uint8_t type, uint64_t code, uint64_t price, double quantity, uint8_t department) override;
    void OnTotalRecord(uint8_t type, uint8_t kind, uint64_t amount, uint64_t second) override;
    void OnShiftRecord(uint8_t type, uint8_t b1, uint32_t number, const SysTime& when, uint8_t operatorNo) override;
    void OnValueRecord(uint8_t type, uint64_t amount) override;
    void OnCloseRecord(uint8_t type, uint8_t b1) override;
    void BeforeFrame(uint8_t number) override;

private:
    bool Answering() override { return Answered(); }
    void Register(const std::string& factoryNumber);
    std::string RegisterNumber() { return Talk().Lock()->who; }
    // Inserts a row of the receipt under way.
    void InsertLine(HistoryRecord& row, int notice);
    bool Fail(int code);
    bool Identify();
    bool OnProgress();
    void OnItem(uint8_t kind, uint64_t code, double price, double quantity, uint8_t department);
    void OnPayment(uint8_t kind, uint8_t paymentKind, double amount);
    void OnClose(uint8_t kind, uint32_t ticket, const SysTime& when, uint8_t operatorNo);
    void OnDiscount(uint8_t kind, double amount);
    void OnAnnul();
    double Money(double v) const;

    const Mercury130Model& m_model;
    std::map<uint32_t, uint64_t> m_numbers;   // goods number in the register -> code
    const bool m_rounding;
    CConversationOf<CMercury130Talk> m_talk;
    CLineLink<CMercury130Talk> m_line{m_talk};
    devkit::CRowSettle m_settle{*this, devkit::LastOfNumber<8>, [this](const std::string& n) {
        return Format("[%s (%s)]", m_model.logPrefix, devkit::LastOfNumber<8>(n).c_str());
    }};
    bool m_walk = false;
    uint8_t m_progress = 0;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

class CSMerkury112F final : public CSMercury130 {
public:
    CSMerkury112F(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber, bool rounding)
        : CSMercury130(eqId, sectionId, penny, eqMode, netNumber, rounding, kM112F) {}
};
