#pragma once
// The Lanecom payment terminal (equipment type 32): card sales over its TCP link; a close of day
// needs nothing of the terminal. Sales write the payment history row; refusals carry the
// terminal's answer code and message.
#include <memory>
#include <string>

#include "server/device/cash_reg.h"
#include "server/external/lanecom/lanecom.h"

class CSLanecom final : public ICashReg {
public:
    static constexpr int kEqType = 32;
    static constexpr int kTerminalError = 255;

    CSLanecom(int eqId, const char* sectionId, int penny, uint8_t mode, uint8_t netNumber, int timeoutSeconds);
    ~CSLanecom() override;

    CClientSocket* GetClientSocket() override { return &m_link; }
    std::string GetName() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode, int* copies,
                 std::string* slip) override;

private:
    std::string m_terminalText;   // the terminal's last message
    // Last member: its event thread ends before anything it reaches is gone.
    CLanecom m_link;
};
