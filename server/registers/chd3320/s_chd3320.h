#pragma once
// CSCHD3320: the CHD 3320 register (equipment type 64) as a device of the server. It listens on
// the row's TCP port for the register's own address, answers its goods and client look-ups and
// writes every uploaded sale, discount, payment and cash movement into history as finished rows
// of the register's receipt, on the socket's event thread over the device's own connection. The
// receipt's header, which the rows of its later records take, is the conversation (ChdState), kept
// under the register the row names: a device made again between the records goes on with it.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/registers/chd3320/chd3320.h"

// The register's conversation with the server (server/device/conversation.h), under the talk's
// lock: the receipt under way, from its header (a type 1 record) to its end (a type 7 record with
// the end flag). Its fields stay until the next header: the rows of records after the end take
// them too. Only the socket's event thread changes it.
struct ChdState {
    bool isReturn = false;
    int ticket = 0;
    SysTime date;
    int operatorId = 0;
    int64_t client = 0;
    bool annulled = false;
    double total = 0;
    bool open = false;   // a header came, its end has not

    bool InTheMiddle() const { return open; }
};
using CChdTalk = CTalkOf<ChdState>;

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
    // Who the register is: its records carry no number of its own, and only the row's address is
    // let in; the register is the one the row names, its factory number at that address, from its
    // first frame on. Another number or address in the row is another register.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void FrameCame() override;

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
    CTalkRef<CChdTalk> Talk() { return m_talk.Now(); }
    // The row of a record of the receipt as the conversation holds it.
    HistoryRecord Row(const ChdState& r) const;
    // Inserts the row; an annulled receipt's rows are cancelled out by their negation.
    bool Insert(HistoryRecord row, int notify);
    void Sale(int64_t code, int department, bool isReturn, bool storno, double quantity, double price, double sum);
    HistoryRecord DiscountRow(double amount);
    void Discount(double amount, int notify, int64_t card);
    void Cash(int count, double amount, bool out);

    const std::string m_factoryNumber;
    CConversationOf<CChdTalk> m_talk;
    // Last: its event thread ends before the rest of the device goes.
    CServerSocket m_socket;
};
