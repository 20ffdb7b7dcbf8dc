#pragma once
// CSNovitus2: the Novitus LAN E register (equipment type 72) as a device of the server, over a
// serial line or TCP (interface 1). It answers the register's goods and client questions online
// and imports its electronic journal into history by itself while the link is up; of the control
// commands it carries GET_INFO only.
//
// The online lookups have a database connection of their own: the journal thread uses the
// device's.
#include <memory>
#include <mutex>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/row_settle.h"
#include "server/registers/novitus/novitus.h"

class CSNovitus2 final : public ICashReg, public CNovitus2 {
public:
    static constexpr int kEqType = 72;

    CSNovitus2(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool tcp);
    ~CSNovitus2() override;

    CSerial* GetSerial() override { return SerialPart(); }
    CClientSocket* GetClientSocket() override { return SocketPart(); }
    std::string GetName() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    void OnError(const char* text) override;

    long GetJournalPosition() override;
    void SetJournalPosition(long position) override { Talk().Lock()->position = position; }
    int FindPlu(uint64_t code, double quantity, NovitusGoods& goods) override;
    int FindClient(uint64_t code, std::string& name, double& discount) override;
    void ClearClient() override;
    bool OnSaleLine(const NovitusRecord& r) override;
    bool OnReceipt(const NovitusRecord& r) override;
    void OnClient(uint64_t code) override { Talk().Lock()->receiptClient = code; }
    bool OnCashInOut(const NovitusRecord& r) override;

    CTalkRef<CNovitusTalk> Talk() const override { return m_talk.Now(); }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its factory number, which the handshake asks before any of
    // its questions is answered and before its journal is read (OnFactoryNumber). A register that
    // does not tell it is served without a past and asked again at every journal pass; its
    // journal waits for the number.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override;
    void OnFactoryNumber(uint64_t number) override;
    void OnFactoryNumberRefused(const std::string& given) override;
    void Spoke() override { m_talk.Spoke(); }
    // Both threads read the conversation: they start once it is the one in place.
    void StartOwnThreads() override { StartThreads(); }

private:
    std::string Factory() const;
    std::string Own() const;
    double Money(int64_t hundredths) const;
    void Log(const std::string& text);
    bool InsertPayment(double summa, uint8_t paymentType);

    std::unique_ptr<CSqlManager> m_lookupSql;
    std::mutex m_refusedLock;          // the handshake's thread and the journal's ask the number
    std::string m_refusedFactory;      // the factory number last refused, logged once
    CConversationOf<CNovitusTalk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven,
                                [](const std::string& n) { return "[Novitus LAN E (" + n + ")]"; }};
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, 1000};
};
