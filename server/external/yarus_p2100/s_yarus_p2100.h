#pragma once
// The Yarus P2100 payment terminal (equipment type 69): operations over UDP, slips over the
// terminal's TCP connections to this device's listener. A slip that arrives while a payment
// runs goes to that payment's caller; any other slip is printed on the register linked to
// this terminal (the first in the equipment table whose paymTermId names it). No history rows.
#include <mutex>
#include <string>

#include "server/device/cash_reg.h"
#include "server/external/yarus_p2100/yarus_p2100.h"
#include "server/transport/server_socket.h"

class CSYarusP2100 final : public ICashReg, public CYarusP2100 {
public:
    static constexpr int kEqType = 69;
    static constexpr int kNotSupported = kYarusSendFailed;

    CSYarusP2100(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& address, int port,
                 uint8_t printerWidth);
    ~CSYarusP2100() override;

    CServerSocket* GetServerSocket() override { return &m_listener; }
    std::string GetName() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    bool Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode, int* copies,
                 std::string* slip) override;

    void OnMessage(const std::string& message) override;

private:
    void PrintOnRegister(const std::string& slip);

    const uint8_t m_printerWidth;
    std::mutex m_slipLock;   // guards the pending slip
    std::string* m_pendingSlip = nullptr;
    bool m_slipCollected = false;
    // Last member: its event thread ends before anything it reaches is gone.
    CServerSocket m_listener;
};
