#pragma once
// CSCasCL5000: the CAS CL5000 label scale (equipment type 54) as a device of the server. It loads
// the device's goods list as goods records (SEND_PLU), clears the scale's goods (SERVICE
// CLEAR_PLU), reads and writes the label format, the two barcode formats and the shop texts
// (SERVICE GET_CONFIG, SET_CONFIG:) and answers GET_INFO with the scale's model number.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/cascl5000/cascl5000.h"

class CSCasCL5000 final : public ICashReg, public CCasCL5000 {
public:
    static constexpr int kEqType = 54;
    static constexpr int kCapacity = 6000;
    // The scale's parameter that holds the label format number.
    static constexpr uint32_t kLabelFormatParameter = 726;

    CSCasCL5000(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool tcp);
    ~CSCasCL5000() override;

    CSerial* GetSerial() override { return SerialPart(); }
    CClientSocket* GetClientSocket() override { return SocketPart(); }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }

    void OnError(const char* text) override;

private:
    bool Answering() override { return Answered(); }
    bool GetConfig(std::string& answer);
    bool SetConfig(const std::string& payload);
    bool Step(int result);

    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this};
};
