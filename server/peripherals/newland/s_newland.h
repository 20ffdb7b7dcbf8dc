#pragma once
// CSNewlandChecker: the Newland NQuire price checker (equipment type 74) as a device of the
// server. It takes part in no command; it answers each scanned code with a screen of the goods
// name, quantity and price.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/newland/newland.h"

class CSNewlandChecker final : public ICashReg, public CNewlandChecker {
public:
    static constexpr int kEqType = 74;

    CSNewlandChecker(int eqId, const char* sectionId, int penny, uint8_t eqMode, int port, bool udp);
    ~CSNewlandChecker() override;

    CServerSocket* GetServerSocket() override { return &m_socket; }
    std::string GetName() override;
    void OnError(const char* text) override;

protected:
    std::string BuildAnswer(std::string_view request) override;
    CServerSocket& Listener() override { return m_socket; }

private:
    // Last: its event thread ends before the rest of the device goes.
    CServerSocket m_socket;
};
