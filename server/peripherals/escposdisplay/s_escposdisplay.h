#pragma once
// CSDEscPos (equipment type 53): a customer display on a serial port. SERVICE SEND_TODISPLAY:
// writes the client's text to it as it is: the client drives the display with its own commands.
#include <string>

#include "server/device/cash_reg.h"
#include "server/transport/serial.h"

class CSDEscPos final : public ICashReg, public ISerialEvents {
public:
    static constexpr int kEqType = 53;
    static constexpr size_t kMaxText = 1023;

    CSDEscPos(int eqId, const char* sectionId, int penny, uint8_t eqMode);

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override { return "Дисплей \"ESC/POS\""; }
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void OnError(const char* text) override;

private:
    // Last, so destroyed first: the port thread has ended before anything it calls goes.
    CSerial m_port{this};
};
