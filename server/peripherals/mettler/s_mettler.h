#pragma once
// CSMettler: the Mettler Toledo label scale (equipment type 31) as a device of the server. It
// loads the device's goods list with their text blocks (SEND_PLU), reads and writes the shop name
// and the barcode settings and writes the fixed label layout (SERVICE GET_CONFIG, SET_CONFIG:),
// and answers GET_INFO with whether the scale answers a read.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/mettler/mettler.h"

class CSMettler final : public ICashReg, public CMettler {
public:
    static constexpr int kEqType = 31;
    static constexpr int kCapacity = 9999;

    CSMettler(int eqId, const char* sectionId, int penny, uint8_t eqMode);
    ~CSMettler() override;

    CClientSocket* GetClientSocket() override { return this; }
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
    bool Step(int result);
    bool GetConfig(std::string& answer, size_t answerSize);
    bool SetConfig(const std::string& payload);

    // Last, so destroyed first; the scale has no serial line, the link only keeps a reference.
    CSerial m_port{this};
};
