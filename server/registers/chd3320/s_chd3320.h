#pragma once
// CSCHD3320: the CHD 3320 register (equipment type 64) as a device of the server. It listens on
// the row's TCP port for the register's own address, answers its goods and client look-ups and
// writes every uploaded sale, discount, payment and cash movement into history as finished rows
// of the register's receipt, on the socket's event thread over the device's own connection. The
// receipt's header, which the rows of its later records take, is the conversation (CChdTalk): a
// device made again between the records goes on with it.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/locked_value.h"
#include "server/registers/chd3320/chd3320.h"

// The receipt under way: from its header (a type 1 record) to the next header.
struct ChdReceipt {
    bool isReturn = false;
    int ticket = 0;
    SysTime date;
    int operatorId = 0;
    int64_t client = 0;
    bool annulled = false;
    double total = 0;
    bool begun = false;   // a header came
};

class CChdTalk : public IConversation {
public:
    bool Idle() const override { return !receipt.Get().begun; }

    devkit::CLockedValue<ChdReceipt> receipt;
};

class CSCHD3320 final : public ICashReg, public CCHD {
public:
    static constexpr int kEqType = 64;

    CSCHD3320(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber,
              const std::string& address, int port);
    ~CSCHD3320() override;

    CServerSocket* GetServerSocket() override { return &m_socket; }
    std::string GetName() override;
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const std::shared_ptr<IConversation>& talk) override { m_talk.TakeOver(talk); }

    // One sales record with the receipt's state from and back to the conversation.
    void ParseSalesRecord(std::string_view text) override;

    bool FindPlu(const std::string& code, ChdGoods& goods) override;
    bool FindClient(const std::string& code, ChdClient& client) override;
    void OnRecordType1(const ChdRecord& r) override;
    void OnRecordType2(const ChdRecord& r) override;
    void OnRecordType3(const ChdRecord& r) override;
    void OnRecordType15(const ChdRecord& r) override;
    void OnRecordType4(const ChdRecord& r) override;
    void OnRecordType5(const ChdRecord& r) override;
    void OnRecordType6(const ChdRecord& r) override;
    void OnRecordType7(const ChdRecord& r) override;
    void OnRecordType8(const ChdRecord& r) override;
    void OnRecordType11(const ChdRecord& r) override;
    void OnRecordType12(const ChdRecord& r) override;
    void OnRecordType13(const ChdRecord& r) override;

private:
    HistoryRecord Row() const;
    // Inserts the row; an annulled receipt's rows are cancelled out by their negation.
    bool Insert(HistoryRecord row, int notify);
    void Sale(int64_t code, int department, bool isReturn, bool storno, double quantity, double price, double sum);
    void Discount(double amount, int notify, int64_t card);
    void Cash(int count, double amount, bool out);

    const std::string m_factoryNumber;
    ChdReceipt m_receipt;   // the conversation's, while one record is handled
    CConversationOf<CChdTalk> m_talk;
    // Last: its event thread ends before the rest of the device goes.
    CServerSocket m_socket;
};
