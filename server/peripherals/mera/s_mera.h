#pragma once
// CSMera: the Mera label scale (equipment type 14) on a serial line as a device of the server. It
// loads the device's goods list as 256-byte goods records (SEND_PLU) and writes the label
// template with the barcode prefix and the label's bottom line (SERVICE SET_CONFIG:).
#include <string>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/peripherals/mera/mera.h"

class CSMera final : public ICashReg, public CMera {
public:
    static constexpr int kEqType = 14;
    static constexpr int kCapacity = 999;

    CSMera(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t barcodePrefix);
    ~CSMera() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;

    void OnError(const char* text) override;

private:
    // Sends the checked rows as one transfer; false at the first missing echo.
    bool Upload();

    // The rows of the current load, all checked before the transfer opens: the scale takes the
    // list in one transfer, and a row refused inside it would leave the scale mid-transfer.
    std::vector<MeraPlu> m_rows;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, 1000};
};
