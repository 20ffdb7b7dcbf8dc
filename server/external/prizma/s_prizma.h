#pragma once
// The Призма video terminal (equipment type 67, mode 7): the receipt events of the registers
// linked to it are queued and sent as fixed-width records over UDP to the row's UDP peer. The
// receipt state the records carry from event to event (cashier, receipt number, line counter,
// running total) is the feed's conversation, kept for what the receiver was shown: its peer and
// the desk number. The device made next for them goes on with it (a receipt under way keeps its
// count, and the next receipt its number); another peer or desk starts afresh.
#include <memory>
#include <string>

#include "common/client_socket.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/devkit/video_events.h"
#include "server/external/prizma/prizma.h"

// The feed's conversation (server/device/conversation.h), under the talk's lock; only the sender
// thread changes it. It holds nothing a register is in the middle of: its drop is not logged.
struct PrizmaState {
    CPrizmaReceipt receipt;
    bool InTheMiddle() const { return false; }
};
using CPrizmaTalk = CTalkOf<PrizmaState>;

class CSPrizma final : public ICashReg, public CClientSocket {
public:
    static constexpr int kEqType = 67;

    CSPrizma(int eqId, const char* sectionId, int penny, uint8_t mode, unsigned desk);
    ~CSPrizma() override;

    CClientSocket* GetClientSocket() override { return this; }
    std::string GetName() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    void NotifyLinked(int code, const void* data) override;
    bool Open() override;
    void OnError(const char* text) override;

    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The receiver never answers: the feed names what it keeps for by the row, its peer (the
    // line) and desk number.
    void TakeOver(const LineSeat& seat) override;

private:
    CTalkRef<CPrizmaTalk> Talk() { return m_talk.Now(); }
    void SendEvent(int code, const HistoryRecord& record);

    const unsigned m_desk;
    CConversationOf<CPrizmaTalk> m_talk;
    devkit::CVideoEventQueue m_queue;
};
