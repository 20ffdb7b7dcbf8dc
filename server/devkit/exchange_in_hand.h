#pragma once
// An exchange with the register that a device has in hand across its link's callbacks: a message
// taken on one chunk and its steps on the next ones. From Begin to End it holds a pass of the
// device's gate of requests in hand, so a device that ends lets it finish (bounded by the link's
// own time-outs) and takes no new one meanwhile.
//
// The port reports its events here and they go on to the link: a failed link ends the exchange
// before the link hears of the failure, and so does a closed one (a device let go past its bound
// has its port closed under the exchange, and nothing more comes to end it), so neither a dead
// line nor a closed one holds a device that ends, in every family that uses it.
//
// What a register is in the middle of after the exchange (an answer it has not collected, the
// goods a later sale needs) is not held here but in the device's conversation: a device that ends
// does not wait for the register to come back.
#include "common/work_gate.h"
#include "server/transport/serial.h"

namespace devkit {

class CExchangeInHand final : public ISerialEvents {
public:
    // requests: the device's gate; link: where the port's events go on to. Both outlive this.
    CExchangeInHand(CWorkGate& requests, ISerialEvents& link) : m_requests(requests), m_link(link) {}
    CExchangeInHand(const CExchangeInHand&) = delete;
    CExchangeInHand& operator=(const CExchangeInHand&) = delete;

    // An exchange is in hand: the one under way, or one begun now. False while the device ends
    // (what the register said is not taken).
    bool Begin();
    void End() { m_pass.Leave(); }
    bool InHand() const { return bool(m_pass); }

    void OnError(const char* text) override;
    void OnReceive(const char* data, size_t length) override { m_link.OnReceive(data, length); }
    void OnDSR(int state) override { m_link.OnDSR(state); }
    void OnCTS(int state) override { m_link.OnCTS(state); }
    void OnRLSD(int state) override { m_link.OnRLSD(state); }
    void OnTimeout() override { m_link.OnTimeout(); }
    bool OnOpened() override { return m_link.OnOpened(); }
    void OnClosed() override;

private:
    CWorkGate& m_requests;
    ISerialEvents& m_link;
    CWorkGate::Pass m_pass;   // the port thread's; a failure may end it from another thread
};

}  // namespace devkit
