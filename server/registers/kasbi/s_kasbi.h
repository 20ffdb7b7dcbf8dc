#pragma once
// CSKasbi: the Kasbi-04F register (equipment type 40) and CSKasbi02, the Kasbi-02MF (type 57),
// as devices of the server. In On-Line mode the register asks for goods and clients while the
// cashier works and reports every sale record and receipt end, which are answered and written to
// history at once on the port thread. In Off-Line mode SEND_PLU loads the device's goods list and
// GET_HISTORY reads the register's sale records back. GET_INFO gives the register's number.
// The register's number, the goods code of the last look-up and the receipt's client are the
// conversation (KasbiState): a device made again between the register's messages goes on with
// them.
//
// The online hooks use the device's own connection (port thread); every command opens its own.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/row_settle.h"
#include "server/registers/kasbi/kasbi.h"

class CSqlManager;

class CSKasbi : public ICashReg, public CKasbi {
public:
    static constexpr int kEqType = 40;
    static constexpr int kCapacity = 4000;
    static constexpr int kNotOffline = 200;
    static constexpr uint8_t kNoSuchSale = 16;

    CSKasbi(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber);
    ~CSKasbi() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    // Off-line, GET_INFO asks the register for its number; on-line the register has told it.
    bool InfoTalks() const override { return mode == kModeOffLine; }

    // The factory number as history keeps it: the last 10 characters of the register's number.
    std::string FactoryNumber();
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its number (27), asked before the first poll and again after
    // its line moved to another device file: what is kept for it goes on only then.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    CConversationOf<CKasbiTalk>& TalkHold() override { return m_talk; }

    // ---- hooks (port thread)
    uint8_t LookupGoods(uint64_t& code, uint32_t& quantity, uint8_t& department, uint32_t& price,
                        std::string& name) override;
    void OnSale(const KasbiSale& sale) override;
    void OnShiftReport(const KasbiShiftReport& report) override;
    uint8_t LookupClient(uint64_t code, uint32_t amount, const std::string* track, KasbiClientAnswer& out) override;
    void OnRegisterHeard(const std::string& number, bool askedAgain) override;

protected:
    // Quantity in thousandths as the register takes it back from a goods answer, and the decimals
    // it has there.
    virtual uint32_t AnswerQuantity(double quantity) const;
    virtual int QuantityDecimals() const { return 3; }
    virtual const char* ShortName() const { return "Касби-04Ф"; }

private:
    std::string Own();
    bool Answering() override { return Answered(); }
    double Money(uint64_t units) const;
    double RoundMoney(double value) const;
    bool Fail(int result);
    int Command(uint8_t code, std::string_view data, std::string& answer, size_t expected);
    bool StoreRecord(CSqlManager& sql, const std::string& record, const SysTime& firstSale);
    bool Insert(CSqlManager& sql, HistoryRecord row, int notify, bool cancelled);

    unsigned m_receipt = 0;     // GET_HISTORY's receipt counter
    CConversationOf<CKasbiTalk> m_talk;
    devkit::CRowSettle m_settle;

protected:
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

class CSKasbi02 final : public CSKasbi {
public:
    static constexpr int kEqType = 57;
    CSKasbi02(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber);
    ~CSKasbi02() override;
    std::string GetName() override;

protected:
    uint32_t AnswerQuantity(double quantity) const override;
    int QuantityDecimals() const override { return 4; }
    const char* ShortName() const override { return "Касби-02МФ"; }
};
