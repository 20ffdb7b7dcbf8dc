#pragma once
// CSCHD3320: the CHD 3320 register (equipment type 64) as a device of the server. It listens on
// the row's TCP port for the register's own address, answers its goods and client look-ups and
// writes every uploaded sale, discount, payment and cash movement into history as finished rows
// of the register's receipt, on the socket's event thread over the device's own connection.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/registers/chd3320/chd3320.h"

class CSCHD3320 final : public ICashReg, public CCHD {
public:
    static constexpr int kEqType = 64;

    CSCHD3320(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber,
              const std::string& address, int port);
    ~CSCHD3320() override;

    CServerSocket* GetServerSocket() override { return &m_socket; }
    std::string GetName() override;
    void OnError(const char* text) override;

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
    bool m_return = false;
    int m_ticket = 0;
    SysTime m_date;
    int m_operator = 0;
    int64_t m_client = 0;
    bool m_annulled = false;
    double m_total = 0;
    // Last: its event thread ends before the rest of the device goes.
    CServerSocket m_socket;
};
