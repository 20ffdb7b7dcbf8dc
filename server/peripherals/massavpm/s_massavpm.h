#pragma once
// CSMassaVPM: the Massa-K VPM label scale (equipment type 55) as a device of the server, over a
// serial line or TCP (row interface 1). SEND_PLU writes every goods row of the device into one
// goods file and uploads it in blocks with PROGRESS per block; SERVICE reads and writes the shop
// text, the barcode templates and the label layouts (GET_CONFIG, SET_CONFIG:); GET_INFO probes.
#include <string>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/peripherals/massavpm/massavpm.h"

class CSMassaVPM final : public ICashReg, public CMassaVPM {
public:
    static constexpr int kEqType = 55;
    static constexpr int kCapacity = 20000;

    CSMassaVPM(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool tcpMode);
    ~CSMassaVPM() override;

    CSerial* GetSerial() override { return tcpMode ? nullptr : &m_port; }
    CClientSocket* GetClientSocket() override { return tcpMode ? this : nullptr; }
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
    // The probe and, in TCP mode, the connection every operation starts with.
    bool Begin();
    bool Upload();
    bool GetConfig(std::string& answer, size_t answerSize);
    bool SetConfig(const std::vector<std::string>& tokens, long long index);
    // One block (number 1 of 1).
    bool WriteFile(uint8_t type, const std::string& data);
    // A file's first block; false for a failure other than an empty file.
    bool ReadFile(uint8_t type, std::string& data);

    // The goods file while SEND_PLU builds it.
    std::string m_goodsFile;
    bool m_building = false;

    // Last, so destroyed first.
    CSerial m_port{this};
};
