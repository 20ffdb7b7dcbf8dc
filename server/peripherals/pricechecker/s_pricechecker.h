#pragma once
// CSPriceChecker: the network price checker (equipment type 50) as a device of the server. It
// takes part in no command; it answers each scanned code with the goods name and price.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/pricechecker/pricechecker.h"

class CSPriceChecker final : public ICashReg, public CPriceChecker {
public:
    static constexpr int kEqType = 50;

    CSPriceChecker(int eqId, const char* sectionId, int penny, uint8_t eqMode, int port, bool udp);
    ~CSPriceChecker() override;

    CServerSocket* GetServerSocket() override { return &m_socket; }
    std::string GetName() override;
    void Lookup(const std::string& code, std::string& line1, std::string& line2) override;
    void OnError(const char* text) override;

protected:
    CServerSocket& Listener() override { return m_socket; }

private:
    // Last: its event thread ends before the rest of the device goes.
    CServerSocket m_socket;
};
