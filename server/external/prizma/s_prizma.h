#pragma once
// The Призма video terminal (equipment type 67, mode 7): the receipt events of the registers
// linked to it are queued and sent as fixed-width records over UDP to the row's UDP peer.
#include <string>

#include "common/client_socket.h"
#include "server/device/cash_reg.h"
#include "server/devkit/video_events.h"
#include "server/external/prizma/prizma.h"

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

private:
    void SendEvent(int code, const HistoryRecord& record);

    CPrizmaReceipt m_receipt;   // the sender thread's alone
    devkit::CVideoEventQueue m_queue;
};
