#pragma once
// CSDigiTCP: the DIGI SM-300 label scale (equipment type 21) as a device of the server. It loads
// the device's goods list as goods records (SEND_PLU), reads and writes the two shop-name lines
// and writes the label captions and layout (SERVICE GET_CONFIG, SET_CONFIG:), takes the barcode
// and label settings (SET_DOPINFO:) and answers GET_INFO with the factory number and whether the
// scale answers a ping.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/digism300/digism300.h"

class CSDigiTCP final : public ICashReg, public CDigiTCP {
public:
    static constexpr int kEqType = 21;
    static constexpr int kCapacity = 100000;

    // rowSettings: the row's eqInfo as ParseDigiSettings reads it.
    CSDigiTCP(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber,
              const DigiSettings& rowSettings);
    ~CSDigiTCP() override;

    CClientSocket* GetClientSocket() override { return this; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;

private:
    bool Step(int result);
    // A goods row whose value the scale's field cannot hold: logged and kept for the reply, both
    // naming the goods code (the operator finds the row by it).
    bool Refuse(const OfflinePluRecord& row, const std::string& what);

    const std::string m_factoryNumberText;
    // The scale's result code of the last failed exchange (0: lastError tells).
    int m_deviceError = 0;
    // Why the last goods row was refused, naming its code (empty: none was).
    std::string m_refusal;
    // Last, so destroyed first; the scale has no serial line, the link only keeps a reference.
    CSerial m_port{this};
};
