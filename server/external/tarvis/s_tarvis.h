#pragma once
// The cashier program on a till (equipment type 30): goods and clients are loaded into it line
// by line, and its sales history, asked for by GET_HISTORY and by a poll every second, becomes
// history rows with their stock, marking codes and client sums; its receipts' events reach the
// linked video terminal.
#include <string>

#include "server/device/cash_reg.h"
#include "server/external/tarvis/tarvis.h"

class CSTarvisCashier final : public ICashReg, public CCashier {
public:
    static constexpr int kEqType = 30;

    CSTarvisCashier(int eqId, const char* sectionId, int penny, uint8_t mode);
    ~CSTarvisCashier() override;

    CClientSocket* GetClientSocket() override { return this; }
    std::string GetName() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool SendClient(const OfflineClientRecord& client) override;
    bool LoadClients(bool markedOnly) override;
    bool ReadHistory() override;

    bool OnHistoryRecord(const CashierHistoryRecord& record) override;
    void OnHistoryEnd() override;
    RegisterOnLine Identified(const std::string& number) override;
    void ReportLinkError(const std::string& text) override;
    void OnError(const char* text) override;

    // Text fields of a command line: a tab or line end inside a value would split the line.
    static std::string LineSafe(const std::string& text);

    CTalkRef<CTarvisTalk> Talk() override { return m_talk.Now(); }
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The till says who it is by the factory number every history record carries (and the answer
    // to "GET_FNUMBER"): the device asks it nothing at its start, and what is kept for the till goes
    // on from its first record.
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    // The poll reads the conversation: it starts once it is the one in place.
    void StartOwnThreads() override { StartPolling(requestsInHand); }

private:
    bool Answering() override { return Answered(); }
    bool Store(HistoryRecord& row, int notifyCode, bool cancelled);
    bool Mark(const CashierHistoryRecord& record, bool returned);
    void Log(const std::string& text);

    CConversationOf<CTarvisTalk> m_talk;
};
