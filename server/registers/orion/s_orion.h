#pragma once
// CSOrion: the Orion-200F register (equipment type 46) as a device of the server. On-Line (mode 1)
// the register reports its sales, returns, discounts, cancels, clients, payments and receipt
// closes as they happen; the hooks answer them and write history at once. Off-Line (any other
// mode) SEND_PLU loads its goods table and GET_HISTORY reads the goods' sales counters into
// history. The receipt's client is the conversation (OrionState): a device made again between the
// register's messages goes on with it.
#include <memory>
#include <string>

#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/registers/orion/orion.h"

// The On-Line receipt under way between the register's messages.
struct OrionState {
    std::string client;     // chosen for the receipt (at most 13)
    bool lines = false;     // the receipt has rows

    bool InTheMiddle() const { return lines || !client.empty(); }
};
using COrionTalk = CTalkOf<OrionState>;

class CSOrion final : public ICashReg, public C1C {
public:
    static constexpr int kEqType = 46;
    static constexpr int kCapacity = 5000;

    // Sums are rounded to 10 to the power of `digits` (0: not rounded) by `mode` (1 down,
    // 2 half up, 3 up).
    struct Rounding {
        int digits = 0, mode = 1;
    };
    CSOrion(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint32_t netNumber,
            const std::string& factoryNumber, const Rounding& rounding);
    ~CSOrion() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const LineSeat& seat) override { m_talk.TakeOver(seat); }

    int FindPlu(const std::string& code, OrionGoods& goods, const double* quantity, bool history) override;
    int OnClientRequest(uint8_t, const std::string& code, int& discount) override;
    int OnFreeSale(int32_t quantity, int32_t price, uint8_t department) override;
    int OnReceiptClose(int32_t number) override;
    int OnDiscount(bool percentage, int32_t value, bool item) override;
    int OnCancel(bool line) override;
    int OnCashInOut(int32_t amount) override;
    int OnPayment(uint8_t type, int32_t amount, uint16_t number) override;

private:
    double Money(double v) const;
    double Amount(int32_t v) const { return penny ? double(v) / 100 : double(v); }
    bool Fail(int code);
    int Insert(HistoryRecord& row, int notice);
    bool WriteGoods(const OfflinePluRecord& plu);
    bool ReadCounter(const OfflinePluRecord& plu);
    CTalkRef<COrionTalk> Talk() { return m_talk.Now(); }

    const std::string m_factory;      // at most 8
    const int m_digits, m_roundMode;
    CConversationOf<COrionTalk> m_talk;
    bool m_reading = false;
    std::unique_ptr<CSqlManager> m_historySql;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
