#pragma once
// CSElektronika: the Elektronika register (equipment type 9) as a device of the server. It works
// online: the register asks for goods by code and reports each sale, line, discount, payment and
// receipt close as it happens; the hooks answer from the database and write history. No command
// beyond the register defaults is taken. The register's identity and the receipt under way (its
// running total and payment kind) are the conversation (ElektronikaState): a device made again
// between its messages goes on with them once the register has told its identity and is the same.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/devkit/row_settle.h"
#include "server/registers/elektronika/elektronika.h"

class CSElektronika;

class CSEl92PluDispatcher : public CE92PluDispatcher {
public:
    explicit CSEl92PluDispatcher(CSElektronika* device);
    std::optional<std::string> BuildAnswer() override;
private:
    CSElektronika* m_device;
};

class CSEl92HistoryDispatcher : public CE92HistoryDispatcher {
public:
    explicit CSEl92HistoryDispatcher(CSElektronika* device);
    std::optional<std::string> Dispatch(std::string_view message) override;

private:
    CSElektronika* m_device;
};

class CSElektronika final : public ICashReg, public CElektronika {
public:
    static constexpr int kEqType = 9;

    CSElektronika(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint32_t netNumber);
    ~CSElektronika() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its identity (05 02), read at the first poll and again after
    // its line moved to another device file: what is kept for it goes on only then.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    CConversationOf<CElektronikaTalk>& TalkHold() override { return m_talk; }

    // Hooks (port thread).
    std::optional<std::string> OnGoods(const CE92PluDispatcher& request);
    void OnJournal(std::string_view message);
    void OnRegisterHeard(const std::string& number, bool askedAgain) override;

    // An 8-character amount field: each pair of characters one byte, the last pair the lowest.
    static int64_t AmountField(std::string_view field);
    // A name in the register's alphabet.
    static std::string DeviceName(std::string_view name);

private:
    bool Usable() const;
    std::string Own();
    double Amount(std::string_view message, size_t at) const;
    void OpenReceipt();
    void StoreLine(std::string_view m);
    void StoreDiscount(std::string_view m);
    void CloseReceipt(std::string_view m);

    CConversationOf<CElektronikaTalk> m_talk;
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven,
                                [](const std::string& n) { return "[Электроника (" + n + ")]"; }};
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
