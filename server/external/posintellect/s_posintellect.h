#pragma once
// The POS-Интеллект video terminal (equipment type 34, mode 7): the receipt events of the
// registers linked to it are queued and sent, one block each, over TCP, or over UDP when the
// row's port text is "UDP".
#include <string>

#include "common/client_socket.h"
#include "server/device/cash_reg.h"
#include "server/devkit/video_events.h"

class CSPosIntellect final : public ICashReg, public CClientSocket {
public:
    static constexpr int kEqType = 34;

    CSPosIntellect(int eqId, const char* sectionId, int penny, uint8_t mode, bool udp);
    ~CSPosIntellect() override;

    CClientSocket* GetClientSocket() override { return this; }
    std::string GetName() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    void NotifyLinked(int code, const void* data) override;
    bool Open() override;
    void OnError(const char* text) override;

    size_t EventsWaiting() const { return m_queue.Waiting(); }

private:
    void SendEvent(int code, const HistoryRecord& record);

    const bool m_udp;
    devkit::CVideoEventQueue m_queue;
};
